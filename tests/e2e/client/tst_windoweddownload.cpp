// The windowed download between the real programs: RyxServer --headless offers a 4 MiB client,
// RyxClient --console --update fetches it through a relay that makes loopback a long office link
// (plain and TLS), a byte changed on the way is refused with nothing swapped, and a server that
// answers the windowed request with "ERRCMD" still gets the client updated the older way.

#include "e2e/client/consolerun.h"
#include "e2e/client/scriptedserver.h"
#include "support/delayrelay.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/versionrecord.h"
#include "support/windowed.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <csignal>
#include <memory>
#include <mutex>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 120000;
constexpr qsizetype ClientSize = 4 * 1024 * 1024;

// A client program file of `size` bytes: varied bytes around a version record of build 99.
QByteArray NewerClient(qsizetype size)
{
    const QByteArray record = ClientVersionRecord(99);
    QByteArray body = Patterned(size - record.size() - 64);
    body += record;
    body += QByteArray(64, '\0');
    return body;
}

// Reads the frames of the server's stream as they pass the relay: which words went by, and
// optionally one letter changed in the base64 of the `corruptChunk`-th "UPDW" chunk.
class StreamWatch
{
public:
    explicit StreamWatch(int corruptChunk = -1) : m_nCorruptChunk(corruptChunk) {}

    DelayRelay::Tamper Tamper()
    {
        return [this](char* data, qint64 size, qint64) { Feed(data, size); };
    }
    bool Saw(const QByteArray& prefix) const
    {
        std::lock_guard lock(m_mutex);
        for (const QByteArray& start : m_starts)
            if (start.startsWith(prefix))
                return true;
        return false;
    }
    bool Corrupted() const
    {
        std::lock_guard lock(m_mutex);
        return m_bCorrupted;
    }

private:
    void Feed(char* data, qint64 size)
    {
        std::lock_guard lock(m_mutex);
        for (qint64 i = 0; i < size; ++i) {
            if (m_header.size() < 4) {
                m_header += data[i];
                if (m_header.size() == 4) {
                    m_nBodyLeft = qFromBigEndian<qint32>(m_header.constData());
                    m_nBodyAt = 0;
                    m_start.clear();
                }
                continue;
            }
            if (m_start.size() < 16) {
                m_start += data[i];
                if (m_start.size() == 5 && m_start == "UPDW ")
                    ++m_nChunks;
            }
            // Well inside the base64: past the word and the offset, before the end of a full chunk.
            if (m_nBodyAt == 200 && m_start.startsWith("UPDW ") && m_nChunks == m_nCorruptChunk) {
                data[i] = data[i] == 'A' ? 'B' : 'A';
                m_bCorrupted = true;
            }
            ++m_nBodyAt;
            if (--m_nBodyLeft == 0) {
                m_starts << m_start;
                m_header.clear();
            }
        }
    }

    mutable std::mutex m_mutex;
    const int m_nCorruptChunk;
    QByteArray m_header;
    QByteArray m_start; // the first bytes of the frame's body
    qint64 m_nBodyLeft = 0;
    qint64 m_nBodyAt = 0;
    int m_nChunks = 0;
    bool m_bCorrupted = false;
    QByteArrayList m_starts;
};

} // namespace

class TestWindowedDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void update_data();
    void update();
    void olderServer();

private:
    QString ServerPath(const QString& name) const { return m_server.filePath(name); }
    // A fresh client folder holding the program under test.
    std::unique_ptr<QTemporaryDir> NewClientFolder();

    QTemporaryDir m_server;
    QProcess m_serverProcess;
    QByteArray m_offered;
    quint16 m_nPort = 0;
    quint16 m_nTlsPort = 0; // 0: no openssl to make a certificate
    QByteArray m_fingerprint;
};

void TestWindowedDownload::initTestCase()
{
    QVERIFY(m_server.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), ServerPath("RyxServer")));
    m_offered = NewerClient(ClientSize);
    QVERIFY(WriteFile(ServerPath("RyxClient"), m_offered));
    m_nPort = FreePort();
    QVERIFY(m_nPort != 0);
    QByteArray tls;
    if (!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        QByteArray why;
        m_fingerprint = MakeServerCertificate(ServerPath("key.pem"), ServerPath("cert.pem"), WaitMs, &why);
        QVERIFY2(!m_fingerprint.isEmpty(), why.constData());
        m_nTlsPort = FreePort();
        QVERIFY(m_nTlsPort != 0);
        tls = "TlsPort=" + QByteArray::number(m_nTlsPort) + "\nTlsCertificate=cert.pem\nTlsKey=key.pem\n";
    }
    QVERIFY(WriteFile(ServerPath("RyxServer.ini"),
                      "[Server]\nPort=" + QByteArray::number(m_nPort) + "\n" + tls +
                          "WriteLog=0\nLoginFailLimit=0\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=secret\n"
                          "Name 1=Anna\nEnabled 1=1\n"));
    m_serverProcess.setProcessChannelMode(QProcess::MergedChannels);
    m_serverProcess.start(ServerPath("RyxServer"), {"--headless"});
    QByteArray output;
    QVERIFY2(WaitForOutput(m_serverProcess, output, "Server started Listening, Port: " + QByteArray::number(m_nPort),
                           WaitMs),
             output.constData());
}

void TestWindowedDownload::cleanupTestCase()
{
    if (m_serverProcess.state() != QProcess::NotRunning) {
        m_serverProcess.terminate();
        if (!m_serverProcess.waitForFinished(WaitMs))
            m_serverProcess.kill();
    }
}

std::unique_ptr<QTemporaryDir> TestWindowedDownload::NewClientFolder()
{
    auto folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid() || !CopyProgram(QStringLiteral(RYX_CLIENT_BIN), folder->filePath("RyxClient")))
        return nullptr;
    return folder;
}

void TestWindowedDownload::update_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("office"); // through the office link, else a relay without delay
    QTest::addColumn<int>("corruptChunk");
    QTest::newRow("plain, through the office link") << false << true << -1;
    QTest::newRow("TLS, through the office link") << true << true << -1;
    QTest::newRow("a byte changed on the way") << false << false << 300;
}

void TestWindowedDownload::update()
{
    QFETCH(bool, tls);
    QFETCH(bool, office);
    QFETCH(int, corruptChunk);
    if (tls && m_nTlsPort == 0)
        QSKIP("no openssl to make the server's certificate (scripts/setup installs it)");
    StreamWatch watch(corruptChunk);
    // The TLS stream cannot be read on the way: it is only passed on.
    DelayRelay relay(tls ? m_nTlsPort : m_nPort, office ? DelayRelay::OfficeDelay : std::chrono::microseconds(0),
                     office ? DelayRelay::OfficeBytesPerSecond : 1e12, tls ? DelayRelay::Tamper() : watch.Tamper());
    QVERIFY(relay.Port() != 0);
    const auto client = NewClientFolder();
    QVERIFY(client);
    const QByteArray running = ReadFile(client->filePath("RyxClient"));
    QStringList args{
        "--console", "--update", "--progress", "--server", "127.0.0.1", "--port", QString::number(relay.Port()),
        "--user",    "anna",     "-psecret"};
    if (tls)
        args << "--tls-fingerprint" << QString::fromLatin1(m_fingerprint);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    process.setProcessEnvironment(environment);
    process.start(client->filePath("RyxClient"), args);
    const ConsoleRun run = FinishRun(process, WaitMs);

    QVERIFY2(!QFile::exists(client->filePath("RyxClient.$$$")), run.Both().constData());
    QVERIFY2(run.out.contains("Windowed download of the new client: " + QByteArray::number(ClientSize) + " bytes"),
             run.Both().constData());
    if (!tls) {
        QVERIFY(watch.Saw("UPDWSTART "));
        QVERIFY(!watch.Saw("UPDP "));
    }
    if (corruptChunk >= 0) {
        QVERIFY(watch.Corrupted());
        QVERIFY2(run.exitCode == 1, run.Both().constData());
        QVERIFY2(run.err.contains("SHA-256 digest is not the one the server sent"), run.Both().constData());
        QCOMPARE(ReadFile(client->filePath("RyxClient")), running);
        QVERIFY(!QFile::exists(client->filePath("RyxClient.bak")));
        return;
    }
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    QCOMPARE(ReadFile(client->filePath("RyxClient")), m_offered);
    QCOMPARE(ReadFile(client->filePath("RyxClient.bak")), running);
    // --progress: lines on standard error although it is no terminal, the last one the whole.
    QVERIFY2(run.err.contains("Downloading the new client: 4.0 MiB of 4.0 MiB (100 %)"), run.err.constData());
}

void TestWindowedDownload::olderServer()
{
    // Small: the older dialogue moves 256 bytes a round trip.
    const QByteArray offered = NewerClient(100 * 1024);
    ScriptedServer server(false);
    int at = 0;
    server.SetScript([&](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message == "CHKUPDT") {
            peer.Send("CLIVER 99:" + QByteArray::number(offered.size()) + " <SU> URL:");
        } else if (message == "GETCLIENT") {
            peer.Send("UPDSTART RyxClient.exe");
        } else if (message == "UPDREADY" || message == "UPDP-OK") {
            if (message == "UPDREADY")
                at = 0;
            if (at >= offered.size()) {
                peer.Send("UPDEND");
            } else {
                peer.Send("UPDP " + offered.mid(at, 256).toHex().toUpper());
                at += 256;
            }
        } else {
            return false; // "GETCLIENTW" among them: "ERRCMD GETCLIENTW"
        }
        return true;
    });
    const auto client = NewClientFolder();
    QVERIFY(client);
    const QByteArray running = ReadFile(client->filePath("RyxClient"));
    QProcess process;
    QSignalSpy finished(&process, &QProcess::finished);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    process.setProcessEnvironment(environment);
    process.start(client->filePath("RyxClient"), {"--console", "--update", "-sa127.0.0.1",
                                                  "-sp" + QString::number(server.Port()), "-uanna", "-psecret"});
    // The scripted server answers on this thread: the wait runs its event loop.
    if (!finished.wait(WaitMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
        QFAIL("the update run did not end");
    }
    ConsoleRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    QVERIFY2(run.exitCode == 0, run.Both().constData());
    const QByteArrayList requests = server.Requests();
    QVERIFY2(requests.indexOf("GETCLIENTW") >= 0 && requests.indexOf("GETCLIENTW") < requests.indexOf("GETCLIENT"),
             requests.join(' ').left(300).constData());
    QCOMPARE(ReadFile(client->filePath("RyxClient")), offered);
    QCOMPARE(ReadFile(client->filePath("RyxClient.bak")), running);
    QVERIFY(!QFile::exists(client->filePath("RyxClient.$$$")));
}

QTEST_GUILESS_MAIN(TestWindowedDownload)
#include "tst_windoweddownload.moc"
