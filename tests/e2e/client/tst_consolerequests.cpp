// RyxClient --console against scripted servers on loopback, a newer one and an older one: the
// announcement, the newer build messages, --history, --log, --follow, --cancel, the queue of
// --wait, and how a cancelled or given-up build ends for its requester.

#include "e2e/client/consolerun.h"
#include "e2e/client/scriptedserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace ryx::test;

namespace {

// Upper limit in milliseconds for one client run, used again for the wait after a kill. The runs
// normally end far earlier, so it only bounds a client that hangs.
constexpr int WaitMs = 60000;

using Run = ConsoleRun;

// A script that answers one request with fixed messages.
ScriptedServer::Script Answer(const QByteArray& request, const QByteArrayList& replies)
{
    // The lambda takes copies of the request and the replies, because the script is called long
    // after the caller's temporaries are gone. The match is on the whole message: "BUILD Hello"
    // does not answer "BUILD hello".
    return [request, replies](ScriptedServer::Peer& peer, const QByteArray& message) {
        // False leaves the message to the server's own handling, which is how the login and the
        // announcement get through although no script mentions them.
        if (message != request)
            return false;
        peer.SendAll(replies);
        return true;
    };
}

// "LOGDATA " and the base64 of this many bytes fill a frame of 4096 bytes.
constexpr int LogChunkBytes = 3066;

// Splits a log the way a server sends it: frames in order, then one "ENDLOG". 3066 is a multiple
// of 3, so a full chunk encodes to 4088 characters without padding. One MiB gives 342 full chunks
// and a last one of 4 bytes.
QByteArrayList LogChunks(const QByteArray& log)
{
    QByteArrayList chunks;
    for (qsizetype at = 0; at < log.size(); at += LogChunkBytes)
        chunks << "LOGDATA " + log.mid(at, LogChunkBytes).toBase64();
    // An empty log skips the loop, so "ENDLOG" is then the only message and the client must take
    // it as a complete log.
    chunks << "ENDLOG";
    return chunks;
}

// Fields are positional and joined by tabs: id, project, user, start, end, seconds, result, stage,
// exit code, revision. A field without a value stays as an empty string, since leaving it out
// would shift those after it.
QByteArray Record(const QByteArrayList& fields)
{
    return "HISTREC " + fields.join('\t');
}

// A running build, a failed one and a built one of another time zone, newest first.
QByteArrayList ThreeRecords()
{
    // Each record covers a different case: build 14 has no end, exit code or revision, build 13
    // has all of them, and build 12 has no exit code and starts at 20:00 in +01:00, which is 19:00
    // in the UTC that RunClient sets. The expected texts in history_data() and historyAsJson() are
    // tied to these values.
    return {
        Record({"14", "Hello", "bob", "2026-12-18T21:20:00+00:00", "", "75", "running", "compile", "", ""}),
        Record({"13", "Hello", "anna", "2026-12-18T21:10:05+00:00", "2026-12-18T21:12:08+00:00", "123", "failed",
                "compile", "2", "3f2a1b7 Fix the parser"}),
        Record({"12", "Hello", "anna", "2026-12-18T20:00:00+01:00", "2026-12-18T20:00:45+01:00", "45", "built", "done",
                "", "9c0d4e1 Add the parser"}),
    };
}

} // namespace

// Runs the real client binary once or more per test against a server object living in the same
// process. The test gives the server a script, starts the client through RunClient(), then checks
// three things: the exit code, the two output streams and the messages the server received. The
// exit codes expected here are 0 for success, 1 for a build that ended badly, 2 for a refused
// request and 4 for a broken connection or protocol.
class TestConsoleRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void announcementComesBeforeTheFirstRequest_data();
    void announcementComesBeforeTheFirstRequest();
    void newerBuildMessages_data();
    void newerBuildMessages();
    void history_data();
    void history();
    void historyAsJson();
    void requestAnswers_data();
    void requestAnswers();
    void logIsByteExact_data();
    void logIsByteExact();
    void followEndsWithTheBuildsOutcome_data();
    void followEndsWithTheBuildsOutcome();
    void requesterOfAnEndedBuild_data();
    void requesterOfAnEndedBuild();
    void waitQueuesWithANewerServer();
    void waitAsksAgainAnOlderServer();

private:
    // Runs the client to its end against the server, with the arguments that all tests share
    // placed before args.
    Run RunClient(ScriptedServer& server, const QStringList& args);

    // Passed as --dir to every client run, so the runs share it. It is removed with the test
    // object.
    QTemporaryDir m_dir;
};

// Qt Test calls this once before the other tests; a failure here skips them all, as each run needs
// the directory.
void TestConsoleRequests::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

Run TestConsoleRequests::RunClient(ScriptedServer& server, const QStringList& args)
{
    // A password in the environment of the machine running the tests must not compete with the one
    // given by -p, as the server is expected to receive "PASSW secret".
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    // The history's start times are shown in local time.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    process.setProcessEnvironment(environment);
    // The spy is connected before the start, so the signal of a client that ends at once is not
    // missed.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(RYX_CLIENT_BIN),
                  QStringList{"--console", "--dir", m_dir.path(), "--server", "127.0.0.1", "--port",
                              QString::number(server.Port()), "--user", "anna", "-psecret"} +
                      args);
    // The scripted server answers on this thread: wait with the event loop running.
    if (!finished.wait(WaitMs)) {
        // A killed process still has to be reaped before its output and exit status are read and
        // before the QProcess is destroyed.
        process.kill();
        process.waitForFinished(WaitMs);
    }
    Run run;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // A crashed or killed client has no meaningful exit code. It becomes -1, which no test
    // expects, so such a run cannot pass as a normal result.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

void TestConsoleRequests::announcementComesBeforeTheFirstRequest_data()
{
    QTest::addColumn<bool>("newer");
    QTest::newRow("newer server") << true;
    QTest::newRow("older server") << false;
}

// Checks the exact order of everything the client sends, the login included. The same four
// messages are expected from both kinds of server, so an older one that rejects "RYXCAPS 1" must
// still get the build request on the same connection.
void TestConsoleRequests::announcementComesBeforeTheFirstRequest()
{
    QFETCH(bool, newer);
    // The flag selects which of the two servers is played: true for one that knows the
    // announcement, false for an older one.
    ScriptedServer server(newer);
    server.SetScript(Answer("BUILD Hello", {"BUILDSTART Hello", "GETVSSOK", "BUILDEND"}));
    const Run run = RunClient(server, {"Hello"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QCOMPARE(server.Peers().size(), 1);
    // The list came before the announcement's answer; the build waited for it.
    QCOMPARE(server.Peers()[0]->received, (QByteArrayList{"LOGIN anna", "PASSW secret", "RYXCAPS 1", "BUILD Hello"}));
    QCOMPARE(run.LastLine(), QByteArray("Build of Hello succeeded"));
    // An older server's "ERRCMD" is expected there: it is no event line.
    QVERIFY2(!run.out.contains("did not recognize"), run.out.constData());
}

// Each row is a whole conversation after "BUILD Hello" and what must become of it. "OUT" texts are
// expected as bare lines of standard output, while "LOG" texts and the stage messages appear as
// timestamped events. An empty errText means that standard error is not checked.
void TestConsoleRequests::newerBuildMessages_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("rawLines"); // lines of standard output exactly as they are
    QTest::addColumn<QByteArrayList>("events");   // texts of timestamped lines, in order
    QTest::addColumn<QByteArray>("errText");

    // "GETGITOK" carries the short hash and the subject in one text; the client is expected to
    // split them at the first space, turning "3f2a1b7 Fix the parser" into "3f2a1b7 (Fix the
    // parser)".
    QTest::newRow("git build with output")
        << QByteArrayList{"BUILDSTART Hello",
                          "BUILDNUM 12",
                          "GETGITOK 3f2a1b7 Fix the parser",
                          "LOG Hello: Building begin...",
                          "OUT cc -c main.c",
                          "OUT main.c:3:1: warning: unused",
                          "BUILDEND"}
        << 0 << QByteArrayList{"cc -c main.c", "main.c:3:1: warning: unused"}
        << QByteArrayList{"Hello building started...", "Sources fetched from git: 3f2a1b7 (Fix the parser)",
                          "Hello: Building begin...", "Project building finished."}
        << QByteArray();
    // "ERRBUILD" is not the end of the conversation: the line naming the log follows it, and the
    // client must keep reading up to "BUILDEND" to show it.
    QTest::newRow("failed compile names its log")
        << QByteArrayList{"BUILDSTART Hello",
                          "BUILDNUM 13",
                          "GETGITOK 3f2a1b7 Fix the parser",
                          "LOG Hello: Building begin...",
                          "OUT main.c:3:1: error: expected ';' before '}' token",
                          "ERRBUILD",
                          "LOG Full log: RyxClient --console --log Hello 13",
                          "BUILDEND"}
        << 1 << QByteArrayList{"main.c:3:1: error: expected ';' before '}' token"}
        << QByteArrayList{"Error while building Project !", "Full log: RyxClient --console --log Hello 13",
                          "Project building finished."}
        << QByteArray("Build of Hello failed");
    // The same text arrives as build output and as the reason of the failure. It must show up both
    // as a raw line and inside the event, and the reason replaces the general "Build of Hello
    // failed" on standard error.
    QTest::newRow("git fetch failed") << QByteArrayList{"BUILDSTART Hello", "BUILDNUM 14",
                                                        "OUT fatal: detected dubious ownership in repository",
                                                        "ERRGIT fatal: detected dubious ownership in repository",
                                                        "BUILDEND"}
                                      << 1 << QByteArrayList{"fatal: detected dubious ownership in repository"}
                                      << QByteArrayList{"Error on getting sources from git: fatal: detected dubious "
                                                        "ownership in repository",
                                                        "Project building finished."}
                                      << QByteArray("Error on getting sources from git: fatal: detected dubious "
                                                    "ownership in repository");
    // A refusal has no "BUILDSTART" and no "BUILDEND": "ERRBUSY" alone ends the run, with exit
    // code 2 instead of the 1 of a failed build. The line before it must still be shown.
    QTest::newRow("busy names who builds")
        << QByteArrayList{"LOG Hello is being built by bob since 21:10:05 (2 min 3 s)", "ERRBUSY"} << 2
        << QByteArrayList{} << QByteArrayList{"Hello is being built by bob since 21:10:05 (2 min 3 s)"}
        << QByteArray("Build refused: Server is busy, try later");
}

void TestConsoleRequests::newerBuildMessages()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(QByteArrayList, rawLines);
    QFETCH(QByteArrayList, events);
    QFETCH(QByteArray, errText);
    ScriptedServer server(true);
    server.SetScript(Answer("BUILD Hello", replies));
    const Run run = RunClient(server, {"Hello"});
    QFETCH(int, exitCode);
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    const QByteArrayList lines = run.OutLines();
    for (const QByteArray& raw : rawLines)
        QVERIFY2(lines.contains(raw), (raw + " is not a line of its own in:\n" + run.out).constData());
    // Each search starts after the previous event, so events that are all present but in another
    // order fail the test.
    qsizetype at = 0;
    for (const QByteArray& event : events) {
        // An event line: "dd.mm.yyyy hh:mm:ss  text".
        static const QRegularExpression stamp("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d  ");
        // The two spaces are those between the time stamp and the text. Only the start of the text
        // is tied down; more may follow it on the line.
        const qsizetype found = run.out.indexOf("  " + event, at);
        QVERIFY2(found >= 0, (event + " missing in order from:\n" + run.out).constData());
        // For the first line lastIndexOf() gives -1, and adding 1 makes that the start of the
        // output. The part then matched runs from there through the two spaces: 19 characters of
        // date and time plus 2, so 21 for a proper event line.
        const qsizetype lineStart = run.out.lastIndexOf('\n', found) + 1;
        QVERIFY2(stamp.match(QString::fromUtf8(run.out.mid(lineStart, found + 2 - lineStart))).hasMatch(),
                 run.out.constData());
        at = found + event.size();
    }
    if (!errText.isEmpty())
        QVERIFY2(run.err.contains(errText), run.err.constData());
    // No row sends "GETVSSOK", so the message for sources from VSS would mean that a git build was
    // reported as something else.
    QVERIFY(!run.out.contains("Sources extracted from VSS"));
}

// The rows cover both spellings of an option value, "--history Hello" and "--history=Hello", and
// --limit on either side of --history. Without --limit the client asks for 20 records; without a
// project the request ends after the number and the table gains a project column.
void TestConsoleRequests::history_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("out");

    // Columns are padded to their widest entry, but a row without a revision has no trailing
    // spaces. The seconds field is shown in words: 123 becomes "2 min 3 s" and 75 becomes "1 min
    // 15 s". Build 12 shows 19:00:00, its start converted to the local zone, here UTC.
    QTest::newRow("one project") << QStringList{"--history", "Hello"} << QByteArray("HISTORY 20 Hello")
                                 << QByteArray("14  2026-12-18 21:20:00  1 min 15 s  bob   running (compile)\n"
                                               "13  2026-12-18 21:10:05  2 min 3 s   anna  failed (compile, exit 2)  "
                                               "3f2a1b7 Fix the parser\n"
                                               "12  2026-12-18 19:00:00  45 s        anna  built                     "
                                               "9c0d4e1 Add the parser\n");
    QTest::newRow("a limit") << QStringList{"--history=Hello", "--limit", "3"} << QByteArray("HISTORY 3 Hello")
                             << QByteArray("14  2026-12-18 21:20:00  1 min 15 s  bob   running (compile)\n"
                                           "13  2026-12-18 21:10:05  2 min 3 s   anna  failed (compile, exit 2)  "
                                           "3f2a1b7 Fix the parser\n"
                                           "12  2026-12-18 19:00:00  45 s        anna  built                     "
                                           "9c0d4e1 Add the parser\n");
    QTest::newRow("every project") << QStringList{"--limit=50", "--history"} << QByteArray("HISTORY 50")
                                   << QByteArray(
                                          "14  Hello  2026-12-18 21:20:00  1 min 15 s  bob   running (compile)\n"
                                          "13  Hello  2026-12-18 21:10:05  2 min 3 s   anna  failed (compile, exit 2)  "
                                          "3f2a1b7 Fix the parser\n"
                                          "12  Hello  2026-12-18 19:00:00  45 s        anna  built                     "
                                          "9c0d4e1 Add the parser\n");
}

void TestConsoleRequests::history()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    ScriptedServer server(true);
    server.SetScript(Answer(request, ThreeRecords() + QByteArrayList{"EHISTORY"}));
    const Run run = RunClient(server, args);
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QCOMPARE(server.Requests(), QByteArrayList{request});
    // Standard output holds the records alone; the event lines are on standard error.
    QTEST(run.out, "out");
    QVERIFY2(run.err.contains("Hello, Anna Smith"), run.err.constData());
}

// Checks the types in the JSON as well as the values, since scripts reading it depend on both: the
// id, the seconds and the exit code are numbers, and a missing end or exit code is null.
void TestConsoleRequests::historyAsJson()
{
    ScriptedServer server(true);
    server.SetScript(Answer("HISTORY 20 Hello", ThreeRecords() + QByteArrayList{"EHISTORY"}));
    const Run run = RunClient(server, {"--history", "Hello", "--json"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + "\n" + run.out));
    QVERIFY(document.isArray());
    const QJsonArray array = document.array();
    QCOMPARE(array.size(), 3);
    // QJsonObject::keys() returns the keys sorted, so this list has to stay in alphabetical order.
    // Comparing the whole list also catches a key that was added or dropped.
    const QStringList keys = {"end",      "exit_code", "id",    "project", "result",
                              "revision", "seconds",   "stage", "start",   "user"};
    const QJsonObject running = array[0].toObject();
    QCOMPARE(running.keys(), keys);
    QVERIFY(running["id"].isDouble());
    QCOMPARE(running["id"].toInteger(), 14);
    QVERIFY(running["end"].isNull());
    QVERIFY(running["exit_code"].isNull());
    QCOMPARE(running["seconds"].toInteger(), 75);
    QCOMPARE(running["result"].toString(), QString("running"));
    // Unlike the end and the exit code, a missing revision is expected as an empty string.
    // toString() alone would give the same for null, so this line does not tell the two apart.
    QCOMPARE(running["revision"].toString(), QString());
    const QJsonObject failed = array[1].toObject();
    QCOMPARE(failed.keys(), keys);
    QCOMPARE(failed["project"].toString(), QString("Hello"));
    QCOMPARE(failed["user"].toString(), QString("anna"));
    // Times are expected with their offset as in the record, not in the local form of the table.
    QCOMPARE(failed["start"].toString(), QString("2026-12-18T21:10:05+00:00"));
    QCOMPARE(failed["end"].toString(), QString("2026-12-18T21:12:08+00:00"));
    QVERIFY(failed["exit_code"].isDouble());
    QCOMPARE(failed["exit_code"].toInteger(), 2);
    QCOMPARE(failed["stage"].toString(), QString("compile"));
    QCOMPARE(failed["revision"].toString(), QString("3f2a1b7 Fix the parser"));

    // No records: still one array.
    ScriptedServer empty(true);
    empty.SetScript(Answer("HISTORY 20", {"EHISTORY"}));
    const Run none = RunClient(empty, {"--history", "--json"});
    QVERIFY2(none.exitCode == 0, none.Both().constData());
    // The size alone proves little, because empty or invalid output also parses to a document
    // whose array has no elements. The isArray() check below is what demands a real "[]".
    QCOMPARE(QJsonDocument::fromJson(none.out).array().size(), 0);
    QVERIFY(QJsonDocument::fromJson(none.out).isArray());
}

void TestConsoleRequests::requestAnswers_data()
{
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");     // what the client sends; empty: nothing
    QTest::addColumn<QByteArrayList>("replies"); // empty: the server does not know the request
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("outcome"); // the outcome in words, on standard output or error

    // Each entry yields three rows below, so a new request added here is tested against an older
    // server, an unknown command and a missing right at once. "GETLOG 0" is what the client sends
    // when no build number is given.
    const struct
    {
        const char* name;
        QStringList args;
        QByteArray request;
        const char* what;
    } requests[] = {
        {"history", {"--history", "Hello"}, "HISTORY 20 Hello", "build history"},
        {"log", {"--log", "Hello"}, "GETLOG 0 Hello", "build logs"},
        {"follow", {"--follow", "Hello"}, "FOLLOW Hello", "following a build"},
        {"cancel", {"--cancel", "Hello"}, "CANCEL Hello", "cancelling a build"},
    };
    for (const auto& r : requests) {
        const QByteArray unsupported = "Request refused: the server does not support " + QByteArray(r.what);
        // Known from the announcement: nothing is asked.
        QTest::addRow("%s of an older server", r.name)
            << false << r.args << QByteArray() << QByteArrayList{} << 2 << unsupported;
        QTest::addRow("%s answered ERRCMD", r.name)
            << true << r.args << r.request << QByteArrayList{} << 2 << unsupported;
        // No right and no such project read alike.
        QTest::addRow("%s without the right", r.name)
            << true << r.args << r.request << QByteArrayList{"ERRPRJNAME"} << 2
            << QByteArray("Request refused: Required Project does not "
                          "exist !");
    }
    QTest::newRow("follow with nothing running")
        << true << QStringList{"--follow", "Hello"} << QByteArray("FOLLOW Hello") << QByteArrayList{"ERRNOBUILD Hello"}
        << 2 << QByteArray("No build of Hello is running");
    QTest::newRow("cancel with nothing running")
        << true << QStringList{"--cancel=Hello"} << QByteArray("CANCEL Hello") << QByteArrayList{"ERRNOBUILD Hello"}
        << 2 << QByteArray("No build of Hello is running");
    QTest::newRow("cancel of a running build")
        << true << QStringList{"--cancel", "Hello"} << QByteArray("CANCEL Hello") << QByteArrayList{"CANCELOK Hello"}
        << 0 << QByteArray("Cancelled the build of Hello");
    QTest::newRow("log of an unknown number")
        << true << QStringList{"--log", "Hello", "7"} << QByteArray("GETLOG 7 Hello")
        << QByteArrayList{"ERRLOG No build 7 of Hello"} << 2 << QByteArray("No build 7 of Hello");
    QTest::newRow("log no longer kept") << true << QStringList{"--log", "Hello", "3"} << QByteArray("GETLOG 3 Hello")
                                        << QByteArrayList{"ERRLOG The log of build 3 of Hello is no longer kept"} << 2
                                        << QByteArray("The log of build 3 of Hello is no longer kept");
    // The frame itself is well formed and only its content is bad. The client must treat that as a
    // broken connection, exit code 4, and must not print a partial log.
    QTest::newRow("log that is not base64")
        << true << QStringList{"--log", "Hello"} << QByteArray("GETLOG 0 Hello")
        << QByteArrayList{"LOGDATA *not base64*", "ENDLOG"} << 4
        << QByteArray("Connection failed: the server sent log data that is not base64");
}

void TestConsoleRequests::requestAnswers()
{
    QFETCH(bool, newer);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArrayList, replies);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, outcome);
    ScriptedServer server(newer);
    // With no replies no script is set, and the server answers the request as one it does not
    // know.
    if (!replies.isEmpty())
        server.SetScript(Answer(request, replies));
    const Run run = RunClient(server, args);
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    // For an older server this must be empty: the client refuses by itself from what the
    // announcement told it.
    QCOMPARE(server.Requests(), request.isEmpty() ? QByteArrayList{} : QByteArrayList{request});
    // --history and --log keep standard output for their data; --follow and --cancel end it
    // with the outcome as a build does.
    const bool keepsOut = args.first().startsWith("--history") || args.first().startsWith("--log");
    if (keepsOut)
        QVERIFY2(run.out.isEmpty(), run.out.constData());
    else
        QCOMPARE(run.LastLine(), outcome);
    // A successful --cancel has its outcome on standard output only; a failure must also be on
    // standard error.
    if (exitCode != 0)
        QVERIFY2(run.err.contains(outcome), run.err.constData());
    // These requests share their refusals with builds, but must word them as "Request refused".
    QVERIFY2(!run.err.contains("Build refused"), run.err.constData());
}

void TestConsoleRequests::logIsByteExact_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("log");

    // All 256 values include NUL, CR and LF, so any handling of the log as text, such as
    // converting line ends or stopping at a zero byte, changes the result.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += char(i);
    QTest::newRow("every byte value, CR LF, no last line end")
        << QStringList{"--log", "Hello", "12"} << QByteArray("GETLOG 12 Hello")
        << QByteArray("cc -c main.c\r\nmain.c:3: error: x\n" + everyByte + "\n\n\r  tail without a line end");
    QByteArray big(1024 * 1024, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator generator(18);
    for (char& c : big)
        c = char(generator.bounded(256));
    QTest::newRow("one MiB") << QStringList{"--log=Hello"} << QByteArray("GETLOG 0 Hello") << big;
    QTest::newRow("an empty log") << QStringList{"--log", "Hello"} << QByteArray("GETLOG 0 Hello") << QByteArray();
}

void TestConsoleRequests::logIsByteExact()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, log);
    ScriptedServer server(true);
    server.SetScript(Answer(request, LogChunks(log)));
    const Run run = RunClient(server, args);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(server.Requests(), QByteArrayList{request});
    // The size is compared first because it gives a readable message; the contents are checked
    // with QVERIFY so that a mismatch does not print binary data.
    QCOMPARE(run.out.size(), log.size());
    QVERIFY(run.out == log);
}

// The last three rows all end in "ERRBUILD" and "BUILDEND" with exit code 1. Only the "LOG" line
// before them tells a cancelled or given-up build from a failed one, so the client has to
// recognise its wording.
void TestConsoleRequests::followEndsWithTheBuildsOutcome_data()
{
    QTest::addColumn<QByteArrayList>("ending");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("outcome");

    QTest::newRow("built") << QByteArrayList{"OUT linking hello", "LOG Post-compile script finished", "BUILDEND"} << 0
                           << QByteArray("Build of Hello succeeded");
    QTest::newRow("failed") << QByteArrayList{"OUT main.c:3: error: x", "ERRBUILD", "BUILDEND"} << 1
                            << QByteArray("Build of Hello failed");
    QTest::newRow("cancelled") << QByteArrayList{"LOG Hello: build cancelled by bob", "ERRBUILD", "BUILDEND"} << 1
                               << QByteArray("Build of Hello cancelled by bob");
    QTest::newRow("server stopping") << QByteArrayList{"LOG Server is stopping: the build of Hello was given up",
                                                       "ERRBUILD", "BUILDEND"}
                                     << 1 << QByteArray("Build of Hello given up: the server is stopping");
}

void TestConsoleRequests::followEndsWithTheBuildsOutcome()
{
    QFETCH(QByteArrayList, ending);
    ScriptedServer server(true);
    server.SetScript(
        Answer("FOLLOW Hello",
               QByteArrayList{"FOLLOWING 14 Hello", "OUT cc -c main.c", "LOG Hello: still building, 30 s"} + ending));
    const Run run = RunClient(server, {"--follow", "Hello"});
    QFETCH(int, exitCode);
    QVERIFY2(run.exitCode == exitCode, run.Both().constData());
    QTEST(run.LastLine(), "outcome");
    QVERIFY2(run.OutLines().contains("cc -c main.c"), run.out.constData());
    // The leading spaces and the line end show that this is a complete event text, unlike the
    // compiler line above, which must stand alone.
    QVERIFY2(run.out.contains("  Following build 14 of Hello\n"), run.out.constData());
    QVERIFY2(run.out.contains("  Hello: still building, 30 s\n"), run.out.constData());
}

void TestConsoleRequests::requesterOfAnEndedBuild_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("cancelled") << QByteArray("LOG Hello: build cancelled by bob")
                               << QByteArray("Build of Hello cancelled by bob");
    QTest::newRow("server stopping") << QByteArray("LOG Server is stopping: the build of Hello was given up")
                                     << QByteArray("Build of Hello given up: the server is stopping");
}

void TestConsoleRequests::requesterOfAnEndedBuild()
{
    QFETCH(QByteArray, line);
    ScriptedServer server(true);
    // The server closes the connection right after "BUILDEND", as a stopping server does.
    server.SetScript([line](ScriptedServer::Peer& peer, const QByteArray& message) {
        // The client must send the project name as typed, in lower case, while the answers spell
        // it "Hello". Recognising the "LOG" line therefore cannot depend on the same case.
        if (message != "BUILD hello")
            return false;
        peer.SendAll({"BUILDSTART Hello", "BUILDNUM 15", "LOG Hello: Building begin...", line, "ERRBUILD", "BUILDEND"});
        peer.Close();
        return true;
    });
    const Run run = RunClient(server, {"hello"});
    QVERIFY2(run.exitCode == 1, run.Both().constData());
    // The stage line spells the project as the server does; the outcome as it was asked for.
    QFETCH(QByteArray, outcome);
    QCOMPARE(run.LastLine(), outcome.replace("of Hello", "of hello"));
    // The close comes directly after the last message, so the client must let the outcome it has
    // already received win over the lost connection.
    QVERIFY2(!run.out.contains("Connection failed"), run.out.constData());
}

void TestConsoleRequests::waitQueuesWithANewerServer()
{
    ScriptedServer server(true);
    // Declared after the server and so destroyed before it; the timer's lambda uses a peer of that
    // server.
    QTimer queue;
    int told = 0;
    server.SetScript([&queue, &told](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message != "QBUILD Hello")
            return false;
        peer.SendAll({"LOG Hello is being built by bob since 21:10:05 (2 min 3 s)",
                      "LOG Hello is busy: queued at position 1 behind bob's build"});
        // The queue's keep-alive lines run past the client's idle limit in all.
        QObject::connect(&queue, &QTimer::timeout, [&peer, &queue, &told] {
            // Eight lines at 500 ms take 4 s, longer than the idle limit of 3, while each gap
            // stays far below it. The client only survives if every line restarts the limit. The
            // ninth tick, at about 4.5 s, starts the build.
            if (++told <= 8) {
                peer.Send("LOG Hello: queued at position 1");
                return;
            }
            queue.stop();
            peer.SendAll({"BUILDSTART Hello", "BUILDNUM 16", "GETVSSOK", "BUILDEND"});
        });
        queue.start(500);
        return true;
    });
    const Run run = RunClient(server, {"--wait=1", "--idle-timeout=3", "Hello"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    // One "QBUILD" and no second request: with a newer server --wait leaves the waiting to the
    // server's queue.
    QCOMPARE(server.Requests(), QByteArrayList{"QBUILD Hello"});
    QVERIFY2(run.out.contains("  Hello is busy: queued at position 1 behind bob's build\n"), run.out.constData());
    // The line end in the pattern keeps the first queue message, which goes on with "behind bob's
    // build", out of the count.
    QCOMPARE(run.out.count("  Hello: queued at position 1\n"), 8);
    QVERIFY(!run.out.contains("asking again"));
    QCOMPARE(run.LastLine(), QByteArray("Build of Hello succeeded"));
}

void TestConsoleRequests::waitAsksAgainAnOlderServer()
{
    ScriptedServer server(false);
    int asked = 0;
    server.SetScript([&asked](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message != "BUILD Hello")
            return false;
        // The first two requests are refused and the third is built, which gives three requests
        // but only two "asking again" lines. The plain "BUILD" is expected each time, as an older
        // server does not know "QBUILD".
        if (++asked < 3)
            peer.Send("ERRBUSY");
        else
            peer.SendAll({"BUILDSTART Hello", "GETVSSOK", "BUILDEND"});
        return true;
    });
    const Run run = RunClient(server, {"--wait=1", "Hello"});
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QCOMPARE(server.Requests(), (QByteArrayList{"BUILD Hello", "BUILD Hello", "BUILD Hello"}));
    QCOMPARE(run.out.count("Project Hello is busy, asking again in 1 s"), 2);
    QCOMPARE(run.LastLine(), QByteArray("Build of Hello succeeded"));
}

// Creates a QCoreApplication, enough for the event loop that the server, the timer and QProcess
// need, without requiring a display. The moc file is included because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestConsoleRequests)
#include "tst_consolerequests.moc"
