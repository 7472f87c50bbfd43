#include "support/files.h"
#include "support/recorders.h"
#include "support/sourcesafe.h"

#include "common/util/notice.h"
#include "server/config/serverconfig.h"
#include "server/pipeline/sourcefetch.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

using namespace ryx;
using namespace ryx::test;

namespace {

// The configuration the fetches read their account and limit from.
ServerConfig& Config()
{
    // Built on first use and shared by the whole run, so an account set by one test stays in force
    // until SetAccount is called again.
    static ServerConfig config;
    return config;
}

void SetAccount(const char* login, const char* password)
{
    // qstrncpy ends the copy with a zero byte even when it has to cut, so a login longer than the
    // field is shortened and cannot run into the next one.
    qstrncpy(Config().VssLogin, login, sizeof Config().VssLogin);
    qstrncpy(Config().VssPassword, password, sizeof Config().VssPassword);
}

} // namespace

// Qt Test calls the private slots in the order they are declared; a slot ending in _data fills the
// table for the slot of the same name, which then runs once per row.
class TestSourceFetch : public QObject
{
    Q_OBJECT

private:
    // One fixture serves all tests, so files written by one are still there for the next. That is
    // why the tests fetch into folders of their own.
    SourceSafeFixture m_vss;
    // A stand-in "ss" that records its words and its environment instead of fetching.
    QString m_recorder;

private slots:
    void initTestCase()
    {
        QVERIFY(m_vss.Create());
        m_recorder = m_vss.Path("recorder/ss");
        // The script writes to its current folder, so finding args.txt in the work folder also
        // proves that ss was started there. It prints one word per line, which shows where the
        // words were split. Reading /proc/$$/environ gives the environment the process was started
        // with, without variables the shell sets for itself.
        QVERIFY(WriteFile(m_recorder, "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\n"
                                      "tr '\\000' '\\n' < /proc/$$/environ > env.txt\n"));
        QFile::setPermissions(m_recorder, QFile::permissions(m_recorder) | QFileDevice::ExeOwner);
    }

    // Runs before every test and every data row, so a registry value written by the previous one
    // does not leak into the next. Tests that need another value write it after this.
    void init() { QVERIFY(m_vss.WriteRegistry(m_vss.Path("vss/ssscc.dll"))); }

    void sourceSafePath_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("folder");
        // The folder keeps its last separator: "/opt/vss/win32/ssscc.dll" gives "/opt/vss/win32/"
        // and a result of 15.
        QTest::newRow("posix path") << "/opt/vss/win32/ssscc.dll"
                                    << "/opt/vss/win32/";
        QTest::newRow("windows path") << "C:\\Program Files\\VSS\\win32\\SSSCC.DLL"
                                      << "C:\\Program Files\\VSS\\win32\\";
        // Without a separator there is no folder to take, so the result is 0 and not the current
        // folder.
        QTest::newRow("no separator") << "ssscc.dll"
                                      << "";
        QTest::newRow("empty value") << ""
                                     << "";
        QTest::newRow("no value") << QString() << "";
    }
    void sourceSafePath()
    {
        QFETCH(QString, value);
        QFETCH(QString, folder);
        QVERIFY(m_vss.WriteRegistry(value));
        char buffer[260];
        // The result is the length of the folder without the closing zero. Bytes and QString
        // characters agree here because the rows are plain ASCII. The buffer starts uninitialised,
        // so the next line also needs it terminated when the result is 0.
        QCOMPARE(GetSourceSafePath(buffer, sizeof buffer), int(folder.size()));
        QCOMPARE(QString::fromLocal8Bit(buffer), folder);
    }

    void fetch_data()
    {
        QTest::addColumn<QString>("vssName");
        QTest::addColumn<QString>("dbName");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("default database beside ss") << "Dev/App"
                                                    << ""
                                                    << "builder"
                                                    << "secret" << 0 << QStringList({"hello.c", "inc/hello.h"});
        QTest::newRow("login case ignored by ss") << "Dev/App"
                                                  << ""
                                                  << "BUILDER"
                                                  << "secret" << 0 << QStringList({"hello.c"});
        // The blank and the quote have to reach ss unchanged, or the account would be refused and
        // the row would end with 100.
        QTest::newRow("password with blank and quote") << "Dev/App"
                                                       << ""
                                                       << "quoter"
                                                       << "p w\"x" << 0 << QStringList({"hello.c"});
        QTest::newRow("project path with blank") << "My Proj"
                                                 << ""
                                                 << "builder"
                                                 << "secret" << 0 << QStringList({"readme.txt"});
        // The database name is looked up in the registry; the account and the project belong to
        // that second database and not to the one beside ss.
        QTest::newRow("registered database") << "Other"
                                             << "Second"
                                             << "anyone"
                                             << "any" << 0 << QStringList({"other.txt"});
        // In the rows expecting 100 ss did run and its exit code is passed on, unlike the -1 of a
        // fetch that never got that far. Their file list is empty, so they rest on the result and
        // the log lines.
        QTest::newRow("refused account") << "Dev/App"
                                         << ""
                                         << "builder"
                                         << "wrong" << 100 << QStringList();
        QTest::newRow("missing project") << "Dev/Nope"
                                         << ""
                                         << "builder"
                                         << "secret" << 100 << QStringList();
        // The path leads from the second database to a project that exists in the first one, so
        // the 100 shows that a project is not found outside the database that was asked for.
        QTest::newRow("climbing out of the database") << "../../vss/db/data/Dev/App"
                                                      << "Second"
                                                      << "a"
                                                      << "b" << 100 << QStringList();
        // An unknown name does not fall back to the default database. ss is still started, with an
        // empty ssdir as commandLineAndEnvironment shows, and fails by itself.
        QTest::newRow("unregistered database") << "Other"
                                               << "Unknown"
                                               << "anyone"
                                               << "any" << 100 << QStringList();
    }
    void fetch()
    {
        QFETCH(QString, vssName);
        QFETCH(QString, dbName);
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(int, result);
        QFETCH(QStringList, files);
        ScopedSink events;
        SetAccount(login.toLocal8Bit(), password.toLocal8Bit());
        // The row's name is part of the path, so files left by an earlier row cannot satisfy the
        // checks below. It also puts blanks in the work folder, as in "work/refused account/a/b".
        const QString work = m_vss.Path("work/") + QTest::currentDataTag() + "/a/b";
        QVERIFY(WriteFile(work + "/kept.txt", "mine\n"));

        QCOMPARE(FetchSources(Config(), vssName.toLocal8Bit(), work.toLocal8Bit(), dbName.toLocal8Bit()), result);
        for (const QString& f : files)
            QVERIFY2(QFile::exists(work + "/" + f), qPrintable(f));
        // A fetch adds to the work folder and must not clear it: a file that was there before
        // survives both success and failure.
        QCOMPARE(ReadFile(work + "/kept.txt"), QByteArray("mine\n"));

        // The whole list is compared, so an extra line fails the test too. Success logs the
        // "Running" line alone; a result of 100 adds "VSS finished with exit code: 100".
        QStringList expected{"Running Vss Get $/" + vssName + "/*.* -W -I- -R ..."};
        if (result != 0)
            expected << QString("VSS finished with exit code: %1").arg(result);
        QCOMPARE(events.lines, expected);
    }

    void missingWorkFolderIsCreated()
    {
        SetAccount("builder", "secret");
        // None of the four levels exists yet, so the fetch has to make the whole path before it
        // can start ss in it.
        const QString work = m_vss.Path("fresh/x/y/z");
        QCOMPARE(FetchSources(Config(), "Dev/App", work.toLocal8Bit(), ""), 0);
        QVERIFY(QFile::exists(work + "/inc/hello.h"));
    }

    void commandLineAndEnvironment_data()
    {
        QTest::addColumn<QString>("dbName");
        QTest::addColumn<QStringList>("environment");
        // The whole environment is compared in order, so with a database named ss gets these two
        // variables and nothing from the server.
        QTest::newRow("database named: ssdir and the password alone")
            << "Second" << QStringList({"ssdir=" + m_vss.Path("second"), "SSPWD=pa ss\"word"});
        QTest::newRow("unregistered: ssdir empty") << "Unknown" << QStringList({"ssdir=", "SSPWD=pa ss\"word"});
        // An empty list does not mean an empty environment: it tells the test to check for
        // inherited variables instead.
        QTest::newRow("no database: our environment and the password") << "" << QStringList();
    }
    void commandLineAndEnvironment()
    {
        QFETCH(QString, dbName);
        QFETCH(QStringList, environment);
        ScopedSink events;
        // ss is looked for beside ssscc.dll, so this value makes the fetch start the recording
        // script.
        QVERIFY(m_vss.WriteRegistry(m_vss.Path("recorder/ssscc.dll")));
        SetAccount("builder", "pa ss\"word");
        const QString work = m_vss.Path("recorded/") + QTest::currentDataTag();
        qputenv("SSPWD", "stale");
        // A failed QCOMPARE returns from the test at once; the guard removes the variable on that
        // path as well, so later tests do not inherit it.
        const auto restore = qScopeGuard([] { qunsetenv("SSPWD"); });

        QCOMPARE(FetchSources(Config(), "My Proj", work.toLocal8Bit(), dbName.toLocal8Bit()), 0);
        // The password is in SSPWD only: a command line is open to every local user.
        QCOMPARE(QString::fromLocal8Bit(ReadFile(work + "/args.txt")).split('\n', Qt::SkipEmptyParts),
                 QStringList({"Get", "$/My", "Proj/*.*", "-W", "-I-", "-R", "-Ybuilder"}));
        const QStringList seen = QString::fromLocal8Bit(ReadFile(work + "/env.txt")).split('\n', Qt::SkipEmptyParts);
        if (environment.isEmpty()) {
            QVERIFY(seen.contains("HOME=" + qEnvironmentVariable("HOME")));
            // One SSPWD, ours, even when the server's environment has another.
            QCOMPARE(seen.filter(QRegularExpression("^SSPWD=")), QStringList({"SSPWD=pa ss\"word"}));
        } else
            QCOMPARE(seen, environment);
        // Only the tail of the password is searched for, so a line holding it with the quote
        // escaped or cut at the blank is caught as well.
        for (const QString& line : events.lines)
            QVERIFY2(!line.contains("word"), qPrintable(line));
    }

    void outputAndCommandLineMaskThePassword()
    {
        const QString echoer = m_vss.Path("echoer/ss");
        // Printing SSPWD puts the password into the output on purpose, to see it masked. The line
        // to stderr shows that both streams reach onLine, and exit code 3 differs from the codes
        // used elsewhere.
        QVERIFY(WriteFile(echoer, "#!/bin/sh\necho \"$@\" \"$SSPWD\"\necho to stderr >&2\nexit 3\n"));
        QFile::setPermissions(echoer, QFile::permissions(echoer) | QFileDevice::ExeOwner);
        QVERIFY(m_vss.WriteRegistry(m_vss.Path("echoer/ssscc.dll")));
        SetAccount("builder", "hush-hush");
        ScopedSink events;
        QList<QByteArray> commands;
        QList<QByteArray> lines;
        FetchOutput output;
        // Both callbacks append to local lists by reference, so the lists have to outlive the
        // fetch.
        output.onCommand = [&commands](const QByteArray& line) { commands << line; };
        output.onLine = [&lines](const QByteArray& line) { lines << line; };
        QCOMPARE(FetchSources(Config(), "Dev/App", m_vss.Path("echoed").toLocal8Bit(), "", &output), 3);
        // The reported command carries the full path of ss and no password, not even a masked one,
        // because the password is not among its words.
        QCOMPARE(commands, QList<QByteArray>{QFile::encodeName(echoer) + " Get $/Dev/App/*.* -W -I- -R -Ybuilder"});
        QCOMPARE(lines, (QList<QByteArray>{"Get $/Dev/App/*.* -W -I- -R -Ybuilder ****", "to stderr"}));
        QCOMPARE(int(output.end.kind), int(ProcessEnd::Exited));
        QCOMPARE(output.end.code, 3);
        // Handing in a FetchOutput does not replace the log: the closing line with the exit code
        // is still written there.
        QCOMPARE(events.lines.last(), QString("VSS finished with exit code: 3"));
    }

    // Both values are ones for which sourceSafePath expects a folder length of 0.
    void notInstalled_data()
    {
        QTest::addColumn<QString>("sccPath");
        QTest::newRow("no value") << QString();
        QTest::newRow("no separator") << "ssscc.dll";
    }
    void notInstalled()
    {
        QFETCH(QString, sccPath);
        QVERIFY(m_vss.WriteRegistry(sccPath));
        ScopedSink events;
        ScopedNotice notices;
        const QString work = m_vss.Path("never");
        QCOMPARE(FetchSources(Config(), "Dev/App", work.toLocal8Bit(), ""), -1);
        QCOMPARE(notices.Texts(), QStringList({"VSS not installed on this computer !"}));
        // Nothing is logged and no folder is made, so the installation has to be checked before
        // either step.
        QCOMPARE(events.lines, QStringList());
        QVERIFY(!QFile::exists(work));
    }

    void noRegistryFileMeansNotInstalled()
    {
        ScopedNotice notices;
        // This setting is made on the class and not undone here; init() writes the registry again
        // before the next test.
        SettingsStore::SetRegistryFile(m_vss.Path("absent/registry.ini"));
        QCOMPARE(FetchSources(Config(), "Dev/App", m_vss.Path("never").toLocal8Bit(), ""), -1);
        QCOMPARE(notices.Texts().size(), 1);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("sccPath");
        QTest::addColumn<QString>("work");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("ss missing from its folder") << m_vss.Path("empty/ssscc.dll") << m_vss.Path("w1")
                                                    << QStringList({"Running Vss Get $/Dev/App/*.* -W -I- -R ...",
                                                                    "VSS could not start, check your preferences !"});
        // The work folder would lie below vss/ss, the command itself, and a file cannot hold a
        // folder. No "Running" line is expected, so the folder is made before the start is
        // announced.
        QTest::newRow("folder cannot be made") << m_vss.Path("vss/ssscc.dll") << m_vss.Path("vss/ss/sub")
                                               << QStringList({"Cannot create folder:\n" + m_vss.Path("vss/ss/sub")});
    }
    void failures()
    {
        QFETCH(QString, sccPath);
        QFETCH(QString, work);
        QFETCH(QStringList, events);
        QVERIFY(m_vss.WriteRegistry(sccPath));
        ScopedSink recorder;
        SetAccount("builder", "secret");
        QCOMPARE(FetchSources(Config(), "Dev/App", work.toLocal8Bit(), ""), -1);
        QCOMPARE(recorder.lines, events);
    }

    void projectFieldsAreUsed()
    {
        SetAccount("anyone", "any");
        ProjectInfo p;
        qstrcpy(p.VssName, "Other");
        qstrcpy(p.VssDb, "Second");
        qstrcpy(p.OutPath, m_vss.Path("projectfields").toLocal8Bit());
        // The project, database and work folder come from the ProjectInfo, the account still from
        // the configuration. The file's text shows that the second database was read.
        QCOMPARE(FetchProjectSources(Config(), p), 0);
        QCOMPARE(ReadFile(m_vss.Path("projectfields/other.txt")), QByteArray("second database\n"));
    }
};

QTEST_GUILESS_MAIN(TestSourceFetch)
#include "tst_sourcefetch.moc"
