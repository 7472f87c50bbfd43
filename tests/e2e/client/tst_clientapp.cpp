// RyxClient --console from its own program folder against the real RyxServer --headless (with the
// stand-in ss) on a free loopback port: builds, refusals, logins, connections and the self-update.

#include "e2e/client/consolerun.h"
#include "e2e/client/serverfixture.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ryx::test;

namespace {

// Milliseconds for one wait, not for a whole test. The terminal test may use it twice, once for
// the prompt and once for the end, and FinishRun waits the same time again after it has killed a
// client.
constexpr int WaitMs = 60000;

using Run = ConsoleRun;

} // namespace

// One server and one client folder serve all the tests, so what a build leaves in the server's
// folder is still there for the next test, while init() puts the client folder back before each
// one. Qt Test calls the private slots in the order they are declared and feeds a test from the
// slot of the same name with _data. A test that starts a build of Slow must open its gate before
// it ends, or that project stays busy for the tests after it.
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
    void helpTellsPasswordsFilesAndExitCodes();
    void longAndCompactFormsAgree_data();
    void longAndCompactFormsAgree();
    void passwordWays_data();
    void passwordWays();
    void passwordPromptOnATerminal();
    void listPrintsOnlyTheNames_data();
    void listPrintsOnlyTheNames();
    void waitForABusyProject();
    void requestsOfTheServer_data();
    void requestsOfTheServer();
    void completion_data();
    void completion();

private:
    QString ServerPath(const QString& name) const { return m_serverFixture.Path(name); }
    QString ClientPath(const QString& name) const { return m_clientDir.filePath(name); }
    QStringList Account(const QByteArray& login = "anna", const QByteArray& password = "secret") const;
    void StartClient(QProcess& process, const QStringList& args);
    Run Finish(QProcess& process);
    Run RunClient(const QStringList& args);
    // RunClient with RYX_PASSWORD set (unless null) and `input` on standard input.
    Run RunClientWith(const QStringList& args, const QByteArray& envPassword, const QByteArray& input = {});
    // `args` with {port} (the server's) and {dir} (the client's folder) put in.
    QStringList Expand(const QStringList& args) const;

    ServerFixture m_serverFixture;
    QTemporaryDir m_clientDir;
    // Copied from the fixture by initTestCase; 0 until then. The data functions run after
    // initTestCase, so rows built with Account() already hold the real port.
    quint16 m_port = 0;
};

void TestClientApp::initTestCase()
{
    QVERIFY(m_clientDir.isValid());
    // A QVERIFY that fails inside Start() returns from Start() only, so the next line still runs.
    // The failure is recorded all the same, and Qt Test then runs none of the test functions.
    m_serverFixture.Start();
    m_port = m_serverFixture.Port();
}

void TestClientApp::cleanupTestCase()
{
    m_serverFixture.Stop();
}

// Runs before each test function and before each row of its data. It does not run between two
// clients started in the same test, so a test that needs a fresh file for the second one writes it
// again itself.
void TestClientApp::init()
{
    // Every run starts from a program folder holding the shipped client and no settings.
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ClientPath("RyxClient")));
    QFile::remove(ClientPath("RyxClient.ini"));
    // The update tests take these two files as evidence: RyxClient.bak must hold the replaced
    // program or be absent, and RyxClient.$$$ must be gone. One left by an earlier test would
    // spoil both checks.
    QFile::remove(ClientPath("RyxClient.bak"));
    QFile::remove(ClientPath("RyxClient.$$$"));
    QFile::remove(ClientPath("RyxServer.log"));
    QFile::remove(ServerPath("RyxClient"));
}

// The compact spelling has each value joined to its option, so the four words hold server, port,
// login and password. Callers append the project or other options; calling with "bob", "bobpw"
// gives the user without any right.
QStringList TestClientApp::Account(const QByteArray& login, const QByteArray& password) const
{
    return {"-sa127.0.0.1", "-sp" + QString::number(m_port), "-u" + login, "-p" + password};
}

void TestClientApp::StartClient(QProcess& process, const QStringList& args)
{
    // A password in the test's own environment must not reach a run that does not ask for it.
    if (process.processEnvironment().isEmpty()) {
        // An environment that the caller has already set is kept, which is how RunClientWith gets
        // RYX_PASSWORD through. Leaving it empty would make QProcess pass on the test's own
        // environment, with any RYX_PASSWORD in it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("RYX_PASSWORD"));
        process.setProcessEnvironment(environment);
    }
    process.setProgram(ClientPath("RyxClient"));
    process.setArguments(args);
    process.start();
}

// The result holds only output that has not been read yet. A test that read some of it earlier
// with WaitForOutput joins its own buffer with run.out when it needs the whole text. A client that
// had to be killed comes back with exit code -1, which matches no expected code.
Run TestClientApp::Finish(QProcess& process)
{
    return FinishRun(process, WaitMs);
}

// Standard input is a pipe here, never a terminal, and it stays open with nothing in it. Use
// RunClientWith for a client that has to read its input to the end.
Run TestClientApp::RunClient(const QStringList& args)
{
    QProcess process;
    StartClient(process, args);
    return Finish(process);
}

Run TestClientApp::RunClientWith(const QStringList& args, const QByteArray& envPassword, const QByteArray& input)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    // Null and empty differ here: QByteArray() leaves the variable unset, while QByteArray("")
    // would set it to an empty value.
    if (!envPassword.isNull())
        environment.insert(QStringLiteral("RYX_PASSWORD"), QString::fromUtf8(envPassword));
    process.setProcessEnvironment(environment);
    StartClient(process, args);
    if (!input.isEmpty())
        process.write(input);
    // QProcess closes the channel only after the pending input has been written, so nothing from
    // the lines above is lost. The client then finds the end of its input instead of waiting for
    // more.
    process.closeWriteChannel();
    return Finish(process);
}

QStringList TestClientApp::Expand(const QStringList& args) const
{
    QStringList expanded;
    // Each word is taken by value because replace() changes it in place. With port 40123,
    // "--port={port}" becomes "--port=40123" and "{dir}/pw" becomes the path of pw in the client's
    // folder; words without a mark pass unchanged.
    for (QString arg : args)
        expanded << arg.replace("{port}", QString::number(m_port)).replace("{dir}", m_clientDir.path());
    return expanded;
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

// Each row gives the complete command line, --console included, and a piece of the message
// expected on standard error. No row uses the running server's port.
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
    // The option stands last so that no word is left to be its value. Put before "Hello", it would
    // take that word and give the other message, the one about a whole number.
    QTest::newRow("timeout without a value")
        << QStringList{"--console", "Hello", "--timeout"} << QByteArray("--timeout needs a number of seconds");
    QTest::newRow("timeout option misspelt")
        << QStringList{"--console", "--timeouts=5", "Hello"} << QByteArray("unknown option --timeouts=5");
    QTest::newRow("port not a number") << QStringList{"--console", "--server", "127.0.0.1", "--port", "http", "Hello"}
                                       << QByteArray("--port takes a port number from 1 to 65535, not \"http\"");
    QTest::newRow("server without a value")
        << QStringList{"--console", "Hello", "--server"} << QByteArray("--server needs a host name or address");
    QTest::newRow("empty login") << QStringList{"--console", "--user=", "Hello"} << QByteArray("--user needs a login");
    QTest::newRow("password file missing")
        << QStringList{"--console", "--password-file", "/nonexistent/ryx-pw", "Hello"}
        << QByteArray("cannot read the password file /nonexistent/ryx-pw: No such file or directory");
    QTest::newRow("--list with a project") << QStringList{"--console", "-sa127.0.0.1", "-uanna", "--list", "Hello"}
                                           << QByteArray("--list takes no PROJECT, --project or -A");
    QTest::newRow("--wait of 0") << QStringList{"--console", "--wait=0", "Hello"}
                                 << QByteArray("--wait=SECONDS takes a whole number of seconds from 1 to 1000000");
    // --history takes one word of its own, the project. The 12 after it therefore counts as a
    // project to build, unlike with --log, where a second word is the build number.
    QTest::newRow("--history with a number")
        << QStringList{"--console", "--history", "Hello", "12"}
        << QByteArray("--history takes no PROJECT to build, --project or -A; its own PROJECT comes right after it");
    QTest::newRow("--follow with -A") << QStringList{"--console", "--follow", "Hello", "-A"}
                                      << QByteArray("--follow takes no PROJECT to build, --project or -A");
    QTest::newRow("--log number not a number")
        << QStringList{"--console", "--log", "Hello", "latest"}
        << QByteArray("--log takes PROJECT [NUMBER]: NUMBER is a build number from 1, not \"latest\"");
    QTest::newRow("--json without --history")
        << QStringList{"--console", "--json", "Hello"} << QByteArray("--json is for --history");
    // The count leaves out --console: -x1 to -x7 and P make eight words, one more than the seven
    // the message allows.
    QTest::newRow("eight compact words") << QStringList{"--console", "-x1", "-x2", "-x3", "-x4",
                                                        "-x5",       "-x6", "-x7", "P"}
                                         << QByteArray("at most 7 command-line words are read");
}

void TestClientApp::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const Run run = RunClient(args);
    // 64 is the client's code for a command line it cannot use. The message is looked for as a
    // part of standard error, because the short usage text is printed there too.
    QCOMPARE(run.exitCode, 64);
    QVERIFY2(run.err.contains(message), run.err.constData());
}

// The words come after --console. The codes in these rows are 0 for built, 1 for a build that
// failed, 2 for a build the server refused, 3 for a rejected login and 5 for no project to choose.
void TestClientApp::runs_data()
{
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("outLines");
    QTest::addColumn<QByteArray>("errText");
    // Compared as a whole, unlike outLines and errText, which need only be contained in the
    // output. For a failed run it must appear on standard error as well.
    QTest::addColumn<QByteArray>("outcome"); // the last line of standard output

    // Hello is the one project that goes through every stage: the source is fetched from the
    // database, the compile command writes hello.bin, and the post-build command copies that to
    // deploy/hello.copy. Each stage adds its own lines, and runs() checks their order.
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
    // The project's compile command is a path that does not exist. The build has been accepted by
    // then, so this is a failure with code 1 and not a refusal, and "Project building finished."
    // still arrives.
    QTest::newRow("compile cannot start")
        << (Account() << "Broken") << 1
        << QByteArrayList{"Error while building Project !", "Project building finished."}
        << QByteArray("Error while building Project !") << QByteArray("Build of Broken failed");
    // Failures said only in a message box reach standard output too.
    QTest::newRow("output missing") << (Account() << "NoOutput") << 1
                                    << QByteArrayList{"Alert from Server: Warning: file ", "Project building finished."}
                                    << QByteArray("Alert from Server: Warning: file ")
                                    << QByteArray("Build of NoOutput failed");
    // The project names a source project that the database does not hold. Its compile command is
    // "true", which cannot fail, so the error can come from the fetch alone.
    QTest::newRow("fetch failed") << (Account() << "FetchFails") << 1
                                  << QByteArrayList{"Error on getting sources from VSS base"}
                                  << QByteArray("Error on getting sources from VSS base")
                                  << QByteArray("Build of FetchFails failed");
    QTest::newRow("no such project") << (Account() << "Nope") << 2
                                     << QByteArrayList{"Required Project does not exist !"}
                                     << QByteArray("Required Project does not exist !")
                                     << QByteArray("Build refused: Required Project does not exist !");
    // Secret exists on the server, but the fixture writes no line for it under [Rights]. The
    // answer differs from the one for a project that does not exist, while the exit code 2 is the
    // same.
    QTest::newRow("no right") << (Account() << "Secret") << 2
                              << QByteArrayList{"You have no permission to build this project !"}
                              << QByteArray("You have no permission to build this project !")
                              << QByteArray("Build refused: You have no permission to build this project !");
    QTest::newRow("login rejected") << (Account("anna", "wrong") << "Hello") << 3
                                    << QByteArrayList{"Wrong User Login or password", "Disconnected from server"}
                                    << QByteArray("Server rejected Your login/password, try again")
                                    << QByteArray("Login rejected");
    // Bob logs in correctly but has a right to nothing, so -A finds no candidate. The run ends
    // with 5 and never asks for a build.
    QTest::newRow("no project to choose")
        << (Account("bob", "bobpw") << "-A") << 5 << QByteArrayList{"Hello, Bob Brown"} << QByteArray()
        << QByteArray("No project to build: the server lists no project you may build");
    // The name is a single argument with a blank in it; QProcess passes each list element as one
    // word, so no quoting is needed. The project has no compile command, and its build still
    // counts as a success.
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
    // The search for each line starts behind the previous match, so the lines must come in the
    // given order, though others may stand between them. A line listed twice would need two
    // occurrences.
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
        // The outcome line is cut off before counting because it can repeat the text: "Build
        // refused: Required Project does not exist !" contains the errText of its row, and one
        // event would count as two. Zero is allowed, since this only guards against doubles.
        QVERIFY2(events.count(errText) <= 1, run.out.constData());
    }
    QFETCH(QByteArray, outcome);
    QCOMPARE(run.LastLine(), outcome);
    // A failed run says its outcome on standard error as well.
    if (exitCode != 0)
        QVERIFY2(run.err.contains(outcome), run.err.constData());
    // The copy equals the C source because the "compiler" of Hello is cat and its post-build
    // command is cp. The content thus shows that fetch, compile and copy all worked on the right
    // file.
    if (exitCode == 0 && words.contains("Hello"))
        QCOMPARE(ReadFile(ServerPath("deploy/hello.copy")), QByteArray("int main(void) { return 0; }\n"));
    // A run writes nothing into its settings file.
    QVERIFY(!QFile::exists(ClientPath("RyxClient.ini")));
}

void TestClientApp::settingsFileSuppliesTheRun()
{
    // The preselected project of the settings file is built when no project is named; without
    // --console the run has windows (offscreen here), which close themselves after the build.
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) +
                                                       "\nUserLogin=anna\nUserPassword=secret\nMainProject=hello\n"));
    // Earlier builds of Hello leave the same copy behind. Without removing it, the comparison
    // below would pass even if this run built nothing.
    QFile::remove(ServerPath("deploy/hello.copy"));
    // The settings file says "hello" while the server's project is "Hello", so this also covers
    // that the preselected project is found without regard to case.
    const Run run = RunClient({"-A"});
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QCOMPARE(ReadFile(ServerPath("deploy/hello.copy")), QByteArray("int main(void) { return 0; }\n"));
}

// The build of Slow reads a line from a FIFO and blocks until the gate is opened, which keeps the
// project busy for as long as the test needs, without any sleep.
void TestClientApp::busyProjectIsRefused()
{
    QProcess first;
    StartClient(first, QStringList{"--console"} + Account() << "Slow");
    QByteArray firstOut;
    // The second client may start only after this line has been seen. Otherwise it could reach the
    // server first and be the one that gets the build.
    QVERIFY2(WaitForOutput(first, firstOut, "Slow building started...", WaitMs), firstOut.constData());
    // The server's "LOG " lines reach standard output while the build still runs.
    QVERIFY2(WaitForOutput(first, firstOut, "Slow: Building begin...", WaitMs), firstOut.constData());

    // The lower-case "slow" must meet the same running build as "Slow". Without --wait the client
    // gives up at the first refusal and ends with 2.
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
    // Names under .invalid are reserved never to resolve, so the lookup fails on any network. The
    // port then plays no part, and the row uses the server's own.
    QTest::newRow("unresolvable host") << QString("no-such-host.invalid") << false << QByteArray("Host not found");
}

void TestClientApp::refusedConnection()
{
    QFETCH(QString, host);
    QFETCH(bool, closedPort);
    QFETCH(QByteArray, reason);
    // For the closed port the test asks for a free one and starts nothing on it, so the system
    // refuses the connection at once and no timeout is involved.
    const quint16 port = closedPort ? FreePort() : m_port;
    QVERIFY(port != 0);
    const Run run = RunClient({"--console", "-sa" + host, "-sp" + QString::number(port), "-uanna", "Hello"});
    QVERIFY2(run.exitCode == 4, run.Both().constData());
    QVERIFY(run.out.contains("Connecting to server..."));
    // Where it went and why, not a bare "Connection closed".
    const QByteArray line = "Cannot connect to " + host.toUtf8() + ':' + QByteArray::number(port) + ": " + reason;
    // With port 40123 the second row expects "Cannot connect to no-such-host.invalid:40123: Host
    // not found". The same text must follow "Connection failed: " in the last line.
    QVERIFY2(run.out.contains(line), run.out.constData());
    QVERIFY(!run.out.contains("Connection closed"));
    QCOMPARE(run.LastLine(), "Connection failed: " + line);
    QVERIFY(run.err.contains(line));
}

// The two limits end a run with different last lines, so each row shows which one struck. The
// second row leaves the idle limit at its default, which must therefore be longer than 1 s; the
// third turns it off with 0.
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
    // Listening is enough for the client to connect: the system completes the connection from the
    // backlog although nobody accepts it. The test thread is blocked in RunClient meanwhile and
    // runs no event loop, so not a byte is sent back.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const Run run = RunClient(
        QStringList{"--console"} + limits +
        QStringList{"-sa127.0.0.1", "-sp" + QString::number(silent.serverPort()), "-uanna", "-psecret", "Hello"});
    QVERIFY2(run.exitCode == 4, run.Both().constData());
    QVERIFY(run.out.contains("Connected to server, authenticating..."));
    QCOMPARE(run.LastLine(), line);
    QVERIFY(run.err.contains(line));
}

void TestClientApp::missingMainProjectIsNotReplaced()
{
    // The file holds nothing but the preselected project; server and login come from the command
    // line. Falling back to some other project of the list would build something nobody asked for,
    // hence code 5 and the list of choices.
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
    // The login succeeds and the project list arrives, yet the run counts as a usage error,
    // because the command line named neither a project nor -A. The names go to standard output one
    // per line and to standard error in one sentence.
    QVERIFY2(run.exitCode == 64, run.Both().constData());
    QVERIFY(run.out.contains("Hello, Anna Smith"));
    QVERIFY(!run.out.contains("building started"));
    QVERIFY2(run.out.contains("Projects you may build:\n  Hello\n  Broken\n"), run.out.constData());
    QVERIFY(run.out.contains("\n  My Proj\n"));
    // The listing has to respect rights: Secret is on the server, but anna may not build it, so
    // even its name must not show.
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
    // Code 3 shows that this login did reach the server and was turned down there, so the server
    // must have printed a line for it.
    QCOMPARE(marker.exitCode, 3);
    QByteArray serverOutput;
    // The server's output arrives in order. Once the later login has been read, a line for an
    // earlier empty login would already be in serverOutput, so its absence below means something.
    QVERIFY(WaitForOutput(m_serverFixture.Process(), serverOutput, "user after-empty is logging...", WaitMs));
    // There are two blanks before "is", because an empty login would leave nothing between "user "
    // and " is logging".
    QVERIFY(!serverOutput.contains("user  is logging"));
}

void TestClientApp::passwordOnTheCommandLineIsNotStored()
{
    const QByteArray ini = "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) +
                           "\nWriteLog=1\nUserLogin=anna\nMainProject=Hello\n";
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), ini));
    const Run run = RunClient({"--console", "-psecret", "-A"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    // The file is compared byte for byte, so a run that only rewrote or reordered the settings
    // would fail here too.
    QCOMPARE(ReadFile(ClientPath("RyxClient.ini")), ini);
    const QByteArray log = ReadFile(ClientPath("RyxServer.log"));
    // This line proves that the log was written at all. Without it, an empty or missing log would
    // satisfy the search for the password below.
    QVERIFY(log.contains("Hello building started..."));
    QVERIFY(!log.contains("secret"));
    QVERIFY(!run.out.contains("secret") && !run.err.contains("secret"));
}

void TestClientApp::selfUpdate()
{
    // The server offers the file RyxClient from its own program folder, so placing the newer build
    // there is all it takes to publish an update.
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), ServerPath("RyxClient")));
    const QByteArray offered = ReadFile(ServerPath("RyxClient"));
    // Both programs are read before the run, because a successful update replaces the file at this
    // path.
    const QByteArray running = ReadFile(ClientPath("RyxClient"));

    const Run run = RunClient(QStringList{"--console", "--update"} + Account());
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QVERIFY2(run.err.contains("Update finished successfully.\nPlease restart program !"), run.err.constData());
    QVERIFY(ReadFile(ClientPath("RyxClient")) == offered);
    // The replaced program must survive unchanged as RyxClient.bak, and the file ending in .$$$
    // must not remain beside it. Comparing inside QVERIFY keeps the bytes of two whole programs
    // out of a failure message.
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
    // init() has removed any client from the server's folder, so a false row really offers
    // nothing. Both cases end with code 0 and the same message.
    if (serverHasClient)
        QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ServerPath("RyxClient")));
    const QByteArray running = ReadFile(ClientPath("RyxClient"));
    const Run run = RunClient(QStringList{"--console", "--update"} + Account());
    QVERIFY2(run.exitCode == 0, (run.out + "\n---\n" + run.err).constData());
    QVERIFY(run.err.contains("No need to update client, You have latest version"));
    QVERIFY(ReadFile(ClientPath("RyxClient")) == running);
    // No backup means that the swap never began, which the unchanged program alone would not show
    // when the same build is offered.
    QVERIFY(!QFile::exists(ClientPath("RyxClient.bak")));
    QVERIFY(!QFile::exists(ClientPath("RyxClient.$$$")));
}

void TestClientApp::helpTellsPasswordsFilesAndExitCodes()
{
    const Run help = RunClient({"-h"});
    QCOMPARE(help.exitCode, 0);
    // The short and the long option must print the same text to the byte, so the pieces checked
    // below hold for both.
    QCOMPARE(help.out, RunClient({"--help"}).out);
    for (const QByteArray& text :
         {QByteArray("--server HOST, -saHOST"), QByteArray("--password-file FILE"), QByteArray("RYX_PASSWORD"),
          QByteArray("XDG_DATA_HOME"), QByteArray("RyxClient.ini"), QByteArray("--list"),
          QByteArray("--wait[=SECONDS]"), QByteArray("--history [PROJECT]"), QByteArray("--log PROJECT [NUMBER]"),
          QByteArray("--follow PROJECT"), QByteArray("--cancel PROJECT"), QByteArray("--limit N"), QByteArray("--json"),
          QByteArray("Exit codes: 0 built"), QByteArray("64 usage error")})
        QVERIFY2(help.out.contains(text), text.constData());
    // A usage error shows the short form and where the rest is.
    const Run error = RunClient({"--console", "--bogus"});
    QCOMPARE(error.exitCode, 64);
    QVERIFY(error.err.contains("Usage: RyxClient --console [OPTIONS] [PROJECT]"));
    QVERIFY(error.err.contains("RyxClient --help tells"));
    // The error goes to standard error only; a script that reads standard output gets nothing it
    // could mistake for a result.
    QVERIFY(error.out.isEmpty());
}

// Each row states one run twice, in the compact and in the long spelling; both must end with the
// same code and the same last line. {port} and {dir} are filled in by the test when it runs.
void TestClientApp::longAndCompactFormsAgree_data()
{
    QTest::addColumn<QStringList>("compact");
    QTest::addColumn<QStringList>("longForm");
    QTest::addColumn<QByteArray>("ini"); // RyxClient.ini, or nothing
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("outcome");

    const QStringList compact = {"-sa127.0.0.1", "-sp{port}", "-uanna", "-psecret"};
    const QStringList separate = {"--server", "127.0.0.1", "--port",          "{port}",
                                  "--user",   "anna",      "--password-file", "{dir}/pw"};
    const QStringList joined = {"--server=127.0.0.1", "--port={port}", "--user=anna", "--password-file={dir}/pw"};
    QTest::newRow("build") << (compact + QStringList{"Hello"}) << (separate + QStringList{"--project", "Hello"})
                           << QByteArray() << 0 << QByteArray("Build of Hello succeeded");
    QTest::newRow("build, --opt=value") << (compact + QStringList{"Hello"}) << (joined + QStringList{"--project=Hello"})
                                        << QByteArray() << 0 << QByteArray("Build of Hello succeeded");
    QTest::newRow("project as a plain word after long options")
        << (compact + QStringList{"My Proj"}) << (joined + QStringList{"My Proj"}) << QByteArray() << 0
        << QByteArray("Build of My Proj succeeded");
    QTest::newRow("auto builds MainProject")
        << (compact + QStringList{"-A"}) << (separate + QStringList{"--auto"})
        << QByteArray("[Client]\nMainProject=Hello\n") << 0 << QByteArray("Build of Hello succeeded");
    // -A after a project drops that project. Had Nope been kept, the run would end with 2, as in
    // the next row, instead of building Hello from the settings file.
    QTest::newRow("auto after a project forgets it")
        << (compact + QStringList{"Nope", "-A"}) << (joined + QStringList{"--project", "Nope", "--auto"})
        << QByteArray("[Client]\nMainProject=Hello\n") << 0 << QByteArray("Build of Hello succeeded");
    QTest::newRow("no such project") << (compact + QStringList{"Nope"}) << (joined + QStringList{"--project=Nope"})
                                     << QByteArray() << 2
                                     << QByteArray("Build refused: Required Project does not exist !");
    QTest::newRow("no right") << (compact + QStringList{"Secret"}) << (separate + QStringList{"--project", "Secret"})
                              << QByteArray() << 2
                              << QByteArray("Build refused: You have no permission to build this project !");
    // The password "secret" belongs to anna and is wrong for bob, so the same pw file that works
    // in the other rows gives a rejected login here.
    QTest::newRow("login rejected") << QStringList{"-sa127.0.0.1", "-sp{port}", "-ubob", "-psecret", "Hello"}
                                    << QStringList{"--server", "127.0.0.1",       "--port={port}", "--user",
                                                   "bob",      "--password-file", "{dir}/pw",      "Hello"}
                                    << QByteArray() << 3 << QByteArray("Login rejected");
    QTest::newRow("nothing named lists the projects")
        << compact << separate << QByteArray() << 64 << QByteArray("Build not started: name a PROJECT or give -A");
    QTest::newRow("settings file gives the server")
        << QStringList{"-uanna", "-psecret", "Hello"} << QStringList{"--user=anna", "--password-file={dir}/pw", "Hello"}
        << QByteArray("[Client]\nServer=127.0.0.1\nPort={port}\n") << 0 << QByteArray("Build of Hello succeeded");
}

void TestClientApp::longAndCompactFormsAgree()
{
    QFETCH(QStringList, compact);
    QFETCH(QStringList, longForm);
    QFETCH(QByteArray, ini);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, outcome);
    // The line break at the end is not part of the password: the long forms log in with this file,
    // while the compact ones pass "secret" without it.
    QVERIFY(WriteFile(ClientPath("pw"), "secret\n", QFile::ReadOwner | QFile::WriteOwner));
    ini.replace("{port}", QByteArray::number(m_port));
    for (const QStringList& words : {compact, longForm}) {
        // Both spellings run within one row, with no init() between them. Writing the file before
        // each gives the second run the same start as the first; an empty ini means there is no
        // settings file at all.
        if (!ini.isEmpty())
            QVERIFY(WriteFile(ClientPath("RyxClient.ini"), ini));
        const Run run = RunClient(QStringList{"--console"} + Expand(words));
        // A failure shows the words as written in the row, which tells the two spellings apart.
        const QByteArray what = words.join(' ').toUtf8() + ":\n" + run.Both();
        QVERIFY2(run.exitCode == exitCode, what.constData());
        QVERIFY2(run.LastLine() == outcome, what.constData());
    }
}

// Read together, the rows fix which password wins: -p and --password-file come before
// RYX_PASSWORD, and that comes before the one stored in RyxClient.ini. Each "over" row gives a
// right and a wrong password at once, so the exit code shows which was used.
void TestClientApp::passwordWays_data()
{
    QTest::addColumn<QStringList>("args");    // after the account without a password
    QTest::addColumn<QByteArray>("stored");   // UserPassword of RyxClient.ini, or nothing
    QTest::addColumn<QByteArray>("envValue"); // RYX_PASSWORD; null: unset
    QTest::addColumn<QByteArray>("input");    // standard input
    QTest::addColumn<int>("exitCode");

    QTest::newRow("-p") << QStringList{"-psecret"} << QByteArray() << QByteArray() << QByteArray() << 0;
    QTest::newRow("--password-file") << QStringList{"--password-file", "{dir}/pw"} << QByteArray() << QByteArray()
                                     << QByteArray() << 0;
    // Two lines are fed in to show that only the first is taken as the password; with "more"
    // included the login would be refused.
    QTest::newRow("--password-file from standard input") << QStringList{"--password-file=/dev/stdin"} << QByteArray()
                                                         << QByteArray() << QByteArray("secret\nmore\n") << 0;
    QTest::newRow("RYX_PASSWORD") << QStringList{} << QByteArray() << QByteArray("secret") << QByteArray() << 0;
    QTest::newRow("stored in RyxClient.ini")
        << QStringList{} << QByteArray("secret") << QByteArray() << QByteArray() << 0;
    QTest::newRow("RYX_PASSWORD over the stored one")
        << QStringList{} << QByteArray("wrong") << QByteArray("secret") << QByteArray() << 0;
    QTest::newRow("-p over RYX_PASSWORD")
        << QStringList{"-psecret"} << QByteArray() << QByteArray("wrong") << QByteArray() << 0;
    // Here the file is wrong and the environment right, so code 3 is the proof: the client must
    // not fall back to RYX_PASSWORD after the file's password was refused.
    QTest::newRow("--password-file over RYX_PASSWORD")
        << QStringList{"--password-file={dir}/wrong-pw"} << QByteArray() << QByteArray("secret") << QByteArray() << 3;
    // Not a terminal: nothing is asked, the empty password is sent and refused.
    QTest::newRow("none at all, no terminal")
        << QStringList{} << QByteArray() << QByteArray() << QByteArray("secret\n") << 3;
}

void TestClientApp::passwordWays()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, envValue);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QVERIFY(WriteFile(ClientPath("pw"), "secret\n", QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(WriteFile(ClientPath("wrong-pw"), "wrong\n", QFile::ReadOwner | QFile::WriteOwner));
    // Only the password is stored; server, port and login always come from the command line, so no
    // row can fail for lack of them.
    if (!stored.isEmpty())
        QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nUserPassword=" + stored + "\n"));
    const Run run =
        RunClientWith(QStringList{"--console", "-sa127.0.0.1", "--port", QString::number(m_port), "--user", "anna"} +
                          Expand(args) + QStringList{"Hello"},
                      envValue, input);
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    QCOMPARE(run.LastLine(), exitCode == 0 ? QByteArray("Build of Hello succeeded") : QByteArray("Login rejected"));
    // Standard input is a pipe in every row, so the client must not print its prompt, even when it
    // has no password at all.
    QVERIFY2(!run.err.contains("Password for"), run.err.constData());
    QVERIFY(!run.out.contains("secret") && !run.err.contains("secret"));
}

namespace {

// Reads the pseudo-terminal's output into `seen` until it holds `text` (empty: until the other
// side has closed); false when `ms` pass first.
bool ReadTerminal(int master, QByteArray& seen, const QByteArray& text, int ms)
{
    // One deadline covers the whole call. Each poll gets only the time that is left, so a program
    // that keeps printing small pieces cannot stretch the wait beyond `ms`.
    QDeadlineTimer deadline(ms);
    // The whole of `seen` is searched and not only the last piece, since a read may end in the
    // middle of the wanted text. A text that is already there returns true without reading.
    while (text.isEmpty() || !seen.contains(text)) {
        pollfd fd = {master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(deadline.remainingTime()));
        // A signal can interrupt poll without anything having gone wrong. The loop goes round
        // again with the remaining time.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        // The end of the output is success only for a caller that waits for it. One that still
        // looks for a text gets false, as nothing more can come.
        if (got <= 0) // EIO: the program and its terminal have gone
            return text.isEmpty();
        seen.append(buffer, got);
    }
    return true;
}

} // namespace

void TestClientApp::passwordPromptOnATerminal()
{
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"),
                      "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) + "\nUserLogin=anna\n"));
    // Everything the child needs is made before the fork: it only calls execve.
    const QList<QByteArray> argStore = {QFile::encodeName(ClientPath("RyxClient")), "--console", "--project", "Hello"};
    // RYX_PASSWORD is left out because the client would take the password from it and never
    // prompt.
    QList<QByteArray> envStore;
    for (const QString& entry : QProcessEnvironment::systemEnvironment().toStringList())
        if (!entry.startsWith("RYX_PASSWORD="))
            envStore << entry.toLocal8Bit();
    // The vectors hold bare pointers into argStore and envStore, so both lists must stay alive and
    // unchanged until the child has called execve.
    std::vector<char*> argv, envp;
    for (const QByteArray& arg : argStore)
        argv.push_back(const_cast<char*>(arg.constData()));
    // execve finds the end of each array by its null pointer; without it, it would read past the
    // vector.
    argv.push_back(nullptr);
    for (const QByteArray& entry : envStore)
        envp.push_back(const_cast<char*>(entry.constData()));
    envp.push_back(nullptr);

    int master = -1;
    // The child gets the new terminal as its standard input, output and error, which a QProcess
    // pipe cannot offer. That is what lets the client ask for a password.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        QSKIP(qPrintable(QStringLiteral("no pseudo-terminal available: %1").arg(std::strerror(errno))));
    // If execve fails, the child must leave by _exit: a normal exit would run the cleanup of the
    // copied test program. Code 127 then fails the check of the exit status below.
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    QByteArray seen;
    const bool prompted = ReadTerminal(master, seen, "Password for anna at 127.0.0.1: ", WaitMs);
    // The answer is typed only after the prompt has been seen. The seven bytes are the six of
    // "secret" and the line break that ends the input.
    if (prompted)
        QCOMPARE(::write(master, "secret\n", 7), ssize_t(7));
    // With an empty text this reads until the client has closed the terminal. Reading on also
    // keeps the client from blocking on a full terminal buffer.
    const bool ended = prompted && ReadTerminal(master, seen, {}, WaitMs);
    // A client that never prompted or never ended is killed first, since waitpid would otherwise
    // wait for it without limit. The checks come after the cleanup, so a failure leaves neither
    // the process nor the terminal open.
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    QVERIFY2(prompted && ended, seen.constData());
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, seen.constData());
    QVERIFY2(seen.contains("Build of Hello succeeded"), seen.constData());
    // Typed without echo.
    QVERIFY2(!seen.contains("secret"), seen.constData());
}

void TestClientApp::listPrintsOnlyTheNames_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // The complete standard output, so a greeting or progress line among the names fails the row.
    // Such lines belong on standard error, where errText looks for them.
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("errText");

    // The names come in the server's order, not sorted, and without Secret. "My Proj" is printed
    // plainly here; only the completion puts a backslash before the blank.
    QTest::newRow("the projects anna may build")
        << QStringList{"--server=127.0.0.1", "--port={port}", "--user=anna", "-psecret"} << 0
        << QByteArray("Hello\nBroken\nNoOutput\nFetchFails\nMy Proj\nSlow\n") << QByteArray("Hello, Anna Smith");
    QTest::newRow("compact words") << QStringList{"-sa127.0.0.1", "-sp{port}", "-uanna", "-psecret"} << 0
                                   << QByteArray("Hello\nBroken\nNoOutput\nFetchFails\nMy Proj\nSlow\n")
                                   << QByteArray("Connecting to server...");
    // An empty list is a correct answer and ends with 0, whereas asking bob's account to build
    // with -A ends with 5.
    QTest::newRow("none for bob") << QStringList{"-sa127.0.0.1", "-sp{port}", "-ubob", "-pbobpw"} << 0 << QByteArray()
                                  << QByteArray("Hello, Bob Brown");
    QTest::newRow("login rejected") << QStringList{"-sa127.0.0.1", "-sp{port}", "-uanna", "-pwrong"} << 3
                                    << QByteArray() << QByteArray("Login rejected");
}

void TestClientApp::listPrintsOnlyTheNames()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, errText);
    const Run run = RunClient(QStringList{"--console", "--list"} + Expand(args));
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    // QTEST compares with the column "out" of the current row, so that column needs no QFETCH.
    QTEST(run.out, "out");
    QVERIFY2(run.err.contains(errText), run.err.constData());
}

void TestClientApp::waitForABusyProject()
{
    QProcess first;
    StartClient(first, QStringList{"--console"} + Account() << "Slow");
    QByteArray firstOut;
    // The project must be building before the next client asks; otherwise that client would get
    // the build instead of a place in the queue.
    QVERIFY2(WaitForOutput(first, firstOut, "Slow: Building begin...", WaitMs), firstOut.constData());

    // The server queues the request; while the project stays busy, --timeout ends the waiting.
    const Run bounded = RunClient(QStringList{"--console", "--wait=1", "--timeout=2"} + Account() << "Slow");
    // The gate is still closed, so the project cannot become free. The run ends by its own limit
    // of 2 s, with the same code 4 as the silent server.
    QVERIFY2(bounded.exitCode == 4, bounded.Both().constData());
    QVERIFY2(bounded.out.contains("Slow is being built by anna since "), bounded.out.constData());
    QVERIFY2(bounded.out.contains("Slow is busy: queued at position 1 behind anna's build"), bounded.out.constData());
    // The request waits in the server's queue, so the client has no reason to repeat it, and the
    // refusal an impatient client would get must not show either.
    QVERIFY(!bounded.out.contains("asking again"));
    QVERIFY(!bounded.err.contains("Server is busy, try later"));
    QCOMPARE(bounded.LastLine(), QByteArray("Run stopped after the --timeout of 2 s"));

    QProcess waiting;
    StartClient(waiting, QStringList{"--console", "--wait=1", "--project", "Slow"} + Account());
    QByteArray waitingOut;
    // The bounded client left the queue when it ended: this one is first in it.
    QVERIFY2(WaitForOutput(waiting, waitingOut, "Slow is busy: queued at position 1 behind anna's build", WaitMs),
             waitingOut.constData());
    // The first build ends; the queued request's build of Slow starts without asking again.
    Gate firstGate(ServerPath("gate.fifo"));
    QVERIFY(firstGate.Open());
    // The queued build has to be seen starting before the second gate is opened. It reads the same
    // FIFO as the first build, so it blocks in its turn and needs a release of its own.
    QVERIFY2(WaitForOutput(waiting, waitingOut, "Slow building started...", WaitMs), waitingOut.constData());
    Gate secondGate(ServerPath("gate.fifo"));
    QVERIFY(secondGate.Open());
    const Run waited = Finish(waiting);
    const Run firstDone = Finish(first);
    QVERIFY2(firstDone.exitCode == 0, (firstOut + firstDone.Both()).constData());
    QVERIFY2(waited.exitCode == 0, (waitingOut + waited.Both()).constData());
    QCOMPARE(waited.LastLine(), QByteArray("Build of Slow succeeded"));
    // Part of the output was already read into waitingOut, so the refusal is searched for in both
    // parts.
    QVERIFY(!(waitingOut + waited.out).contains("Server is busy, try later"));
}

void TestClientApp::requestsOfTheServer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("outcome");
    // The outcome is empty because the history depends on the tests that ran before. Any output
    // contains an empty text, so this row checks the exit code and that the request is supported.
    QTest::newRow("history") << QStringList{"--history", "Hello"} << 0 << QByteArray();
    QTest::newRow("log of a build that never was")
        << QStringList{"--log", "Hello", "99999"} << 2 << QByteArray("No build 99999 of Hello");
    QTest::newRow("follow with nothing running")
        << QStringList{"--follow", "Hello"} << 2 << QByteArray("No build of Hello is running");
    QTest::newRow("cancel with nothing running")
        << QStringList{"--cancel", "Hello"} << 2 << QByteArray("No build of Hello is running");
    QTest::newRow("history of a project without the right")
        << QStringList{"--history", "Nope"} << 2 << QByteArray("Required Project does not exist !");
}

void TestClientApp::requestsOfTheServer()
{
    // This server speaks the newer messages; what an older one says is tested against a scripted peer.
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, outcome);
    const Run run = RunClient(QStringList{"--console"} + Account() + args);
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    // Both streams are searched together, so a row does not fix on which of them the answer
    // appears.
    QVERIFY2(run.Both().contains(outcome), run.Both().constData());
    QVERIFY2(!run.Both().contains("does not support"), run.Both().constData());
}

void TestClientApp::completion_data()
{
    QTest::addColumn<QString>("program");
    // The words are given as bash splits them for a completion function. It breaks at "=", so
    // "--project=" arrives as the three words "--project", "=" and an empty one.
    QTest::addColumn<QStringList>("words"); // after the program; the last is the one completed
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("client options") << QString("RyxClient") << QStringList{"--console", "--p"}
                                    << QStringList{"--port", "--project", "--password-file", "--progress"};
    // The backslash is part of the reply: bash puts the reply into the command line as it is, and
    // an unescaped blank would split the name into two words.
    const QStringList projects = {"Hello", "Broken", "NoOutput", "FetchFails", "My\\ Proj", "Slow"};
    QTest::newRow("projects after --project")
        << QString("RyxClient") << QStringList{"--console", "--project", ""} << projects;
    for (const char* request : {"--history", "--log", "--follow", "--cancel"})
        QTest::addRow("projects after %s", request)
            << QString("RyxClient") << QStringList{"--console", request, "M"} << QStringList{"My\\ Proj"};
    // After --log and a project comes a build number, so offering project names there would be
    // wrong; the completion must stay empty.
    QTest::newRow("no project as the number of --log")
        << QString("RyxClient") << QStringList{"--console", "--log", "Hello", ""} << QStringList{};
    QTest::newRow("the request options") << QString("RyxClient") << QStringList{"--console", "--l"}
                                         << QStringList{"--list", "--limit", "--log"};
    QTest::newRow("projects after --project=")
        << QString("RyxClient") << QStringList{"--console", "--project", "=", ""} << projects;
    // -A takes no value, so the word after it is completed as a project, not as an argument of the
    // option.
    QTest::newRow("a plain word is a project")
        << QString("RyxClient") << QStringList{"--console", "-A", "My"} << QStringList{"My\\ Proj"};
    // The login of the line, not the settings file's: bob may build nothing.
    QTest::newRow("the line's login") << QString("RyxClient")
                                      << QStringList{"--console", "-ubob", "--password-file", "=", "{dir}/bob-pw",
                                                     "--project", ""}
                                      << QStringList{};
    QTest::newRow("server options") << QString("RyxServer") << QStringList{"--h"}
                                    << QStringList{"--headless", "--help", "--help-all"};
}

void TestClientApp::completion()
{
    QFETCH(QString, program);
    QFETCH(QStringList, words);
    QFETCH(QStringList, replies);
    // The completion gets its project names from the server, so it needs an account. These
    // settings supply anna's, which the row with -ubob must override.
    QVERIFY(WriteFile(ClientPath("RyxClient.ini"), "[Client]\nServer=127.0.0.1\nPort=" + QByteArray::number(m_port) +
                                                       "\nUserLogin=anna\nUserPassword=secret\n"));
    QVERIFY(WriteFile(ClientPath("bob-pw"), "bobpw\n", QFile::ReadOwner | QFile::WriteOwner));
    // bash's completion call: COMP_WORDS and COMP_CWORD set, the function registered for the program.
    QStringList line = {program == "RyxClient" ? ClientPath("RyxClient") : program};
    line += Expand(words);
    // The exit codes tell the steps apart: 9 when the completion script cannot be loaded, 8 when
    // its function reports failure.
    QString script =
        QStringLiteral("source '%1/%2' || exit 9\nCOMP_WORDS=(").arg(QStringLiteral(RYX_COMPLETION_DIR), program);
    // Single quotes keep blanks and empty words intact; an empty last word becomes '' and still
    // counts as a word. A row must therefore not contain a single quote itself.
    for (const QString& word : line)
        script += " '" + word + "'";
    // COMP_CWORD is the index of the last word, counted from 0 with the program at 0. For
    // "--console", "--p" the line has three entries and the index is 2.
    script += QStringLiteral(")\nCOMP_CWORD=%1\n").arg(line.size() - 1);
    // The function's name is cut out of what "complete -p" prints after -F. The test thus calls
    // whatever the script registered for the program and need not know the name.
    script += QStringLiteral("function=$(complete -p %1 | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
                             "\"$function\" || exit 8\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                  .arg(program);
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"), script});
    QVERIFY(bash.waitForFinished(WaitMs));
    const QByteArray err = bash.readAllStandardError();
    QVERIFY2(bash.exitCode() == 0, err.constData());
    // With no replies, printf still prints one blank line. Skipping empty parts turns that into an
    // empty list, which the rows without replies expect.
    QStringList got = QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // Both lists are sorted, so the order in which the completion offers its replies is not
    // checked.
    got.sort();
    replies.sort();
    // This has to come before the comparison, because a failing QCOMPARE leaves the function. The
    // extra run only adds information and does not change the result.
    if (got != replies) {
        // The completion hides the list's errors: the same list asked once more tells them.
        const Run list = RunClient({"--console", "--list", "--timeout", "5"});
        qWarning("the list now: exit %d, %s", list.exitCode, list.Both().constData());
    }
    QCOMPARE(got, replies);
}

// The test itself needs no windows, so it runs with a QCoreApplication and without a display. The
// moc include below is needed because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestClientApp)
#include "tst_clientapp.moc"
