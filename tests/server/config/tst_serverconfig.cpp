/*
 * Checks how the server's settings travel between RyxServer.ini and the records in memory. Most
 * tests write a text to a file in a temporary folder, load it into a ServerConfig, save it and
 * compare the file or a second, freshly loaded ServerConfig with what is expected. Around that
 * path lie the refusal of unreadable files, the limits of values, texts and lists, the replacement
 * of plain passwords, and lookups of projects, users and rights. The tests share one path, which
 * is cleared before each of them, so they do not depend on their order.
 */
#include "common/settings/protect.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace ryx;

// The helpers come first and are private without being slots, so QtTest does not take them for
// tests. The slots below use m_ini as the one settings file.
class TestServerConfig : public QObject
{
    Q_OBJECT

private:
    // The folder lives as long as the test object and is deleted with its content afterwards. Some
    // tests list it, so nothing but the settings file may be left in it.
    QTemporaryDir m_dir;
    QString m_ini;

    // Replaces the whole file. It is closed, and so written out, when the function ends, before a
    // load can look at it.
    void WriteIni(const QByteArray& text)
    {
        QFile f(m_ini);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // Gives an empty text when the file cannot be opened, which looks the same as an empty file.
    QByteArray ReadIni() const
    {
        QFile f(m_ini);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Drops the result of the load. Tests that expect a refusal or check the error text call
    // LoadServerConfig themselves.
    void Load(ServerConfig& cfg, const QByteArray& text)
    {
        WriteIni(text);
        cfg.SetIniPath(m_ini);
        cfg.LoadServerConfig();
    }
    // The users have plain passwords and no Enabled key; a user without that key can log in. There
    // is no [Rights] section, so a test can add one at the end.
    static QByteArray TwoProjectsTwoUsers()
    {
        return "[Projects]\nId 1=200\nName 1=MyApp\nId 2=201\nName 2=Tools\n"
               "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=secret\nName 1=Anna A\n"
               "Id 2=101\nLogin 2=bob\nPassword 2=pw\nName 2=Bob B\n";
    }

private slots:
    // Runs before each test and each data row, so a test that writes nothing starts with no file
    // at all.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_ini = m_dir.filePath("RyxServer.ini");
        QFile::remove(m_ini);
    }

    // A missing file is the normal first start: the load succeeds without an error text, and the
    // following save creates the file.
    void missingFileGivesDefaultsAndSavesServerSectionAlone()
    {
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        QString error;
        QVERIFY(cfg.LoadServerConfig(&error));
        QVERIFY(error.isEmpty());
        QCOMPARE(cfg.Port, 27072);
        QCOMPARE(cfg.WriteLog, 0);
        QCOMPARE(cfg.MinToTray, 1);
        QCOMPARE(cfg.ClientBuild, 0);
        QCOMPARE(QByteArray(cfg.VssLogin), QByteArray());
        QVERIFY(cfg.Projects.empty() && cfg.Users.empty() && cfg.Rights.empty());

        QVERIFY(cfg.SaveServerConfig());
        const QList<QByteArray> lines = ReadIni().trimmed().split('\n');
        // One heading and seven keys. Empty lists get no section, and keys such as TlsPort or
        // LoginFailLimit are absent while they have their defaults. Trimming first keeps the final
        // line break from adding an empty ninth entry.
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines[0], QByteArray("[Server]"));
        QStringList keys;
        for (int i = 1; i < lines.size(); ++i)
            keys << QString::fromLatin1(lines[i].left(lines[i].indexOf('=')));
        QCOMPARE(keys,
                 QStringList({"Port", "WriteLog", "MinToTray", "VssLogin", "VssPassword", "ClientBuild", "ClientUrl"}));
        QVERIFY(lines.contains("MinToTray=1"));
    }

    void port_data()
    {
        // 0: the file is refused.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("port");
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("negative") << QByteArray("-5") << 0;
        QTest::newRow("not a number") << QByteArray("abc") << 0;
        QTest::newRow("digits then letters") << QByteArray("80x") << 0;
        QTest::newRow("empty") << QByteArray("") << 0;
        // One above the highest port; together with the row for 65535 it pins the upper edge.
        QTest::newRow("above 65535") << QByteArray("65536") << 0;
        // This is 2 to the power of 32 plus 80. Cut to 32 bits it would pass as port 80, so the
        // range has to be checked on the full number.
        QTest::newRow("far above, would wrap") << QByteArray("4294967376") << 0;
        QTest::newRow("eighty") << QByteArray("80") << 80;
        QTest::newRow("highest") << QByteArray("65535") << 65535;
        QTest::newRow("blanks around") << QByteArray("  8080  ") << 8080;
    }
    // The port from the table also tells the outcome: 0 means that the load must fail, any other
    // number that it succeeds with that value.
    void port()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, port);
        // Section and key are in lower case here, so the rows also cover names that ignore case.
        // WriteLog=1 and the project differ from the defaults, to show whether part of a refused
        // file got through.
        WriteIni("[server]\nport=" + value + "\nWriteLog=1\n[Projects]\nId 1=1\nName 1=A\n");
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        QString error;
        QCOMPARE(cfg.LoadServerConfig(&error), port != 0);
        if (port != 0) {
            QCOMPARE(cfg.Port, port);
            QVERIFY(error.isEmpty());
            return;
        }
        // The message spells the key as Port, whatever the file wrote, and shows the value without
        // the blanks around it.
        QCOMPARE(error, "cannot read the settings file " + m_ini + ": Port=" + QString::fromLatin1(value.trimmed()) +
                            " is not a port number from 1 to 65535");
        // Nothing of a refused file is taken over.
        QCOMPARE(cfg.Port, int(ServerConfig::DefaultPort));
        // The file says 1. The default of 0 shows that the values are taken over after the whole
        // file has passed, not line by line.
        QCOMPARE(cfg.WriteLog, 0);
        QVERIFY(cfg.Projects.empty());
    }

    // A key that is absent differs from one with an empty value: the first gives the default, the
    // second is refused in the port test.
    void missingPortKeyGivesDefault()
    {
        ServerConfig cfg;
        Load(cfg, "[Server]\nWriteLog=1\n");
        QCOMPARE(cfg.Port, int(ServerConfig::DefaultPort));
    }

    void lineSyntax_data()
    {
        // What the file holds after "[Projects]\nId 1=1\n"; an empty reason: loaded.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        QTest::newRow("comments and blanks") << QByteArray("; note\n  # other\n\n   \t\nName 1=A\n") << QString();
        QTest::newRow("CR LF lines") << QByteArray("Name 1=A\r\n\r\n[Users]\r\n") << QString();
        QTest::newRow("section with a comment after it") << QByteArray("Name 1=A\n[Users] ; people\n") << QString();
        QTest::newRow("empty value, blanks in the key") << QByteArray("  Name 1 = A\nVssDb 1=\n") << QString();
        QTest::newRow("no line break at the end") << QByteArray("Name 1=A") << QString();
        // The value is far longer than the field it goes into, yet the line must count as one. If
        // it were split while reading, the rest would have no equals sign and be refused.
        QTest::newRow("a line longer than a read piece")
            << QByteArray("Name 1=A\nCompileCmd 1=" + QByteArray(3000, 'x') + "\n") << QString();
        QTest::newRow("garbage line") << QByteArray("Name 1=A\nthis is not a setting\n")
                                      << QString("line 4 is not a section, key=value or comment");
        QTest::newRow("section without its bracket")
            << QByteArray("[Users\n") << QString("line 3 is not a section, key=value or comment");
        QTest::newRow("empty section name")
            << QByteArray("[]\n") << QString("line 3 is not a section, key=value or comment");
        QTest::newRow("text after a section")
            << QByteArray("[Users] x\n") << QString("line 3 is not a section, key=value or comment");
        QTest::newRow("value without a key")
            << QByteArray("=A\n") << QString("line 3 is not a section, key=value or comment");
        // The length of 11 is given because a constructor without it would stop at the NUL byte:
        // eight characters of "Name 1=A", the NUL, the B and the line break.
        QTest::newRow("NUL byte") << QByteArray("Name 1=A\0B\n", 11) << QString("line 3 holds a NUL byte");
        QTest::newRow("lone CR is no line break")
            << QByteArray("Name 1=A\rjunk\n\nx\n") << QString("line 5 is not a section, key=value or comment");
    }
    void lineSyntax()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        WriteIni("[Projects]\nId 1=1\n" + text);
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        QString error;
        QCOMPARE(cfg.LoadServerConfig(&error), reason.isEmpty());
        if (reason.isEmpty()) {
            QCOMPARE(cfg.Projects.size(), size_t(1));
            // Rows that load all hold the name A, so one check serves for them; blanks around the
            // key and the value and a CR at the end must not become part of the name.
            QCOMPARE(QByteArray(cfg.Projects[0].Name), QByteArray("A"));
        } else {
            QCOMPARE(error, "cannot read the settings file " + m_ini + ": " + reason);
            QVERIFY(cfg.Projects.empty());
        }
    }

    // The reasons for the folder and the link are the system's own error texts, while the one for
    // the FIFO comes from a check of the file type.
    void fileThatCannotBeRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder") << "folder"
                                << "Is a directory";
        // Opening a FIFO for reading normally waits until somebody writes to it. The load has to
        // refuse it without waiting, or the server would hang at its start.
        QTest::newRow("FIFO, not waited on") << "fifo"
                                             << "not a regular file";
        // The same system error as for a missing file, which gives defaults. Here a name exists in
        // the folder, so it is reported and not taken for a first start.
        QTest::newRow("dangling link") << "link"
                                       << "No such file or directory";
    }
    void fileThatCannotBeRead()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // mkfifo is a system call and needs the path as bytes in the file system's encoding.
        const QByteArray path = QFile::encodeName(m_ini);
        if (kind == "folder")
            QVERIFY(QDir(m_dir.path()).mkdir("RyxServer.ini"));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        if (kind == "link")
            QVERIFY(QFile::link(m_dir.filePath("gone.ini"), m_ini));
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        QString error;
        // The result is kept and the path cleared before anything is checked, because a failed
        // check leaves the test at once. A folder left behind would not go away with the
        // QFile::remove in init.
        const bool loaded = cfg.LoadServerConfig(&error);
        if (kind == "folder")
            QVERIFY(QDir(m_dir.path()).rmdir("RyxServer.ini"));
        else
            QVERIFY(QFile::remove(m_ini));
        QVERIFY(!loaded);
        QCOMPARE(error, "cannot read the settings file " + m_ini + ": " + reason);
    }

    // Each row gives the lines of the file, the two values expected after the load and the lines
    // expected after a save.
    void loginLimits_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QList<int>>("values"); // LoginFailLimit, LoginFailWindow
        QTest::addColumn<QByteArrayList>("saved");
        QTest::newRow("absent: defaults, none written") << QByteArray() << QList<int>{5, 60} << QByteArrayList{};
        QTest::newRow("set") << QByteArray("LoginFailLimit=3\nLoginFailWindow=600\n") << QList<int>{3, 600}
                             << QByteArrayList{"LoginFailLimit=3", "LoginFailWindow=600"};
        // Zero is a valid limit and turns it off, so it is kept and written, unlike the window in
        // the next row, where zero is out of range.
        QTest::newRow("limit off") << QByteArray("LoginFailLimit=0\n") << QList<int>{0, 60}
                                   << QByteArrayList{"LoginFailLimit=0"};
        // Here a bad value does not refuse the file as a bad port does. The defaults 5 and 60 take
        // its place, and the save drops the lines, as it does for any default.
        QTest::newRow("out of range") << QByteArray("LoginFailLimit=-1\nLoginFailWindow=0\n") << QList<int>{5, 60}
                                      << QByteArrayList{};
    }
    void loginLimits()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QList<int>, values);
        QFETCH(QByteArrayList, saved);
        ServerConfig cfg;
        Load(cfg, "[Server]\n" + lines);
        QCOMPARE((QList<int>{cfg.LoginFailLimit, cfg.LoginFailWindow}), values);
        QVERIFY(cfg.SaveServerConfig());
        QByteArrayList found;
        for (const QByteArray& line : ReadIni().split('\n'))
            if (line.startsWith("LoginFail"))
                found << line;
        // Compares the lines in the order of the file, so an extra or a repeated key would show as
        // well.
        QCOMPARE(found, saved);
        ServerConfig again;
        again.SetIniPath(m_ini);
        QVERIFY(again.LoadServerConfig());
        // The second load proves that the lines left out at the save mean the same values as
        // before.
        QCOMPARE((QList<int>{again.LoginFailLimit, again.LoginFailWindow}), values);
    }

    // Port=0 is taken only beside a TlsPort; the TLS keys come back from a save as they were.
    void tlsSettingsRoundTrip()
    {
        ServerConfig cfg;
        Load(cfg, "[Server]\nPort=0\nTlsPort=27073\nTlsCertificate=tls/cert.pem\nTlsKey=/etc/ryx/key.pem\n");
        // A port of 0 beside a TlsPort loads as it is and does not fall back to 27072.
        QCOMPARE(cfg.Port, 0);
        QCOMPARE(cfg.TlsPort, 27073);
        QCOMPARE(QByteArray(cfg.TlsCertificate), QByteArray("tls/cert.pem"));
        QCOMPARE(QByteArray(cfg.TlsKey), QByteArray("/etc/ryx/key.pem"));
        QVERIFY(cfg.SaveServerConfig());
        const QByteArray text = ReadIni();
        // The line break put in front ties the text to the start of a line. Without it a Port line
        // could also be found at the end of a TlsPort line.
        for (const char* line :
             {"Port=0\n", "TlsPort=27073\n", "TlsCertificate=tls/cert.pem\n", "TlsKey=/etc/ryx/key.pem\n"})
            QVERIFY2(text.contains("\n" + QByteArray(line)), line);
        ServerConfig again;
        again.SetIniPath(m_ini);
        QVERIFY(again.LoadServerConfig());
        QCOMPARE(again.TlsPort, 27073);
        // Without TLS nothing of it is written.
        Load(cfg, "[Server]\nPort=1234\n");
        QVERIFY(cfg.SaveServerConfig());
        // The same object held TLS settings from the load before. A load therefore has to set
        // absent keys back to their defaults and not leave the old values standing.
        QVERIFY(!ReadIni().contains("Tls"));
    }

    // Two of the values belong to the server and two to project 1. They share a table because they
    // follow the same rule: a default is not written.
    void buildSettings_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QList<int>>("values"); // KeepAliveInterval, FetchTimeout, IgnoreExitCode, SendOutput
        QTest::addColumn<QByteArrayList>("saved");
        // An empty text stands for a file with a plain project and none of the four keys; the test
        // puts that project in.
        QTest::newRow("absent: defaults, none written")
            << QByteArray() << QList<int>{30, 100, 0, 1} << QByteArrayList{};
        QTest::newRow("set") << QByteArray("[Server]\nKeepAliveInterval=1\nFetchTimeout=5\n[Projects]\nId 1=200\n"
                                           "Name 1=MyApp\nIgnoreExitCode 1=1\nSendOutput 1=2\n")
                             << QList<int>{1, 5, 1, 2}
                             << QByteArrayList{"KeepAliveInterval=1", "FetchTimeout=5", "IgnoreExitCode 1=1",
                                               "SendOutput 1=2"};
        QTest::newRow("nothing sent") << QByteArray("[Projects]\nId 1=200\nName 1=MyApp\nSendOutput 1=0\n")
                                      << QList<int>{30, 100, 0, 0} << QByteArrayList{"SendOutput 1=0"};
        // The two kinds treat bad values differently. The server's intervals return to the
        // defaults 30 and 100 and are not written, while the project's numbers are brought into
        // range: 7 becomes 1, 9 becomes 2, and both are written so.
        QTest::newRow("out of range")
            << QByteArray("[Server]\nKeepAliveInterval=0\nFetchTimeout=-3\n[Projects]\nId 1=200\nName 1=MyApp\n"
                          "IgnoreExitCode 1=7\nSendOutput 1=9\n")
            << QList<int>{30, 100, 1, 2} << QByteArrayList{"IgnoreExitCode 1=1", "SendOutput 1=2"};
    }
    void buildSettings()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QList<int>, values);
        QFETCH(QByteArrayList, saved);
        ServerConfig cfg;
        // A project is needed in every row, since the checks read Projects[0].
        Load(cfg, lines.isEmpty() ? QByteArray("[Projects]\nId 1=200\nName 1=MyApp\n") : lines);
        QCOMPARE(cfg.Projects.size(), size_t(1));
        QCOMPARE((QList<int>{cfg.KeepAliveInterval, cfg.FetchTimeout, cfg.Projects[0].IgnoreExitCode,
                             cfg.Projects[0].SendOutput}),
                 values);
        QVERIFY(cfg.SaveServerConfig());
        const QByteArray text = ReadIni();
        // The found and the wanted lines are compared key by key, so the rows need not follow the
        // order in which the sections stand in the file.
        for (const char* key : {"KeepAliveInterval", "FetchTimeout", "IgnoreExitCode", "SendOutput"}) {
            QByteArrayList found;
            for (const QByteArray& line : text.split('\n'))
                if (line.startsWith(key))
                    found << line;
            QByteArrayList wanted;
            for (const QByteArray& line : saved)
                if (line.startsWith(key))
                    wanted << line;
            QCOMPARE(found, wanted);
        }
        ServerConfig again;
        again.SetIniPath(m_ini);
        again.LoadServerConfig();
        QCOMPARE((QList<int>{again.KeepAliveInterval, again.FetchTimeout, again.Projects[0].IgnoreExitCode,
                             again.Projects[0].SendOutput}),
                 values);
    }

    // The values are the address, the ref and the clean flag as texts; "saved" holds the lines
    // that begin with Git after a save.
    void gitSettings_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QByteArrayList>("values"); // GitUrl, GitRef, GitClean
        QTest::addColumn<QByteArrayList>("saved");
        QTest::newRow("absent: none written") << QByteArray() << QByteArrayList{"", "", "0"} << QByteArrayList{};
        QTest::newRow("set") << QByteArray("GitUrl 1=https://git.example/team/app.git\nGitRef 1=release/2.1\n"
                                           "GitClean 1=1\n")
                             << QByteArrayList{"https://git.example/team/app.git", "release/2.1", "1"}
                             << QByteArrayList{"GitUrl 1=https://git.example/team/app.git", "GitRef 1=release/2.1",
                                               "GitClean 1=1"};
        // A nonzero GitClean becomes 1 in the record and in the file. The ref is empty and gets no
        // line.
        QTest::newRow("url alone, clean any nonzero")
            << QByteArray("GitUrl 1=/srv/git/app.git\nGitClean 1=5\n") << QByteArrayList{"/srv/git/app.git", "", "1"}
            << QByteArrayList{"GitUrl 1=/srv/git/app.git", "GitClean 1=1"};
    }
    void gitSettings()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QByteArrayList, values);
        QFETCH(QByteArrayList, saved);
        // Turns the three fields into one list, so that the loaded project and the reloaded one
        // are compared in the same way.
        auto fields = [](const ProjectInfo& p) {
            return QByteArrayList{p.GitUrl, p.GitRef, QByteArray::number(p.GitClean)};
        };
        ServerConfig cfg;
        Load(cfg, "[Projects]\nId 1=200\nName 1=MyApp\n" + lines);
        QCOMPARE(cfg.Projects.size(), size_t(1));
        QCOMPARE(fields(cfg.Projects[0]), values);
        QVERIFY(cfg.SaveServerConfig());
        QByteArrayList found;
        for (const QByteArray& line : ReadIni().split('\n'))
            if (line.startsWith("Git"))
                found << line;
        QCOMPARE(found, saved);
        ServerConfig again;
        again.SetIniPath(m_ini);
        QVERIFY(again.LoadServerConfig());
        QCOMPARE(fields(again.Projects.at(0)), values);
    }

    // A list is read from number 1 upwards and ends at the first number without a usable Id and
    // name. Entries with higher numbers are not picked up.
    void listEnds_data()
    {
        QTest::addColumn<QByteArray>("projects");
        QTest::addColumn<QStringList>("names");
        // Number 3 is missing, so the list ends after B and number 4 is not reached.
        QTest::newRow("gap in the numbering")
            << QByteArray("Id 1=1\nName 1=A\nId 2=2\nName 2=B\nId 4=4\nName 4=D\n") << QStringList({"A", "B"});
        QTest::newRow("empty name") << QByteArray("Id 1=1\nName 1=A\nId 2=2\nName 2=\nId 3=3\nName 3=C\n")
                                    << QStringList({"A"});
        // The very first entry has no valid Id, which makes the whole list empty although number 2
        // is complete.
        QTest::newRow("zero id") << QByteArray("Id 1=0\nName 1=A\nId 2=2\nName 2=B\n") << QStringList();
        QTest::newRow("unreadable id") << QByteArray("Id 1=1\nName 1=A\nId 2=x\nName 2=B\n") << QStringList({"A"});
        // The numbers decide the order, not the lines: A is number 1 and comes first although its
        // name stands after B's.
        QTest::newRow("keys in any order and case")
            << QByteArray("NAME 2=B\nname 1=A\nid 2=2\nID 1=1\n") << QStringList({"A", "B"});
    }
    void listEnds()
    {
        QFETCH(QByteArray, projects);
        QFETCH(QStringList, names);
        ServerConfig cfg;
        Load(cfg, "[Projects]\n" + projects);
        QStringList loaded;
        for (const ProjectInfo& p : cfg.Projects)
            loaded << QString::fromLatin1(p.Name);
        QCOMPARE(loaded, names);

        QVERIFY(cfg.SaveServerConfig());
        ServerConfig again;
        again.SetIniPath(m_ini);
        again.LoadServerConfig();
        QCOMPARE(again.Projects.size(), cfg.Projects.size());
        // After the save the file holds the loaded list alone. Had an entry beyond its end stayed,
        // it could join the list again as soon as the gap before it is filled.
        QVERIFY(!ReadIni().contains("Id 3=") && !ReadIni().contains("Id 4="));
    }

    // The file holds 1030 entries without a gap, seven more than are allowed. The load takes the
    // first 1023 and does not refuse the file.
    void atMost1023Entries()
    {
        QByteArray text = "[Projects]\n";
        for (int n = 1; n <= 1030; ++n)
            text += "Id " + QByteArray::number(n) + "=" + QByteArray::number(n) + "\nName " + QByteArray::number(n) +
                    "=P" + QByteArray::number(n) + "\n";
        ServerConfig cfg;
        Load(cfg, text);
        QCOMPARE(int(cfg.Projects.size()), 1023);
    }

    // After a load there is one entry for each pair of a known user and a known project, whatever
    // the file lists.
    void rightsMatrix()
    {
        ServerConfig cfg;
        // Two users and two projects make four entries. 100-201 is missing in the file and is
        // filled in with 0, while the lines naming 999 match no user or project and are dropped.
        Load(cfg, TwoProjectsTwoUsers() + "[Rights]\n100-200=1\n101-201=0\n100-999=1\n999-200=1\n101-200=7\n");
        QCOMPARE(int(cfg.Rights.size()), 4);
        for (const UserInfo& u : cfg.Users)
            for (const ProjectInfo& p : cfg.Projects) {
                int found = 0;
                for (const RightInfo& r : cfg.Rights)
                    found += (r.UserId == u.Id && r.ProjectId == p.Id);
                QCOMPARE(found, 1);
            }
        QCOMPARE(cfg.FindRight(100, 200), 1);
        // A right is a number and not a mere yes or no: 7 has to come through unchanged.
        QCOMPARE(cfg.FindRight(101, 200), 7);
        QCOMPARE(cfg.FindRight(101, 201), 0);
        QCOMPARE(cfg.FindRight(100, 999), 0);
        QCOMPARE(cfg.FindRight(5, 6), 0);

        QVERIFY(cfg.SaveServerConfig());
        const QByteArray saved = ReadIni();
        // The save leaves out pairs whose right is 0, so two of the four entries remain; the next
        // load fills in the others.
        QVERIFY(saved.contains("[Rights]\n100-200=1\n101-200=7\n"));
        QVERIFY(!saved.contains("101-201"));
        QVERIFY(!saved.contains("100-999"));
        QVERIFY(!saved.contains("999-200"));
    }

    // FindRight looks for one pair and FindRightsOfUser collects a user's entries in one go.
    // Callers may use either, so both have to give the same answer.
    void rightsOfUserAgreeWithFindRight()
    {
        // Rights edited by hand may repeat a pair: the first entry wins, for both lookups.
        ServerConfig cfg;
        // User 1 has project 10 twice, with 3 and later with 9. The list is set directly, since a
        // load would bring it down to one entry for a pair.
        cfg.Rights = {{1, 10, 3}, {1, 11, 0}, {2, 10, 5}, {1, 10, 9}, {1, 12, 4}, {2, 12, 0}};
        for (int user : {1, 2, 3}) {
            const QHash<int, int> rights = cfg.FindRightsOfUser(user);
            // Project 13 appears in no entry and user 3 has none, so the loop also covers pairs
            // that are not listed; a pair missing in the hash counts as 0, as in FindRight.
            for (int project : {10, 11, 12, 13})
                QCOMPARE(rights.value(project, 0), cfg.FindRight(user, project));
        }
        QCOMPARE(cfg.FindRightsOfUser(1).value(10), 3);
        QVERIFY(cfg.FindRightsOfUser(3).isEmpty());
    }

    void lookups()
    {
        ServerConfig cfg;
        Load(cfg, TwoProjectsTwoUsers());
        // The result is the index in Projects, not the Id: MyApp has the Id 200 and is found at 0.
        // Case is ignored, but the name must match in full, so "MyAp" gives -1.
        QCOMPARE(cfg.FindProject("myapp"), 0);
        QCOMPARE(cfg.FindProject("TOOLS"), 1);
        QCOMPARE(cfg.FindProject("MyAp"), -1);
        QCOMPARE(cfg.GetUserFullName(101), QByteArray("Bob B"));
        // An unknown Id gives a text for display and not an empty one.
        QCOMPARE(cfg.GetUserFullName(7), QByteArray("N/A"));
    }

    // An id of 0 means that nobody is logged in. Several users may share a login, in which case
    // the password decides among them.
    void authenticate_data()
    {
        QTest::addColumn<QByteArray>("login");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("id");
        QTest::newRow("first of two same logins") << QByteArray("anna") << QByteArray("one") << 1;
        QTest::newRow("second of two same logins") << QByteArray("anna") << QByteArray("two") << 2;
        QTest::newRow("login case ignored") << QByteArray("aNnA") << QByteArray("two") << 2;
        // Users 1 and 3 both fit this login and password; the one listed first is returned.
        QTest::newRow("same password, first listed wins") << QByteArray("ANNA") << QByteArray("one") << 1;
        QTest::newRow("password case matters") << QByteArray("anna") << QByteArray("ONE") << 0;
        QTest::newRow("wrong password") << QByteArray("anna") << QByteArray("three") << 0;
        QTest::newRow("disabled with right password") << QByteArray("carl") << QByteArray("pw") << 0;
        // User 5 has the right password but is disabled. The search has to pass over that entry
        // and go on to user 6 instead of stopping with a refusal.
        QTest::newRow("disabled first, enabled later") << QByteArray("dora") << QByteArray("pw") << 6;
        QTest::newRow("unknown login") << QByteArray("nobody") << QByteArray("pw") << 0;
        QTest::newRow("empty login") << QByteArray("") << QByteArray("") << 0;
    }
    void authenticate()
    {
        QFETCH(QByteArray, login);
        QFETCH(QByteArray, password);
        QFETCH(int, id);
        // Users 1 and 2 keep plain passwords, the others hashed ones.
        const QByteArray text = "[Users]\nId 1=1\nLogin 1=Anna\nPassword 1=one\n"
                                "Id 2=2\nLogin 2=ANNA\nPassword 2=two\n"
                                "Id 3=3\nLogin 3=anna\nPassword 3=" +
                                ServerConfig::HashPassword("one") +
                                "\n"
                                "Id 4=4\nLogin 4=carl\nPassword 4=" +
                                ServerConfig::HashPassword("pw") +
                                "\nEnabled 4=0\n"
                                "Id 5=5\nLogin 5=dora\nPassword 5=pw\nEnabled 5=0\n"
                                "Id 6=6\nLogin 6=Dora\nPassword 6=" +
                                ServerConfig::HashPassword("pw") + "\n";
        ServerConfig cfg;
        Load(cfg, text);
        QCOMPARE(int(cfg.Users.size()), 6);
        // The load has already hashed the passwords given in clear, so these rows too are checked
        // against verifiers.
        QCOMPARE(cfg.AuthenticateUser(login.constData(), password.constData()), id);
    }

    // Follows a password through the two places where it is hashed, the load and the save, and
    // then through a second load and save, where the verifier must stay as it is.
    void plainPasswordIsHashedAtSave()
    {
        // The load replaces the plain passwords of the file in the records too; one set in clear
        // afterwards is hashed by the save.
        ServerConfig cfg;
        Load(cfg, TwoProjectsTwoUsers());
        QVERIFY(ServerConfig::IsPasswordHash(cfg.Users[0].Password));
        QCOMPARE(cfg.AuthenticateUser("anna", "secret"), 100);
        // Stands for a password typed in while the server runs. The load has passed, so the save
        // is the last chance to keep it out of the file.
        cfg.Users[1].Password = "pw";
        QVERIFY(cfg.SaveServerConfig());
        QVERIFY(ServerConfig::IsPasswordHash(cfg.Users[1].Password));

        const QByteArray saved = ReadIni();
        QVERIFY(!saved.contains("=secret"));
        QVERIFY(!saved.contains("=pw\n"));
        // Reads the memory cost m and the number of passes t out of the stored verifier, so the
        // test sees the cost really used.
        const QRegularExpression cost(QStringLiteral("Password 1=\\$argon2id\\$v=\\d+\\$m=(\\d+),t=(\\d+),p=\\d+\\$"));
        const QRegularExpressionMatch m = cost.match(QString::fromLatin1(saved));
        QVERIFY2(m.hasMatch(), saved.constData());
        // The lower bound is 19 MiB, written as 19456 KiB. A higher cost passes, a lower one fails
        // the test.
        QVERIFY(m.captured(1).toInt() >= 19 * 1024); // KiB
        QVERIFY(m.captured(2).toInt() >= 2);

        ServerConfig again;
        again.SetIniPath(m_ini);
        again.LoadServerConfig();
        QVERIFY(ServerConfig::IsPasswordHash(again.Users[0].Password));
        // The login ignores case and the password does not; the next line tries the same password
        // with a capital letter.
        QCOMPARE(again.AuthenticateUser("ANNA", "secret"), 100);
        QCOMPARE(again.AuthenticateUser("anna", "Secret"), 0);
        QCOMPARE(again.AuthenticateUser("bob", "pw"), 101);

        // An already hashed verifier is kept as it is.
        const QByteArray hash = again.Users[0].Password;
        QVERIFY(again.SaveServerConfig());
        QVERIFY(ReadIni().contains("Password 1=" + hash + "\n"));
    }

    // The beginning of a verifier is not enough to count as one. A text that cannot be read as a
    // verifier is treated like any plain password and matches itself.
    void damagedVerifierCountsAsPlain()
    {
        QVERIFY(!ServerConfig::IsPasswordHash("$argon2id$garbage"));
        QVERIFY(!ServerConfig::IsPasswordHash("secret"));
        QVERIFY(ServerConfig::IsPasswordHash(ServerConfig::HashPassword("x")));
        QVERIFY(ServerConfig::CheckPassword("$argon2id$garbage", "$argon2id$garbage"));
        QVERIFY(!ServerConfig::CheckPassword(ServerConfig::HashPassword("x"), "y"));
    }

    // Checking a password takes long, and the other connections need the server lock meanwhile.
    // VerifyCandidates is static and works on a list handed to it, so it can run without the lock.
    void verificationRunsWithoutTheServerLock()
    {
        // The first number is the Id that comes back when the password fits, 9 here.
        std::vector<LoginCandidate> candidates{{9, 1, ServerConfig::HashPassword("pw")}};
        const ServerConfig config;
        std::lock_guard<std::recursive_mutex> held(config.Lock());
        // It has to run on another thread: the lock is recursive, so this thread could take it a
        // second time and the test would prove nothing. The launch policy rules out a run put off
        // until get().
        auto result = std::async(std::launch::async, [&] { return ServerConfig::VerifyCandidates(candidates, "pw"); });
        // The lock is still held during this wait, so a result that is ready shows that the check
        // did not need it. The limit is wide because hashing may be slow on a busy machine.
        QCOMPARE(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        QCOMPARE(result.get(), 9);
    }

    void hashingLeavesTheCallersPriority()
    {
        // Hashes run below the connections' priority, but never leave a connection thread lowered:
        // an unprivileged thread could not raise itself again.
        errno = 0;
        // getpriority may return -1 as a valid value, so errno is cleared before the call and
        // tells whether it failed. On Linux the 0 stands for the calling thread.
        const int before = ::getpriority(PRIO_PROCESS, 0);
        QCOMPARE(errno, 0);
        const QByteArray verifier = ServerConfig::HashPassword("pw");
        // Hashing, a match and a mismatch are run one after the other, so each of the three ways
        // is covered by the single comparison at the end.
        QVERIFY(ServerConfig::CheckPassword(verifier, "pw"));
        QVERIFY(!ServerConfig::CheckPassword(verifier, "other"));
        QCOMPARE(::getpriority(PRIO_PROCESS, 0), before);
    }

    // "kept" is the longest text that the field of that key can hold; the closing zero byte takes
    // one more.
    void textsCutToCapacity_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("kept");
        QTest::newRow("300-char compile command") << QByteArray("Projects") << QByteArray("CompileCmd 1") << 300 << 259;
        // Shorter than the limit of 259 and therefore kept whole, in contrast to the row above.
        QTest::newRow("200-char compile command") << QByteArray("Projects") << QByteArray("CompileCmd 1") << 200 << 200;
        QTest::newRow("project name") << QByteArray("Projects") << QByteArray("Name 1") << 40 << 31;
        QTest::newRow("database name") << QByteArray("Projects") << QByteArray("VssDb 1") << 70 << 63;
        QTest::newRow("user name") << QByteArray("Users") << QByteArray("Name 1") << 60 << 47;
        QTest::newRow("client url") << QByteArray("Server") << QByteArray("ClientUrl") << 350 << 299;
        QTest::newRow("vss login") << QByteArray("Server") << QByteArray("VssLogin") << 40 << 33;
    }
    void textsCutToCapacity()
    {
        QFETCH(QByteArray, section);
        QFETCH(QByteArray, key);
        QFETCH(int, length);
        QFETCH(int, kept);
        // The file is put together as a map so that a row can replace a key of the basic records
        // or add a new one. QMap sorts the names, which does no harm, as the order of keys has no
        // meaning for the load.
        QMap<QByteArray, QMap<QByteArray, QByteArray>> ini;
        // Both lists get one valid record, without which the field under test would not be loaded
        // at all.
        ini["Projects"] = {{"Id 1", "1"}, {"Name 1", "p"}};
        ini["Users"] = {{"Id 1", "1"}, {"Login 1", "u"}};
        // For "Name 1" this replaces the short name "p"; for "CompileCmd 1" it adds a key.
        ini[section][key] = QByteArray(length, 'x');
        QByteArray text;
        for (auto s = ini.cbegin(); s != ini.cend(); ++s) {
            text += "[" + s.key() + "]\n";
            for (auto k = s->cbegin(); k != s->cend(); ++k)
                text += k.key() + "=" + k.value() + "\n";
        }
        ServerConfig cfg;
        Load(cfg, text);
        QCOMPARE(cfg.Projects.size(), size_t(1));
        QCOMPARE(cfg.Users.size(), size_t(1));
        const ProjectInfo& p = cfg.Projects[0];
        // "Name 1" exists for projects and for users, so the section decides there; the other keys
        // are clear by themselves.
        const char* field = key.startsWith("CompileCmd") ? p.CompileCmd
                            : key.startsWith("VssDb")    ? p.VssDb
                            : key == "ClientUrl"         ? cfg.ClientUrl
                            : key == "VssLogin"          ? cfg.VssLogin
                            : section == "Users"         ? cfg.Users[0].Name
                                                         : p.Name;
        QCOMPARE(QByteArray(field), QByteArray(kept, 'x'));
    }

    // Starts from records filled in by code instead of a file, so the save has to write everything
    // itself and the second configuration knows nothing but the file.
    void roundTrip()
    {
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        cfg.Port = 8081;
        cfg.WriteLog = 1;
        cfg.MinToTray = 0;
        qstrcpy(cfg.VssLogin, "builder");
        // Quotes, and the semicolon and equals sign in the address two lines further on, are
        // characters a careless reader would treat as syntax. They must come back as they were.
        qstrcpy(cfg.VssPassword, "vss \"pw\"");
        cfg.ClientBuild = 12;
        qstrcpy(cfg.ClientUrl, "http://example.org/c; x=1");
        ProjectInfo built;
        built.Id = 7;
        qstrcpy(built.Name, "Built");
        qstrcpy(built.VssName, "Dev/Built");
        qstrcpy(built.OutPath, "/tmp/out");
        qstrcpy(built.CompileCmd, "sh -c \"make all\"");
        qstrcpy(built.Compiled, "/tmp/out/a.out");
        qstrcpy(built.PostProcessCmd, "cp <<FILE>> /tmp/x");
        qstrcpy(built.VssDb, "Main");
        qstrcpy(built.LastBuildTime, "2023.11.07 09:05");
        built.LastBuildUser = 3;
        // Set so that the checks can show it is not saved: a project is not being built when the
        // server starts, and the loaded record has 0.
        built.Busy = 1;
        ProjectInfo fresh;
        fresh.Id = 8;
        qstrcpy(fresh.Name, "Fresh");
        fresh.LastBuildUser = 3; // not written without a build time
        cfg.Projects = {built, fresh};
        UserInfo u;
        u.Id = 3;
        qstrcpy(u.Login, "Anna");
        u.Password = "typed";
        qstrcpy(u.Name, "Anna Smith");
        u.Enabled = 0;
        cfg.Users = {u};
        // The right of 0 is not written, but the load fills the pair in again, so two entries are
        // expected at the end.
        cfg.Rights = {{3, 7, 2}, {3, 8, 0}};
        QVERIFY(cfg.SaveServerConfig());

        const QByteArray saved = ReadIni();
        // The first project has both build lines, the time before the user. The second has a user
        // without a time and gets neither line.
        QVERIFY(saved.contains("LastBuildTime 1=2023.11.07 09:05\nLastBuildUser 1=3\n"));
        QVERIFY(!saved.contains("LastBuildTime 2"));
        QVERIFY(!saved.contains("LastBuildUser 2"));
        QVERIFY(!saved.contains("Busy"));
        // The SourceSafe password is stored in protected form and comes back as clear text, while
        // the user's password is hashed and cannot be read back.
        QVERIFY(!saved.contains("vss \"pw\""));
        QVERIFY(!saved.contains("typed"));

        ServerConfig back;
        back.SetIniPath(m_ini);
        back.LoadServerConfig();
        QCOMPARE(back.Port, 8081);
        QCOMPARE(back.WriteLog, 1);
        QCOMPARE(back.MinToTray, 0);
        QCOMPARE(QByteArray(back.VssLogin), QByteArray("builder"));
        QCOMPARE(QByteArray(back.VssPassword), QByteArray("vss \"pw\""));
        QCOMPARE(back.ClientBuild, 12);
        QCOMPARE(QByteArray(back.ClientUrl), QByteArray("http://example.org/c; x=1"));
        QCOMPARE(back.Projects.size(), size_t(2));
        const ProjectInfo& p = back.Projects[0];
        QCOMPARE(p.Id, 7);
        QCOMPARE(QByteArray(p.VssName), QByteArray("Dev/Built"));
        QCOMPARE(QByteArray(p.CompileCmd), QByteArray("sh -c \"make all\""));
        QCOMPARE(QByteArray(p.PostProcessCmd), QByteArray("cp <<FILE>> /tmp/x"));
        QCOMPARE(QByteArray(p.VssDb), QByteArray("Main"));
        QCOMPARE(QByteArray(p.LastBuildTime), QByteArray("2023.11.07 09:05"));
        QCOMPARE(p.LastBuildUser, 3);
        QCOMPARE(p.Busy, 0);
        // The 3 set in memory was not written, so the load leaves the default of 0.
        QCOMPARE(back.Projects[1].LastBuildUser, 0);
        QCOMPARE(back.Users.size(), size_t(1));
        QCOMPARE(back.Users[0].Enabled, 0);
        QCOMPARE(QByteArray(back.Users[0].Name), QByteArray("Anna Smith"));
        QCOMPARE(back.FindRight(3, 7), 2);
        // One user and two projects give two pairs, 3-7 with its right of 2 and 3-8 with 0.
        QCOMPARE(back.Rights.size(), size_t(2));
    }

    // Takes the lists to their limit, where an error of one in the save or the load would lose the
    // last entry.
    void fullListsRoundTrip()
    {
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        // All users share one verifier. Hashing a password for each of the 1023 users would make
        // the test very slow.
        const QByteArray verifier = ServerConfig::HashPassword("pw");
        for (int n = 1; n <= ServerConfig::MaxListEntries; ++n) {
            ProjectInfo p;
            // The Ids start at other ranges than the numbers in the file, 1001 for projects and
            // 5001 for users, so a mix-up of Id, number or list would be noticed.
            p.Id = 1000 + n;
            qstrcpy(p.Name, QByteArray("Project" + QByteArray::number(n)).constData());
            cfg.Projects.push_back(p);
            UserInfo u;
            u.Id = 5000 + n;
            qstrcpy(u.Login, QByteArray("user" + QByteArray::number(n)).constData());
            u.Password = verifier;
            cfg.Users.push_back(u);
            cfg.Rights.push_back({u.Id, p.Id, 1});
        }
        QVERIFY(cfg.SaveServerConfig());

        ServerConfig back;
        back.SetIniPath(m_ini);
        back.LoadServerConfig();
        QCOMPARE(int(back.Projects.size()), ServerConfig::MaxListEntries);
        QCOMPARE(int(back.Users.size()), ServerConfig::MaxListEntries);
        // 1023 times 1023 gives 1046529 entries, although 1023 rights were set; the other pairs
        // are filled in with 0.
        QCOMPARE(back.Rights.size(), size_t(ServerConfig::MaxListEntries) * ServerConfig::MaxListEntries);
        QCOMPARE(QByteArray(back.Projects.back().Name), QByteArray("Project1023"));
        QCOMPARE(back.Users.back().Password, verifier);
        QCOMPARE(back.FindRight(5000 + 1023, 1000 + 1023), 1);
        // User 6023 has a right on project 2023 alone, so the pair with project 1001 must give 0.
        QCOMPARE(back.FindRight(5000 + 1023, 1000 + 1), 0);
    }

    void clearPasswordsAreReplacedAtLoad_data()
    {
        // "clear": the texts that must be gone from the file right after the load.
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<QByteArray>("users");
        QTest::addColumn<QByteArrayList>("clear");
        // A real verifier, as the last row depends on the load finding nothing to replace.
        const QByteArray verifier = ServerConfig::HashPassword("hashed pw");
        const QByteArray anna = "Id 1=100\nLogin 1=anna\nPassword 1=";
        const QByteArray bob = "\nId 2=101\nLogin 2=bob\nPassword 2=";
        QTest::newRow("user passwords") << QByteArray("Port=81\n") << anna + "secret" + bob + "bobpw\n"
                                        << QByteArrayList{"secret", "bobpw"};
        QTest::newRow("one plain among verifiers") << QByteArray("Port=81\n") << anna + verifier + bob + "bobpw\n"
                                                   << QByteArrayList{"bobpw"};
        QTest::newRow("SourceSafe password") << QByteArray("VssPassword=vss pw\n") << anna + verifier + "\n"
                                             << QByteArrayList{"vss pw"};
        // An empty list of clear texts also tells the test to expect an untouched file.
        QTest::newRow("nothing in clear: the file stays as it is") << QByteArray("Port=81\n") << anna + verifier + "\n"
                                                                   << QByteArrayList{};
    }
    void clearPasswordsAreReplacedAtLoad()
    {
        QFETCH(QByteArray, server);
        QFETCH(QByteArray, users);
        QFETCH(QByteArrayList, clear);
        const QByteArray text = "; hand-written\n[Server]\n" + server + "[Users]\n" + users;
        WriteIni(text);
        // The mode 0640 serves as a mark: a file written anew ends up as 0600, so the mode shows
        // whether the load wrote at all.
        QVERIFY(
            QFile::setPermissions(m_ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        QString error;
        QVERIFY(cfg.LoadServerConfig(&error));
        QVERIFY(error.isEmpty());

        const QByteArray saved = ReadIni();
        struct stat st
        {
        };
        QCOMPARE(stat(QFile::encodeName(m_ini).constData(), &st), 0);
        if (clear.isEmpty()) {
            // Without a clear password the load must not write: text, comment and mode stay as the
            // user left them.
            QCOMPARE(saved, text);
            QCOMPARE(int(st.st_mode & 0777), 0640);
            return;
        }
        for (const QByteArray& secret : clear)
            QVERIFY2(!saved.contains(secret), saved.constData());
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // Hidden files are listed too, so a temporary file or a backup copy, which could still
        // hold the clear password, would be found.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"RyxServer.ini"}));
        for (const QByteArray& line : saved.split('\n')) {
            // The blank after the word keeps this to the numbered keys of the users; VssPassword
            // has a form of its own and is checked below.
            if (line.startsWith("Password "))
                QVERIFY2(ServerConfig::IsPasswordHash(line.mid(line.indexOf('=') + 1)), line.constData());
            // "VssPassword=" is 12 characters long, so a longer line has a value, and the value
            // starts at position 12. An empty password is stored empty and is skipped.
            if (line.startsWith("VssPassword=") && line.size() > 12)
                QVERIFY(IsProtectedString(line.mid(12)));
        }

        // What the file says now loads to the same logins, and is not written again.
        ServerConfig back;
        back.SetIniPath(m_ini);
        QVERIFY(back.LoadServerConfig());
        // A second load finds verifiers and protected text and has no reason to write. Otherwise
        // each start would change the file.
        QCOMPARE(ReadIni(), saved);
        if (server.startsWith("VssPassword"))
            QCOMPARE(QByteArray(back.VssPassword), QByteArray("vss pw"));
        if (clear.contains("bobpw")) {
            QCOMPARE(back.AuthenticateUser("bob", "bobpw"), 101);
            // The configuration that did the replacing must accept the password too, not just one
            // that loads the result.
            QCOMPARE(cfg.AuthenticateUser("bob", "bobpw"), 101);
        }
    }

    // A value that is not in the protected form is taken as the password itself, so it can be
    // typed into the file by hand.
    void vssPasswordStoredPlainIsAccepted()
    {
        ServerConfig cfg;
        Load(cfg, "[Server]\nVssPassword=plain pw\n");
        QCOMPARE(QByteArray(cfg.VssPassword), QByteArray("plain pw"));
        QVERIFY(cfg.SaveServerConfig());
        QVERIFY(!ReadIni().contains("plain pw"));
        QByteArray stored;
        for (const QByteArray& line : ReadIni().split('\n'))
            if (line.startsWith("VssPassword="))
                stored = line.mid(12);
        // Checks the form of the stored value as well, since a missing line would also satisfy the
        // check that the clear text is gone.
        QVERIFY(IsProtectedString(stored));
    }

    void vssPasswordThatCannotBeRestoredSurvivesASave()
    {
        // Protected under another account's key: it reads as empty and is written back unchanged.
        const QByteArray foreign = ProtectString("their secret");
        QVERIFY(IsProtectedString(foreign));
        QByteArray damaged = foreign;
        // Changes one character in the middle to another letter, A to B or anything else to A, so
        // the value is certain to differ while its length and its beginning stay.
        damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
        ServerConfig cfg;
        Load(cfg, "[Server]\nVssPassword=" + damaged + "\n");
        // The failure is not an error of the load: the server runs with an empty password.
        QCOMPARE(QByteArray(cfg.VssPassword), QByteArray());
        QVERIFY(cfg.SaveServerConfig());
        // The save would normally write the password in memory, which is empty here. It has to put
        // the stored text back instead, or a save on the wrong machine would destroy it for good.
        QVERIFY2(ReadIni().contains("VssPassword=" + damaged + "\n"), ReadIni().constData());

        // A password set afterwards replaces it.
        CopyCut(cfg.VssPassword, "new one", sizeof cfg.VssPassword);
        QVERIFY(cfg.SaveServerConfig());
        // The preserved text holds just as long as no new password is set; from then on the field
        // in memory counts again.
        QVERIFY(!ReadIni().contains(damaged));
        ServerConfig back;
        Load(back, ReadIni());
        QCOMPARE(QByteArray(back.VssPassword), QByteArray("new one"));
    }

    // The whole written file: which keys, spelled how, in which order, and which are left out
    // at their defaults. "$V" stands for a password verifier.
    void writtenFile_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("written");
        // An empty file and a missing one lead to the same result, the seven keys of the server
        // and no other section.
        QTest::newRow("defaults") << QByteArray()
                                  << QByteArray("[Server]\nPort=27072\nWriteLog=0\nMinToTray=1\nVssLogin=\n"
                                                "VssPassword=\nClientBuild=0\nClientUrl=\n");
        // The values avoid the defaults, for instance 4 instead of 5 for LoginFailLimit and 29
        // instead of 30 for KeepAliveInterval, so that no key is left out for being at its
        // default. The second project leaves out keys on purpose, to show where missing ones are
        // added.
        const QByteArray everyKey = "[server]\ntlskey=k.pem\nTLSCERTIFICATE=c.pem\ntlsport=27073\nloginfailwindow=61\n"
                                    "LOGINFAILLIMIT=4\nfetchtimeout=99\nkeepaliveinterval=29\nclienturl=http://x/c\n"
                                    "clientbuild=7\nvsslogin=vss\nmintotray=0\nwritelog=1\nport=81\n"
                                    "[projects]\ngitclean 1=1\ngitref 1=main\ngiturl 1=/srv/git/a\nsendoutput 1=2\n"
                                    "ignoreexitcode 1=1\nlastbuilduser 1=100\nlastbuildtime 1=2023.11.07 09:05\n"
                                    "postprocesscmd 1=post\nvssdb 1=Main\noutpath 1=/out\ncompiled 1=/out/a\n"
                                    "compiledir 1=/src\ncompilecmd 1=make\nvssname 1=Dev/A\nname 1=A\nid 1=200\n"
                                    "Id 2=201\nName 2=B\nSendOutput 2=0\n"
                                    "[users]\nenabled 1=0\nname 1=Anna A\npassword 1=$V\nlogin 1=anna\nid 1=100\n";
        // The file's order and spelling stay; keys it lacks come after its section's last key.
        QTest::newRow("every key set, read in another order and case")
            << everyKey + "[rights]\n100-201=0\n100-200=3\n"
            << QByteArray(everyKey)
                       .replace("port=81\n", "port=81\nVssPassword=\n")
                       .replace("SendOutput 2=0\n", "SendOutput 2=0\nVssName 2=\nCompileCmd 2=\nCompileDir 2=\n"
                                                    "Compiled 2=\nOutPath 2=\nVssDb 2=\nPostProcessCmd 2=\n") +
                   "[rights]\n100-200=3\n";
    }
    void writtenFile()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, written);
        // Made once and put into both texts, because the expected file must carry the very
        // verifier that was loaded.
        static const QByteArray verifier = ServerConfig::HashPassword("pw");
        ServerConfig cfg;
        Load(cfg, input.replace("$V", verifier));
        QVERIFY(cfg.SaveServerConfig());
        // Compares the whole file, so an additional key, a changed spelling or another order fails
        // the row.
        QCOMPARE(ReadIni(), written.replace("$V", verifier));
    }

    // Written as it is, the command would end its line early and the rest would read as Id 2 and
    // Name 2, a second project. The save has to keep the value on one line.
    void lineBreakInTextDoesNotMakeKeys()
    {
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        ProjectInfo p;
        p.Id = 1;
        qstrcpy(p.Name, "A");
        qstrcpy(p.CompileCmd, "make\nId 2=2\nName 2=Injected");
        cfg.Projects = {p};
        QVERIFY(cfg.SaveServerConfig());
        ServerConfig back;
        back.SetIniPath(m_ini);
        back.LoadServerConfig();
        // One project after the load shows that the text behind the line break did not turn into
        // keys.
        QCOMPARE(back.Projects.size(), size_t(1));
    }

    void saveIsAtomicAndPrivate()
    {
        WriteIni("[Server]\nPort=81\n");
        // The file starts readable by everybody, mode 0644, to show that the save tightens the
        // mode instead of copying it.
        QVERIFY(QFile::setPermissions(m_ini, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ReadOther));
        ServerConfig cfg;
        cfg.SetIniPath(m_ini);
        cfg.LoadServerConfig();
        // Gives the save something to write; without a change the file might stay as it is, with
        // its old mode.
        cfg.Port = 82;
        QVERIFY(cfg.SaveServerConfig());
        struct stat st
        {
        };
        QCOMPARE(stat(QFile::encodeName(m_ini).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // No temporary file may remain beside the saved one; hidden ones are included in the list.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"RyxServer.ini"}));
        QVERIFY(ReadIni().contains("Port=82\n"));

        // A folder that cannot be written keeps the old file whole and reports the failure.
        ServerConfig elsewhere;
        elsewhere.SetIniPath(m_dir.filePath("missing/RyxServer.ini"));
        // The folder "missing" was not created, so no file can be opened there, and the caller
        // learns of it from the result.
        QVERIFY(!elsewhere.SaveServerConfig());
    }
};

// Supplies main with a QCoreApplication and no display. The moc file is included after it because
// the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
