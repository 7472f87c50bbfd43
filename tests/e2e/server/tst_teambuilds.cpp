// Builds seen by the whole team, against the real RyxServer --headless over raw framed sockets:
// the records and the history, the logs, following, cancelling, the queue, the stop and a killed
// server, and what older clients (no "RYXCAPS") still see.

#include "support/files.h"
#include "support/frames.h"
#include "support/gitrepo.h"
#include "support/processes.h"
#include "support/serverprocess.h"
#include "support/toolskip.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace ryx::test;

namespace {

// The default for each wait. A case hands it on mostly unsaid, through the default arguments of
// Real and RealUntil.
constexpr int WaitMs = 20000;
// Quiet uses this exchange as a marker in the stream: what the server sent earlier on the
// connection is read before the answer. The answer names the server's version and has to change
// with it.
const QByteArray Ping = "RYXPING";
const QByteArray PingAnswer = "LOG PING OK, Server version 1.00.00.11";

// Keep-alive lines come every second here; they say nothing about the order of the rest.
bool IsKeepAlive(const QByteArray& message)
{
    // Anchored at both ends so that only the repeated lines match. "LOG Gated: queued at position
    // 2" does; the first answer to a request, "LOG Gated is busy: queued at position 2 behind
    // anna's build", does not and reaches the case.
    static const QRegularExpression line("^LOG \\S+: (still building, \\d+ s|queued at position \\d+)$");
    return line.match(QString::fromUtf8(message)).hasMatch();
}

// A framed client that reads past the keep-alive lines (and counts the queue's).
struct Client : FramedClient
{
    // Grows only while Real reads past such lines, so a case has to keep reading for it to change.
    int queueKeepAlives = 0;

    // A null message ends the search and is passed on, so callers can tell that nothing came. `ms`
    // is given anew to each Next, so each skipped line starts the wait again.
    QByteArray Real(int ms = WaitMs)
    {
        for (;;) {
            const QByteArray message = Next(ms);
            if (message.isNull() || !IsKeepAlive(message))
                return message;
            if (message.contains(": queued at position "))
                ++queueKeepAlives;
        }
    }
    // The result includes `last`. If that never comes, the messages read so far are returned,
    // which is why callers check the end of the list with endsWith.
    QByteArrayList RealUntil(const QByteArray& last, int ms = WaitMs)
    {
        QByteArrayList messages;
        for (;;) {
            const QByteArray message = Real(ms);
            if (message.isNull())
                return messages;
            messages << message;
            if (message == last)
                return messages;
        }
    }
    // Returns fewer than `count` messages when one fails to come; comparing the list with the
    // expected one then shows where it stopped.
    QByteArrayList RealTake(int count)
    {
        QByteArrayList messages;
        while (messages.size() < count) {
            const QByteArray message = Real();
            if (message.isNull())
                break;
            messages << message;
        }
        return messages;
    }
    // Nothing but keep-alives came before the answer to a ping.
    bool Quiet()
    {
        // Reads one real message. When that is not the answer, it is used up and the answer stays
        // unread, so a false result leaves the stream one message behind.
        Send(Ping);
        return Real() == PingAnswer;
    }
};

// The ten fields of a "HISTREC".
QByteArrayList Fields(const QByteArray& record)
{
    // Eight characters are the word and its blank. By index: 0 number, 1 project, 2 login, 3
    // start, 4 end, 6 result, 7 stage, 8 exit code, 9 commit. split keeps empty fields, so an
    // absent end or exit code does not shift the others.
    return record.startsWith("HISTREC ") ? record.mid(8).split('\t') : QByteArrayList();
}

// Checks the shape only, not whether month or hour are in range. The offset from UTC is required
// as "+hh:mm" or "-hh:mm".
bool IsTime(const QByteArray& text)
{
    static const QRegularExpression time("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$");
    return time.match(QString::fromLatin1(text)).hasMatch();
}

// The "LOGDATA" pieces up to "ENDLOG", decoded; `ended` tells whether "ENDLOG" came.
QByteArray ReadLog(Client& client, bool* ended)
{
    // Reads with Next, not Real: between the pieces not even a keep-alive line is expected.
    QByteArray bytes;
    *ended = false;
    for (;;) {
        const QByteArray message = client.Next();
        if (message == "ENDLOG") {
            *ended = true;
            return bytes;
        }
        // An unexpected or oversized message is added in angle brackets, so the comparison with
        // the file fails and the text shows why; after a wait in vain that is "<>". `ended` stays
        // false.
        if (!message.startsWith("LOGDATA ") || message.size() > 4096)
            return bytes + "<" + message + ">";
        // Each piece is decoded on its own, so the server must not split a base64 group between
        // two messages.
        bytes += QByteArray::fromBase64(message.mid(8));
    }
}

// The log file of build `number`, as HISTORY does not say it: the newest file of the project.
QString NewestLog(const ServerProcess& server, const QString& project)
{
    const QDir folder(server.Path("builds/" + project));
    // Sorted by name, so the last entry is the newest only as long as the names of the logs sort
    // in the order of the builds.
    const QStringList logs = folder.entryList({"*.log"}, QDir::Files, QDir::Name);
    return logs.isEmpty() ? QString() : folder.filePath(logs.last());
}

} // namespace

// Most cases share one server, whose history, output and list of pids grow from case to case; they
// therefore compare with counts taken beforehand. Cases that stop or kill the server, or damage
// its records, start their own in a separate folder.
class TestTeamBuilds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void announcement_data();
    void announcement();
    void olderAndNewerClients_data();
    void olderAndNewerClients();
    void busyAnswers_data();
    void busyAnswers();
    void recordOfARunningBuild();
    void historyNewestFirst();
    void bigLogArrivesWhole();
    void runningLogGoesOnUntilTheEnd();
    void logsThatCannotBeHad();
    void followersGetEveryLineOnce();
    void cancelEndsTheBuild();
    void queuedRequestsStartInOrder();
    void noRightIsNoProject_data();
    void noRightIsNoProject();
    void stopMidBuildTellsClientsFirst();
    void killedServerLeavesStoppedRecord();
    void damagedRecordsMovedAsideAtStart();

private:
    // The settings of a server in `server`'s folder.
    QByteArray Settings(const ServerProcess& server) const;
    bool StartServer(ServerProcess& server);
    bool LogIn(Client& client, const QByteArray& login, bool newer, quint16 port = 0);
    // Lets the gated build that waits go on.
    void Release(const ServerProcess& server) { QVERIFY(WriteFile(server.Path("release"), "")); }
    // One pid for each Gated command that has started, in order, kept over the whole life of the
    // folder: the last is the current one and the size counts the builds.
    QList<pid_t> GatedPids(const ServerProcess& server) const { return ReadPids(server.Path("gated.pids")); }

    std::unique_ptr<ServerProcess> m_server;
    GitRemote m_git;
    // False when git is missing or the repository could not be made; only the case that builds
    // from it is skipped then.
    bool m_bGit = false;
};

QByteArray TestTeamBuilds::Settings(const ServerProcess& server) const
{
    const QByteArray folder = QFile::encodeName(server.Folder());
    const QByteArray release = folder + "/release";
    // The command removes the file it waited for, so one release lets one build go on and the next
    // waits again. Gated and Lines wait for the same file, and a case runs only one of them at a
    // time.
    const QByteArray wait = "while [ ! -e " + release + " ]; do sleep 0.05; done; rm -f " + release;
    // `more` takes the place of the usual OutPath line when it is not empty.
    struct P
    {
        QByteArray name, compile, more;
        int sendOutput;
    };
    // The place in this list, counted from 1, is the project's number and its Id. FromGit's own
    // lines spell it out as 5, so moving that entry means changing them too.
    const QList<P> projects{
        {"Gated", "sh -c \"echo $$ >> " + folder + "/gated.pids; echo waiting; " + wait + "; echo released\"", {}, 0},
        {"Fails", "sh -c \"echo compiling; echo main.c:3: error: boom >&2; exit 2\"", {}, 1},
        {"Big", "seq 1 900000", {}, 0},
        {"Lines", "sh -c \"seq -f line%g 1 300; " + wait + "; seq -f line%g 301 600\"", {}, 0},
        {"FromGit", "sh -c \"test ! -e fail\"",
         "GitUrl 5=" + QFile::encodeName(m_git.Url()) + "\nOutPath 5=" + folder + "/work/git\n", 0},
        {"Quick", "true", {}, 0},
    };
    // The interval of one second lets a case see keep-alive lines without waiting long, which is
    // why the clients here have to read past them.
    QByteArray ini = "WriteLog=1\nKeepAliveInterval=1\n[Projects]\n";
    for (int i = 0; i < projects.size(); ++i) {
        // For the first project this is " 1=", which makes "Id 1=1" and "Name 1=Gated".
        const QByteArray n = ' ' + QByteArray::number(i + 1) + '=';
        ini += "Id" + n + QByteArray::number(i + 1) + "\nName" + n + projects[i].name + "\nCompileCmd" + n +
               projects[i].compile + "\nSendOutput" + n + QByteArray::number(projects[i].sendOutput) + "\n" +
               (projects[i].more.isEmpty() ? "OutPath" + n + folder + "/work\n" : projects[i].more);
    }
    ini += "[Users]\n";
    const QByteArrayList logins{"anna", "bob", "carl", "dora"};
    for (int i = 0; i < logins.size(); ++i) {
        const QByteArray n = ' ' + QByteArray::number(i + 1) + '=';
        // The Ids are anna 100, bob 101, carl 102 and dora 103. Each password is the login
        // followed by "pw", as LogIn composes it.
        ini += "Id" + n + QByteArray::number(100 + i) + "\nLogin" + n + logins[i] + "\nPassword" + n + logins[i] +
               "pw\nName" + n + logins[i] + "\nEnabled" + n + "1\n";
    }
    // bob may build nothing.
    ini += "[Rights]\n";
    // 101 is left out: that is bob, for whom noRightIsNoProject expects each project to look
    // unknown.
    for (int user : {100, 102, 103})
        for (int project = 1; project <= projects.size(); ++project)
            ini += QByteArray::number(user) + '-' + QByteArray::number(project) + "=1\n";
    return ini;
}

// The settings and the work folder have to be there before the start, and the chain gives up at
// the first step that fails. Callers print the server's output in that case.
bool TestTeamBuilds::StartServer(ServerProcess& server)
{
    return server.Ready() && QDir().mkpath(server.Path("work")) && server.WriteSettings(Settings(server)) &&
           server.Start();
}

// Port 0 stands for the shared server. A newer client announces level 1 and has the answer read
// here, so the next message a case reads belongs to its own request.
bool TestTeamBuilds::LogIn(Client& client, const QByteArray& login, bool newer, quint16 port)
{
    if (!client.LogIn(port != 0 ? port : m_server->Port(), login, login + "pw"))
        return false;
    if (!newer)
        return true;
    client.Send("RYXCAPS 1");
    return client.Next() == "RYXCAPS 1";
}

void TestTeamBuilds::initTestCase()
{
    // The repository comes before the server, because Settings writes its URL into the file the
    // server reads at its start.
    m_bGit = !QStandardPaths::findExecutable(QStringLiteral("git")).isEmpty() && m_git.Create() &&
             !m_git.Commit({{"main.c", "int main(void) { return 0; }\n"}}, "First version").isEmpty();
    m_server = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(*m_server), m_server->Output().constData());
}

void TestTeamBuilds::cleanup()
{
    // A case that failed half-way leaves no build waiting for the next one.
    QFile::remove(m_server->Path("release"));
    // A command still alive is waiting for the file removed just above, so a new one is written
    // for it. Removing it first matters: a leftover would let the next Gated build run straight
    // through.
    for (pid_t pid : GatedPids(*m_server))
        if (ProcessAlive(pid))
            Release(*m_server);
}

void TestTeamBuilds::announcement_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("before the login") << false << QByteArray("RYXCAPS 1") << QByteArray("ERRAUTH");
    QTest::newRow("level 1") << true << QByteArray("RYXCAPS 1") << QByteArray("RYXCAPS 1");
    QTest::newRow("a higher level gets the server's") << true << QByteArray("RYXCAPS 7") << QByteArray("RYXCAPS 1");
    // The blank makes it a valid command with nothing where the number belongs, which counts as
    // level 0; the next row, lacking the blank, is an unknown command.
    QTest::newRow("no level") << true << QByteArray("RYXCAPS ") << QByteArray("RYXCAPS 0");
    QTest::newRow("without its blank is no command") << true << QByteArray("RYXCAPS") << QByteArray("ERRCMD RYXCAPS");
}

void TestTeamBuilds::announcement()
{
    QFETCH(bool, loggedIn);
    QFETCH(QByteArray, announced);
    QFETCH(QByteArray, answer);
    Client client;
    // Before the login a bare connection is enough; the third argument is false because LogIn
    // would otherwise send an announcement of its own.
    QVERIFY(loggedIn ? LogIn(client, "anna", false) : client.Connect(m_server->Port()));
    client.Send(announced);
    QCOMPARE(client.Next(), answer);
}

void TestTeamBuilds::olderAndNewerClients_data()
{
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QByteArrayList>("messages");
    // A client of the description: exactly the messages it always got.
    QTest::newRow("older client") << false
                                  << QByteArrayList{"BUILDSTART Quick", "GETVSSOK", "LOG Quick: Building begin...",
                                                    "BUILDEND"};
    // The same, and the build's number after its start.
    QTest::newRow("newer client") << true
                                  << QByteArrayList{"BUILDSTART Quick", "BUILDNUM *", "GETVSSOK",
                                                    "LOG Quick: Building begin...", "BUILDEND"};
}

// The same build is asked for by both kinds of client, and the whole exchange is compared, so an
// extra message to an older client fails.
void TestTeamBuilds::olderAndNewerClients()
{
    QFETCH(bool, newer);
    QFETCH(QByteArrayList, messages);
    Client client;
    QVERIFY(LogIn(client, "carl", newer));
    client.Send("BUILD Quick");
    const QByteArrayList got = client.RealUntil("BUILDEND");
    // The sizes are compared first, since the loop uses the same index in both lists.
    QCOMPARE(got.size(), messages.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        // A trailing '*' stands for any ending: "BUILDNUM *" accepts whatever number the build
        // got, which depends on the cases run before.
        if (messages[i].endsWith('*'))
            QVERIFY2(got[i].startsWith(messages[i].chopped(1)), got[i].constData());
        else
            QCOMPARE(got[i], messages[i]);
    }
    QVERIFY(client.Quiet());
}

// Two independent things are covered by two rows: the wording of the server's event depends on
// whether the same user asks again, the extra line to the client on whether it announced itself.
void TestTeamBuilds::busyAnswers_data()
{
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("event");
    QTest::newRow("older client, another user")
        << false << QByteArray("carl") << QByteArray("BUILD denied, project Gated is beeing compiled by someone else");
    QTest::newRow("newer client, the same user")
        << true << QByteArray("anna") << QByteArray("BUILD denied, project Gated is being built by the same user");
}

// The second request has to find the build running, so it is sent only after the builder has read
// BUILDSTART, and the gate keeps the build there.
void TestTeamBuilds::busyAnswers()
{
    QFETCH(bool, newer);
    QFETCH(QByteArray, login);
    QFETCH(QByteArray, event);
    Client builder, other;
    QVERIFY(LogIn(builder, "anna", false));
    builder.Send("BUILD Gated");
    QCOMPARE(builder.Real(), QByteArray("BUILDSTART Gated"));
    QVERIFY(LogIn(other, login, newer));
    // Earlier cases may have caused the same event on the shared server; only the increase by one
    // counts.
    const qsizetype before = m_server->Output().count(event);
    other.Send("BUILD Gated");
    if (newer) {
        const QByteArray line = other.Real();
        QVERIFY2(QRegularExpression("^LOG Gated is being built by anna since \\d\\d:\\d\\d:\\d\\d \\(\\d+ s\\)$")
                     .match(QString::fromLatin1(line))
                     .hasMatch(),
                 line.constData());
    }
    QCOMPARE(other.Real(), QByteArray("ERRBUSY"));
    QVERIFY(other.Quiet());
    // The event comes through the process's output, a different channel from the client's
    // connection, so it may be seen later than ERRBUSY.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Output().count(event) == before + 1, WaitMs);
    Release(*m_server);
    // The build is seen through to its end, so the next case finds the project free.
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));
}

void TestTeamBuilds::recordOfARunningBuild()
{
    Client builder, reader;
    QVERIFY(LogIn(builder, "anna", true));
    QVERIFY(LogIn(reader, "dora", true));
    builder.Send("BUILD Gated");
    QCOMPARE(builder.Real(), QByteArray("BUILDSTART Gated"));
    // "BUILDNUM " has nine characters: of "BUILDNUM 12" the "12" remains.
    const QByteArray number = builder.Real().mid(9);
    QVERIFY(number.toInt() > 0);
    // Reading as far as "Building begin..." brings the build to the compile stage, which the
    // record is expected to name below.
    QCOMPARE(builder.RealTake(2), (QByteArrayList{"GETVSSOK", "LOG Gated: Building begin..."}));

    // Written at the start: running, no end yet, the stage it has reached.
    reader.Send("HISTORY 1 Gated");
    QByteArrayList fields = Fields(reader.Next());
    // The number of fields is checked before they are indexed; for a message other than a record
    // Fields gives none.
    QCOMPARE(fields.size(), 10);
    QCOMPARE(fields[0], number);
    QCOMPARE(fields[1], QByteArray("Gated"));
    QCOMPARE(fields[2], QByteArray("anna"));
    QVERIFY2(IsTime(fields[3]), fields[3].constData());
    QCOMPARE(fields[4], QByteArray());
    QCOMPARE(fields[6], QByteArray("running"));
    QCOMPARE(fields[7], QByteArray("compile"));
    QCOMPARE(fields[8], QByteArray());
    QCOMPARE(reader.Next(), QByteArray("EHISTORY"));

    // Completed at the end.
    Release(*m_server);
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));
    // The event line with the result is waited for, beside the client's BUILDEND, before the
    // finished record is asked for.
    QVERIFY(m_server->WaitForOutput(" - Build " + number + " of Gated: built\n"));
    reader.Send("HISTORY 1 Gated");
    fields = Fields(reader.Next());
    QCOMPARE(fields.size(), 10);
    QCOMPARE(fields[0], number);
    QVERIFY2(IsTime(fields[4]), fields[4].constData());
    QVERIFY(fields[5].toInt() >= 0);
    QCOMPARE(fields[6], QByteArray("built"));
    QCOMPARE(fields[7], QByteArray("done"));
    QCOMPARE(reader.Next(), QByteArray("EHISTORY"));
}

void TestTeamBuilds::historyNewestFirst()
{
    if (!m_bGit)
        RYX_SKIP_MISSING_TOOL("git");
    // built, failed, built: each from its own commit.
    Client client;
    QVERIFY(LogIn(client, "carl", true));
    QByteArrayList hashes;
    // Three rounds, one commit each: the first builds the commit from initTestCase, the second
    // adds the file "fail", which the command's test rejects, the third removes it again.
    for (int i = 0; i < 3; ++i) {
        if (i == 1)
            QVERIFY(!m_git.Commit({{"fail", "yes\n"}}, "Break it").isEmpty());
        if (i == 2) {
            QVERIFY(QFile::remove(m_git.Path("author/fail")));
            // No files are named: what is committed is the removal made just above.
            QVERIFY(!m_git.Commit({}, "Mend it").isEmpty());
        }
        // The full hash, to hold against the short one in the record.
        hashes << m_git.Output({"rev-parse", "HEAD"}, m_git.Path("author"));
        client.Send("BUILD FromGit");
        QVERIFY(client.RealUntil("BUILDEND").endsWith("BUILDEND"));
    }

    client.Send("HISTORY 10 FromGit");
    QByteArrayList records;
    // A null message also ends the loop, so a missing EHISTORY shows as a failed case rather than
    // an endless one.
    for (QByteArray m = client.Next(); !m.isNull() && m != "EHISTORY"; m = client.Next())
        records << m;
    // Exactly three although more are asked for: no other case builds this project.
    QCOMPARE(records.size(), 3);
    const QByteArrayList results{"built", "failed", "built"};
    const QByteArrayList stages{"done", "compile", "done"};
    // Only the failed build has an exit code, the 1 of "test ! -e fail"; for the others the field
    // is empty.
    const QByteArrayList exits{"", "1", ""};
    const QByteArrayList subjects{"First version", "Break it", "Mend it"};
    // Here i counts the commits from the oldest, the records come the other way round: i = 0
    // belongs to records[2].
    for (int i = 0; i < 3; ++i) {
        // Newest first.
        const QByteArrayList fields = Fields(records[2 - i]);
        QCOMPARE(fields.size(), 10);
        QCOMPARE(fields[1], QByteArray("FromGit"));
        QCOMPARE(fields[2], QByteArray("carl"));
        QVERIFY(IsTime(fields[3]) && IsTime(fields[4]));
        QCOMPARE(fields[6], results[i]);
        QCOMPARE(fields[7], stages[i]);
        QCOMPARE(fields[8], exits[i]);
        // The field holds a short hash, a blank and the subject. Its length is up to git, so at
        // least 7 characters that begin the full hash are accepted.
        const QByteArray hash = fields[9].left(fields[9].indexOf(' '));
        QVERIFY2(hash.size() >= 7 && hashes[i].startsWith(hash), fields[9].constData());
        QCOMPARE(fields[9].mid(hash.size() + 1), subjects[i]);
    }
    for (int i = 0; i + 1 < 3; ++i)
        QVERIFY(Fields(records[i])[0].toInt() > Fields(records[i + 1])[0].toInt());
    // Without a project: every project the user may build, newest first.
    client.Send("HISTORY 2");
    // Two records and the end. They are the last two builds of FromGit because nothing else was
    // built on this server since; value() gives an empty entry if fewer came.
    const QByteArrayList two = client.Take(3);
    QCOMPARE(two.value(0), records[0]);
    QCOMPARE(two.value(1), records[1]);
    QCOMPARE(two.value(2), QByteArray("EHISTORY"));
}

void TestTeamBuilds::bigLogArrivesWhole()
{
    Client builder, reader;
    QVERIFY(LogIn(builder, "anna", true));
    QVERIFY(LogIn(reader, "dora", true));
    builder.Send("BUILD Big");
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));
    const QByteArray file = ReadFile(NewestLog(*m_server, "Big"));
    // seq writes 6188895 bytes, above the 5242880 of this check: the 800001 numbers of six digits
    // alone take 7 bytes each with their line break, 5600007 in all. The check guards the case
    // itself, as a small log would not exceed the send bound.
    QVERIFY(file.size() > 5 * 1024 * 1024);
    // More than the send bound of 4 MiB: sent as the reader takes it.
    reader.Send("GETLOG 0 Big");
    bool ended = false;
    const QByteArray got = ReadLog(reader, &ended);
    QVERIFY(ended);
    // The sizes come first because two numbers say more on a failure than two texts of several
    // megabytes.
    QCOMPARE(got.size(), file.size());
    QVERIFY(got == file);
    QVERIFY(reader.Quiet());
}

// The expected result is the finished file byte for byte, pieced together from what was there at
// the request and what was added until the end.
void TestTeamBuilds::runningLogGoesOnUntilTheEnd()
{
    Client builder, reader;
    QVERIFY(LogIn(builder, "anna", true));
    QVERIFY(LogIn(reader, "dora", true));
    builder.Send("BUILD Lines");
    QCOMPARE(builder.Real(), QByteArray("BUILDSTART Lines"));
    const QByteArray number = builder.Real().mid(9);
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(NewestLog(*m_server, "Lines")).contains("line300\n"), WaitMs);
    reader.Send("GETLOG " + number + " Lines");
    // What is there comes at once, and nothing ends it while the build runs.
    QByteArray got;
    // The collected bytes are searched, not the single message, since a line may be split between
    // two pieces. Any other message, ENDLOG included, fails the case here.
    while (!got.contains("line300\n")) {
        const QByteArray message = reader.Next();
        QVERIFY2(message.startsWith("LOGDATA "), message.constData());
        got += QByteArray::fromBase64(message.mid(8));
    }
    Release(*m_server);
    bool ended = false;
    got += ReadLog(reader, &ended);
    QVERIFY(ended);
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));
    // Read after BUILDEND, when the build's last lines are in the file.
    const QByteArray file = ReadFile(NewestLog(*m_server, "Lines"));
    QVERIFY(file.contains("line600\n= exit code 0\n"));
    QVERIFY(got == file);
}

void TestTeamBuilds::logsThatCannotBeHad()
{
    Client builder, reader;
    QVERIFY(LogIn(builder, "anna", true));
    QVERIFY(LogIn(reader, "dora", true));
    builder.Send("BUILD Fails");
    // This is BUILDSTART; the next message carries the number.
    builder.Real();
    const QByteArray number = builder.Real().mid(9);
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));
    reader.Send("GETLOG 99999 Fails");
    QCOMPARE(reader.Next(), QByteArray("ERRLOG No build 99999 of Fails"));
    // Only the file goes, the build's record stays: the server must tell a log no longer kept from
    // a build that never was.
    QVERIFY(QFile::remove(NewestLog(*m_server, "Fails")));
    // The name is written in lower case on purpose: the project is found regardless of case, and
    // the answer uses the name from the settings.
    reader.Send("GETLOG " + number + " fails");
    QCOMPARE(reader.Next(), "ERRLOG The log of build " + number + " of Fails is no longer kept");
    // 0 asks for the newest build, so the answer names the same number as before.
    reader.Send("GETLOG 0 Fails");
    QCOMPARE(reader.Next(), "ERRLOG The log of build " + number + " of Fails is no longer kept");
}

void TestTeamBuilds::followersGetEveryLineOnce()
{
    Client builder, nothing;
    QVERIFY(LogIn(nothing, "dora", true));
    nothing.Send("FOLLOW Lines");
    // Following needs a running build; a project that is idle is reported as such and no follower
    // is kept waiting.
    QCOMPARE(nothing.Next(), QByteArray("ERRNOBUILD Lines"));

    QVERIFY(LogIn(builder, "anna", false));
    builder.Send("BUILD Lines");
    // The builder is an older client, so no BUILDNUM comes between these.
    QCOMPARE(builder.RealTake(3), (QByteArrayList{"BUILDSTART Lines", "GETVSSOK", "LOG Lines: Building begin..."}));
    // One follower while the first lines are written, one once they all are.
    Client early, late;
    QVERIFY(LogIn(early, "dora", true));
    early.Send("FOLLOW lines");
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(NewestLog(*m_server, "Lines")).contains("line300\n"), WaitMs);
    QVERIFY(LogIn(late, "carl", true));
    late.Send("FOLLOW Lines");
    const QByteArray following = late.Real();
    QVERIFY2(QRegularExpression("^FOLLOWING \\d+ Lines$").match(QString::fromLatin1(following)).hasMatch(),
             following.constData());
    // The whole answer is compared, number included: both follow the same build although one wrote
    // the name in lower case.
    QCOMPARE(early.Real(), following);
    // This takes the command line from the late follower's stream, so its remaining messages are
    // compared from the second expected one on. The early one has not read it yet.
    QVERIFY(late.Real().startsWith("OUT $ sh -c"));
    Release(*m_server);
    QVERIFY(builder.RealUntil("BUILDEND").endsWith("BUILDEND"));

    // Every line of the log after its first, once each and in order, then the end.
    QByteArrayList expected;
    // mid(1) drops the first line of the log, which followers are not sent. Empty entries, such as
    // the one split leaves after the last line break, are left out.
    for (const QByteArray& line : ReadFile(NewestLog(*m_server, "Lines")).split('\n').mid(1))
        if (!line.isEmpty())
            expected << "OUT " + line;
    expected << "BUILDEND";
    // The command line, its 600 lines, how it ended.
    QCOMPARE(expected.size(), 1 + 600 + 1 + 1);
    QCOMPARE(late.RealUntil("BUILDEND"), expected.mid(1));
    QCOMPARE(early.RealUntil("BUILDEND"), expected);
    QVERIFY(late.Quiet());
}

void TestTeamBuilds::cancelEndsTheBuild()
{
    Client builder, canceller;
    QVERIFY(LogIn(builder, "anna", false));
    QVERIFY(LogIn(canceller, "carl", true));
    canceller.Send("CANCEL Gated");
    // With no build running there is nothing to cancel, which also shows that the earlier cases
    // left the project idle.
    QCOMPARE(canceller.Next(), QByteArray("ERRNOBUILD Gated"));

    // Taken before the request, so that the size tells when this build's command has written its
    // pid and last() is surely its own.
    const int before = int(GatedPids(*m_server).size());
    builder.Send("BUILD Gated");
    QCOMPARE(builder.RealTake(3), (QByteArrayList{"BUILDSTART Gated", "GETVSSOK", "LOG Gated: Building begin..."}));
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(*m_server).size(), before + 1, WaitMs);
    const pid_t pid = GatedPids(*m_server).last();
    QVERIFY(ProcessAlive(pid));
    canceller.Send("CANCEL gated");
    QCOMPARE(builder.RealTake(3), (QByteArrayList{"LOG Gated: build cancelled by carl", "ERRBUILD", "BUILDEND"}));
    // Once this answer is read, the processes are checked without any waiting: CANCELOK has to
    // mean that they have ended.
    QCOMPARE(canceller.Real(), QByteArray("CANCELOK Gated"));
    // Its process group is gone, and the build is recorded as cancelled.
    QVERIFY(!ProcessAlive(pid));
    // The pid is that of the shell, which leads the group, so this also covers the sleep it may
    // have started.
    QVERIFY(!GroupAlive(pid));
    QVERIFY(builder.Quiet());
    canceller.Send("HISTORY 1 Gated");
    const QByteArrayList fields = Fields(canceller.Next());
    QCOMPARE(fields.value(6), QByteArray("cancelled"));
    QVERIFY(m_server->WaitForOutput(" - Build " + fields.value(0) + " of Gated: cancelled by carl\n"));
}

// The queue is built up to anna, carl, leaver, dora; carl's second connection shares a place, the
// leaver goes, and then one release after another shows who starts.
void TestTeamBuilds::queuedRequestsStartInOrder()
{
    Client anna, carl, carlAgain, dora, leaver;
    QVERIFY(LogIn(anna, "anna", true));
    // Counted before the build is asked for: its command may start before BUILDSTART is read.
    const int before = int(GatedPids(*m_server).size());
    anna.Send("BUILD Gated");
    QCOMPARE(anna.Real(), QByteArray("BUILDSTART Gated"));
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(*m_server).size(), before + 1, WaitMs);

    const QRegularExpression busy("^LOG Gated is being built by anna since \\d\\d:\\d\\d:\\d\\d \\(\\d+ s\\)$");
    // Sends a request and checks both lines of the answer. A failed check returns from the lambda
    // only; it is still recorded as a failure of the case.
    const auto queue = [&busy](Client& client, int position) {
        client.Send("QBUILD Gated");
        const QByteArray line = client.Real();
        QVERIFY2(busy.match(QString::fromLatin1(line)).hasMatch(), line.constData());
        QCOMPARE(client.Real(),
                 "LOG Gated is busy: queued at position " + QByteArray::number(position) + " behind anna's build");
    };
    QVERIFY(LogIn(carl, "carl", true));
    queue(carl, 1);
    QVERIFY(LogIn(leaver, "anna", true));
    // The leaver is logged in as anna too: the same user may queue behind her own running build,
    // and gets a place of her own.
    queue(leaver, 2);
    QVERIFY(LogIn(dora, "dora", true));
    queue(dora, 3);
    // carl's second request joins his first.
    QVERIFY(LogIn(carlAgain, "carl", true));
    // Position 1 again, not 4: the place belongs to the user who already waits for the project.
    queue(carlAgain, 1);
    // A connection that ends leaves the queue.
    const qsizetype gone = m_server->Output().count("anna disconnected");
    leaver.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(m_server->Output().count("anna disconnected") > gone, WaitMs);
    // Waiting is kept alive.
    QTRY_VERIFY_WITH_TIMEOUT(dora.Quiet() && dora.queueKeepAlives > 0, WaitMs);

    // Nobody asks again: each starts when the one before it ends.
    Release(*m_server);
    QVERIFY(anna.RealUntil("BUILDEND").endsWith("BUILDEND"));
    // One build serves both connections, and each of them gets its start and its number.
    for (Client* c : {&carl, &carlAgain}) {
        QCOMPARE(c->Real(), QByteArray("BUILDSTART Gated"));
        QVERIFY(c->Real().startsWith("BUILDNUM "));
    }
    // One pid more than with anna's build: the command started without a new request, and only
    // once for the two connections.
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(*m_server).size(), before + 2, WaitMs);
    Release(*m_server);
    for (Client* c : {&carl, &carlAgain})
        QVERIFY(c->RealUntil("BUILDEND").endsWith("BUILDEND"));
    // dora was third and is now next, as the leaver's place fell away.
    QCOMPARE(dora.Real(), QByteArray("BUILDSTART Gated"));
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(*m_server).size(), before + 3, WaitMs);
    Release(*m_server);
    QVERIFY(dora.RealUntil("BUILDEND").endsWith("BUILDEND"));
    // Three builds after anna's: carl's two requests were one, the leaver's none.
    dora.Send("HISTORY 4 Gated");
    QByteArrayList logins;
    for (QByteArray m = dora.Next(); !m.isNull() && m != "EHISTORY"; m = dora.Next())
        logins << Fields(m).value(2);
    // The fourth login belongs to an earlier case, if there was one, and is compared with itself;
    // only the first three are checked. With fewer than four records the lists differ in size and
    // the case fails.
    QCOMPARE(logins, (QByteArrayList{"dora", "carl", "anna", logins.value(3)}));
    QCOMPARE(GatedPids(*m_server).size(), before + 3);
}

void TestTeamBuilds::noRightIsNoProject_data()
{
    QTest::addColumn<QByteArray>("request");
    // Two projects and five requests make ten rows. Gated exists and Nope does not, yet bob has to
    // get the same answer, so he cannot learn which names exist.
    for (const QByteArray project : {"Gated", "Nope"})
        for (const QByteArray& request :
             QByteArrayList{"QBUILD %", "HISTORY 5 %", "GETLOG 0 %", "FOLLOW %", "CANCEL %"}) {
            // A copy, because replace changes the text in place: "QBUILD %" becomes "QBUILD Gated"
            // and serves as the row's name too.
            QByteArray text = request;
            text.replace('%', project);
            QTest::newRow(text.constData()) << text;
        }
}

void TestTeamBuilds::noRightIsNoProject()
{
    QFETCH(QByteArray, request);
    Client bob;
    QVERIFY(LogIn(bob, "bob", true));
    bob.Send(request);
    QCOMPARE(bob.Next(), QByteArray("ERRPRJNAME"));
    // The refusal is the whole answer: neither a record nor an ENDLOG or EHISTORY follows it.
    QVERIFY(bob.Quiet());
}

void TestTeamBuilds::stopMidBuildTellsClientsFirst()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(server), server.Output().constData());
    Client builder, follower;
    QVERIFY(LogIn(builder, "anna", false, server.Port()));
    builder.Send("BUILD Gated");
    QCOMPARE(builder.RealTake(3), (QByteArrayList{"BUILDSTART Gated", "GETVSSOK", "LOG Gated: Building begin..."}));
    // Exactly one, with no count beforehand: this server's folder is new. For the same reason its
    // first build has number 1.
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(server).size(), 1, WaitMs);
    QVERIFY(LogIn(follower, "dora", true, server.Port()));
    follower.Send("FOLLOW Gated");
    QCOMPARE(follower.Real(), QByteArray("FOLLOWING 1 Gated"));
    QVERIFY(follower.Real().startsWith("OUT $ sh -c"));
    // Reading this far leaves the follower with nothing but the messages of the stop still to
    // come.
    QCOMPARE(follower.Real(), QByteArray("OUT waiting"));

    QVERIFY(server.Stop(0));
    const QByteArrayList stopped{"LOG Server is stopping: the build of Gated was given up", "ERRBUILD", "BUILDEND"};
    QCOMPARE(builder.RealTake(3), stopped);
    QVERIFY(builder.WaitClosed());
    // The follower first gets the log's closing line and then the same three messages as the
    // builder: 1 + 3 = 4.
    QCOMPARE(follower.RealTake(4), QByteArrayList{"OUT = stopped, the build was given up"} + stopped);
    QVERIFY(follower.WaitClosed());
    QVERIFY(!GroupAlive(GatedPids(server).first()));

    // Standard output and the log file both tell the start, the build's end and the stop.
    const QByteArray log = ReadFile(server.Path("RyxServer.log"));
    for (const QByteArray& line :
         {QByteArray(" - Server started Listening, Port: ") + QByteArray::number(server.Port()),
          QByteArray(" - Build 1 of Gated: stopped\n"), QByteArray(" - Server stopping\n"),
          QByteArray(" - Server stopped\n")}) {
        QVERIFY2(server.Output().contains(line), line.constData());
        QVERIFY2(log.contains(line), line.constData());
    }
    // Finding the lines is not enough: the build must end between the two lines of the stop, so
    // the server may not report itself stopped while a build is open.
    QVERIFY(log.indexOf("Server stopping") < log.indexOf("Build 1 of Gated: stopped"));
    QVERIFY(log.indexOf("Build 1 of Gated: stopped") < log.indexOf("Server stopped"));

    // Started again in the same folder, the server has only its stored records to answer from, so
    // this shows that the result was written before it ended.
    QVERIFY(server.Start());
    Client reader;
    QVERIFY(LogIn(reader, "dora", true, server.Port()));
    reader.Send("HISTORY 1 Gated");
    QCOMPARE(Fields(reader.Next()).value(6), QByteArray("stopped"));
    QVERIFY(server.Stop(0));
}

void TestTeamBuilds::killedServerLeavesStoppedRecord()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY2(StartServer(server), server.Output().constData());
    Client builder;
    QVERIFY(LogIn(builder, "anna", true, server.Port()));
    builder.Send("BUILD Gated");
    QCOMPARE(builder.Real(), QByteArray("BUILDSTART Gated"));
    // The command must have written its pid before the kill, as the guard below finds the process
    // group through it.
    QTRY_COMPARE_WITH_TIMEOUT(GatedPids(server).size(), 1, WaitMs);
    server.Kill();
    // The killed server's command runs on; it is let go here.
    const auto release = qScopeGuard([this, &server] {
        WriteFile(server.Path("release"), "");
        // The negative pid addresses the whole group, the shell and its sleep. As a scope guard
        // this also runs when a check below fails and returns early.
        for (pid_t pid : GatedPids(server))
            ::kill(-pid, SIGKILL);
    });

    QVERIFY(server.Start());
    // The build had no chance to record its end, so the new run has to find the open record and
    // close it.
    QVERIFY(server.Output().contains("1 build(s) left running by the last run of the server are recorded as stopped"));
    Client reader;
    QVERIFY(LogIn(reader, "dora", true, server.Port()));
    reader.Send("HISTORY 5 Gated");
    const QByteArrayList fields = Fields(reader.Next());
    QCOMPARE(fields.value(0), QByteArray("1"));
    QCOMPARE(fields.value(6), QByteArray("stopped"));
    // The end is a real time, supplied at the restart, and not left empty as in a running build.
    QVERIFY(IsTime(fields.value(4)));
    QCOMPARE(reader.Next(), QByteArray("EHISTORY"));
    // The numbers go on.
    reader.Send("BUILD Fails");
    QCOMPARE(reader.Real(), QByteArray("BUILDSTART Fails"));
    // Numbering continues after the interrupted build 1, so no number is given twice.
    QCOMPARE(reader.Real(), QByteArray("BUILDNUM 2"));
    QVERIFY(server.Stop(0));
}

void TestTeamBuilds::damagedRecordsMovedAsideAtStart()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    // The files are written before the server's first start, which finds them as if left by an
    // earlier run. Eight thousand bytes of 'x' lack the header of an SQLite database.
    QVERIFY(WriteFile(server.Path("builds.db"), QByteArray(8192, 'x')));
    QVERIFY(WriteFile(server.Path("builds.db-wal"), "wal"));
    QVERIFY(WriteFile(server.Path("builds.db-shm"), "shm"));
    QVERIFY2(StartServer(server), server.Output().constData());
    QVERIFY2(server.Output().contains(" - The build records " + QFile::encodeName(server.Path("builds.db")) +
                                      " cannot be used (not a database): moved aside as "),
             server.Output().constData());
    const QStringList aside = QDir(server.Folder()).entryList({"builds.db.damaged-*"}, QDir::Files);
    // The database and its -wal and -shm companions. All three have to move: companions left
    // behind would lie beside the new database under its names.
    QCOMPARE(aside.size(), 3);
    // Builds go on, and are recorded.
    Client client;
    QVERIFY(LogIn(client, "carl", true, server.Port()));
    client.Send("BUILD Fails");
    QCOMPARE(client.Real(), QByteArray("BUILDSTART Fails"));
    // The new records start empty, so the numbers begin at 1 again.
    QCOMPARE(client.Real(), QByteArray("BUILDNUM 1"));
    QVERIFY(client.RealUntil("BUILDEND").endsWith("BUILDEND"));
    client.Send("HISTORY 0 Fails");
    const QByteArrayList fields = Fields(client.Next());
    // Even a count of 0 yields the newest record. Its exit code 2 is the one Fails ends with.
    QCOMPARE(fields.value(6), QByteArray("failed"));
    QCOMPARE(fields.value(8), QByteArray("2"));
    QVERIFY(server.Stop(0));
}

// Sockets and processes need only an event loop, so the test runs without a display.
QTEST_GUILESS_MAIN(TestTeamBuilds)
#include "tst_teambuilds.moc"
