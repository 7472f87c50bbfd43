// The real RyxServer --headless under faults and load: peers that vanish at every stage, broken
// and hostile framing, floods of idle and unread connections, connection churn, SIGKILL around
// saves, and what stays of the secrets afterwards. Everything waits for an event with a bound.

#include "support/cheapverifier.h"
#include "support/crowd.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include "common/net/protocol.h"
#include "server/config/serverconfig.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 20000;
constexpr int ProjectCount = 1023;
const QByteArray Ping = "RYXPING";
const QByteArray PingAnswer = "LOG PING OK, Server version 1.00.00.11";
// Every secret the server and the client are given in clear.
const QByteArray AnnaPassword = "anna secret";
const QByteArray BobPassword = "bob clear";
const QByteArray VssPassword = "vss secret";
// A generous bound of the server's resident memory under the floods. A sanitizer build's
// memory is mostly the sanitizer's own (shadow memory, a fake stack per thread): not bounded.
// There a thousand connection threads take gigabytes, so the crowds are smaller.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr qint64 RssBoundKiB = 0;
constexpr int Crowd = 150;
#else
constexpr qint64 RssBoundKiB = 256 * 1024;
constexpr int Crowd = 500;
#endif

QByteArray ProjectName(int id)
{
    return "Prj" + QByteArray::number(id).rightJustified(4, '0');
}

// Gone without a goodbye: a reset, as when the peer's machine drops off.
void Vanish(QTcpSocket& socket)
{
    const struct linger abortive = {1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket.abort();
}

bool WaitWritten(QTcpSocket& socket)
{
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(WaitMs))
            return false;
    return true;
}

// The temporary files of a settings file's saves: ".RyxServer.ini.tmp-<hex>".
QStringList TemporariesIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".RyxServer.ini.tmp-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

int Occurrences(const QByteArray& text, const QByteArray& what)
{
    int count = 0;
    for (qsizetype at = text.indexOf(what); at >= 0; at = text.indexOf(what, at + what.size()))
        ++count;
    return count;
}

// Why the listen queue cannot be read here, or empty; `queue` is the backlog of the socket
// listening on `port` (ss's Send-Q of a listening socket).
QString ListenQueue(quint16 port, qint64& queue)
{
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        return QStringLiteral("no ss (iproute2) to read the listen queue");
    QProcess process;
    process.start(ss, {"-ltnH", QStringLiteral("sport = :%1").arg(port)});
    if (!process.waitForFinished(WaitMs))
        return QStringLiteral("ss did not answer");
    const QList<QByteArray> words = process.readAllStandardOutput().simplified().split(' ');
    bool ok = false;
    queue = words.size() > 2 ? words[2].toLongLong(&ok) : -1;
    return ok ? QString() : QStringLiteral("no listening socket in ss's answer");
}

} // namespace

class TestServerFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void vanishingPeers_data();
    void vanishingPeers();
    void badFrames_data();
    void badFrames();
    void randomFramesAndBytes();
    void stormsAndCommandsDuringBuilds();
    void idleAndUnreadFloods();
    void churnReturnsToIdle();
    void killedAroundSaves();
    void noClearSecretAfterLoginsAndBuilds();

private:
    bool LogIn(FramedClient& client, const QByteArray& login, const QByteArray& password);
    // The observer, logged in since the start, is still answered; so is a new login.
    void OthersStillServed();
    QString ClientFolderPath(const QString& name) const { return m_clientDir.filePath(name); }

    std::unique_ptr<ServerProcess> m_server;
    QTemporaryDir m_clientDir;
    FramedClient m_observer;
    ProcessFigures m_idle;
    QByteArray m_clientFile;    // the client program file the server offers
    bool m_bGatedBuilt = false; // the build whose requester vanished has ended
    qint64 m_fileLimit = 0;     // this process's soft limit of open descriptors
};

void TestServerFaults::initTestCase()
{
    // The crowds need a descriptor per connection here and in the server, which inherits it.
    m_fileLimit = RaiseOpenFileLimit(4096);
    m_server = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(m_server->Ready());
    const ServerProcess& s = *m_server;
    const auto path = [&s](const char* name) { return QFile::encodeName(s.Path(QString::fromLatin1(name))); };

    // The stand-in SourceSafe with one project, and a gate that holds a build until let go.
    QVERIFY(QDir().mkpath(s.Path("vss")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_SS_BIN), s.Path("vss/ss")));
    QVERIFY(WriteFile(s.Path("db/data/Hello/hello.c"), "int main(void) { return 0; }\n"));
    QVERIFY(WriteFile(s.Path("db/users.txt"), "builder:" + VssPassword + "\n"));
    QVERIFY(WriteFile(s.Path("registry.ini"),
                      "[Software\\Microsoft\\SourceSafe]\nSCCServerPath=" + path("vss/ssscc.dll") +
                          "\n[Software\\Microsoft\\SourceSafe\\Databases]\nMain=" + path("db") + "\n"));
    QVERIFY(QDir().mkpath(s.Path("work/none")));
    QVERIFY(Gate(s.Path("gate.fifo")).Make());
    QRandomGenerator random(11);
    m_clientFile.resize(512 * 1024);
    for (char& c : m_clientFile)
        c = char(random.bounded(256));
    QVERIFY(WriteFile(s.Path("RyxClient"), m_clientFile));

    // anna sees every project; bob's password and the SourceSafe one are in clear, as an
    // older file has them, and are replaced at start.
    QByteArray ini = "WriteLog=1\nVssLogin=builder\nVssPassword=" + VssPassword +
                     "\nClientBuild=7\nClientUrl=http://example.invalid/ryx\n[Projects]\n";
    ini += "Id 1=1\nName 1=Gated\nOutPath 1=" + path("work/none") + "\nCompileCmd 1=sh -c \"read line < " +
           path("gate.fifo") + "\"\n";
    ini += "Id 2=2\nName 2=Hello\nVssName 2=Hello\nVssDb 2=Main\nOutPath 2=" + path("work/hello") +
           "\nCompileCmd 2=sh -c \"cat hello.c > hello.bin\"\nCompiled 2=" + path("work/hello/hello.bin") + "\n";
    for (int id = 3; id <= ProjectCount; ++id) {
        const QByteArray n = ' ' + QByteArray::number(id) + '=';
        ini += "Id" + n + QByteArray::number(id) + "\nName" + n + ProjectName(id) + "\n";
    }
    const QByteArray anna = CheapVerifier(AnnaPassword);
    QVERIFY(!anna.isEmpty());
    ini += "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + anna + "\nName 1=Anna Smith\n";
    ini += "Id 2=101\nLogin 2=bob\nPassword 2=" + BobPassword + "\nName 2=Bob Brown\n[Rights]\n101-2=1\n";
    for (int id = 1; id <= ProjectCount; ++id)
        ini += "100-" + QByteArray::number(id) + "=1\n";
    QVERIFY(m_server->WriteSettings(ini));
    QVERIFY2(m_server->Start(), m_server->Output().constData());
    QVERIFY(LogIn(m_observer, "anna", AnnaPassword));
    m_idle = ReadProcessFigures(m_server->Pid());
    QVERIFY(m_idle.Valid());
}

void TestServerFaults::cleanupTestCase()
{
    // A build still at the gate ends with its server.
    if (m_server)
        m_server->Kill();
}

bool TestServerFaults::LogIn(FramedClient& client, const QByteArray& login, const QByteArray& password)
{
    return client.LogIn(m_server->Port(), login, password);
}

void TestServerFaults::OthersStillServed()
{
    m_observer.Send(Ping);
    QCOMPARE(m_observer.Next(), PingAnswer);
    FramedClient fresh;
    QVERIFY(LogIn(fresh, "anna", AnnaPassword));
    fresh.Send(Ping);
    QCOMPARE(fresh.Next(), PingAnswer);
}

void TestServerFaults::vanishingPeers_data()
{
    QTest::addColumn<QString>("stage");
    QTest::newRow("mid-frame") << "frame";
    QTest::newRow("mid-project-list") << "list";
    QTest::newRow("during a download") << "download";
    QTest::newRow("during a build") << "build";
}

void TestServerFaults::vanishingPeers()
{
    QFETCH(QString, stage);
    FramedClient peer;
    if (stage == "frame") {
        QVERIFY(peer.Connect(m_server->Port()));
        peer.socket.write(LengthWord(100) + "LOGIN ann");
        QVERIFY(WaitWritten(peer.socket));
    } else {
        QVERIFY(peer.Connect(m_server->Port()));
        peer.Send("LOGIN anna");
        peer.Send("PASSW " + AnnaPassword);
        QCOMPARE(peer.Take(5).value(3), QByteArray("PRJLIST"));
        if (stage == "download") {
            peer.Until("EPRJLIST");
            peer.Send("UPDREADY");
            QVERIFY(peer.Next().startsWith("UPDP "));
        } else if (stage == "build") {
            peer.Until("EPRJLIST");
            peer.Send("BUILD Gated");
            QCOMPARE(peer.Next(), QByteArray("BUILDSTART Gated"));
        }
    }
    const QByteArray gone = stage == "frame" ? "Unauthenticated user disconnected" : "anna disconnected";
    const int goneBefore = Occurrences(m_server->Output(), gone);
    Vanish(peer.socket);
    QTRY_VERIFY_WITH_TIMEOUT(Occurrences(m_server->Output(), gone) > goneBefore, WaitMs);
    OthersStillServed();

    if (stage == "build") {
        // The build goes on without its requester and records its end.
        Gate gate(m_server->Path("gate.fifo"));
        QVERIFY(gate.Open());
        QVERIFY(m_server->WaitForOutput("Building Gated finished, user:anna"));
        QTRY_VERIFY_WITH_TIMEOUT(gate.Drained(), WaitMs);
        m_bGatedBuilt = true;
        OthersStillServed();
    }
}

void TestServerFaults::badFrames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closed");       // the server ends the connection
    QTest::addColumn<QByteArray>("answer"); // else its answer begins so, and a ping after it is answered

    const QByteArray body4096(4096, 'C');
    QTest::newRow("length 0") << LengthWord(0) << true << QByteArray();
    QTest::newRow("length -1") << LengthWord(-1) << true << QByteArray();
    QTest::newRow("most negative length") << LengthWord(INT32_MIN) << true << QByteArray();
    QTest::newRow("1 GiB announced, then the end")
        << LengthWord(1 << 30) + QByteArray(1000, 'x') << true << QByteArray();
    QTest::newRow("length 5000, cut to 4096") << Frame(QByteArray(5000, 'A')) << false << QByteArray("ERRCMD AAAA");
    QTest::newRow("length 4097") << Frame(QByteArray(4097, 'B')) << false << QByteArray("ERRCMD BBBB");
    QTest::newRow("4096-byte command") << Frame(body4096) << false << QByteArray("ERRCMD CCCC");
    QTest::newRow("4096-byte login") << Frame("LOGIN " + QByteArray(4090, 'l')) << false << QByteArray("WPASS !");
    QTest::newRow("4096-byte build before login")
        << Frame("BUILD " + QByteArray(4090, 'b')) << false << QByteArray("ERRAUTH");
    QTest::newRow("NUL ends the text") << Frame(Ping + QByteArray(1, '\0') + "tail") << false << PingAnswer;
    QTest::newRow("NULs only") << Frame(QByteArray(10, '\0')) << false << QByteArray("ERRCMD");
}

void TestServerFaults::badFrames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closed);
    QFETCH(QByteArray, answer);
    FramedClient probe;
    QVERIFY(probe.Connect(m_server->Port()));
    // In pieces of 1, 3 and 4000 bytes: the server reassembles whatever the split.
    for (qsizetype at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece == 1 ? 3 : 4000) {
        probe.socket.write(bytes.mid(at, piece));
        QVERIFY(WaitWritten(probe.socket));
    }
    if (bytes.size() > 4 && qFromBigEndian<qint32>(bytes.constData()) == (1 << 30))
        probe.socket.disconnectFromHost();
    if (closed) {
        QVERIFY(probe.WaitClosed());
    } else {
        QVERIFY2(probe.Next().startsWith(answer), qPrintable(answer));
        probe.Send(Ping);
        QCOMPARE(probe.Next(), PingAnswer);
    }
    OthersStillServed();
}

void TestServerFaults::randomFramesAndBytes()
{
    QRandomGenerator random(3000);
    // 3000 well-framed messages of random bytes on one connection: each is answered or
    // dropped, and a ping after them is answered in its turn.
    FramedClient framed;
    QVERIFY(framed.Connect(m_server->Port()));
    for (int i = 0; i < 3000; ++i) {
        QByteArray body(1 + random.bounded(300), Qt::Uninitialized);
        for (char& c : body)
            c = char(random.bounded(256));
        framed.socket.write(Frame(body));
    }
    framed.Send(Ping);
    QByteArray message;
    do
        message = framed.Next();
    while (!message.isNull() && message != PingAnswer);
    QCOMPARE(message, PingAnswer);

    // Unframed random bytes: the server may end the connection, it keeps serving the others.
    for (int run = 0; run < 8; ++run) {
        FramedClient noise;
        QVERIFY(noise.Connect(m_server->Port()));
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        for (char& c : bytes)
            c = char(random.bounded(256));
        noise.socket.write(bytes);
        QVERIFY(WaitWritten(noise.socket));
        noise.socket.disconnectFromHost();
    }
    OthersStillServed();
}

void TestServerFaults::stormsAndCommandsDuringBuilds()
{
    FramedClient client;
    QVERIFY(LogIn(client, "anna", AnnaPassword));
    // "UPDP-OK" with no download open: each is told the end.
    QByteArray storm;
    for (int i = 0; i < 500; ++i)
        storm += Frame("UPDP-OK");
    client.socket.write(storm);
    client.Send(Ping);
    QByteArrayList replies = client.Take(501);
    QCOMPARE(replies.size(), 501);
    QCOMPARE(replies.count("UPDEND"), 500);
    QCOMPARE(replies.last(), PingAnswer);

    // A download driven by far more acknowledgements than it has chunks, all sent at once: the
    // chunks come whole and in order, then one end for each acknowledgement left over.
    const int chunks = int(m_clientFile.size() / ryx::proto::ChunkBytes);
    storm.clear();
    for (int i = 0; i < chunks + 100; ++i)
        storm += Frame("UPDP-OK");
    client.Send("UPDREADY");
    client.socket.write(storm);
    client.Send(Ping);
    QByteArray received;
    int ends = 0;
    for (QByteArray message = client.Next(); message != PingAnswer; message = client.Next()) {
        QVERIFY(!message.isNull());
        if (message == "UPDEND") {
            ++ends;
            continue;
        }
        QVERIFY2(message.startsWith("UPDP ") && ends == 0, message.left(40).constData());
        unsigned char bytes[ryx::proto::ChunkBytes];
        const int n = ryx::proto::DecodeChunk(message.constData() + 5, bytes, int(sizeof bytes));
        QVERIFY(n > 0);
        received.append(reinterpret_cast<const char*>(bytes), n);
    }
    QCOMPARE(received.size(), m_clientFile.size());
    QVERIFY(received == m_clientFile);
    QCOMPARE(ends, 101);

    // Commands while a build of the same connection runs are answered meanwhile.
    client.Send("BUILD Gated");
    QCOMPARE(client.Next(), QByteArray("BUILDSTART Gated"));
    client.Send(Ping);
    client.Send("CHKUPDT");
    client.Send("BUILD Gated");
    client.Send("NOSUCHCMD");
    // The build's own messages come in between.
    replies.clear();
    while (replies.size() < 4) {
        const QByteArray message = client.Next();
        QVERIFY(!message.isNull());
        if (message != "GETVSSOK" && !message.startsWith("LOG Gated"))
            replies << message;
    }
    QCOMPARE(replies.value(0), PingAnswer);
    QVERIFY(replies.value(1).startsWith("CLIVER 7:"));
    // The refusal of the second build comes from its own thread, so in either place.
    QVERIFY2(replies.mid(2).contains("ERRBUSY") && replies.mid(2).contains("ERRCMD NOSUCHCMD"),
             replies.join(" | ").constData());
    OthersStillServed();
    Gate gate(m_server->Path("gate.fifo"));
    QVERIFY(gate.Open());
    QVERIFY(client.Until("BUILDEND").endsWith("BUILDEND"));
    QTRY_VERIFY_WITH_TIMEOUT(gate.Drained(), WaitMs);
}

void TestServerFaults::idleAndUnreadFloods()
{
    if (m_fileLimit < 2 * Crowd + 100)
        QSKIP(qPrintable(
            QStringLiteral("the hard limit of open files (%1) is below %2").arg(m_fileLimit).arg(2 * Crowd + 100)));
    // Crowd (500) connections that send one byte of a length word and then nothing.
    ConnectionCrowd idle;
    QVERIFY(idle.Open(m_server->Port(), Crowd));
    QVERIFY(idle.SendAll(QByteArray(1, '\0')));
    // As many that log in, so that the project list of 1023 names comes to each, and never read.
    ConnectionCrowd unread;
    QVERIFY(unread.Open(m_server->Port(), Crowd));
    const int authorizedBefore = Occurrences(m_server->Output(), "anna - user authorized");
    QVERIFY(unread.SendAll(Frame("LOGIN anna") + Frame("PASSW " + AnnaPassword)));
    QTRY_VERIFY_WITH_TIMEOUT(Occurrences(m_server->Output(), "anna - user authorized") >= authorizedBefore + Crowd,
                             WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(m_server->Pid()).threads >= m_idle.threads + 2 * Crowd, WaitMs);

    OthersStillServed();
    const ProcessFigures loaded = ReadProcessFigures(m_server->Pid());
    QVERIFY2(
        loaded.rssKiB > 0 && (RssBoundKiB == 0 || loaded.rssKiB < RssBoundKiB),
        qPrintable(
            QStringLiteral("%1 KiB resident with %2 idle and unread connections").arg(loaded.rssKiB).arg(2 * Crowd)));
    qInfo("with %d idle and unread connections: %lld KiB resident, %d threads, %d descriptors", 2 * Crowd,
          loaded.rssKiB, loaded.threads, loaded.descriptors);

    idle.CloseAll();
    unread.CloseAll();
    QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(m_server->Pid()).threads <= m_idle.threads, WaitMs);
    OthersStillServed();
}

void TestServerFaults::churnReturnsToIdle()
{
    if (m_fileLimit < Crowd + 100)
        QSKIP(qPrintable(
            QStringLiteral("the hard limit of open files (%1) is below %2").arg(m_fileLimit).arg(Crowd + 100)));
    // The listen queue is the system's largest: a burst of connects is not dropped.
    qint64 queue = -1;
    const QString why = ListenQueue(m_server->Port(), queue);
    QFile somaxconn(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (why.isEmpty() && somaxconn.open(QIODevice::ReadOnly))
        QCOMPARE(queue, somaxconn.readAll().trimmed().toLongLong());
    else
        qInfo("listen queue not checked: %s", qPrintable(why));

    // Twice Crowd (1000) connections opened at once, then closed: threads and descriptors go back.
    for (int round = 0; round < 2; ++round) {
        ConnectionCrowd crowd;
        QVERIFY(crowd.Open(m_server->Port(), Crowd));
        QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(m_server->Pid()).threads >= m_idle.threads + Crowd, WaitMs);
        crowd.CloseAll();
        QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(m_server->Pid()).threads <= m_idle.threads, WaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(m_server->Pid()).descriptors <= m_idle.descriptors, WaitMs);
    OthersStillServed();
}

void TestServerFaults::killedAroundSaves()
{
    // A server of its own whose start saves (a clear password is replaced by its verifier).
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    QByteArray rest = "WriteLog=0\n[Projects]\n";
    // As many projects as a server keeps, each with a command: a file of some size to write.
    for (int id = 1; id <= ProjectCount; ++id) {
        const QByteArray n = ' ' + QByteArray::number(id) + '=';
        rest += "Id" + n + QByteArray::number(id) + "\nName" + n + ProjectName(id) + "\nCompileCmd" + n + "make all-" +
                QByteArray::number(id) + "\n";
    }
    rest += "[Users]\nId 1=5\nLogin 1=cid\nPassword 1=cid clear\n[Rights]\n5-1=1\n5-1023=1\n";
    QVERIFY(server.WriteSettings(rest));
    const QString ini = server.SettingsPath();
    const QByteArray old = ReadFile(ini);
    const auto isWholeNew = [](const QByteArray& content) {
        // Loaded from a copy, so that the check never touches the server's file.
        QTemporaryDir copy;
        if (!copy.isValid() || !WriteFile(copy.filePath("RyxServer.ini"), content))
            return false;
        ryx::ServerConfig config;
        config.SetIniPath(copy.filePath("RyxServer.ini"));
        return config.LoadServerConfig(nullptr) && config.Projects.size() == size_t(ProjectCount) &&
               config.Users.size() == 1 && ryx::ServerConfig::IsPasswordHash(config.Users.front().Password) &&
               config.FindRight(5, ProjectCount) == 1 && !content.contains("cid clear");
    };

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(server.Folder()).constData(),
                                IN_OPEN | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0);
    // Events of the folder until the start's save is said, or `limit` of them: how many came.
    const auto followSave = [&](int limit) {
        int events = 0;
        const QDeadlineTimer deadline(WaitMs);
        while (events < limit && !deadline.hasExpired() && server.Running()) {
            pollfd one = {watch, POLLIN, 0};
            if (::poll(&one, 1, 20) == 1) {
                alignas(inotify_event) char buffer[4096];
                const ssize_t got = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < got && events < limit; ++events)
                    at += ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer + at)->len);
            } else if (server.Process().waitForReadyRead(0),
                       server.Output().contains("are replaced by their verifiers")) {
                break;
            }
        }
        return events;
    };
    const auto drain = [watch] {
        char buffer[4096];
        while (::read(watch, buffer, sizeof buffer) > 0) {
        }
    };

    // One whole run: how many events a start with its save makes.
    QVERIFY(server.Start(false));
    const int events = followSave(1 << 20);
    QVERIFY2(server.WaitForOutput("Server started Listening"), server.Output().constData());
    server.Kill();
    QVERIFY(isWholeNew(ReadFile(ini)));
    QVERIFY(events > 0);

    // Each run is killed after a random number of the folder's events (the settings file
    // opened, the temporary file made, written, renamed...), up to past the whole save: so at
    // every stage of it, and at the moments in between that the kill's own delay picks.
    QRandomGenerator random(20261218);
    int olds = 0, news = 0, leftBehind = 0;
    for (int run = 0; run < 100; ++run) {
        QVERIFY(WriteFile(ini, old));
        // Now and then one that a writer killed long ago left behind, as the kills below may.
        if (run % 10 == 0)
            QVERIFY(WriteFile(server.Path(QStringLiteral(".RyxServer.ini.tmp-%1").arg(run + 1, 0, 16)), old.left(100)));
        drain();
        QVERIFY(server.Start(false));
        followSave(int(random.bounded(events + 2)));
        server.Kill();
        const QByteArray content = ReadFile(ini);
        if (content == old)
            ++olds;
        else if (isWholeNew(content))
            ++news;
        else
            QFAIL(qPrintable(
                QStringLiteral("run %1 left a damaged settings file of %2 bytes").arg(run).arg(content.size())));
        const QStringList temporaries = TemporariesIn(server.Folder());
        leftBehind += int(temporaries.size());
        // At most the one of this kill and one from before a start that was killed too early.
        QVERIFY2(temporaries.size() <= 2, qPrintable(temporaries.join(' ')));
    }
    qInfo("100 kills: %d old files, %d new files, %d temporary files seen after the kills", olds, news, leftBehind);
    QVERIFY(olds > 0 && news > 0);

    // A start that runs through removes every one of them.
    QVERIFY(WriteFile(ini, old));
    QVERIFY(server.Start());
    QVERIFY(server.Stop());
    QCOMPARE(TemporariesIn(server.Folder()), QStringList());
}

void TestServerFaults::noClearSecretAfterLoginsAndBuilds()
{
    // Logins of both users, with a wrong password too, and a build through SourceSafe.
    FramedClient bob;
    QVERIFY(LogIn(bob, "bob", BobPassword));
    FramedClient wrong;
    QVERIFY(wrong.Connect(m_server->Port()));
    wrong.Send("LOGIN anna");
    wrong.Send("PASSW " + BobPassword);
    QCOMPARE(wrong.Take(2).value(1), QByteArray("ERRAUTH"));
    bob.Send("BUILD Hello");
    QVERIFY(bob.Until("BUILDEND").endsWith("BUILDEND"));
    bob.Send("CHKUPDT");
    QVERIFY(bob.Next().startsWith("CLIVER 7:" + QByteArray::number(m_clientFile.size())));

    // The console client builds too, its password from the environment.
    QVERIFY(m_clientDir.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), ClientFolderPath("RyxClient")));
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RYX_PASSWORD"), QString::fromLatin1(AnnaPassword));
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(ClientFolderPath("RyxClient"), {"--console", "--server", "127.0.0.1", "--port",
                                                 QString::number(m_server->Port()), "--user", "anna", "Hello"});
    QVERIFY(client.waitForFinished(WaitMs));
    const QByteArray clientOutput = client.readAll();
    QVERIFY2(client.exitCode() == 0, clientOutput.constData());

    m_observer.socket.disconnectFromHost();
    QVERIFY(m_server->Stop());
    const QByteArray settings = ReadFile(m_server->SettingsPath());
    // The build whose requester vanished was recorded and saved at the close.
    if (m_bGatedBuilt)
        QVERIFY2(settings.contains("LastBuildUser 1=100"), settings.constData());

    QStringList files = {m_server->SettingsPath(), m_server->Path("RyxServer.log"), ClientFolderPath("RyxClient.ini"),
                         ClientFolderPath("RyxClient.log")};
    for (QDirIterator it(m_server->Path("builds"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    QVERIFY2(files.size() > 4, "no build log written");
    const QList<QByteArray> texts = {m_server->Output(), clientOutput};
    for (const QByteArray& secret : {AnnaPassword, BobPassword, VssPassword}) {
        for (const QString& file : std::as_const(files))
            QVERIFY2(!ReadFile(file).contains(secret), qPrintable(file + " holds " + QString::fromLatin1(secret)));
        for (const QByteArray& text : texts)
            QVERIFY2(!text.contains(secret), qPrintable("the event lines hold " + QString::fromLatin1(secret)));
    }

    // The files that hold secrets (verifiers, the protected SourceSafe password, its key) and
    // the build logs are their owner's alone.
    QStringList ownerOnly = {m_server->SettingsPath(),
                             QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                 "/ryx/protect.key"};
    ownerOnly += files.mid(4);
    for (const QString& file : std::as_const(ownerOnly)) {
        struct stat info = {};
        QVERIFY2(::stat(QFile::encodeName(file).constData(), &info) == 0, qPrintable(file));
        QVERIFY2((info.st_mode & 077) == 0,
                 qPrintable(QStringLiteral("%1 has mode %2").arg(file).arg(info.st_mode & 0777, 0, 8)));
    }
}

QTEST_GUILESS_MAIN(TestServerFaults)
#include "tst_serverfaults.moc"
