// The real RyxServer --headless against peers that hold connections without logging in: a crowd
// larger than its descriptors allow, connections that never log in, TLS handshakes that never
// finish. Everything waits for an event with a bound.

#include "client/clienttestsupport.h"
#include "support/crowd.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/serverprocess.h"
#include "support/toolskip.h"

#include "server/net/listener.h"

#include <QRegularExpression>
#include <QSslSocket>
#include <QStandardPaths>
#include <QtTest>

#include <sys/resource.h>

using namespace ryx;
using namespace ryx::test;

namespace {

constexpr int WaitMs = 20000;
const QByteArray Password = "limits pw";
// The soft and hard descriptor limit the crowd's server starts with, and the crowd: more
// connections than the soft limit (or the hard one, at two descriptors each) could hold. A
// sanitizer's thread costs far more memory, so its crowd is smaller.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t SoftLimit = 256;
constexpr rlim_t HardLimit = 512;
constexpr int CrowdSize = 300;
#else
constexpr rlim_t SoftLimit = 1024;
constexpr rlim_t HardLimit = 4096;
constexpr int CrowdSize = 2100;
#endif

// One user who may build one project, whose command records the descriptor limits it was given.
QByteArray Settings(const QString& folder, const QByteArray& serverKeys)
{
    const QByteArray work = QFile::encodeName(folder + QStringLiteral("/work"));
    return serverKeys + "[Projects]\nId 1=1\nName 1=Limits\nOutPath 1=" + work +
           "\nCompileCmd 1=sh -c \"ulimit -Sn > " + work + "/limits.txt; ulimit -Hn >> " + work +
           "/limits.txt\"\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=" + Password + "\nName 1=Anna\n[Rights]\n1-1=1\n";
}

// "Max open files  <soft>  <hard>  files" of /proc/PID/limits, as "<soft> <hard>".
QByteArray FileLimitsOf(pid_t pid)
{
    const QByteArray limits = ReadFile(QStringLiteral("/proc/%1/limits").arg(pid));
    const qsizetype at = limits.indexOf("Max open files");
    if (at < 0)
        return {};
    const QList<QByteArray> words = limits.mid(at, limits.indexOf('\n', at) - at).simplified().split(' ');
    return words.size() >= 5 ? words[3] + ' ' + words[4] : QByteArray();
}

// The connections the lines "Too many connections (MaxConnections=N): K refused" count, each line
// naming `maxConnections`; -1 when a line names another limit.
int RefusedIn(const QByteArray& output, int maxConnections)
{
    static const QRegularExpression line(
        QStringLiteral("Too many connections \\(MaxConnections=(\\d+)\\): (\\d+) refused"));
    int refused = 0;
    for (auto it = line.globalMatch(QString::fromUtf8(output)); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.captured(1).toInt() != maxConnections)
            return -1;
        refused += match.captured(2).toInt();
    }
    return refused;
}

// Messages out of a TLS connection, for a login over it.
QByteArrayList TlsUntil(QSslSocket& socket, const QByteArray& last)
{
    QByteArrayList messages;
    QByteArray buffer;
    for (const QDeadlineTimer deadline(WaitMs); !deadline.hasExpired();) {
        buffer += socket.readAll();
        QByteArray message;
        while (TakeFrame(buffer, message)) {
            messages << message;
            if (message == last)
                return messages;
        }
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        WaitForSocket(socket, deadline);
    }
    return messages;
}

} // namespace

class TestServerLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void crowdBeyondDescriptors();
    void neverLoggedIn_data();
    void neverLoggedIn();
    void loginDialogPastTheGraceTime();
    void stalledTlsHandshake_data();
    void stalledTlsHandshake();

private:
    std::unique_ptr<ServerProcess> m_graceServer; // LoginGraceTime=1
    FramedClient m_keeper;                        // logged in on it since the start
    std::unique_ptr<ServerProcess> m_tlsServer;   // TLS with LoginGraceTime=60; null without openssl
    quint16 m_tlsPort = 0;
};

void TestServerLimits::initTestCase()
{
    m_graceServer = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(m_graceServer->Ready());
    QVERIFY(QDir().mkpath(m_graceServer->Path("work")));
    QVERIFY(m_graceServer->WriteSettings(Settings(m_graceServer->Folder(), "LoginGraceTime=1\n")));
    QVERIFY2(m_graceServer->Start(), m_graceServer->Output().constData());
    QVERIFY(m_keeper.LogIn(m_graceServer->Port(), "anna", Password));

    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        return;
    m_tlsServer = std::make_unique<ServerProcess>(QStringLiteral(RYX_SERVER_BIN));
    ServerProcess& tls = *m_tlsServer;
    QVERIFY(tls.Ready());
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   tls.Path("key.pem"), "-out", tls.Path("cert.pem"), "-days", "2", "-subj", "/CN=localhost"});
    QVERIFY(openssl.waitForFinished(WaitMs));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
    const quint16 tlsPort = FreePort();
    QVERIFY(tlsPort != 0);
    m_tlsPort = tlsPort;
    QVERIFY(tls.WriteSettings(
        Settings(tls.Folder(), "TlsPort=" + QByteArray::number(tlsPort) +
                                   "\nTlsCertificate=cert.pem\nTlsKey=key.pem\nLoginGraceTime=60\n")));
    QVERIFY2(tls.Start(), tls.Output().constData());
    QVERIFY(tls.WaitForOutput("Server started Listening with TLS, Port: " + QByteArray::number(tlsPort)));
}

void TestServerLimits::crowdBeyondDescriptors()
{
    // The crowd's descriptors here, beside this process's own.
    if (RaiseOpenFileLimit(CrowdSize + 500) < CrowdSize + 500)
        QSKIP("the hard limit of open files here is too low for the crowd");
    struct rlimit own = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < HardLimit)
        QSKIP("the hard limit of open files here is below the server's");
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    QVERIFY(QDir().mkpath(server.Path("work")));
    server.Process().setChildProcessModifier([] {
        const struct rlimit limit = {SoftLimit, HardLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(server.WriteSettings(Settings(server.Folder(), {})));
    QVERIFY2(server.Start(), server.Output().constData());
    // The server takes the whole hard limit.
    QCOMPARE(FileLimitsOf(server.Pid()), QByteArray::number(HardLimit) + ' ' + QByteArray::number(HardLimit));
    const ProcessFigures idle = ReadProcessFigures(server.Pid());

    // Connections that send nothing: as many as the limit leaves room for are kept, the others
    // closed at once and counted.
    const int kept = CServerListener::ConnectionLimit(0, HardLimit);
    QVERIFY(kept < CrowdSize);
    ConnectionCrowd crowd;
    QVERIFY(crowd.Open(server.Port(), CrowdSize));
    QTRY_COMPARE_WITH_TIMEOUT(RefusedIn(server.Output(), kept), CrowdSize - kept, WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(server.Pid()).threads >= idle.threads + kept, WaitMs);
    const ProcessFigures loaded = ReadProcessFigures(server.Pid());
    QVERIFY2(server.Running() && loaded.descriptors < int(HardLimit), server.Output().constData());
    qInfo("%d connections kept of %d: %d threads, %d descriptors", kept, CrowdSize, loaded.threads, loaded.descriptors);

    // Once the crowd has gone, a client logs in and builds; the command has the soft limit the
    // server was started with.
    crowd.CloseAll();
    QTRY_VERIFY_WITH_TIMEOUT(ReadProcessFigures(server.Pid()).threads <= idle.threads, WaitMs);
    FramedClient fresh;
    QVERIFY(fresh.LogIn(server.Port(), "anna", Password));
    fresh.Send("BUILD Limits");
    QVERIFY(fresh.Until("BUILDEND").endsWith("BUILDEND"));
    QCOMPARE(ReadFile(server.Path("work/limits.txt")),
             QByteArray::number(SoftLimit) + '\n' + QByteArray::number(HardLimit) + '\n');
    QVERIFY2(server.Stop(), server.Output().constData());
}

void TestServerLimits::neverLoggedIn_data()
{
    QTest::addColumn<QByteArrayList>("sent");
    QTest::addColumn<QByteArrayList>("answers");
    QTest::newRow("nothing sent") << QByteArrayList{} << QByteArrayList{};
    QTest::newRow("a login without its password") << QByteArrayList{"LOGIN anna"} << QByteArrayList{"WPASS !"};
    // The grace time counts again from the "ERRAUTH".
    QTest::newRow("a wrong password") << QByteArrayList{"LOGIN anna", "PASSW wrong"}
                                      << QByteArrayList{"WPASS !", "ERRAUTH"};
    QTest::newRow("a command before the login") << QByteArrayList{"BUILD Limits"} << QByteArrayList{"ERRAUTH"};
}

void TestServerLimits::neverLoggedIn()
{
    QFETCH(QByteArrayList, sent);
    QFETCH(QByteArrayList, answers);
    const QByteArray closedLine = "No login from 127.0.0.1 within 1 s: connection closed";
    const int before = int(m_graceServer->Output().count(closedLine));
    FramedClient client;
    QVERIFY(client.Connect(m_graceServer->Port()));
    for (const QByteArray& message : sent)
        client.Send(message);
    for (const QByteArray& answer : answers)
        QCOMPARE(client.Next(), answer);
    QVERIFY(client.WaitClosed(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(int(m_graceServer->Output().count(closedLine)), before + 1, WaitMs);
    // The client logged in since the start, long past the grace time, is still served.
    m_keeper.Send("RYXPING");
    QCOMPARE(m_keeper.Next(), QByteArray("LOG PING OK, Server version 1.00.00.11"));
}

void TestServerLimits::loginDialogPastTheGraceTime()
{
    // A client whose password is refused asks its user, who types for longer than the grace
    // time: the server has closed the connection meanwhile, and the client logs in on a new one.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    ClientConfig config = TestConfig(folder.path() + QLatin1Char('/'));
    CopyCut(config.UserPassword, "not the password", sizeof config.UserPassword);
    CopyCut(config.Server, "127.0.0.1", sizeof config.Server);
    config.Port = m_graceServer->Port();
    RecordingUi ui;
    ScopedSink sink;
    ui.loginAnswer = std::pair{QStringLiteral("anna"), QString::fromLatin1(Password)};
    const ClientVersion version;
    CClientCore core(config, version, ui);
    ui.whileAskingLogin = [&core] { QTRY_VERIFY_WITH_TIMEOUT(!core.IsConnected(), WaitMs); };
    QVERIFY(core.OnConnectServer());
    QTRY_COMPARE_WITH_TIMEOUT(ui.projects, QStringList{QStringLiteral("Limits")}, WaitMs);
    QCOMPARE(ui.loginNotes.size(), 1);
    QVERIFY(core.IsConnected());
    QVERIFY(ui.stops.isEmpty());
    core.OnDisconnectServer();
}

void TestServerLimits::stalledTlsHandshake_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("nothing sent") << QByteArray();
    // A record header announcing a ClientHello of 512 bytes, and the first bytes of it.
    QTest::newRow("half a ClientHello") << QByteArray::fromHex("1603010200010001fc0303");
}

void TestServerLimits::stalledTlsHandshake()
{
    if (!m_tlsServer)
        RYX_SKIP_MISSING_TOOL("openssl, to make the server's certificate");
    QFETCH(QByteArray, sent);
    ServerProcess& server = *m_tlsServer;
    const QByteArray closedLine = "TLS handshake with 127.0.0.1 not done within 10 s: connection closed";
    const int before = int(server.Output().count(closedLine));
    QSslSocket keeper; // its handshake done before the stalled one starts
    keeper.setPeerVerifyMode(QSslSocket::VerifyNone);
    keeper.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_tlsPort);
    QVERIFY(keeper.waitForEncrypted(WaitMs));
    FramedClient stalled;
    QVERIFY(stalled.Connect(m_tlsPort));
    if (!sent.isEmpty()) {
        stalled.socket.write(sent);
        QVERIFY(stalled.socket.waitForBytesWritten(WaitMs));
    }
    QVERIFY(stalled.WaitClosed(WaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(int(server.Output().count(closedLine)), before + 1, WaitMs);
    // A connection whose handshake was done keeps its grace time: it logs in now.
    keeper.write(Frame("LOGIN anna") + Frame("PASSW " + Password));
    const QByteArrayList replies = TlsUntil(keeper, "EPRJLIST");
    QVERIFY2(replies.size() > 2 && replies.last() == "EPRJLIST", replies.join('|').constData());
}

QTEST_MAIN(TestServerLimits)
#include "tst_serverlimits.moc"
