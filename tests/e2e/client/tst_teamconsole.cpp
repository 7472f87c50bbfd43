// A team's builds seen through RyxClient --console against the real RyxServer --headless: the
// history and logs of a git project, following and cancelling a running build, the queue, the
// rights, and what a stopped or killed server leaves in the records.

#include "e2e/client/consolerun.h"
#include "support/files.h"
#include "support/gitrepo.h"
#include "support/processes.h"
#include "support/toolskip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using namespace ryx::test;

namespace {

// This bounds each single wait, not a whole test, so a test with several waits can run longer than
// this before it fails.
constexpr int WaitMs = 60000;

using Run = ConsoleRun;

// The real server in its own folder. Projects: "App" from a git remote, failing while its
// state.txt says "broken" (the error line, then 100 lines of noise); "Slow", which writes its
// process group to slow.pgid and waits for a line on gate.fifo, its output sent as it comes;
// "Lines", which runs work/lines/lines.sh with every line sent to the client. Users: anna, carl
// and dora may build App and Slow, bob neither; anna may build Lines.
class TeamServer
{
public:
    // Only joins the name to the folder. The file need not exist yet, so Start can write paths
    // into the configuration that a build or the server creates later.
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    // The path in the file system's encoding, for use inside the configuration file and the shell
    // commands, which are bytes and not QString.
    QByteArray PathBytes(const QString& name) const { return QFile::encodeName(Path(name)); }
    quint16 Port() const { return m_port; }
    // Hands out the process itself so that a test can end the server with a signal of its choice;
    // Stop allows only its own SIGTERM, then SIGKILL.
    QProcess& Process() { return m_server; }
    QByteArray& Output() { return m_output; }

    // Call inside a test function (QVERIFY).
    void Start(const QString& gitUrl)
    {
        // The macros in here return from Start alone, not from the test function that called it.
        QVERIFY(m_dir.isValid());
        // The program runs from a copy beside its own RyxServer.ini, so each TeamServer has its
        // own settings, work folders and build records, and two of them can run at the same time.
        QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), Path("RyxServer")));
        QVERIFY(QDir().mkpath(Path("work/slow")));
        QVERIFY(QDir().mkpath(Path("work/lines")));
        // The FIFO has to exist before Slow is built: the shell's redirection from a missing file
        // fails at once, and the build would run through instead of waiting.
        QVERIFY(Gate(Path("gate.fifo")).Make());
        // Chosen once and kept in the member: Launch waits for a line with this number, also after
        // a restart, and Account gives it to the clients.
        m_port = FreePort();
        QVERIFY(m_port != 0);
        // The file state.txt of the fetched commit decides the result, so a test steers App by
        // what it commits. The exit code 2 comes back later in the history as "exit 2", while the
        // client itself ends with 1.
        const QByteArray app =
            "sh -c \"if grep -q broken state.txt; then echo app.c:3:5: error: expected semicolon before brace; "
            "seq 1 100 | sed s/^/noise-line-/; exit 2; fi; echo compiled app\"";
        // The shell writes its own process id, which the tests use as the id of the build's
        // process group. It then blocks on the FIFO until a line comes, so the build stays running
        // for as long as a test needs it.
        const QByteArray slow = "sh -c \"echo $$ > " + PathBytes("slow.pgid") +
                                "; echo slow output begins; read line < " + PathBytes("gate.fifo") +
                                "; echo slow output ends\"";
        // A line under [Rights] pairs a user's Id with a project's Id: 100-3 lets anna build
        // Lines. Bob's Id 101 stands in no line, which is what the tests of missing rights rely
        // on. The passwords must agree with the rule in Account. The short KeepAliveInterval
        // matters to quietLogKeepsTheClientWaiting.
        QVERIFY(WriteFile(Path("RyxServer.ini"),
                          "[Server]\nPort=" + QByteArray::number(m_port) +
                              "\nWriteLog=0\nClientBuild=0\nLoginFailLimit=0\nKeepAliveInterval=1\n[Projects]\n"
                              "Id 1=1\nName 1=App\nGitUrl 1=" +
                              QFile::encodeName(gitUrl) + "\nOutPath 1=" + PathBytes("work/app") +
                              "\nCompileCmd 1=" + app + "\nId 2=2\nName 2=Slow\nOutPath 2=" + PathBytes("work/slow") +
                              "\nCompileCmd 2=" + slow + "\nId 3=3\nName 3=Lines\nOutPath 3=" +
                              PathBytes("work/lines") + "\nCompileCmd 3=sh lines.sh\nSendOutput 3=2" +
                              "\n[Users]\n"
                              "Id 1=100\nLogin 1=anna\nPassword 1=secret\nName 1=Anna Smith\nEnabled 1=1\n"
                              "Id 2=101\nLogin 2=bob\nPassword 2=bobpw\nName 2=Bob Brown\nEnabled 2=1\n"
                              "Id 3=102\nLogin 3=carl\nPassword 3=carlpw\nName 3=Carl Cole\nEnabled 3=1\n"
                              "Id 4=103\nLogin 4=dora\nPassword 4=dorapw\nName 4=Dora Dean\nEnabled 4=1\n"
                              "[Rights]\n100-1=1\n100-2=1\n100-3=1\n102-1=1\n102-2=1\n103-1=1\n103-2=1\n"));
        Launch();
    }

    // Starts the server again in the same folder, on the same port.
    void Launch()
    {
        // Without this, the ready line of an earlier run would still be in the buffer and could
        // satisfy the wait below before the restarted server listens.
        m_output.clear();
        m_server.setProgram(Path("RyxServer"));
        m_server.setArguments({QStringLiteral("--headless")});
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start();
        QVERIFY(m_server.waitForStarted(WaitMs));
        // Waiting for this line, and not just for the process to start, makes sure that a client
        // started next finds the port open.
        const QByteArray ready = "Server started Listening, Port: " + QByteArray::number(m_port);
        QVERIFY2(WaitForOutput(m_server, m_output, ready, WaitMs), m_output.constData());
    }

    void Stop()
    {
        // SIGKILL follows only when SIGTERM did not end the server in time. A server that is not
        // running is left alone, so this may be called after a start that failed or after a test
        // ended the server itself.
        if (m_server.state() != QProcess::NotRunning && !EndWithSignal(m_server, SIGTERM, WaitMs))
            EndWithSignal(m_server, SIGKILL, WaitMs);
    }

    // The process group of the newest "Slow" build; 0 before it wrote it.
    pid_t SlowGroup() const
    {
        const QList<pid_t> pids = ReadPids(Path("slow.pgid"));
        return pids.isEmpty() ? 0 : pids.last();
    }

    // A build left behind by a failed test must not hold the gate for the next one.
    void EndSlowBuild()
    {
        // The check for a positive id matters: kill with 0 would signal the test's own process
        // group. The negative id below reaches the shell and whatever it started in its group, not
        // just the shell.
        const pid_t group = SlowGroup();
        if (group > 0 && GroupAlive(group))
            ::kill(-group, SIGKILL);
        // Once the file is gone, SlowGroup has no old id to give, so the next build's id cannot be
        // mistaken for this one.
        QFile::remove(Path("slow.pgid"));
    }

private:
    // Declared before the process, so it is destroyed after it: the QProcess destructor ends a
    // server that still runs before its folder is removed.
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QProcess m_server;
    QByteArray m_output;
};

// The lines of `text` after the first one that holds `from`, up to the next one that holds
// `to`; empty when either is missing.
QByteArrayList Between(const QByteArray& text, const QByteArray& from, const QByteArray& to)
{
    // For the lines a, b, c, d with `from` "a" and `to` "d" the result is b, c. An empty result
    // can also mean that the two marker lines are neighbours, so callers compare the count as
    // well.
    QByteArrayList lines = text.split('\n');
    const auto first = std::find_if(lines.begin(), lines.end(), [&](const QByteArray& l) { return l.contains(from); });
    if (first == lines.end())
        return {};
    // The search starts behind the first marker, so a line that holds both texts does not count as
    // its own end.
    const auto last = std::find_if(first + 1, lines.end(), [&](const QByteArray& l) { return l.contains(to); });
    if (last == lines.end())
        return {};
    return QByteArrayList(first + 1, last);
}

// The number that starts each line of `--history`, in their order.
QList<int> Numbers(const QByteArray& history)
{
    // A line "12  anna ..." gives 12. Text that is no number gives 0, and so does an empty
    // history, because splitting empty text still yields one empty piece.
    QList<int> numbers;
    for (const QByteArray& line : history.trimmed().split('\n'))
        numbers << line.left(line.indexOf(' ')).toInt();
    return numbers;
}

} // namespace

// The tests share one server, and its records grow from test to test. Only
// historyAndLogsOfThreeBuilds may build App on it, since it expects exactly three entries; tests
// on Slow limit the history to the newest builds. A test that ends the server needs a TeamServer
// of its own, as serverEndedMidBuild has.
class TestTeamConsole : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void historyAndLogsOfThreeBuilds();
    void followerSeesTheEnd_data();
    void followerSeesTheEnd();
    void queuedRequestsStartInOrder();
    void withoutTheRight_data();
    void withoutTheRight();
    void quietLogKeepsTheClientWaiting();
    void serverEndedMidBuild_data();
    void serverEndedMidBuild();
    void consoleShowsTheBuildsLog_data();
    void consoleShowsTheBuildsLog();

private:
    // The arguments every client run begins with: console mode, address, port, login and password.
    // Callers append the command and the project.
    QStringList Account(TeamServer& server, const QByteArray& login) const;
    void StartClient(QProcess& process, const QStringList& args);
    Run Finish(QProcess& process);
    Run RunClient(TeamServer& server, const QByteArray& login, const QStringList& args);
    // Starts `login`'s build of Slow and waits until its command runs.
    void StartSlow(TeamServer& server, QProcess& client, QByteArray& out, const QByteArray& login = "anna");
    QByteArray Commit(const QByteArray& state, const QString& subject);

    // The remote App is fetched from. The server gets its URL at the start, so Create has to come
    // before TeamServer::Start.
    GitRemote m_git;
    TeamServer m_server;
    QTemporaryDir m_clientDir;
};

void TestTeamConsole::initTestCase()
{
    QVERIFY(m_clientDir.isValid());
    // Checked before the remote is created, because that step and every build of App need git.
    if (QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty())
        RYX_SKIP_MISSING_TOOL("git");
    QVERIFY(m_git.Create());
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), m_clientDir.filePath("RyxClient")));
    m_server.Start(m_git.Url());
}

void TestTeamConsole::cleanupTestCase()
{
    // The process id file lies in the server's folder and the build may still wait at the gate, so
    // the build is ended first and the server after it.
    m_server.EndSlowBuild();
    m_server.Stop();
}

void TestTeamConsole::init()
{
    // StartSlow takes an id in this file as the sign that the new command runs. A file left from
    // an earlier build would make it return too early, with the wrong group.
    QFile::remove(m_server.Path("slow.pgid"));
}

void TestTeamConsole::cleanup()
{
    // Runs after each data row, also after a failed one. When the test let its build finish, only
    // the id file is left to remove.
    m_server.EndSlowBuild();
}

QStringList TestTeamConsole::Account(TeamServer& server, const QByteArray& login) const
{
    // Mirrors the [Users] section that Start writes: anna has "secret", the others their login
    // with "pw" behind it, so carl has "carlpw". A new user has to follow this rule or get a case
    // here.
    const QByteArray password = login == "anna" ? QByteArray("secret") : login + "pw";
    return {"--console", "-sa127.0.0.1", "-sp" + QString::number(server.Port()), "-u" + login, "-p" + password};
}

void TestTeamConsole::StartClient(QProcess& process, const QStringList& args)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set in the developer's environment must not reach the client, so that the one
    // given with -p is the only one in play.
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    process.setProcessEnvironment(environment);
    process.setProgram(m_clientDir.filePath("RyxClient"));
    process.setArguments(args);
    // Returns without waiting for the client. The caller's QProcess has to live until Finish,
    // since its destructor would kill the client.
    process.start();
}

Run TestTeamConsole::Finish(QProcess& process)
{
    // Text that WaitForOutput took before is in the caller's buffer and not in this Run. That is
    // why the tests join the buffer and the Run when they look at the whole output.
    return FinishRun(process, WaitMs);
}

Run TestTeamConsole::RunClient(TeamServer& server, const QByteArray& login, const QStringList& args)
{
    QProcess process;
    // Blocks until the client has ended, so this fits only commands that end without further help
    // from the test. A client that waits at the gate or in the queue needs StartClient and Finish.
    StartClient(process, Account(server, login) + args);
    return Finish(process);
}

void TestTeamConsole::StartSlow(TeamServer& server, QProcess& client, QByteArray& out, const QByteArray& login)
{
    StartClient(client, Account(server, login) << "Slow");
    // Two waits, because the client can show this line before the shell has written its id. Only
    // after the second one may a test call SlowGroup, open the gate or count on a running build.
    QVERIFY2(WaitForOutput(client, out, "Slow: Building begin...", WaitMs), out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(server.SlowGroup() > 0, WaitMs);
}

QByteArray TestTeamConsole::Commit(const QByteArray& state, const QString& subject)
{
    // The returned hash is empty when the commit failed; the caller checks that.
    return m_git.Commit({{QStringLiteral("state.txt"), state + "\n"}}, subject);
}

void TestTeamConsole::historyAndLogsOfThreeBuilds()
{
    struct Step
    {
        QByteArray state;
        QString subject;
        int exitCode;
        QByteArray result;
        QByteArray hash;
    };
    // One row for each build, oldest first. The exit code is the client's, and the hash is filled
    // in once the commit exists.
    QList<Step> steps{{"fine", "Add the app", 0, "built", {}},
                      {"broken", "Break the app", 1, "failed", {}},
                      {"fine", "Mend the app", 0, "built", {}}};
    QByteArray failedRun;
    for (Step& step : steps) {
        // Seven characters are the form in which the client prints a revision. The JSON comparison
        // further down needs exactly this length.
        step.hash = Commit(step.state, step.subject).left(7);
        QVERIFY(!step.hash.isEmpty());
        // The client returns only when the build is over, so the next commit cannot slip into this
        // build.
        const Run run = RunClient(m_server, "anna", {"App"});
        QVERIFY2(run.exitCode == step.exitCode, run.Both().constData());
        QVERIFY2(run.out.contains("Sources fetched from git: " + step.hash), run.out.constData());
        if (step.exitCode != 0)
            failedRun = run.out;
    }
    // The error line comes before 100 lines of noise, more than the failure's tail keeps.
    QVERIFY2(failedRun.contains("app.c:3:5: error: expected semicolon before brace"), failedRun.constData());
    // The tail of the output reaches the last noise line but not the fiftieth, so the error line
    // can only be there because it was picked out separately.
    QVERIFY2(failedRun.contains("noise-line-100"), failedRun.constData());
    QVERIFY2(!failedRun.contains("noise-line-50\n"), failedRun.constData());
    QVERIFY2(failedRun.contains("Full log: RyxClient --console --log App "), failedRun.constData());

    const Run history = RunClient(m_server, "anna", {"--history", "App"});
    QVERIFY2(history.exitCode == 0, history.Both().constData());
    // Trimmed first, because the newline at the end would otherwise count as a fourth, empty line.
    const QByteArrayList lines = history.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    const QList<int> numbers = Numbers(history.out);
    // The newest build comes first. The numbers only have to fall; gaps between them are allowed.
    QVERIFY2(numbers[0] > numbers[1] && numbers[1] > numbers[2], history.out.constData());
    for (int i = 0; i < 3; ++i) {
        const Step& step = steps[2 - i];
        QVERIFY2(lines[i].contains("  anna  "), lines[i].constData());
        QVERIFY2(lines[i].contains(step.result), lines[i].constData());
        QVERIFY2(lines[i].endsWith(step.hash + ' ' + step.subject.toUtf8()), lines[i].constData());
    }
    QVERIFY2(lines[1].contains("failed (compile, exit 2)"), lines[1].constData());

    const Run json = RunClient(m_server, "anna", {"--history", "App", "--json"});
    QVERIFY2(json.exitCode == 0, json.Both().constData());
    QJsonParseError error;
    const QJsonArray builds = QJsonDocument::fromJson(json.out, &error).array();
    QVERIFY2(error.error == QJsonParseError::NoError, json.out.constData());
    QCOMPARE(builds.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject build = builds[i].toObject();
        const Step& step = steps[2 - i];
        // Both forms of the history have to name the same builds in the same order, so the numbers
        // read from the text serve as the expected ids here.
        QCOMPARE(build["id"].toInt(), numbers[i]);
        QCOMPARE(build["project"].toString(), QStringLiteral("App"));
        QCOMPARE(build["user"].toString(), QStringLiteral("anna"));
        QCOMPARE(build["result"].toString().toUtf8(), step.result);
        QCOMPARE(build["revision"].toString(), QString::fromUtf8(step.hash) + ' ' + step.subject);
        QVERIFY(!build["end"].isNull());
    }
    // This is the compile command's own exit code, not the 1 that the client returned for the
    // failed build.
    QCOMPARE(builds[1].toObject()["exit_code"].toInt(), 2);
    QVERIFY(builds[0].toObject()["exit_code"].isNull());

    // The middle number is the broken build. Its stored log is complete: the first noise line
    // follows the error directly, while the client's output during the build had only the tail.
    const Run log = RunClient(m_server, "anna", {"--log", "App", QString::number(numbers[1])});
    QVERIFY2(log.exitCode == 0, log.Both().constData());
    QVERIFY2(log.out.contains("app.c:3:5: error: expected semicolon before brace\nnoise-line-1\n"),
             log.out.constData());
    QVERIFY2(log.out.contains("noise-line-100\n"), log.out.constData());
    // Looked for as a whole line, because the words "compiled app" also stand inside App's compile
    // command, which the log may quote.
    QVERIFY2(!log.out.contains("\ncompiled app\n"), log.out.constData());
}

void TestTeamConsole::followerSeesTheEnd_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("the build ends") << false << 0 << QByteArray("Build of Slow succeeded");
    // Both rows expect the same ending for the requester and the follower. The outcome has to name
    // carl, who cancelled, and not anna, who asked for the build.
    QTest::newRow("carl cancels it") << true << 1 << QByteArray("Build of Slow cancelled by carl");
}

void TestTeamConsole::followerSeesTheEnd()
{
    QFETCH(bool, cancel);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, outcome);
    QProcess requester;
    QByteArray requesterOut;
    StartSlow(m_server, requester, requesterOut);
    // Remembered now, while the id file certainly belongs to this build, for the check after the
    // cancel.
    const pid_t group = m_server.SlowGroup();

    QProcess follower;
    StartClient(follower, Account(m_server, "dora") << "--follow"
                                                    << "Slow");
    QByteArray followerOut;
    // Lines written before the follower came, from the start.
    QVERIFY2(WaitForOutput(follower, followerOut, "slow output begins", WaitMs), followerOut.constData());
    Gate gate(m_server.Path("gate.fifo"));
    if (cancel) {
        // A third user cancels: carl neither requested the build nor follows it, but he has the
        // right to build Slow.
        const Run cancelled = RunClient(m_server, "carl", {"--cancel", "Slow"});
        QVERIFY2(cancelled.exitCode == 0, cancelled.Both().constData());
        QCOMPARE(cancelled.LastLine(), QByteArray("Cancelled the build of Slow"));
    } else {
        QVERIFY(gate.Open());
    }
    const Run followed = Finish(follower);
    const Run requested = Finish(requester);
    QVERIFY2(followed.exitCode == exitCode, (followerOut + followed.Both()).constData());
    QVERIFY2(requested.exitCode == exitCode, (requesterOut + requested.Both()).constData());
    QCOMPARE(followed.LastLine(), outcome);
    QCOMPARE(requested.LastLine(), outcome);
    // The last line of the command appears exactly when the gate was opened. It is matched with
    // both newlines because the same words also stand in the command's text.
    QCOMPARE((followerOut + followed.out).contains("\nslow output ends\n"), !cancel);
    if (cancel) {
        QVERIFY2(requested.out.contains("Slow: build cancelled by carl"), requested.out.constData());
        // Polled, since the processes may take a moment to go after the clients have had their
        // answer.
        QTRY_VERIFY_WITH_TIMEOUT(!GroupAlive(group), WaitMs);
        // Limited to the newest entry, because the row before and other tests leave builds of Slow
        // on the same server.
        const Run history = RunClient(m_server, "anna", {"--history", "Slow", "--limit", "1"});
        QVERIFY2(history.out.contains("cancelled"), history.out.constData());
    }
}

void TestTeamConsole::queuedRequestsStartInOrder()
{
    QProcess first;
    QByteArray firstOut;
    StartSlow(m_server, first, firstOut);
    const QList<QByteArray> logins{"carl", "dora"};
    // A QProcess cannot be copied, so the list holds pointers. Each client has its buffer of the
    // same index in `outs`, which gathers its text across several waits.
    QList<std::shared_ptr<QProcess>> waiting;
    QList<QByteArray> outs(2);
    for (int i = 0; i < 2; ++i) {
        waiting << std::make_shared<QProcess>();
        StartClient(*waiting[i], Account(m_server, logins[i]) << "--wait"
                                                              << "Slow");
        // The client's place is awaited before the next client starts. That fixes the order: carl
        // is at position 1 and dora at 2, both behind anna's build.
        const QByteArray queued =
            "Slow is busy: queued at position " + QByteArray::number(i + 1) + " behind anna's build";
        QVERIFY2(WaitForOutput(*waiting[i], outs[i], queued, WaitMs), outs[i].constData());
    }
    // Each build that ends lets the next queued one start; dora's waits behind carl's.
    Gate firstGate(m_server.Path("gate.fifo"));
    QVERIFY(firstGate.Open());
    QVERIFY2(WaitForOutput(*waiting[0], outs[0], "Slow: Building begin...", WaitMs), outs[0].constData());
    // Dora moves up from position 2 to 1 when carl's build begins, and the check below makes sure
    // that hers has not begun with it.
    QVERIFY2(WaitForOutput(*waiting[1], outs[1], "Slow: queued at position 1", WaitMs), outs[1].constData());
    QVERIFY(!outs[1].contains("Slow building started..."));
    // Each build reads one line from the FIFO, so each needs a gate opened for it: the first ends
    // anna's build, the second carl's and the third dora's.
    Gate secondGate(m_server.Path("gate.fifo"));
    QVERIFY(secondGate.Open());
    QVERIFY2(WaitForOutput(*waiting[1], outs[1], "Slow: Building begin...", WaitMs), outs[1].constData());
    Gate thirdGate(m_server.Path("gate.fifo"));
    QVERIFY(thirdGate.Open());
    QCOMPARE(Finish(first).exitCode, 0);
    for (int i = 0; i < 2; ++i) {
        const Run run = Finish(*waiting[i]);
        QVERIFY2(run.exitCode == 0, (outs[i] + run.Both()).constData());
        // Neither client may have fallen back on repeating its request; the place in the queue
        // alone has to start the build.
        QVERIFY2(!(outs[i] + run.out).contains("asking again"), (outs[i] + run.out).constData());
    }
    const Run history = RunClient(m_server, "anna", {"--history", "Slow", "--limit", "3"});
    const QByteArrayList lines = history.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // Newest first, so the order of the starts, anna, carl, dora, appears reversed.
    QVERIFY2(lines[0].contains("  dora  ") && lines[1].contains("  carl  ") && lines[2].contains("  anna  "),
             history.out.constData());
}

void TestTeamConsole::withoutTheRight_data()
{
    QTest::addColumn<QStringList>("args");
    // The option has to come first in each row, since the test uses args[0] again with another
    // project name.
    QTest::newRow("history") << QStringList{"--history", "Slow"};
    QTest::newRow("log") << QStringList{"--log", "Slow"};
    QTest::newRow("follow") << QStringList{"--follow", "Slow"};
    QTest::newRow("cancel") << QStringList{"--cancel", "Slow"};
}

void TestTeamConsole::withoutTheRight()
{
    QFETCH(QStringList, args);
    QProcess requester;
    QByteArray requesterOut;
    // A build has to be running, so that following and cancelling have a real target and output
    // that bob must not see exists.
    StartSlow(m_server, requester, requesterOut);
    const Run refused = RunClient(m_server, "bob", args);
    QVERIFY2(refused.exitCode == 2, refused.Both().constData());
    // History and log keep standard output for their data: their outcome is on standard error.
    const QByteArray answer = "Request refused: Required Project does not exist !";
    QVERIFY2(refused.Both().contains(answer), refused.Both().constData());
    // Anna asks for a project that does not exist and gets the same answer as bob. So the refusal
    // does not tell a user without the right whether the project exists.
    const Run unknown = RunClient(m_server, "anna", {args[0], "NoSuchProject"});
    QVERIFY2(unknown.exitCode == 2 && unknown.Both().contains(answer), unknown.Both().constData());
    QVERIFY(!refused.Both().contains("slow output"));
    Gate gate(m_server.Path("gate.fifo"));
    QVERIFY(gate.Open());
    // The success also shows, in the row "cancel", that bob's refused request left the build
    // untouched.
    const Run built = Finish(requester);
    QVERIFY2(built.exitCode == 0, (requesterOut + built.Both()).constData());
}

void TestTeamConsole::quietLogKeepsTheClientWaiting()
{
    QProcess requester;
    QByteArray requesterOut;
    StartSlow(m_server, requester, requesterOut);
    QProcess log;
    // Without a build number, --log shows here the build that is still running and goes on until
    // it ends.
    StartClient(log, Account(m_server, "anna") << "--idle-timeout"
                                               << "2"
                                               << "--log"
                                               << "Slow");
    QByteArray logOut;
    QVERIFY2(WaitForOutput(log, logOut, "slow output begins", WaitMs), logOut.constData());
    // The build says nothing more: without the server's empty chunks the idle timeout would end the run.
    QVERIFY2(!log.waitForFinished(8000), (logOut + log.readAll()).constData());
    Gate gate(m_server.Path("gate.fifo"));
    QVERIFY(gate.Open());
    const Run logged = Finish(log);
    QVERIFY2(logged.exitCode == 0, (logOut + logged.Both()).constData());
    QVERIFY2((logOut + logged.out).contains("slow output ends"), (logOut + logged.out).constData());
    QCOMPARE(Finish(requester).exitCode, 0);
}

void TestTeamConsole::serverEndedMidBuild_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<int>("exitCode");
    // A server that is stopped can still tell the client that the build is given up. One that is
    // killed cannot, so the client only loses its connection and ends with another code.
    QTest::newRow("stopped") << int(SIGTERM) << 1;
    QTest::newRow("killed") << int(SIGKILL) << 4;
}

void TestTeamConsole::serverEndedMidBuild()
{
    QFETCH(int, signo);
    QFETCH(int, exitCode);
    // A server of its own, because this test ends it and because the count of one history entry
    // below needs an empty record. Each row gets a new folder.
    TeamServer server;
    server.Start(m_git.Url());
    QProcess requester;
    QByteArray requesterOut;
    StartSlow(server, requester, requesterOut);
    const pid_t group = server.SlowGroup();
    QVERIFY(EndWithSignal(server.Process(), signo, WaitMs));
    const Run requested = Finish(requester);
    QVERIFY2(requested.exitCode == exitCode, (requesterOut + requested.Both()).constData());
    if (signo == SIGTERM) {
        // After SIGTERM the build must be gone by the time the server has exited, so this is
        // checked once, without polling.
        QCOMPARE(requested.LastLine(), QByteArray("Build of Slow given up: the server is stopping"));
        QVERIFY(!GroupAlive(group));
    } else {
        // Nobody ended the build: the test does, before the next start.
        server.EndSlowBuild();
        QTRY_VERIFY_WITH_TIMEOUT(!GroupAlive(group), WaitMs);
    }
    // The same folder and port again: the history that follows is read from what the ended server
    // left there.
    server.Launch();
    const Run history = RunClient(server, "anna", {"--history", "Slow"});
    QVERIFY2(history.exitCode == 0, history.Both().constData());
    QCOMPARE(history.out.trimmed().split('\n').size(), 1);
    // Both rows expect "stopped". SIGKILL cannot be caught, so in that row the killed server had
    // no chance to note the end itself.
    QVERIFY2(history.out.contains(" anna ") && history.out.contains(" stopped"), history.out.constData());
    server.Stop();
}

// A core application without a GUI is enough, so the test runs without a display.
QTEST_GUILESS_MAIN(TestTeamConsole)
// Every line of a build's output reaches the console once and in the order of the build's log,
// however fast it comes, on both streams, long or not ASCII.
void TestTeamConsole::consoleShowsTheBuildsLog_data()
{
    // `script` becomes the content of lines.sh, and `lineCount` is the number of lines it prints
    // on both streams together.
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("lineCount");
    QTest::newRow("50000 short lines") << QByteArray("seq 1 50000\n") << 50000;
    // 5000 lines on standard output, 5000 on standard error and 4000 more on standard output make
    // 14000. The pipelines run one after the other, so the script writes the three blocks in a
    // fixed order.
    QTest::newRow("both streams in turn")
        << QByteArray("seq 1 5000 | sed s/^/out-/\nseq 1 5000 | sed s/^/err-/ >&2\nseq 5001 9000 | sed s/^/out-/\n")
        << 14000;
    // The two bytes are one "é" in UTF-8. Repeated 1500 times they make 3000 bytes a line, with
    // the line's number behind them, so a character cut apart or a lost line would show.
    QTest::newRow("long lines, not ASCII")
        << QByteArray("awk 'BEGIN { s = \"\"; for (i = 0; i < 1500; i++) s = s \"\xc3\xa9\"; for (i = 0; i < 300; i++) "
                      "print s, i }'\n")
        << 300;
}

void TestTeamConsole::consoleShowsTheBuildsLog()
{
    QFETCH(QByteArray, script);
    QFETCH(int, lineCount);
    // The compile command is just "sh lines.sh", so each row can bring its own script without a
    // new server configuration.
    QVERIFY(WriteFile(m_server.Path("work/lines/lines.sh"), script));
    const QDir logs(m_server.Path("builds/Lines"));
    // Earlier rows leave their logs in this folder. The build's own log is the one that was not
    // there before.
    const QStringList before = logs.entryList({"*.log"}, QDir::Files);
    const Run run = RunClient(m_server, "anna", {"Lines"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QStringList added = logs.entryList({"*.log"}, QDir::Files, QDir::Name);
    for (const QString& name : before)
        added.removeAll(name);
    QCOMPARE(added.size(), 1);
    // Only the lines between the markers are the build's output. No script may print a marker text
    // itself, or the section would end too early.
    const QByteArrayList logged = Between(ReadFile(logs.filePath(added.first())), "$ sh lines.sh", "= exit code");
    QCOMPARE(logged.size(), lineCount);
    const QByteArrayList printed = Between(run.out, "  Lines: Building begin...", "  Project building finished.");
    // The counts are compared first, so lost or doubled lines fail with two numbers; the
    // comparison below then covers content and order.
    QCOMPARE(printed.size(), logged.size());
    QVERIFY(printed == logged);
}

#include "tst_teamconsole.moc"
