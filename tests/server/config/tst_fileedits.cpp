// RyxServer.ini edited by hand while the server runs: a save keeps those edits and writes only
// the server's own changes over them, records matched by Id; a reload takes them, keeping what
// the server has not saved yet. Real files in a temporary folder.

#include "server/config/serverconfig.h"

#include "support/files.h"
#include "support/recorders.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace ryx;
using namespace ryx::test;

namespace {

using Edit = QPair<QByteArray, QByteArray>; // text of the file, and what replaces it

// Sixteen characters in the form of a stored build time. DoOwn copies it into LastBuildTime, and
// the expected file texts are built from the same constant, so both sides change together.
const QByteArray kTime = "2024.01.02 03:04";
// The lines of the second project in the file below.
const QByteArray kTools = "Id 2=201\nName 2=Tools\nVssName 2=\nCompileCmd 2=make tools\nCompileDir 2=\n"
                          "Compiled 2=\nOutPath 2=/tmp\nVssDb 2=\nPostProcessCmd 2=\n";

// Two projects, one user, comments and an unknown key, every always-written key present: a save
// that changes nothing leaves this text as it is.
QByteArray HandWritten(const QByteArray& verifier)
{
    // App is number 1 with Id 200, Tools number 2 with Id 201, and user 100 holds a right of 1 on
    // both. The verifier passed in must already be a hash: a plain password would be replaced by
    // the load, and the file would differ from this text before a test has done anything.
    return "; Ryx build server\n"
           "[Server]\nPort=27072\nWriteLog=0\nMinToTray=1\nVssLogin=\nVssPassword=\nClientBuild=0\nClientUrl=\n"
           "Motd = kept as it is\n\n"
           "[Projects]\n; the application\n"
           "Id 1=200\nName 1=App\nVssName 1=\nCompileCmd 1=make\nCompileDir 1=\nCompiled 1=\nOutPath 1=/tmp\n"
           "VssDb 1=\nPostProcessCmd 1=old-post\n\n"
           "; the tools\n"
           "Id 2=201\nName 2=Tools\nVssName 2=\nCompileCmd 2=make tools\nCompileDir 2=\nCompiled 2=\nOutPath 2=/tmp\n"
           "VssDb 2=\nPostProcessCmd 2=\n\n"
           "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" +
           verifier +
           "\nName 1=Anna\nEnabled 1=1\n"
           "[Rights]\n100-200=1\n100-201=1\n";
}

// What the server does between the read and the hand edit.
enum class Own
{
    Nothing,
    BuildApp,     // a build of App succeeded
    BuildTools,   // a build of Tools succeeded
    SheetCommand, // the sheet changed App's CompileCmd
    SheetAddsProject,
    SheetRemovesTools,
};

// Changes the records in memory and saves nothing, so the file still shows the state of the load
// when a test edits it. The sheet cases address projects by index and therefore need the order of
// HandWritten: App at 0, Tools at 1.
void DoOwn(ServerConfig& config, Own own)
{
    std::lock_guard lock(config.Lock());
    // Finds the project by Id, as a build would report it, and leaves the list alone when the Id
    // is not there. It runs inside the switch, so the lock taken above covers its writes.
    auto built = [&](int id) {
        for (ProjectInfo& p : config.Projects) {
            if (p.Id == id) {
                qstrcpy(p.LastBuildTime, kTime.constData());
                p.LastBuildUser = 100;
            }
        }
        // The build cases raise this flag; the sheet cases change the records alone, and their
        // rows still expect the save to find and write the difference.
        config.ConfigModified = true;
    };
    switch (own) {
    case Own::Nothing:
        break;
    case Own::BuildApp:
        built(200);
        break;
    case Own::BuildTools:
        built(201);
        break;
    case Own::SheetCommand:
        qstrcpy(config.Projects[0].CompileCmd, "make sheet");
        break;
    // Id 300 is unused in the file, and the right for user 100 goes with it. With a hand-made
    // number 3 in the file the save is expected to write this one as number 4, and the right as
    // 100-300=1.
    case Own::SheetAddsProject: {
        ProjectInfo p;
        p.Id = 300;
        qstrcpy(p.Name, "Added");
        config.Projects.push_back(p);
        config.Rights.push_back({100, 300, 1});
        break;
    }
    case Own::SheetRemovesTools:
        config.Projects.erase(config.Projects.begin() + 1);
        // The rights go with their project, as the row for this case expects 100-201 to be gone
        // from the file too.
        std::erase_if(config.Rights, [](const RightInfo& r) { return r.ProjectId == 201; });
        break;
    }
}

// Applies the edits in order, each to the result of those before it, so a later edit may search
// for text that an earlier one put in.
QByteArray Edited(QByteArray text, const QList<Edit>& edits)
{
    for (const Edit& e : edits) {
        // A search text that is missing would leave the file unedited and let a test pass for
        // nothing. The message is returned in place of the file text, and callers recognise it by
        // its first words, "the fixture".
        if (!text.contains(e.first))
            return "the fixture's edit does not apply: " + e.first;
        // This replaces every occurrence, so a search text has to be long enough to be unique when
        // one place is meant.
        text.replace(e.first, e.second);
    }
    return text;
}

// Looks up by Id because a reload may change the order of the list. The pointer leads into
// config.Projects and holds until that list is changed; an unknown Id gives nullptr.
const ProjectInfo* ProjectById(const ServerConfig& config, int id)
{
    for (const ProjectInfo& p : config.Projects)
        if (p.Id == id)
            return &p;
    return nullptr;
}

} // namespace

// Each test loads the hand-written file, lets DoOwn stand for the server's unsaved work, rewrites
// the file behind the configuration's back and then saves or reloads. The checks look at the file
// text as well as at the records, since the two must agree afterwards.
class TestFileEdits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // One verifier serves the whole run: password hashing is slow on purpose, and the expected
        // texts need the same string as the file that was loaded.
        m_verifier = ServerConfig::HashPassword("pw");
        QVERIFY(!m_verifier.isEmpty());
    }
    // QtTest calls this before each test function and before each data row, so no row sees the
    // file of the one before it.
    void init()
    {
        m_ini = m_dir.filePath("RyxServer.ini");
        QFile::remove(m_ini);
    }

    void saveWithoutEditsChangesNoLine();
    // QtTest pairs the slots by name: the one ending in _data fills the table, then the other runs
    // once for each row.
    void saveKeepsHandEdits_data();
    void saveKeepsHandEdits();
    void changedFileThatCannotBeUsedIsNotWritten();
    void reload_data();
    void reload();
    void refusedReloadKeepsSettings_data();
    void refusedReloadKeepsSettings();
    void reloadKeepsWhatIsNotSavedYet();

private:
    // Puts the text in the file and reads it into config, which from then on knows this text as
    // what it last read. Calling it for a second configuration rewrites the same path, so the
    // callers pass the text the file already holds.
    void Load(ServerConfig& config, const QByteArray& text)
    {
        QVERIFY(WriteFile(m_ini, text));
        config.SetIniPath(m_ini);
        QString error;
        QVERIFY2(config.LoadServerConfig(&error), qPrintable(error));
    }

    QTemporaryDir m_dir;
    QString m_ini;
    QByteArray m_verifier;
};

void TestFileEdits::saveWithoutEditsChangesNoLine()
{
    const QByteArray text = HandWritten(m_verifier);
    ServerConfig config;
    Load(config, text);
    QVERIFY(config.SaveServerConfig());
    // Byte for byte the same, so comments, blank lines, the unknown Motd key and its spacing all
    // have to survive.
    QCOMPARE(ReadFile(m_ini), text);

    // A build adds its two lines after the project's last key; nothing else moves.
    DoOwn(config, Own::BuildTools);
    QVERIFY(config.SaveServerConfig());
    // The searched pair of lines stands in the file once, so the expected text differs from the
    // original by the two build lines of number 2 and nothing more.
    QCOMPARE(ReadFile(m_ini), QByteArray(text).replace("VssDb 2=\nPostProcessCmd 2=\n",
                                                       "VssDb 2=\nPostProcessCmd 2=\nLastBuildTime 2=" + kTime +
                                                           "\nLastBuildUser 2=100\n"));
}

// "kept" and "gone" are pieces of text that the saved file must and must not contain. The
// comparison minds case, so "Tools" in "gone" does not hit the comment "; the tools" or the
// command "make tools".
void TestFileEdits::saveKeepsHandEdits_data()
{
    // The enum travels as an int, which QtTest can store without the type being registered; the
    // test casts it back.
    QTest::addColumn<int>("own");
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<QByteArrayList>("kept");
    QTest::addColumn<QByteArrayList>("gone");

    // Project 1 carries changes from both sides, a new PostProcessCmd from the file and a build
    // from the server. They touch different keys, so both have to be in the result.
    QTest::newRow("a command and a comment edited during a build")
        << int(Own::BuildApp)
        << QList<Edit>{{"PostProcessCmd 1=old-post", "PostProcessCmd 1=new-post"},
                       {"; the tools\n", "; the tools\n; new note\n"}}
        << QByteArrayList{"PostProcessCmd 1=new-post\n", "; the tools\n; new note\n", "; the application\n",
                          "LastBuildTime 1=" + kTime + "\nLastBuildUser 1=100\n", "Motd = kept as it is\n"}
        << QByteArrayList{"old-post", "LastBuildTime 2"};

    // Tools is now number 1 in the file: its build is written there, not where it stood.
    const QByteArray app = "Id 1=200\nName 1=App\nVssName 1=\nCompileCmd 1=make\nCompileDir 1=\nCompiled 1=\n"
                           "OutPath 1=/tmp\nVssDb 1=\nPostProcessCmd 1=old-post\n";
    const QByteArray tools = kTools;
    // The blocks keep their places and swap numbers: App's text is set aside as @APP@, Tools goes
    // from 2 to 1, and App returns as number 2. Its build of Id 201 must then appear as
    // LastBuildTime 1, after the last key of Tools.
    QTest::newRow("projects reordered by hand keep their last build by Id")
        << int(Own::BuildTools)
        << QList<Edit>{{app, "@APP@"},
                       {tools, QByteArray(tools).replace(" 2=", " 1=")},
                       {"@APP@", QByteArray(app).replace(" 1=", " 2=")}}
        << QByteArrayList{"Id 1=201\nName 1=Tools\n", "PostProcessCmd 1=\nLastBuildTime 1=" + kTime + "\n",
                          "Id 2=200\nName 2=App\n"}
        << QByteArrayList{"LastBuildTime 2"};

    // Both sides changed the same key of the same record. The file wins, and the sheet's value is
    // dropped instead of being written over the hand edit.
    QTest::newRow("a key edited in both keeps the file's value")
        << int(Own::SheetCommand) << QList<Edit>{{"CompileCmd 1=make\n", "CompileCmd 1=make by hand\n"}}
        << QByteArrayList{"CompileCmd 1=make by hand\n"} << QByteArrayList{"make sheet"};

    // The changes lie in different records, CompileCmd of number 1 and OutPath of number 2, so
    // neither displaces the other.
    QTest::newRow("the sheet's edit of another key goes over a hand edit")
        << int(Own::SheetCommand) << QList<Edit>{{"OutPath 2=/tmp", "OutPath 2=/srv"}}
        << QByteArrayList{"CompileCmd 1=make sheet\n", "OutPath 2=/srv\n"} << QByteArrayList{};

    // Both sides would take number 3. The one in the file keeps it, and the server's project moves
    // on to 4 with its Id 300 unchanged, so its right still fits.
    QTest::newRow("a project added by hand and one by the sheet")
        << int(Own::SheetAddsProject)
        << QList<Edit>{{"PostProcessCmd 2=\n", "PostProcessCmd 2=\nId 3=250\nName 3=ByHand\n"}}
        << QByteArrayList{"Id 3=250\nName 3=ByHand\n", "Id 4=300\n", "Name 4=Added\n", "100-300=1\n"}
        << QByteArrayList{};

    // The file still lists Tools, unchanged since it was read. That is not taken for a hand-made
    // addition: the removal in memory holds, and the right 100-201 goes too.
    QTest::newRow("a project the sheet removed stays removed, hand edits elsewhere stay")
        << int(Own::SheetRemovesTools) << QList<Edit>{{"Name 1=Anna", "Name 1=Anna B"}}
        << QByteArrayList{"Name 1=Anna B\n", "Id 1=200\n"} << QByteArrayList{"Tools", "Id 2=", "100-201"};

    // The finished build has no record left to go to. It must neither bring Tools back nor land on
    // App, hence no LastBuildTime anywhere, while the comment above the removed block stays.
    QTest::newRow("a project removed by hand during its build stays removed")
        << int(Own::BuildTools) << QList<Edit>{{tools, QByteArray()}, {"100-201=1\n", QByteArray()}}
        << QByteArrayList{"PostProcessCmd 1=old-post\n", "; the tools\n"}
        << QByteArrayList{"Tools", "LastBuildTime", "Id 2="};
}

// The order matters: the load fixes what both sides started from, DoOwn changes the memory, and
// the file is rewritten after that. The save then has two sets of changes to bring together.
void TestFileEdits::saveKeepsHandEdits()
{
    QFETCH(int, own);
    QFETCH(QList<Edit>, edits);
    QFETCH(QByteArrayList, kept);
    QFETCH(QByteArrayList, gone);
    // Set up before the save, because the notice about the changed file is looked for among the
    // lines it collects.
    ScopedSink sink;
    ServerConfig config;
    Load(config, HandWritten(m_verifier));
    DoOwn(config, Own(own));
    const QByteArray edited = Edited(HandWritten(m_verifier), edits);
    QVERIFY2(!edited.startsWith("the fixture"), edited.constData());
    QVERIFY(WriteFile(m_ini, edited));

    QVERIFY(config.SaveServerConfig());
    const QByteArray saved = ReadFile(m_ini);
    for (const QByteArray& text : kept)
        QVERIFY2(saved.contains(text), qPrintable(QStringLiteral("missing %1 in:\n%2").arg(text, saved)));
    for (const QByteArray& text : gone)
        QVERIFY2(!saved.contains(text), qPrintable(QStringLiteral("%1 still in:\n%2").arg(text, saved)));
    QVERIFY2(sink.lines.contains(QStringLiteral("The settings file %1 changed since it was read: its edits are "
                                                "kept, and only the server's own changes are written over them")
                                     .arg(m_ini)),
             qPrintable(sink.lines.join('\n')));

    // The running configuration took the file's edits too: a second save writes the same.
    QVERIFY(config.SaveServerConfig());
    QCOMPARE(ReadFile(m_ini), saved);
    ServerConfig back;
    // A fresh load of the saved text is the measure for the running configuration. Comparing by
    // index also checks that the records in memory have taken the order of the file.
    Load(back, saved);
    QCOMPARE(back.Projects.size(), config.Projects.size());
    for (size_t i = 0; i < back.Projects.size(); ++i) {
        QCOMPARE(back.Projects[i].Id, config.Projects[i].Id);
        QCOMPARE(QByteArray(back.Projects[i].PostProcessCmd), QByteArray(config.Projects[i].PostProcessCmd));
        QCOMPARE(QByteArray(back.Projects[i].LastBuildTime), QByteArray(config.Projects[i].LastBuildTime));
    }
}

// When the changed file cannot be parsed there is nothing to merge with, so the save has to fail
// and leave the half-finished edit for its author to complete.
void TestFileEdits::changedFileThatCannotBeUsedIsNotWritten()
{
    ScopedSink sink;
    ServerConfig config;
    Load(config, HandWritten(m_verifier));
    DoOwn(config, Own::BuildApp);
    const QByteArray broken = HandWritten(m_verifier) + "half an edit\n";
    QVERIFY(WriteFile(m_ini, broken));
    QVERIFY(!config.SaveServerConfig());
    QCOMPARE(ReadFile(m_ini), broken);
    QVERIFY2(sink.lines.contains("The settings file changed since it was read and is not written: cannot read the "
                                 "settings file " +
                                 m_ini +
                                 QStringLiteral(": line %1 is not a section, key=value or comment")
                                     .arg(HandWritten(m_verifier).count('\n') + 1)),
             qPrintable(sink.lines.join('\n')));
    // Mended, the next save writes the build.
    QVERIFY(WriteFile(m_ini, HandWritten(m_verifier)));
    // The failed save must not have dropped the build or marked it as written; it is still waiting
    // in memory and goes out now.
    QVERIFY(config.SaveServerConfig());
    QVERIFY(ReadFile(m_ini).contains("LastBuildTime 1=" + kTime));
}

// "summary" is the exact sentence the reload reports, and "restart" lists the keys whose new
// values wait for the next start, in the expected order.
void TestFileEdits::reload_data()
{
    QTest::addColumn<QList<Edit>>("edits");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("restart");

    QTest::newRow("nothing") << QList<Edit>{} << "Settings reloaded: nothing changed" << QStringList{};
    QTest::newRow("a command") << QList<Edit>{{"old-post", "new-post"}} << "Settings reloaded: 1 project changed"
                               << QStringList{};
    QTest::newRow("a user added, a right taken")
        << QList<Edit>{{"Enabled 1=1\n",
                        "Enabled 1=1\nId 2=101\nLogin 2=bob\nPassword 2=" + m_verifier + "\nName 2=Bob\nEnabled 2=1\n"},
                       {"100-201=1\n", ""}}
        << "Settings reloaded: 1 user added, 1 right changed" << QStringList{};
    // The right on the removed project disappears with it and is not reported as a change of its
    // own.
    QTest::newRow("a project removed") << QList<Edit>{{kTools, "; gone\n"}, {"100-201=1\n", ""}}
                                       << "Settings reloaded: 1 project removed" << QStringList{};
    // Port, TlsPort, TlsKey and ClientBuild make the four. ClientBuild is absent from the restart
    // list since it applies at once.
    QTest::newRow("keys of the next start and one of now")
        << QList<Edit>{{"Port=27072", "Port=27080\nTlsPort=27081\nTlsKey=k.pem"}, {"ClientBuild=0", "ClientBuild=9"}}
        << "Settings reloaded: 4 server settings changed" << QStringList{"Port", "TlsPort", "TlsKey"};
}

// With no unsaved work of the server, a reload must end in the same state as a first load of the
// edited file, so a second configuration loaded from it serves as the reference.
void TestFileEdits::reload()
{
    QFETCH(QList<Edit>, edits);
    QFETCH(QString, summary);
    QFETCH(QStringList, restart);
    ServerConfig config;
    Load(config, HandWritten(m_verifier));
    const QByteArray edited = Edited(HandWritten(m_verifier), edits);
    QVERIFY2(!edited.startsWith("the fixture"), edited.constData());
    QVERIFY(WriteFile(m_ini, edited));

    QString error;
    ReloadSummary got;
    QVERIFY2(config.ReloadServerConfig(&error, &got), qPrintable(error));
    QCOMPARE(got.Text(), summary);
    QCOMPARE(got.RestartKeys, restart);
    // What the file says now is what runs: a fresh load agrees on every project and user.
    ServerConfig fresh;
    Load(fresh, edited);
    QCOMPARE(config.Projects.size(), fresh.Projects.size());
    for (size_t i = 0; i < fresh.Projects.size(); ++i)
        QCOMPARE(QByteArray(config.Projects[i].PostProcessCmd), QByteArray(fresh.Projects[i].PostProcessCmd));
    QCOMPARE(config.Users.size(), fresh.Users.size());
    QCOMPARE(config.Port, fresh.Port);
    QCOMPARE(config.ClientBuild, fresh.ClientBuild);
    QCOMPARE(config.FindRight(100, 201), fresh.FindRight(100, 201));
    // Nothing of the server's own to write: the file stays as edited.
    QVERIFY(config.SaveServerConfig());
    // The reload also has to renew what the configuration remembers of the file. Otherwise this
    // save would see differences and write.
    QCOMPARE(ReadFile(m_ini), edited);
}

void TestFileEdits::refusedReloadKeepsSettings_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("reason");
    // The bad line comes last, after a valid PostProcessCmd 1=new. Settings taken over while
    // reading would show up as "new" in the check of the old value.
    QTest::newRow("a line that is none of the forms")
        << QByteArray("[Server]\nPort=27072\n[Projects]\nId 1=200\nName 1=App\nPostProcessCmd 1=new\noops\n")
        << ": line 7 is not a section, key=value or comment";
    QTest::newRow("a port out of range") << QByteArray("[Server]\nPort=0\n[Projects]\nId 1=200\nName 1=App\n")
                                         << ": Port=0 is not a port number from 1 to 65535";
    // At a first load a missing file means defaults; at a reload it is an error, or the running
    // projects and users would be wiped.
    QTest::newRow("no file") << QByteArray() << QString();
}

void TestFileEdits::refusedReloadKeepsSettings()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);
    ServerConfig config;
    Load(config, HandWritten(m_verifier));
    if (file.isEmpty())
        QVERIFY(QFile::remove(m_ini));
    else
        QVERIFY(WriteFile(m_ini, file));
    QString error;
    ReloadSummary summary;
    QVERIFY(!config.ReloadServerConfig(&error, &summary));
    // A missing file has a message of its own and leaves "reason" unused; the other rows add their
    // reason to the common beginning.
    QCOMPARE(error,
             file.isEmpty() ? "there is no settings file " + m_ini : "cannot read the settings file " + m_ini + reason);
    QCOMPARE(config.Projects.size(), size_t(2));
    QCOMPARE(QByteArray(config.Projects[0].PostProcessCmd), QByteArray("old-post"));
    QCOMPARE(config.Users.size(), size_t(1));
    QCOMPARE(config.FindRight(100, 201), 1);
}

void TestFileEdits::reloadKeepsWhatIsNotSavedYet()
{
    ServerConfig config;
    Load(config, HandWritten(m_verifier));
    DoOwn(config, Own::BuildApp);
    // Busy lives in memory alone and has no key in the file, so the reload must carry it over to
    // the record with the same Id.
    config.Projects[1].Busy = 1; // Tools is being built
    // By hand: Tools moves to the top, App's command changes, a plain password is set.
    const QByteArray edited =
        Edited(HandWritten(m_verifier), {{"Id 1=200\nName 1=App", "Id 1=201\nName 1=Tools"},
                                         {"Id 2=201\nName 2=Tools", "Id 2=200\nName 2=App"},
                                         {"PostProcessCmd 1=old-post", "PostProcessCmd 2=new-post"},
                                         {"PostProcessCmd 2=\n", "PostProcessCmd 1=\n"},
                                         {"Password 1=" + m_verifier, "Password 1=typed by hand"}});
    // Number 1 is now Tools with Id 201 and number 2 is App with Id 200. The fourth edit hits one
    // line, because the PostProcessCmd 2 made by the third already has a value.
    QVERIFY(WriteFile(m_ini, edited));
    QString error;
    ReloadSummary summary;
    QVERIFY2(config.ReloadServerConfig(&error, &summary), qPrintable(error));
    // Matched by Id, both projects changed: the keys left in place now belong to the other one.
    QCOMPARE(summary.Text(), QStringLiteral("Settings reloaded: 2 projects changed, 1 user changed"));

    const ProjectInfo* app = ProjectById(config, 200);
    const ProjectInfo* tools = ProjectById(config, 201);
    QVERIFY(app && tools);
    QCOMPARE(QByteArray(app->PostProcessCmd), QByteArray("new-post"));
    // The file has no build time for App, yet the one in memory stays, since it is newer than what
    // was read and has not been written.
    QCOMPARE(QByteArray(app->LastBuildTime), kTime);
    QCOMPARE(tools->Busy, 1);
    QCOMPARE(app->Busy, 0);
    // The plain password is hashed, in the records and in the file, and logs in.
    QVERIFY(ServerConfig::IsPasswordHash(config.Users[0].Password));
    // The reload itself rewrites the file to get the plain password out of it, without waiting for
    // a save.
    QVERIFY(!ReadFile(m_ini).contains("typed by hand"));
    QCOMPARE(config.AuthenticateUser("anna", "typed by hand"), 100);

    // The build not saved before the reload is saved after it, under App's number now.
    QVERIFY(config.SaveServerConfig());
    const QByteArray saved = ReadFile(m_ini);
    // App stood at number 1 when it was built and is number 2 in the edited file, so the build has
    // to follow the Id to the new number.
    QVERIFY2(saved.contains("LastBuildTime 2=" + kTime + "\nLastBuildUser 2=100\n"), saved.constData());
    QVERIFY(saved.contains("PostProcessCmd 2=new-post\n"));
    QVERIFY(!saved.contains("LastBuildTime 1="));
}

// Provides a main function with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestFileEdits)
#include "tst_fileedits.moc"
