// RyxClient --console --update against a scripted server whose download goes wrong in every way
// a server (or whoever answers on its address) can make it: each failure ends the run at once,
// leaves no RyxClient.$$$ and the program as it was.

#include "e2e/client/consolerun.h"
#include "e2e/client/scriptedserver.h"
#include "support/files.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 60000;
// A step that closes the connection instead of answering.
const QByteArray Close = "<close>";

// The file in "UPDP " chunks of 256 bytes, then "UPDEND": one step per client message.
QByteArrayList Chunks(const QByteArray& body)
{
    QByteArrayList steps;
    // mid() cuts the last chunk short: 600 bytes give chunks of 256, 256 and 88 bytes, then
    // "UPDEND". An empty body gives "UPDEND" alone.
    for (qsizetype at = 0; at < body.size(); at += 256)
        steps << "UPDP " + body.mid(at, 256).toHex().toUpper();
    steps << "UPDEND";
    return steps;
}

// Offers build 99 with the true size of `body`: 1000 bytes give "CLIVER 99:1000 <SU> URL:". The
// rows that need a false size write the line out themselves.
QByteArray Offer(const QByteArray& body)
{
    return "CLIVER 99:" + QByteArray::number(body.size()) + " <SU> URL:";
}

// The public half of a key pair made for this call. The secret half is dropped, so nothing can
// have been signed with it. Returns an empty array if libsodium fails.
QByteArray PublicKeyHex()
{
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (sodium_init() < 0 || crypto_sign_keypair(pk, sk) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char*>(pk), sizeof pk).toHex();
}

} // namespace

// Each row gives the client an update offer and a list of answers. The script in the test hands
// out one answer per message while the event loop runs, until the client gives up. Afterwards the
// folder must look as it did before the run.
class TestUpdateFailures : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void failedDownloadLeavesNothing_data();
    void failedDownloadLeavesNothing();

private:
    QString Path(const QString& name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before each row. Every row gets a new folder with an untouched client, so a file left by
// one failure cannot hide or cause another. Replacing the pointer removes the previous folder.
void TestUpdateFailures::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), Path("RyxClient")));
}

// Exit code 4 belongs to the row where the connection is lost; the other rows refuse what the
// server sent and expect 1.
void TestUpdateFailures::failedDownloadLeavesNothing_data()
{
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<QByteArrayList>("steps"); // the answers to "UPDREADY" and each "UPDP-OK"
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");
    const QByteArray next = ReadFile(QStringLiteral(RYX_CLIENT_NEXT_BIN));
    // A negative size must count as 0. "4142" is hex for two bytes, which is already more than
    // that, so the first chunk is refused.
    QTest::newRow("size -1") << QByteArray("CLIVER 99:-1 <SU> URL:") << QByteArrayList{"UPDP 4142", "UPDEND"}
                             << QByteArray() << 1 << QByteArray("more than the 0 bytes");
    // Without a colon there is no size to read, and the outcome must be the same as for size 0.
    QTest::newRow("no colon") << QByteArray("CLIVER 99 <SU> URL:") << QByteArrayList{"UPDP 4142", "UPDEND"}
                              << QByteArray() << 1 << QByteArray("more than the 0 bytes");
    // "414243" decodes to three bytes against the two offered.
    QTest::newRow("more bytes than offered")
        << QByteArray("CLIVER 99:2 <SU> URL:") << QByteArrayList{"UPDP 414243", "UPDEND"} << QByteArray() << 1
        << QByteArray("more than the 2 bytes");
    QTest::newRow("close mid-download") << QByteArray("CLIVER 99:1000 <SU> URL:") << QByteArrayList{"UPDP 4142", Close}
                                        << QByteArray() << 4 << QByteArray("closed the connection");
    QTest::newRow("UPDEND without bytes")
        << QByteArray("CLIVER 99:1000 <SU> URL:") << QByteArrayList{"UPDEND"} << QByteArray() << 1
        << QByteArray("Server cannot send client exe body. Update failed");
    QTest::newRow("markers only") << QByteArray("CLIVER 99:1000 <SU> URL:") << QByteArrayList{"UPDP _^_^", "UPDEND"}
                                  << QByteArray() << 1 << QByteArray("a chunk without bytes");
    // The first chunk is good, so this checks that an empty one is refused in mid-download as well
    // as at the start.
    QTest::newRow("empty chunk") << QByteArray("CLIVER 99:1000 <SU> URL:")
                                 << QByteArrayList{"UPDP 4142", "UPDP ", "UPDEND"} << QByteArray() << 1
                                 << QByteArray("a chunk without bytes");
    // The newer program itself, whole and of the offered build, but unsigned.
    QTest::newRow("signature refused") << Offer(next) << Chunks(next) << "[Client]\nUpdateKey=" + PublicKeyHex() + "\n"
                                       << 1 << QByteArray("the update is not signed by the expected key");
}

void TestUpdateFailures::failedDownloadLeavesNothing()
{
    QFETCH(QByteArray, offer);
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArray, ini);
    if (!ini.isEmpty())
        QVERIFY(WriteFile(Path("RyxClient.ini"), ini));
    // The program's bytes before the run, compared with the file after it.
    const QByteArray program = ReadFile(Path("RyxClient"));

    ScriptedServer server(true);
    int step = 0;
    server.SetScript([&](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message == "CHKUPDT") {
            peer.Send(offer);
        } else if (message == "GETSIG") {
            // The answer carries no signature after the keyword, so the program in the last row
            // arrives unsigned.
            peer.Send("UPDSIG");
        } else if (message == "GETCLIENT") {
            peer.Send("UPDSTART RyxClient.exe");
        } else if (message == "UPDREADY" || message == "UPDP-OK") {
            // "UPDREADY" and each "UPDP-OK" use up one step. Once the list is used up, value()
            // falls back to "UPDEND", so a client that asks for more than the row planned still
            // gets an answer.
            const QByteArray answer = steps.value(step++, "UPDEND");
            if (answer == Close)
                peer.Close();
            else
                peer.Send(answer);
        } else {
            // Tells the caller that the script sent nothing for this message.
            return false;
        }
        return true;
    });

    QProcess client;
    // Created before start(), so the signal cannot be missed. Its wait() runs the event loop,
    // which the scripted server needs to answer.
    QSignalSpy finished(&client, &QProcess::finished);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set in the environment of whoever runs the tests must not reach the client; it
    // gets its password by -p.
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    client.setProcessEnvironment(environment);
    client.start(Path("RyxClient"), {"--console", "--update", "--idle-timeout", "0", "-sa127.0.0.1",
                                     "-sp" + QString::number(server.Port()), "-uanna", "-psecret"});
    // The scripted server answers on this thread; without a timeout only the failure ends the run.
    if (!finished.wait(WaitMs)) {
        client.kill();
        client.waitForFinished(WaitMs);
        QFAIL("the update run did not end by itself");
    }
    ConsoleRun run;
    run.exitCode = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    run.out = client.readAllStandardOutput();
    run.err = client.readAllStandardError();
    // Compares with the row's "exitCode" column; a crash was turned into -1 above and so matches
    // no row.
    QTEST(run.exitCode, "exitCode");
    QFETCH(QByteArray, said);
    QVERIFY2(run.Both().contains(said), run.Both().constData());
    QVERIFY2(!QFile::exists(Path("RyxClient.$$$")), run.Both().constData());
    // The program must be the same byte for byte. Together with the check for RyxClient.bak this
    // shows that the swap of old and new program never began.
    QCOMPARE(ReadFile(Path("RyxClient")), program);
    QVERIFY(!QFile::exists(Path("RyxClient.bak")));
}

QTEST_GUILESS_MAIN(TestUpdateFailures)
#include "tst_updatefailures.moc"
