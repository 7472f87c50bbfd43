// The listening socket, the connection threads and the stop sequence, on loopback.

#include "server/net/testsupport.h"
#include "support/frames.h"
#include "support/processes.h"

#include "server/net/listener.h"

#include <QTcpServer>
#include <QtTest>

#include <array>
#include <memory>

#include <QDir>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ryx;
using namespace ryx::test;

class TestListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void portInUse();
    void threadsStartEndAndStop();
    void failedLoginLimit();
    void connectionLimit_data();
    void connectionLimit();
    void connectionsBeyondTheLimit();
    void acceptPausesWithoutDescriptors();

private:
    RecordingSink m_sink;
    RecordingNotice m_notice;
    ServerParts m_server;
};

void TestListener::initTestCase()
{
    const int version[4] = {1, 0, 0, 11};
    std::copy(version, version + 4, m_server.context.version);
    EventLog::Instance().SetSink(&m_sink);
    SetOperatorNotice(&m_notice);
    SetUpTestConfig(m_server.config);
    const CServerListener fresh(m_server);
    QVERIFY(fresh.AllThreadsEnded().IsSet()); // no connection yet: a close would not wait
}

void TestListener::cleanupTestCase()
{
    SetOperatorNotice(nullptr);
    EventLog::Instance().SetSink(nullptr);
}

void TestListener::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    CServerListener listener(m_server);
    QVERIFY(!listener.StartListening(holder.serverPort()));
    QCOMPARE(m_notice.Texts(), QStringList{"Cannot start Listen Socket,\r\nCheck your preferences !"});
    for (const QString& line : std::as_const(m_sink.lines))
        QVERIFY(!line.startsWith(QLatin1String("Server started Listening")));
}

void TestListener::threadsStartEndAndStop()
{
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    CServerListener listener(m_server);
    QVERIFY(listener.StartListening(port));
    QVERIFY(m_sink.lines.contains(QStringLiteral("Server started Listening, Port: %1").arg(port)));

    std::array<std::unique_ptr<FramedClient>, 3> clients;
    for (auto& client : clients) {
        client = std::make_unique<FramedClient>();
        QVERIFY(client->Connect(port));
    }
    QTRY_COMPARE_WITH_TIMEOUT(listener.ThreadIds().size(), size_t(3), FramedClient::WaitMs);
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 3);
    QVERIFY(!listener.AllThreadsEnded().IsSet());
    QCOMPARE(m_sink.lines.count(QStringLiteral("New client connected... from 127.0.0.1")), 3);

    // Each connection is served by its own thread, logins included.
    for (auto& client : clients) {
        client->Send("LOGIN anna");
        client->Send("PASSW secret");
    }
    for (auto& client : clients)
        QCOMPARE(client->Until("EPRJLIST").size(), 7);

    const std::vector<ThreadId> before = listener.ThreadIds();
    clients[2]->socket.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(listener.ThreadIds().size(), size_t(2), FramedClient::WaitMs);
    // One id left the list; the others keep their start order.
    std::vector<ThreadId> kept = before;
    std::erase_if(kept, [&](ThreadId id) {
        return std::find(listener.ThreadIds().begin(), listener.ThreadIds().end(), id) == listener.ThreadIds().end();
    });
    QCOMPARE(listener.ThreadIds(), kept);
    QTRY_VERIFY_WITH_TIMEOUT(m_sink.lines.contains(QStringLiteral("anna disconnected")), FramedClient::WaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(listener.AllThreadsEnded().LiveThreads(), 2, FramedClient::WaitMs);

    listener.StopAllConnections();
    QVERIFY(listener.AllThreadsEnded().IsSet());
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 0);
    for (int i = 0; i < 2; ++i)
        QVERIFY(clients[i]->WaitClosed());
    // Threads that end during the stop leave the list as it was.
    QCOMPARE(listener.ThreadIds().size(), size_t(2));
    QCOMPARE(m_sink.lines.count(QStringLiteral("anna disconnected")), 1);

    // Nobody listens any more.
    FramedClient late;
    QVERIFY(!late.Connect(port));
}

namespace {

// A connection from `from` that has sent "LOGIN anna"; null when it could not be made.
std::unique_ptr<FramedClient> AnnaFrom(quint16 port, const char* from)
{
    auto client = std::make_unique<FramedClient>();
    if (!client->Connect(port, QHostAddress(QString::fromLatin1(from))))
        return nullptr;
    client->Send("LOGIN anna");
    if (client->Next() != "WPASS !")
        return nullptr;
    return client;
}

} // namespace

void TestListener::failedLoginLimit()
{
    // Two runtimes in one process: the counts are each server's own.
    ServerParts other;
    std::copy(m_server.context.version, m_server.context.version + 4, other.context.version);
    SetUpTestConfig(other.config);
    QCOMPARE(m_server.config.LoginFailLimit, 5);
    QCOMPARE(m_server.config.LoginFailWindow, 60);
    CServerListener listener(m_server);
    CServerListener otherListener(other);
    const quint16 port = FreePort();
    const quint16 otherPort = FreePort();
    QVERIFY(port != 0 && otherPort != 0);
    QVERIFY(listener.StartListening(port));
    QVERIFY(otherListener.StartListening(otherPort));
    const int first = int(m_sink.lines.size());

    auto guesser = AnnaFrom(port, "127.0.0.2");
    QVERIFY(guesser);
    for (int i = 0; i < 5; ++i) {
        guesser->Send("PASSW wrong" + QByteArray::number(i));
        QCOMPARE(guesser->Next(), QByteArray("ERRAUTH"));
    }
    const QString bad = QStringLiteral("Bad login/password from 127.0.0.2");
    const QString limited = QStringLiteral("Too many failed logins from 127.0.0.2: its logins are refused for 60 s");
    // The line of a failure follows its "ERRAUTH".
    QTRY_COMPARE_WITH_TIMEOUT(m_sink.lines.mid(first).count(limited), 1, FramedClient::WaitMs);
    QStringList lines = m_sink.lines.mid(first);
    QVERIFY(lines.contains(QStringLiteral("New client connected... from 127.0.0.2")));
    QCOMPARE(lines.count(bad), 5);
    QCOMPARE(lines.indexOf(limited), lines.lastIndexOf(bad) + 1);

    // Refused now even with the right password, on this connection and on a new one, without a
    // line per try; the ping after it shows that nothing else was sent.
    guesser->Send("PASSW secret");
    guesser->Send("RYXPING");
    QCOMPARE(guesser->Take(2), (QByteArrayList{"ERRAUTH", "LOG PING OK, Server version 1.00.00.11"}));
    auto again = AnnaFrom(port, "127.0.0.2");
    QVERIFY(again);
    again->Send("PASSW secret");
    again->Send("RYXPING");
    QCOMPARE(again->Take(2), (QByteArrayList{"ERRAUTH", "LOG PING OK, Server version 1.00.00.11"}));
    lines = m_sink.lines.mid(first);
    QCOMPARE(lines.count(bad), 5);
    QCOMPARE(lines.count(limited), 1);
    QVERIFY(!lines.contains(QStringLiteral("anna - user authorized")));

    // Another address, and the same address at another server, log in as usual.
    for (const auto& [p, from] : {std::pair{port, "127.0.0.3"}, std::pair{otherPort, "127.0.0.2"}}) {
        auto client = AnnaFrom(p, from);
        QVERIFY(client);
        client->Send("PASSW secret");
        QCOMPARE(client->Until("EPRJLIST").size(), 6);
    }
    QCOMPARE(m_sink.lines.mid(first).count(QStringLiteral("anna - user authorized")), 2);

    // Guesses sent at once from one address: only as many are checked as the limit allows, the
    // others are counted as checks under way and refused without one.
    std::vector<std::unique_ptr<FramedClient>> crowd;
    for (int i = 0; i < 9; ++i) {
        crowd.push_back(AnnaFrom(port, "127.0.0.4"));
        QVERIFY(crowd.back());
    }
    for (size_t i = 0; i < crowd.size(); ++i)
        crowd[i]->Send("PASSW guess" + QByteArray::number(int(i)));
    for (auto& client : crowd)
        QCOMPARE(client->Next(), QByteArray("ERRAUTH"));
    const QString crowdBad = QStringLiteral("Bad login/password from 127.0.0.4");
    QTRY_COMPARE_WITH_TIMEOUT(m_sink.lines.mid(first).count(crowdBad), 5, FramedClient::WaitMs);
    auto late = AnnaFrom(port, "127.0.0.4");
    QVERIFY(late);
    late->Send("PASSW secret");
    late->Send("RYXPING");
    QCOMPARE(late->Take(2), (QByteArrayList{"ERRAUTH", "LOG PING OK, Server version 1.00.00.11"}));
    QCOMPARE(m_sink.lines.mid(first).count(crowdBad), 5);
    listener.StopAllConnections();
    otherListener.StopAllConnections();
}

void TestListener::connectionLimit_data()
{
    QTest::addColumn<int>("configured");
    QTest::addColumn<qlonglong>("descriptors");
    QTest::addColumn<int>("connections");
    QTest::newRow("the usual soft limit") << 0 << 1024LL << 448;
    QTest::newRow("the hard limit of many systems") << 0 << 4096LL << 1792;
    QTest::newRow("the service's limit") << 0 << 65536LL << 28672;
    QTest::newRow("set below the room") << 100 << 4096LL << 100;
    QTest::newRow("set beyond the room") << 5000 << 4096LL << 1792;
    QTest::newRow("hardly any descriptors") << 0 << 100LL << 1;
    QTest::newRow("no limit") << 0 << std::numeric_limits<qlonglong>::max() << std::numeric_limits<int>::max();
}

void TestListener::connectionLimit()
{
    QFETCH(int, configured);
    QFETCH(qlonglong, descriptors);
    QFETCH(int, connections);
    QCOMPARE(CServerListener::ConnectionLimit(configured, descriptors), connections);
}

void TestListener::connectionsBeyondTheLimit()
{
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    CServerListener listener(m_server);
    listener.SetMaxConnections(2);
    QCOMPARE(listener.MaxConnections(), 2);
    QVERIFY(listener.StartListening(port));
    const int first = int(m_sink.lines.size());
    std::array<std::unique_ptr<FramedClient>, 5> clients;
    for (auto& client : clients) {
        client = std::make_unique<FramedClient>();
        QVERIFY(client->Connect(port));
    }
    // The first refusal is told at once, the others within the next 10 s, counted.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_sink.lines.mid(first).contains(QStringLiteral("Too many connections (MaxConnections=2): 1 refused")),
        FramedClient::WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_sink.lines.mid(first).contains(QStringLiteral("Too many connections (MaxConnections=2): 2 refused")),
        CServerListener::RefusalReportMs + FramedClient::WaitMs);
    const auto closed = [&clients] {
        return std::count_if(clients.begin(), clients.end(), [](const auto& client) {
            client->socket.waitForReadyRead(0);
            return client->socket.state() != QAbstractSocket::ConnectedState;
        });
    };
    QTRY_COMPARE_WITH_TIMEOUT(closed(), 3, FramedClient::WaitMs);
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 2);
    QCOMPARE(m_sink.lines.mid(first).count(QStringLiteral("New client connected... from 127.0.0.1")), 2);

    // Once one of them has gone, a new connection is served.
    for (auto& client : clients)
        if (client->socket.state() == QAbstractSocket::ConnectedState) {
            client->socket.disconnectFromHost();
            break;
        }
    QTRY_COMPARE_WITH_TIMEOUT(listener.AllThreadsEnded().LiveThreads(), 1, FramedClient::WaitMs);
    FramedClient late;
    QVERIFY(late.LogIn(port, "anna", "secret"));
    listener.StopAllConnections();
}

void TestListener::acceptPausesWithoutDescriptors()
{
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    CServerListener listener(m_server);
    QVERIFY(listener.StartListening(port));
    const int first = int(m_sink.lines.size());
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(peer >= 0);
    const auto closePeer = qScopeGuard([peer] { ::close(peer); });

    // Every descriptor taken, under a soft limit just above the ones open now.
    struct rlimit before = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &before) == 0);
    int highest = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        highest = std::max(highest, entry.toInt());
    struct rlimit low = before;
    low.rlim_cur = rlim_t(highest + 16);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::fcntl(peer, F_DUPFD_CLOEXEC, 0)) >= 0;)
        fillers.push_back(fd);
    const auto releaseAll = [&] {
        for (int fd : fillers)
            ::close(fd);
        fillers.clear();
        ::setrlimit(RLIMIT_NOFILE, &before);
    };
    const auto release = qScopeGuard(releaseAll);

    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS);
    const QString failed = QStringLiteral("Cannot accept connections: Too many open files");
    QTRY_VERIFY_WITH_TIMEOUT(m_sink.lines.mid(first).contains(failed), FramedClient::WaitMs);
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 0);

    // With descriptors again, accepting goes on by itself: the waiting connection is served.
    releaseAll();
    QTRY_COMPARE_WITH_TIMEOUT(listener.AllThreadsEnded().LiveThreads(), 1, FramedClient::WaitMs);
    QVERIFY(m_sink.lines.mid(first).contains(QStringLiteral("New client connected... from 127.0.0.1")));
    QCOMPARE(m_sink.lines.mid(first).count(failed), 1);
    listener.StopAllConnections();
}

QTEST_GUILESS_MAIN(TestListener)
#include "tst_listener.moc"
