// The server's handling of client messages, over a real loopback connection whose server end is
// a CServerSoc on the test thread.

#include "server/net/testsupport.h"
#include "support/frames.h"
#include "support/sockets.h"
#include "support/versionrecord.h"

#include "common/net/protocol.h"
#include "server/net/serversoc.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <utime.h>

using namespace ryx;
using namespace ryx::test;

namespace {

// The server the connections of this test serve.
ServerParts& Served()
{
    // Built on first use and shared by the connections of all tests, so a test that changes the
    // configuration has to put it back, as fullProjectList does.
    static ServerParts server;
    return server;
}

// One connection: its identity, its socket (with no connection thread), and the test's client end.
struct Link
{
    // Must stay ahead of `soc`, which is built with it: members are constructed in this order and
    // destroyed in reverse, so the identity outlives the socket. The tests read the login state
    // from here.
    ConnectionIdentity identity;
    CServerSoc soc{identity, Served()};
    FramedClient client;
};

bool LockIsFree()
{
    // Asked from another thread: the recursive lock would always let this one in.
    return std::async(std::launch::async,
                      [] {
                          // try_lock does not wait, so a lock still held gives false instead of a
                          // hang. The unlock must follow on this same thread, the one that took
                          // the lock.
                          if (!Served().config.Lock().try_lock())
                              return false;
                          Served().config.Lock().unlock();
                          return true;
                      })
        .get();
}

QByteArrayList BobLogin()
{
    return {"LOGIN bob", "PASSW bobpw"};
}

QByteArrayList BobGreeting()
{
    // No project lies between PRJLIST and EPRJLIST because SetUpTestConfig gives bob permission 0
    // on all three. A change of his rights there breaks each row built on this greeting.
    return {"WPASS !", "LOG Hello, Bob Brown", "SRVVER  1.00.00.11", "PRJLIST", "EPRJLIST"};
}

QStringList BobEvents()
{
    return {"user bob is logging...", "bob - user authorized"};
}

// A file carrying a version record whose product version ends in `build`.
QByteArray WithVersionRecord(int build)
{
    // The record sits at byte 100 with filler on both sides, so it has to be searched for and
    // cannot be taken from the start or the end of the file.
    return QByteArray(100, 'x') + ClientVersionRecord(build) + QByteArray(50, 'y');
}

} // namespace

// Server and client ends run on the test thread, so the server handles a message while the test
// waits on the client. The tests share one server, one sink and one listening socket, and the
// login tests differ in address where failures must not add up.
class TestCommandHandling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void dialogue_data();
    void dialogue();
    void identity_data();
    void identity();
    void buildRefusal_data();
    void buildRefusal();
    void updateCheck_data();
    void updateCheck();
    void updateCheckReadsOutsideTheLockOnceUntilChanged();
    void pingIsAnsweredWhileTheLockIsHeld();
    void download_data();
    void download();
    void downloadsAtOnce();
    void windowedDownload_data();
    void windowedDownload();
    void disconnectLine_data();
    void disconnectLine();
    void stopWritesNoLine();
    void fullProjectList();

private:
    // `from`: the local address the client connects from (failed logins are counted per address).
    std::unique_ptr<Link> Open(const QHostAddress& from = {});
    // Open, with bob logged in and his greeting read.
    std::unique_ptr<Link> OpenAsBob();
    void WriteClientFile(const QByteArray& content);
    // The sink is not emptied between tests. A caller notes its length first and gets the lines
    // added since then.
    QStringList EventsSince(int first) const { return m_sink.lines.mid(first); }

    QTemporaryDir m_dir;
    // Registered with EventLog by address, from initTestCase to cleanupTestCase.
    RecordingSink m_sink;
    DescriptorServer m_server;
};

void TestCommandHandling::initTestCase()
{
    QVERIFY(m_dir.isValid());
    ServerContext& server = Served().context;
    const int version[4] = {1, 0, 0, 11};
    std::copy(version, version + 4, server.version);
    server.programFolder = m_dir.path() + QLatin1Char('/');
    server.clientProgramPath = server.programFolder + QStringLiteral("RyxClient");
    EventLog::Instance().SetSink(&m_sink);
    SetUpTestConfig(Served().config);
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; Open
    // asks for the number.
    QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
}

void TestCommandHandling::init()
{
    // Runs before each test row, so a client file written by one row is gone in the next. Rows
    // that need no file rely on that.
    QFile::remove(Served().context.clientProgramPath);
}

void TestCommandHandling::cleanupTestCase()
{
    // The event log outlives this object, so it must let go of the pointer to m_sink before the
    // object is destroyed.
    EventLog::Instance().SetSink(nullptr);
}

// Returns null when a step fails, so callers check the link before using it. The client may
// connect first, since the listening socket queues the connection until waitForNewConnection takes
// it up.
std::unique_ptr<Link> TestCommandHandling::Open(const QHostAddress& from)
{
    auto link = std::make_unique<Link>();
    if (!link->client.Connect(m_server.serverPort(), from) || !m_server.waitForNewConnection(FramedClient::WaitMs))
        return nullptr;
    // Taking the descriptor out of the list leaves none behind, so the next Open gets its own
    // connection and not this one's.
    if (m_server.descriptors.isEmpty() || !link->soc.AttachDescriptor(m_server.descriptors.takeFirst()))
        return nullptr;
    return link;
}

std::unique_ptr<Link> TestCommandHandling::OpenAsBob()
{
    auto link = Open();
    if (!link)
        return nullptr;
    for (const QByteArray& message : BobLogin())
        link->client.Send(message);
    // Reading the greeting also clears the way: the next message the client receives answers what
    // the test itself sends. A greeting that differs yields null.
    if (link->client.Take(int(BobGreeting().size())) != BobGreeting())
        return nullptr;
    return link;
}

void TestCommandHandling::WriteClientFile(const QByteArray& content)
{
    QFile file(Served().context.clientProgramPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

void TestCommandHandling::dialogue_data()
{
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QStringList>("events");

    const QByteArray longLogin(50, 'x');
    const QByteArray longMessage(4000, 'q');

    QTest::newRow("ping before login") << QByteArrayList{"RYXPING"}
                                       << QByteArrayList{"LOG PING OK, Server version 1.00.00.11"} << QStringList{};
    QTest::newRow("login refused") << QByteArrayList{"LOGIN anna", "PASSW wrong"}
                                   << QByteArrayList{"WPASS !", "ERRAUTH"}
                                   << QStringList{"user anna is logging...", "Bad login/password from 127.0.0.1"};
    // Beta is missing because anna has no right on it: the reply lists permitted projects, not all
    // configured ones.
    QTest::newRow("login accepted sends the permitted projects")
        << QByteArrayList{"LOGIN anna", "PASSW secret"}
        << QByteArrayList{"WPASS !", "LOG Hello, Anna Smith", "SRVVER  1.00.00.11",
                          "PRJLIST", "PRJNAME Alpha",         "PRJNAME Gamma",
                          "EPRJLIST"}
        << QStringList{"user anna is logging...", "anna - user authorized"};
    QTest::newRow("plain password and an empty project list") << BobLogin() << BobGreeting() << BobEvents();
    // There is no "WPASS !" here, since that line answers a LOGIN. The refusal is logged with the
    // address but without a "user ... is logging" line.
    QTest::newRow("password without login") << QByteArrayList{"PASSW secret"} << QByteArrayList{"ERRAUTH"}
                                            << QStringList{"Bad login/password from 127.0.0.1"};
    QTest::newRow("commands before login")
        << QByteArrayList{"CHKUPDT", "BUILD Alpha", "GETCLIENT", "UPDREADY", "UPDP-OK"}
        << QByteArrayList{"ERRAUTH", "ERRAUTH", "ERRAUTH", "ERRAUTH", "ERRAUTH"} << QStringList{};
    // The second LOGIN is enough to lose the authorization: no password follows it, and both
    // commands after it are refused.
    QTest::newRow("a new login withdraws the authorization")
        << BobLogin() + QByteArrayList{"LOGIN bob", "CHKUPDT", "BUILD Alpha"}
        << BobGreeting() + QByteArrayList{"WPASS !", "ERRAUTH", "ERRAUTH"}
        << BobEvents() + QStringList{"user bob is logging..."};
    // Commands match exactly: a missing argument, a trailing blank or lower case makes them
    // unknown, and both the reply and the event line repeat the text as received.
    QTest::newRow("words that are no command")
        << QByteArrayList{"LOGIN", "RYXPING ", "login anna", "hello world"}
        << QByteArrayList{"ERRCMD LOGIN", "ERRCMD RYXPING ", "ERRCMD login anna", "ERRCMD hello world"}
        << QStringList{"unknown cmd received: LOGIN", "unknown cmd received: RYXPING ",
                       "unknown cmd received: login anna", "unknown cmd received: hello world"};
    // GETCLIENT is answered with a file name alone; the bytes start with UPDREADY, which the next
    // row sends without a file.
    QTest::newRow("client request") << BobLogin() + QByteArrayList{"GETCLIENT"}
                                    << BobGreeting() + QByteArrayList{"UPDSTART RyxClient.exe"}
                                    << BobEvents() + QStringList{"User asked for client update"};
    // %CLIENT% stands for the path of the client file, which lies in a temporary directory;
    // dialogue() fills it in.
    QTest::newRow("download without a client file")
        << BobLogin() + QByteArrayList{"UPDREADY"} << BobGreeting() + QByteArrayList{"UPDEND"}
        << BobEvents() + QStringList{"Cannot open file for sending: %CLIENT%"};
    // The per-chunk protocol answers a stray acknowledgement with UPDEND, unlike the windowed one
    // below, which stays silent.
    QTest::newRow("chunk acknowledged with no download open")
        << BobLogin() + QByteArrayList{"UPDP-OK"} << BobGreeting() + QByteArrayList{"UPDEND"} << BobEvents();
    QTest::newRow("windowed download before login")
        << QByteArrayList{"GETCLIENTW", "UPDWACK 3048"} << QByteArrayList{"ERRAUTH", "ERRAUTH"} << QStringList{};
    QTest::newRow("windowed download without a client file")
        << BobLogin() + QByteArrayList{"GETCLIENTW"} << BobGreeting() + QByteArrayList{"UPDWEND"}
        << BobEvents() + QStringList{"User asked for client update", "Cannot open file for sending: %CLIENT%"};
    // Acknowledgements come after the last chunk too: they are never answered.
    QTest::newRow("acknowledgement with no download open")
        << BobLogin() + QByteArrayList{"UPDWACK 3048", "UPDWACK x", "RYXPING"}
        << BobGreeting() + QByteArrayList{"LOG PING OK, Server version 1.00.00.11"} << BobEvents();
    // 50 characters are sent and 33 kept, so the event line shows 33 x's.
    QTest::newRow("login name longer than its field")
        << QByteArrayList{"LOGIN " + longLogin} << QByteArrayList{"WPASS !"}
        << QStringList{"user " + QString(33, 'x') + " is logging..."};
    // 40 p's are cut to 33, which is exactly dora's password, so the login succeeds. Without the
    // cut the check would compare 40 characters and refuse.
    QTest::newRow("password longer than its field is cut to it")
        << QByteArrayList{"LOGIN dora", "PASSW " + QByteArray(40, 'p')}
        << QByteArrayList{"WPASS !", "LOG Hello, Dora Long", "SRVVER  1.00.00.11", "PRJLIST", "EPRJLIST"}
        << QStringList{"user dora is logging...", "dora - user authorized"};
    // Both texts are cut to fixed lengths. The reply has 199 characters, 7 for "ERRCMD " and 192
    // of the message; the event line has 539, 22 for its opening words and 517 of the message.
    QTest::newRow("unknown message longer than the reply")
        << QByteArrayList{longMessage} << QByteArrayList{"ERRCMD " + longMessage.left(199 - 7)}
        << QStringList{("unknown cmd received: " + longMessage).left(539)};
}

void TestCommandHandling::dialogue()
{
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArrayList, replies);
    QFETCH(QStringList, events);

    auto link = Open();
    QVERIFY(link);
    // Taken after Open, so lines written while connecting do not count as events of the dialogue.
    const int firstEvent = int(m_sink.lines.size());
    // The messages go out together without waiting for answers, so the server must also keep their
    // order when several arrive at once.
    for (const QByteArray& message : sent)
        link->client.Send(message);
    // The ping answer right after the expected replies shows that nothing else was sent.
    link->client.Send("RYXPING");
    QCOMPARE(link->client.Take(int(replies.size()) + 1),
             replies + QByteArrayList{"LOG PING OK, Server version 1.00.00.11"});
    // Asked once the ping is answered: no command in the row may have left the configuration
    // locked.
    QVERIFY(LockIsFree());

    const QStringList seen = EventsSince(firstEvent);
    for (QString& event : events)
        event.replace(QLatin1String("%CLIENT%"), Served().context.clientProgramPath);
    // Exactly these lines: a command refused before login, for one, writes none.
    QCOMPARE(seen, events);
    QVERIFY2(std::all_of(seen.cbegin(), seen.cend(), [](const QString& line) { return line.size() <= 539; }),
             "an event line is longer than its buffer");
}

void TestCommandHandling::identity_data()
{
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<int>("userId");
    QTest::addColumn<bool>("authorized");

    QTest::newRow("nothing yet") << QByteArrayList{} << QByteArray() << 0 << false;
    // A login name alone is stored but identifies nobody: the user id stays 0 until a password is
    // accepted.
    QTest::newRow("login given") << QByteArrayList{"LOGIN anna"} << QByteArray("anna") << 0 << false;
    QTest::newRow("login accepted") << BobLogin() << QByteArray("bob") << 101 << true;
    QTest::newRow("login refused") << QByteArrayList{"LOGIN bob", "PASSW wrong"} << QByteArray("bob") << 0 << false;
    QTest::newRow("a new login withdraws the authorization")
        << BobLogin() + QByteArrayList{"LOGIN anna"} << QByteArray("anna") << 0 << false;
    QTest::newRow("login name cut to its field")
        << QByteArrayList{"LOGIN " + QByteArray(50, 'x')} << QByteArray(33, 'x') << 0 << false;
}

void TestCommandHandling::identity()
{
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArray, login);
    QFETCH(int, userId);
    QFETCH(bool, authorized);

    // An address of its own: the refused row counts no failure against the other tests.
    auto link = Open(QHostAddress(QStringLiteral("127.0.0.3")));
    QVERIFY(link);
    for (const QByteArray& message : sent)
        link->client.Send(message);
    link->client.Send("RYXPING");
    // Commands are answered in order, so the ping's answer means that the messages before it are
    // done and the identity can be read. Until skips the other replies, whose text is not the
    // subject here.
    QCOMPARE(link->client.Until("LOG PING OK, Server version 1.00.00.11").last(),
             QByteArray("LOG PING OK, Server version 1.00.00.11"));

    const ConnectionIdentity& identity = link->identity;
    QCOMPARE(QByteArray(identity.m_szLogin), login);
    QCOMPARE(identity.m_nUserId, userId);
    QCOMPARE(identity.m_bAuthorized, authorized);
    // The password is wiped once checked, accepted or not.
    QCOMPARE(QByteArray(identity.m_szPassword, sizeof identity.m_szPassword),
             QByteArray(int(sizeof identity.m_szPassword), '\0'));
}

void TestCommandHandling::buildRefusal_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("event");

    QTest::newRow("no project of that name")
        << QByteArray("BUILD Nowhere") << QByteArray("ERRPRJNAME") << "wrong project name to build :Nowhere";
    QTest::newRow("no right on the project") << QByteArray("BUILD Alpha") << QByteArray("ERRRIGHTS")
                                             << "Build denied, bob has no permission on project Alpha";
    // The lookup finds Gamma for gAMMA, and the event line uses the configured spelling, not the
    // one sent.
    QTest::newRow("the name is looked up without regard to case")
        << QByteArray("BUILD gAMMA") << QByteArray("ERRRIGHTS")
        << "Build denied, bob has no permission on project Gamma";
}

void TestCommandHandling::buildRefusal()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);
    QFETCH(QString, event);

    auto link = OpenAsBob();
    QVERIFY(link);
    const int firstEvent = int(m_sink.lines.size());
    link->client.Send(sent);
    QCOMPARE(link->client.Next(), reply);
    // The refusal may reach the client before the build has ended, so the end is awaited before
    // the ping is sent.
    QVERIFY(Served().builds.WaitForBuilds(FramedClient::WaitMs));
    // The build has ended: anything else it sent would come before the ping's answer.
    link->client.Send("RYXPING");
    QCOMPARE(link->client.Next(), QByteArray("LOG PING OK, Server version 1.00.00.11"));
    // Retried until the limit, because the event line may arrive after the reply; a single look
    // could come too early.
    QTRY_VERIFY_WITH_TIMEOUT(EventsSince(firstEvent).contains(event), FramedClient::WaitMs);
}

void TestCommandHandling::updateCheck_data()
{
    // QByteArray() is null and QByteArray("") is not. updateCheck uses this to tell "write no
    // file" from "write an empty file".
    QTest::addColumn<QByteArray>("content"); // null: no client file
    QTest::addColumn<QByteArray>("reply");

    const QByteArray recorded = WithVersionRecord(42);
    // The 7 is the ClientBuild set in SetUpTestConfig, used where no build can be read from a
    // file. Without a file the size is 0, and the two blanks stand where <SU> would be.
    QTest::newRow("no client file") << QByteArray() << QByteArray("CLIVER 7:0  URL:http://example.invalid/ryx");
    // The build comes from the record, 42, in place of the configured 7, and the size is that of
    // the whole file with its filler.
    QTest::newRow("file with a version record")
        << recorded << "CLIVER 42:" + QByteArray::number(recorded.size()) + " <SU> URL:http://example.invalid/ryx";
    QTest::newRow("file without a version record")
        << QByteArray(300, 'z') << QByteArray("CLIVER 7:300 <SU> URL:http://example.invalid/ryx");
    // An existing file of size 0 gets the same answer as no file at all: the configured build and
    // no <SU>.
    QTest::newRow("empty file") << QByteArray("") << QByteArray("CLIVER 7:0  URL:http://example.invalid/ryx");
}

void TestCommandHandling::updateCheck()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, reply);
    if (!content.isNull())
        WriteClientFile(content);

    auto link = OpenAsBob();
    QVERIFY(link);
    link->client.Send("CHKUPDT");
    QCOMPARE(link->client.Next(), reply);
}

void TestCommandHandling::updateCheckReadsOutsideTheLockOnceUntilChanged()
{
    const QByteArray first = WithVersionRecord(42);
    WriteClientFile(first);
    ClientFileOffer& offer = Served().context.clientOffer;
    auto link = OpenAsBob();
    QVERIFY(link);

    // Another thread holds g_serverLock and waits to see the file read while it holds it.
    const int readsBefore = offer.Reads();
    std::promise<void> held;
    std::future<bool> readWhileHeld = std::async(std::launch::async, [&] {
        std::lock_guard lock(Served().config.Lock());
        held.set_value();
        const QDeadlineTimer deadline(FramedClient::WaitMs);
        // The lock is kept until the read counter moves. Were the read to need the lock, neither
        // side could go on, so the deadline ends the wait and the result is false.
        while (offer.Reads() == readsBefore && !deadline.hasExpired())
            std::this_thread::yield();
        // Exactly one more read: none means that the deadline passed, and two would mean needless
        // reading.
        return offer.Reads() == readsBefore + 1;
    });
    // Without this wait the request could be served before the other thread has the lock, and the
    // test would pass without testing anything.
    held.get_future().wait();
    link->client.Send("CHKUPDT");
    // The answer needs the lock, so it comes once the other thread has let go.
    const QByteArray answer = link->client.Next();
    // get() also waits for the other thread to finish, so the lock is free for the requests below.
    QVERIFY2(readWhileHeld.get(), "the client file was read under g_serverLock");
    const QByteArray reply = "CLIVER 42:" + QByteArray::number(first.size()) + " <SU> URL:http://example.invalid/ryx";
    QCOMPARE(answer, reply);

    // Unchanged: answered from what was read.
    link->client.Send("CHKUPDT");
    QCOMPARE(link->client.Next(), reply);
    // The count has not moved since the first request, so the second answer came without opening
    // the file again.
    QCOMPARE(offer.Reads(), readsBefore + 1);

    // The same size with another build and another time: read again.
    WriteClientFile(WithVersionRecord(43));
    // The time is set by hand because two writes in quick succession can get the same time stamp,
    // and the size does not change here either. Then nothing would tell the new file from the old.
    const struct utimbuf later = {1000000000, 1000000000};
    QCOMPARE(::utime(QFile::encodeName(Served().context.clientProgramPath).constData(), &later), 0);
    link->client.Send("CHKUPDT");
    QCOMPARE(link->client.Next(),
             "CLIVER 43:" + QByteArray::number(first.size()) + " <SU> URL:http://example.invalid/ryx");
    QCOMPARE(offer.Reads(), readsBefore + 2);
}

void TestCommandHandling::pingIsAnsweredWhileTheLockIsHeld()
{
    // A ping must not wait behind a login's list or a save: another thread holds g_serverLock
    // until the answer has come, or gives up at the bound.
    auto link = OpenAsBob();
    QVERIFY(link);
    std::promise<void> held;
    // Written by this thread and read by the other, so it has to be atomic.
    std::atomic<bool> answered{false};
    std::future<bool> heldThroughout = std::async(std::launch::async, [&] {
        std::lock_guard lock(Served().config.Lock());
        held.set_value();
        const QDeadlineTimer deadline(FramedClient::WaitMs);
        while (!answered && !deadline.hasExpired())
            std::this_thread::yield();
        // False when the deadline ended the loop, which means that the answer did not come while
        // the lock was held.
        return answered.load();
    });
    held.get_future().wait();
    link->client.Send("RYXPING");
    const QByteArray answer = link->client.Next();
    // Set as soon as Next returns, before any check that could leave the test, so the other thread
    // does not run on to its deadline.
    answered = true;
    QVERIFY2(heldThroughout.get(), "the ping waited for g_serverLock");
    QCOMPARE(answer, QByteArray("LOG PING OK, Server version 1.00.00.11"));
}

void TestCommandHandling::download_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("chunks");

    // Chunks carry 256 bytes: 600 = 256 + 256 + 88. The next two rows sit on the boundary and one
    // byte past it, so an empty extra chunk or a lost last byte shows.
    QTest::newRow("600 bytes") << 600 << QList<int>{256, 256, 88};
    QTest::newRow("exactly one chunk") << 256 << QList<int>{256};
    QTest::newRow("one byte over a chunk") << 257 << QList<int>{256, 1};
    QTest::newRow("empty file") << 0 << QList<int>{};
}

void TestCommandHandling::download()
{
    QFETCH(int, size);
    QFETCH(QList<int>, chunks);
    QByteArray content(size, Qt::Uninitialized);
    // 37 is odd, so 256 bytes in a row take on each byte value once, and a full chunk tries the
    // hex encoding of all of them.
    for (int i = 0; i < size; ++i)
        content[i] = char((i * 37 + 11) & 0xFF);
    WriteClientFile(content);

    auto link = OpenAsBob();
    QVERIFY(link);
    const int firstEvent = int(m_sink.lines.size());

    link->client.Send("UPDREADY");
    QByteArray received;
    QList<int> sizes;
    for (;;) {
        const QByteArray message = link->client.Next();
        QVERIFY(!message.isNull());
        if (message == "UPDEND")
            break;
        QVERIFY2(message.startsWith("UPDP "), message.constData());
        const QByteArray hex = message.mid(5);
        QCOMPARE(hex, hex.toUpper()); // plain mode: upper-case pairs only
        // Checked before the size is added, so a server that keeps sending stops the test instead
        // of looping on.
        QVERIFY(sizes.size() < chunks.size());
        sizes << int(hex.size() / 2);
        received += QByteArray::fromHex(hex);
        // The download is still open after the last chunk too: it ends with the acknowledgement
        // that is answered by UPDEND.
        QVERIFY(link->soc.IsDownloading());
        link->client.Send("UPDP-OK");
    }
    QCOMPARE(sizes, chunks);
    QCOMPARE(received, content);
    // The file is let go as soon as the download ends.
    QVERIFY(!link->soc.IsDownloading());
    // An empty file ends with UPDEND as well, but its download is not reported as done.
    QCOMPARE(EventsSince(firstEvent).contains(QStringLiteral("Client Update Done")), size > 0);
    QVERIFY(LockIsFree());
}

void TestCommandHandling::downloadsAtOnce()
{
    QByteArray content(600, 'a');
    content[599] = 'z';
    WriteClientFile(content);

    auto first = OpenAsBob();
    auto second = OpenAsBob();
    QVERIFY(first && second);
    Link* links[] = {first.get(), second.get()};
    QByteArray received[2];
    // Both downloads are started before either is acknowledged, so each connection needs a file
    // position of its own; a shared one would mix the two contents.
    for (int i = 0; i < 2; ++i) {
        links[i]->client.Send("UPDREADY");
        const QByteArray chunk = links[i]->client.Next();
        QVERIFY2(chunk.startsWith("UPDP "), chunk.constData());
        received[i] = QByteArray::fromHex(chunk.mid(5));
    }
    // Both downloads go on side by side, one chunk each in turn.
    for (bool done[2] = {false, false}; !done[0] || !done[1];) {
        for (int i = 0; i < 2; ++i) {
            // A finished link must not acknowledge again: with no download open the server would
            // answer with another UPDEND.
            if (done[i])
                continue;
            links[i]->client.Send("UPDP-OK");
            const QByteArray message = links[i]->client.Next();
            QVERIFY(!message.isNull());
            if (message == "UPDEND")
                done[i] = true;
            else
                received[i] += QByteArray::fromHex(message.mid(5));
        }
    }
    QCOMPARE(received[0], content);
    QCOMPARE(received[1], content);
}

void TestCommandHandling::windowedDownload_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty file") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("exactly one chunk") << proto::WindowChunkBytes;
    QTest::newRow("one byte over a chunk") << proto::WindowChunkBytes + 1;
    // One and a half windows, so the transfer has to stop once for an acknowledgement and then
    // still has half a window to send.
    QTest::newRow("half as large again as the window") << int(proto::WindowBytes * 3 / 2);
}

void TestCommandHandling::windowedDownload()
{
    QFETCH(int, size);
    QByteArray content(size, Qt::Uninitialized);
    // The division lets the pattern drift with the offset. Without it the bytes would repeat every
    // 256, and data taken from the wrong place could pass unnoticed.
    for (int i = 0; i < size; ++i)
        content[i] = char((i * 37 + i / 1013) & 0xFF);
    WriteClientFile(content);
    auto link = OpenAsBob();
    QVERIFY(link);
    const int firstEvent = int(m_sink.lines.size());

    link->client.Send("GETCLIENTW");
    QByteArray message = link->client.Next();
    // An empty file gets neither a start line nor an event check: UPDWEND is the first and last
    // message of the transfer.
    if (size == 0) {
        QCOMPARE(message, QByteArray("UPDWEND"));
        QVERIFY(!link->soc.IsDownloading());
        return;
    }
    // The start line announces the size and the lower-case hex SHA-256 of the whole file, before
    // any data.
    QCOMPARE(message, "UPDWSTART " + QByteArray::number(size) + ' ' +
                          QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    QByteArray received;
    qint64 acked = 0;
    int stalls = 0;
    for (;;) {
        message = link->client.Next();
        QVERIFY(!message.isNull());
        if (message == "UPDWEND")
            break;
        QVERIFY2(message.startsWith("UPDW "), message.left(40).constData());
        QVERIFY(message.size() <= CConnectSoc::MaxBody);
        const QList<QByteArray> fields = message.mid(5).split(' ');
        QCOMPARE(fields.size(), 2);
        // Each message names the offset of its first byte. It must equal what has arrived so far,
        // so a gap, an overlap or a changed order fails at the first wrong chunk.
        QCOMPARE(fields[0], QByteArray::number(received.size()));
        // Strict decoding: by default Qt skips characters that are not Base64, which would hide
        // damage in the message.
        const auto bytes = QByteArray::fromBase64Encoding(fields[1], QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(bytes && !bytes.decoded.isEmpty() && bytes.decoded.size() <= proto::WindowChunkBytes);
        received += bytes.decoded;
        // The window is full: the server sends nothing more until an acknowledgement. A ping's
        // answer comes after whatever it sent before it.
        const qint64 open = received.size() - acked;
        // The server may pass the window with its last chunk, but by less than one chunk: it sends
        // while less than a window is unacknowledged.
        QVERIFY(open < proto::WindowBytes + proto::WindowChunkBytes);
        if (open >= proto::WindowBytes) {
            ++stalls;
            QVERIFY(link->soc.IsDownloading());
            link->client.Send("RYXPING");
            QCOMPARE(link->client.Next(), QByteArray("LOG PING OK, Server version 1.00.00.11"));
            // An acknowledgement carries the total received so far, not the size of the last
            // chunk. It is held back until the window is full, so that the stop is really reached.
            acked = received.size();
            link->client.Send("UPDWACK " + QByteArray::number(acked));
        }
    }
    QCOMPARE(received, content);
    // Integer division: one and a half windows give 1 stall, and the small sizes give 0.
    QCOMPARE(stalls, int(size / proto::WindowBytes));
    // The file is let go once every byte is sent; the update is done once the client has it all.
    QVERIFY(!link->soc.IsDownloading());
    link->client.Send("UPDWACK " + QByteArray::number(size));
    // Acknowledgements get no reply, so the ping's answer is the sign that the last one has been
    // handled and its event written.
    link->client.Send("RYXPING");
    QCOMPARE(link->client.Next(), QByteArray("LOG PING OK, Server version 1.00.00.11"));
    QCOMPARE(EventsSince(firstEvent).count(QStringLiteral("Client Update Done")), 1);
    QVERIFY(LockIsFree());
}

void TestCommandHandling::disconnectLine_data()
{
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QString>("line");

    QTest::newRow("after login") << BobLogin() << QStringLiteral("bob disconnected");
    // The name given with LOGIN is used in the line even though the login was refused and carl is
    // no configured user.
    QTest::newRow("after a refused login")
        << QByteArrayList{"LOGIN carl", "PASSW x"} << QStringLiteral("carl disconnected");
    QTest::newRow("without login") << QByteArrayList{"RYXPING"} << QStringLiteral("Unauthenticated user disconnected");
}

void TestCommandHandling::disconnectLine()
{
    QFETCH(QByteArrayList, sent);
    QFETCH(QString, line);

    auto link = Open();
    QVERIFY(link);
    QSignalSpy closed(&link->soc, &CConnectSoc::closed);
    for (const QByteArray& message : sent)
        link->client.Send(message);
    link->client.Send("RYXPING");
    QCOMPARE(link->client.Until("LOG PING OK, Server version 1.00.00.11").last(),
             QByteArray("LOG PING OK, Server version 1.00.00.11"));
    // Counted after the ping's answer, so the login lines are already in the sink and the
    // disconnect line stands alone in the comparison.
    const int firstEvent = int(m_sink.lines.size());
    link->client.socket.disconnectFromHost();
    QVERIFY(closed.wait(FramedClient::WaitMs));
    QCOMPARE(EventsSince(firstEvent), QStringList{line});
}

void TestCommandHandling::stopWritesNoLine()
{
    auto link = OpenAsBob();
    QVERIFY(link);
    const int firstEvent = int(m_sink.lines.size());
    // Connected before the call, because the signal is expected during OnStopConnection itself:
    // the count is read straight after it, with no event loop in between.
    QSignalSpy stopped(&link->soc, &CServerSoc::stopped);
    link->soc.OnStopConnection();
    // Its thread ends on this signal, without waiting for the close to drain.
    QCOMPARE(stopped.count(), 1);
    QVERIFY(link->client.WaitClosed());
    // A stop from the server's side leaves no line, whereas a client that goes away is logged with
    // "bob disconnected", as the test above expects.
    QCOMPARE(EventsSince(firstEvent), QStringList{});
}

void TestCommandHandling::fullProjectList()
{
    QByteArrayList expected{"WPASS !", "LOG Hello, Bob Brown", "SRVVER  1.00.00.11", "PRJLIST"};
    {
        ServerConfig& config = Served().config;
        std::lock_guard lock(config.Lock());
        config.Projects.clear();
        config.Rights.clear();
        // Fills the list to its limit, ids from 1 to MaxListEntries, and gives bob a right on each
        // project, so that the whole list goes out in one login.
        for (int i = 1; i <= ServerConfig::MaxListEntries; ++i) {
            ProjectInfo project;
            project.Id = i;
            CopyText(project.Name, QByteArray("Project" + QByteArray::number(i)).constData());
            config.Projects.push_back(project);
            config.Rights.push_back({101, i, 1});
            // Read back from the field after the copy, so the expected name is the stored one, cut
            // if it had to be.
            expected << "PRJNAME " + QByteArray(project.Name);
        }
    }
    expected << "EPRJLIST";
    // OpenAsBob would not do, as it expects the empty project list and would return null here.
    auto link = Open();
    QVERIFY(link);
    for (const QByteArray& message : BobLogin())
        link->client.Send(message);
    const QByteArrayList replies = link->client.Take(int(expected.size()));
    // Put back before the comparison, because a failed QCOMPARE returns at once and would leave
    // the long list to whatever uses the shared server next.
    SetUpTestConfig(Served().config);
    QCOMPARE(replies, expected);
}

// Runs the tests with a QCoreApplication and no GUI. The moc output is included after it because
// the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestCommandHandling)
#include "tst_commandhandling.moc"
