// RyxClient --console from its own program folder against the real RyxServer --headless (with the
// stand-in ss) on a free loopback port: builds, refusals, logins, connections and the self-update.

#include "support/files.h"
#include "support/processes.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 60000;

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The last line of standard output: the outcome in words.
    QByteArray LastLine() const
    {
        const QByteArray text = out.trimmed();
        return text.mid(text.lastIndexOf('\n') + 1);
    }
    QByteArray Both() const { return out + "\n---\n" + err; }
};

} // namespace

class TestClientApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void versionAndHelp();
    void usageErrors_data();
    void usageErrors();
    void runs_data();
    void runs();
    void settingsFileSuppliesTheRun();
    void busyProjectIsRefused();
    void refusedConnection_data();
    void refusedConnection();
    void silentServer_data();
    void silentServer();
    void missingMainProjectIsNotReplaced();
    void noProjectNamedListsTheProjects();
    void emptyLoginNeverReachesTheServer();
    void passwordOnTheCommandLineIsNotStored();
    void selfUpdate();
    void updateRefusedWhenOfferIsNotNewer_data();
    void updateRefusedWhenOfferIsNotNewer();

private:
    QString ServerPath(const QString& name) const { return m_serverDir.filePath(name); }
    QByteArray ServerPathBytes(const QString& name) const { return QFile::encodeName(ServerPath(name)); }
    QString ClientPath(const QString& name) const { return m_clientDir.filePath(name); }
    QStringList Account(const QByteArray& login = "anna", const QByteArray& password = "secret") const;
    void WriteServerSettings();
    void StartClient(QProcess& process, const QStringList& args);
    Run Finish(QProcess& process);
    Run RunClient(const QStringList& args);

    QTemporaryDir m_serverDir;
    QTemporaryDir m_clientDir;
    quint16 m_port = 0;
    QProcess m_server;
};

void TestClientApp::initTestCase()
{
    QVERIFY(m_serverDir.isValid() && m_clientDir.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), ServerPath("RyxServer")));
    QVERIFY(QDir().mkpath(ServerPath("vss")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_SS_BIN), ServerPath("vss/ss")));

    // A SourceSafe database holding one small project.
    QVERIFY(WriteFile(ServerPath("db/data/Hello/hello.c"), "int main(void) { return 0; }\n"));
    QVERIFY(WriteFile(ServerPath("registry.ini"),
                      "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + ServerPathBytes("vss/ssscc.dll") +
                          "\n[Software\\Microsoft\\SourceSafe\\Databases]\nMain=" + ServerPathBytes("db") + "\n"));
    QVERIFY(QDir().mkpath(ServerPath("work/none")));
    QVERIFY(QDir().mkpath(ServerPath("deploy")));
    QVERIFY(Gate(ServerPath("gate.fifo")).Make());

    m_port = FreePort();
    QVERIFY(m_port != 0);
    WriteServerSettings();

    m_server.setProgram(ServerPath("RyxServer"));
    m_server.setArguments({QStringLiteral("--headless")});
    m_server.setProcessChannelMode(QProcess::MergedChannels);
    m_server.start();
    QVERIFY(m_server.waitForStarted(WaitMs));
    QByteArray output;
    const QByteArray ready = "Server started Listening, Port: " + QByteArray::number(m_port);
    QVERIFY2(WaitForOutput(m_server, output, ready, WaitMs), output.constData());
}

void TestClientApp::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(WaitMs))
            m_server.kill();
        m_server.waitForFinished(WaitMs);
    }
}

void TestClientApp::init()
{
    // Every run starts from a program folder holding the shipped client and no settings.
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ClientPath("RyxClient")));
    QFile::remove(ClientPath("RyxClient.ini"));
    QFile::remove(ClientPath("RyxClient.bak"));
    QFile::remove(ClientPath("RyxClient.$$$"));
    QFile::remove(ClientPath("RyxServer.log"));
    QFile::remove(ServerPath("RyxClient"));
}

void TestClientApp::WriteServerSettings()
{
    struct Project
    {
        QByteArray name, vssName, vssDb, outPath, compileCmd, compiled, postCmd;
    };
    const QList<Project> projects = {
        {"Hello", "Hello", "Main", ServerPathBytes("work/hello"), "sh -c \"cat hello.c > hello.bin\"",
         ServerPathBytes("work/hello/hello.bin"), "cp <<FILE>> " + ServerPathBytes("deploy/hello.copy")},
        {"Broken", {}, {}, ServerPathBytes("work/none"), "/nonexistent/ryx-compiler", {}, {}},
        {"NoOutput", {}, {}, ServerPathBytes("work/none"), "true", ServerPathBytes("work/none/out.bin"), {}},
        {"FetchFails", "NoSuchProject", "Main", ServerPathBytes("work/fetch"), "true", {}, {}},
        {"Secret", {}, {}, ServerPathBytes("work/none"), {}, {}, {}},
        {"My Proj", {}, {}, ServerPathBytes("work/none"), {}, {}, {}},
        // Waits for a line on the gate; the time limit only spares a stray process when a test fails.
        {"Slow",
         {},
         {},
         ServerPathBytes("work/none"),
         "timeout 120 sh -c \"read line < " + ServerPathBytes("gate.fifo") + "\"",
         {},
         {}},
    };
    QByteArray ini = "[Server]\nPort=" + QByteArray::number(m_port) + "\nWriteLog=0\nClientBuild=0\n[Projects]\n";
    for (int i = 0; i < projects.size(); ++i) {
        const Project& p = projects[i];
        const QByteArray n = ' ' + QByteArray::number(i + 1) + '=';
        ini += "Id" + n + QByteArray::number(i + 1) + "\nName" + n + p.name + "\nVssName" + n + p.vssName + "\nVssDb" +
               n + p.vssDb + "\nOutPath" + n + p.outPath + "\nCompileCmd" + n + p.compileCmd + "\nCompiled" + n +
               p.compiled + "\nPostProcessCmd" + n + p.postCmd + "\n";
    }
    // Plain passwords from an older file still log in.
    ini += "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=secret\nName 1=Anna Smith\nEnabled 1=1\n"
           "Id 2=101\nLogin 2=bob\nPassword 2=bobpw\nName 2=Bob Brown\nEnabled 2=1\n[Rights]\n";
    for (int i = 0; i < projects.size(); ++i)
        if (projects[i].name != "Secret")
            ini += "100-" + QByteArray::number(i + 1) + "=1\n";
    QVERIFY(WriteFile(ServerPath("RyxServer.ini"), ini));
}

QStringList TestClientApp::Account(const QByteArray& login, const QByteArray& password) const
{
    return {"-sa127.0.0.1", "-sp" + QString::number(m_port), "-u" + login, "-p" + password};
}

void TestClientApp::StartClient(QProcess& process, const QStringList& args)
{
    process.setProgram(ClientPath("RyxClient"));
    process.setArguments(args);
    process.start();
}

Run TestClientApp::Finish(QProcess& process)
{
    Run run;
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

Run TestClientApp::RunClient(const QStringList& args)
{
    QProcess process;
    StartClient(process, args);
    return Finish(process);
}

void TestClientApp::versionAndHelp()
{
    Run version = RunClient({"--version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out.trimmed(), QByteArray("RyxClient 1.0.0.10"));

    Run help = RunClient({"--help"});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("--console"));
    QVERIFY(help.out.contains("-spSERVER_PORT - set server port"));
    QVERIFY(help.out.contains("--timeout SECONDS"));
    QVERIFY(help.out.contains("--idle-timeout SECONDS"));
}

void TestClientApp::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no server set") << QStringList{"--console", "-uanna", "Hello"}
                                   << QByteArray("Set config parameters first !");
    QTest::newRow("-sa without value empties the server")
        << QStringList{"--console", "-sa", "-sp1", "Hello"} << QByteArray("Set config parameters first !");
    QTest::newRow("unknown long option") << QStringList{"--console", "--frobnicate"} << QByteArray("--frobnicate");
    QTest::newRow("timeout not a number") << QStringList{"--console", "--timeout", "abc", "Hello"}
                                          << QByteArray("--timeout takes a whole number of seconds");
    QTest::newRow("negative idle timeout") << QStringList{"--console", "--idle-timeout=-5", "Hello"}
                                           << QByteArray("--idle-timeout takes a whole number of seconds");
    QTest::newRow("timeout without a value") << QStringList{"--console", "Hello", "--timeout"}
                                             << QByteArray("--timeout needs a number of seconds");
    QTest::newRow("timeout option misspelt") << QStringList{"--console", "--timeouts=5", "Hello"}
                                             << QByteArray("unknown option --timeouts=5");
}

void TestClientApp::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const Run run = RunClient(args);
    QCOMPARE(run.exitCode, 64);
    QVERIFY2(run.err.contains(message), run.err.constData());
}

void TestClientApp::runs_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("outLines");
    QTest::addColumn<QByteArray>("errText");
    QTest::addColumn<QByteArray>("outcome"); // the last line of standard output

    QTest::newRow("successful build") << (Account() << "Hello") << 0
                                      << QByteArrayList{"auto-running...",
                                                        "Connecting to server...",
                                                        "Connected to server, authenticating...",
                                                        "Hello, Anna Smith",
                                                        "Hello building started...",
                                                        "Sources extracted from VSS...",
                                                        "Hello: Building begin...",
                                                        "Builded file",
                                                        "Post-compile script finished",
                                                        "Project building finished."}
                                      << QByteArray() << QByteArray("Build of Hello succeeded");
    QTest::newRow("compile cannot start")
        << (Account() << "Broken") << 1
        << QByteArrayList{"Error while building Project !", "Project building finished."}
        << QByteArray("Error while building Project !") << QByteArray("Build of Broken failed");
    // Failures said only in a message box reach standard output too.
    QTest::newRow("output missing") << (Account() << "NoOutput") << 1
                                    << QByteArrayList{"Alert from Server: Warning: file ", "Project building finished."}
                                    << QByteArray("Alert from Server: Warning: file ")
                                    << QByteArray("Build of NoOutput failed");
    QTest::newRow("fetch failed") << (Account() << "FetchFails") << 1
                                  << QByteArrayList{"Error on getting sources from VSS base"}
                                  << QByteArray("Error on getting sources from VSS base")
                                  << QByteArray("Build of FetchFails failed");
    QTest::newRow("no such project") << (Account() << "Nope") << 2
                                     << QByteArrayList{"Required Project does not exist !"}
                                     << QByteArray("Required Project does not exist !")
                                     << QByteArray("Build refused: Required Project does not exist !");
    QTest::newRow("no right") << (Account() << "Secret") << 2
                              << QByteArrayList{"You have no permission to build this project !"}
                              << QByteArray("You have no permission to build this project !")
                              << QByteArray("Build refused: You have no permission to build this project !");
    QTest::newRow("login rejected") << (Account("anna", "wrong") << "Hello") << 3
                                    << QByteArrayList{"Wrong User Login or password", "Disconnected from server"}
                                    << QByteArray("Server rejected Your login/password, try again")
                                    << QByteArray("Login rejected");
    QTest::newRow("no project to choose")
        << (Account("bob", "bobpw") << "-A") << 5 << QByteArrayList{"Hello, Bob Brown"} << QByteArray()
        << QByteArray("No project to build: the server lists no project you may build");
    QTest::newRow("project name with a blank")
        << (Account() << "My Proj") << 0 << QByteArrayList{"My Proj building started...", "Project building finished."}
        << QByteArray() << QByteArray("Build of My Proj succeeded");
}

void TestClientApp::runs()
{
    QFETCH(QStringList, words);
    QFETCH(int, exitCode);
    QFETCH(QByteArrayList, outLines);
    QFETCH(QByteArray, errText);
    const Run run = RunClient(QStringList{"--console"} + words);
    QVERIFY2(run.exitCode == exitCode, (run.out + "\n---\n" + run.err).constData());
    qsizetype at = 0;
    for (const QByteArray& line : outLines) {
        const qsizetype found = run.out.indexOf(line, at);
        QVERIFY2(found >= 0, (line + " missing in order from:\n" + run.out).constData());
        at = found + line.size();
    }
    if (!errText.isEmpty()) {
        QVERIFY2(run.err.contains(errText), run.err.constData());
        // A failure both logged and boxed is one event line on standard output, not two.
        const QByteArray events = run.out.left(run.out.trimmed().lastIndexOf('\n'));
        QVERIFY2(events.count(errText) <= 1, run.out.constData());
    }
    QFETCH(QByteArray, outcome);
    QCOMPARE(run.LastLine(), outcome);
    // A failed run says its outcome on standard error as well.
    if (exitCode != 0)
        QVERIFY2(run.err.contains(outcome), run.err.constData());
    if (exitCode == 0 && words.contains("Hello"))
        QCOMPARE(ReadFile(ServerPath("deploy/hello.copy")), QByteArray("int main(void) { return 0; }\n"));
    // A run writes nothing into its settings file.
    QVERIFY(!QFile::exists(ClientPath("RyxClient.ini")));
}

void TestClientApp::settingsFileSuppliesTheRun()
{
    // The preselected project of the settings file is built when no project is named; the
    // program without --console says so and runs as the console.
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) +
                                                       "\nUserLogin=anna\nUserPassword=secret\nMainProject=hello\n"));
    const Run run = RunClient({"-A"});
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QVERIFY(run.out.contains("Hello building started..."));
    QVERIFY(run.err.contains("running as --console"));
}

void TestClientApp::busyProjectIsRefused()
{
    QProcess first;
    StartClient(first, QStringList{"--console"} + Account() << "Slow");
    QByteArray firstOut;
    QVERIFY2(WaitForOutput(first, firstOut, "Slow building started...", WaitMs), firstOut.constData());
    // The server's "LOG " lines reach standard output while the build still runs.
    QVERIFY2(WaitForOutput(first, firstOut, "Slow: Building begin...", WaitMs), firstOut.constData());

    const Run second = RunClient(QStringList{"--console"} + Account() << "slow");
    QCOMPARE(second.exitCode, 2);
    QVERIFY2(second.err.contains("Server is busy, try later"), second.err.constData());

    Gate gate(ServerPath("gate.fifo"));
    QVERIFY(gate.Open());
    const Run done = Finish(first);
    gate.Close();
    QVERIFY2(done.exitCode == 0, (firstOut + done.out + "\n---\n" + done.err).constData());
    QVERIFY(done.out.contains("Project building finished."));
}

void TestClientApp::refusedConnection_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("closedPort");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("refused port") << QString("127.0.0.1") << true << QByteArray("Connection refused");
    QTest::newRow("unresolvable host") << QString("no-such-host.invalid") << false << QByteArray("Host not found");
}

void TestClientApp::refusedConnection()
{
    QFETCH(QString, host);
    QFETCH(bool, closedPort);
    QFETCH(QByteArray, reason);
    const quint16 port = closedPort ? FreePort() : m_port;
    QVERIFY(port != 0);
    const Run run = RunClient({"--console", "-sa" + host, "-sp" + QString::number(port), "-uanna", "Hello"});
    QVERIFY2(run.exitCode == 4, run.Both().constData());
    QVERIFY(run.out.contains("Connecting to server..."));
    // Where it went and why, not a bare "Connection closed".
    const QByteArray line = "Cannot connect to " + host.toUtf8() + ':' + QByteArray::number(port) + ": " + reason;
    QVERIFY2(run.out.contains(line), run.out.constData());
    QVERIFY(!run.out.contains("Connection closed"));
    QCOMPARE(run.LastLine(), "Connection failed: " + line);
    QVERIFY(run.err.contains(line));
}

void TestClientApp::silentServer_data()
{
    QTest::addColumn<QStringList>("limits");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("idle limit") << QStringList{"--idle-timeout", "1"}
                                << QByteArray("No answer from the server for 1 s");
    QTest::newRow("whole-run limit") << QStringList{"--timeout", "1"}
                                     << QByteArray("Run stopped after the --timeout of 1 s");
    QTest::newRow("whole-run limit, idle limit off")
        << QStringList{"--timeout=1", "--idle-timeout=0"} << QByteArray("Run stopped after the --timeout of 1 s");
}

void TestClientApp::silentServer()
{
    // A server that takes the connection and never says a word.
    QFETCH(QStringList, limits);
    QFETCH(QByteArray, line);
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const Run run = RunClient(QStringList{"--console"} + limits +
                              QStringList{"-sa127.0.0.1", "-sp" + QString::number(silent.serverPort()), "-uanna",
                                          "-psecret", "Hello"});
    QVERIFY2(run.exitCode == 4, run.Both().constData());
    QVERIFY(run.out.contains("Connected to server, authenticating..."));
    QCOMPARE(run.LastLine(), line);
    QVERIFY(run.err.contains(line));
}

void TestClientApp::missingMainProjectIsNotReplaced()
{
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nMainProject=Nowhere\n"));
    const Run run = RunClient(QStringList{"--console"} + Account() << "-A");
    QVERIFY2(run.exitCode == 5, run.Both().constData());
    QVERIFY(!run.out.contains("building started"));
    QVERIFY2(run.LastLine().startsWith("No project to build: MainProject Nowhere is not among the projects you may "
                                       "build: Hello, "),
             run.out.constData());
}

void TestClientApp::noProjectNamedListsTheProjects()
{
    const Run run = RunClient(QStringList{"--console"} + Account());
    QVERIFY2(run.exitCode == 64, run.Both().constData());
    QVERIFY(run.out.contains("Hello, Anna Smith"));
    QVERIFY(!run.out.contains("building started"));
    QVERIFY2(run.out.contains("Projects you may build:\n  Hello\n  Broken\n"), run.out.constData());
    QVERIFY(run.out.contains("\n  My Proj\n"));
    QVERIFY(!run.out.contains("Secret"));
    QCOMPARE(run.LastLine(), QByteArray("Build not started: name a PROJECT or give -A"));
    QVERIFY(run.err.contains("name a PROJECT or give -A; projects you may build: Hello, Broken,"));
    QVERIFY(run.err.contains("Usage:"));
}

void TestClientApp::emptyLoginNeverReachesTheServer()
{
    const Run run = RunClient({"--console", "-sa127.0.0.1", "-sp" + QString::number(m_port), "-psecret", "Hello"});
    QVERIFY2(run.exitCode == 64, run.Both().constData());
    QVERIFY(run.err.contains("no login given"));
    QVERIFY(!run.out.contains("Connecting to server..."));

    // A later login shows in the server's output; no empty one came before it.
    const Run marker = RunClient(QStringList{"--console"} + Account("after-empty", "x") << "Hello");
    QCOMPARE(marker.exitCode, 3);
    QByteArray serverOutput;
    QVERIFY(WaitForOutput(m_server, serverOutput, "user after-empty is logging...", WaitMs));
    QVERIFY(!serverOutput.contains("user  is logging"));
}

void TestClientApp::passwordOnTheCommandLineIsNotStored()
{
    const QByteArray ini = "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) +
                           "\nWriteLog=1\nUserLogin=anna\nMainProject=Hello\n";
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), ini));
    const Run run = RunClient({"--console", "-psecret", "-A"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QCOMPARE(ReadFile(ClientPath("RyxClient.ini")), ini);
    const QByteArray log = ReadFile(ClientPath("RyxServer.log"));
    QVERIFY(log.contains("Hello building started..."));
    QVERIFY(!log.contains("secret"));
    QVERIFY(!run.out.contains("secret") && !run.err.contains("secret"));
}

void TestClientApp::selfUpdate()
{
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), ServerPath("RyxClient")));
    const QByteArray offered = ReadFile(ServerPath("RyxClient"));
    const QByteArray running = ReadFile(ClientPath("RyxClient"));

    const Run run = RunClient(QStringList{"--console", "--update"} + Account());
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QVERIFY2(run.err.contains("Update finished successfully.\nPlease restart program !"), run.err.constData());
    QVERIFY(ReadFile(ClientPath("RyxClient")) == offered);
    QVERIFY(ReadFile(ClientPath("RyxClient.bak")) == running);
    QVERIFY(!QFile::exists(ClientPath("RyxClient.$$$")));

    // The swapped-in program runs and is the new build.
    const Run version = RunClient({"--version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out.trimmed(), QByteArray("RyxClient 1.0.0.99"));

    // Now up to date: a second run changes nothing.
    const Run again = RunClient(QStringList{"--console", "--update"} + Account());
    QCOMPARE(again.exitCode, 0);
    QVERIFY(again.err.contains("No need to update client, You have latest version"));
    QVERIFY(ReadFile(ClientPath("RyxClient.bak")) == running);
}

void TestClientApp::updateRefusedWhenOfferIsNotNewer_data()
{
    QTest::addColumn<bool>("serverHasClient");
    QTest::newRow("server offers the same build") << true;
    QTest::newRow("server has no client file") << false;
}

void TestClientApp::updateRefusedWhenOfferIsNotNewer()
{
    QFETCH(bool, serverHasClient);
    if (serverHasClient)
        QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ServerPath("RyxClient")));
    const QByteArray running = ReadFile(ClientPath("RyxClient"));
    const Run run = RunClient(QStringList{"--console", "--update"} + Account());
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QVERIFY(run.err.contains("No need to update client, You have latest version"));
    QVERIFY(ReadFile(ClientPath("RyxClient")) == running);
    QVERIFY(!QFile::exists(ClientPath("RyxClient.bak")));
    QVERIFY(!QFile::exists(ClientPath("RyxClient.$$$")));
}

QTEST_GUILESS_MAIN(TestClientApp)
#include "tst_clientapp.moc"
