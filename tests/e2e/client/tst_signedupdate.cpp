// Signed client updates end to end: RyxServer --make-update-key and --sign-update make the key
// and RyxClient.sig, the real server offers the signature, and RyxClient --console --update with
// an UpdateKey swaps in only the program that key signed.

#include "e2e/client/consolerun.h"
#include "e2e/client/serverfixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace ryx::test;

namespace {

// Each row of update() puts a second client program into the server's folder, with or without a
// signature beside it, runs a fresh copy of the first client against it and compares the bytes of
// the files left behind. The two keys and the running server are made once in initTestCase and
// shared by the rows, so update() itself resets the offered program and its signature.
constexpr int WaitMs = 60000;

ConsoleRun Run(const QString& program, const QStringList& args)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set in the shell that runs the tests must not reach the programs; the account
    // comes from the arguments alone.
    environment.remove(QStringLiteral("RYX_PASSWORD"));
    process.setProcessEnvironment(environment);
    process.start(program, args);
    return FinishRun(process, WaitMs);
}

} // namespace

class TestSignedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void update_data();
    void update();

private:
    // A new key pair in `file`; the UpdateKey line's value.
    QByteArray MakeKey(const QString& file);

    ServerFixture m_server;
    QTemporaryDir m_keys;
    QByteArray m_key;      // signs the offered client
    QByteArray m_otherKey; // signs nothing the server offers
};

QByteArray TestSignedUpdate::MakeKey(const QString& file)
{
    const ConsoleRun run = Run(QStringLiteral(RYX_SERVER_BIN), {"--make-update-key", file});
    // One line with 64 lowercase hex digits, which is a key of 32 bytes.
    const QRegularExpressionMatch line =
        QRegularExpression(QStringLiteral("^UpdateKey=([0-9a-f]{64})\n$")).match(QString::fromLatin1(run.out));
    if (run.exitCode != 0 || !line.hasMatch())
        qWarning("%s", run.Both().constData());
    // Without a match the capture is empty, and initTestCase turns an empty key into a failure.
    return line.captured(1).toLatin1();
}

void TestSignedUpdate::initTestCase()
{
    QVERIFY(m_keys.isValid());
    m_key = MakeKey(m_keys.filePath("update.key"));
    m_otherKey = MakeKey(m_keys.filePath("other.key"));
    // Equal keys would make the row signed by other.key a valid update.
    QVERIFY(!m_key.isEmpty() && !m_otherKey.isEmpty() && m_key != m_otherKey);
    m_server.Start();
}

void TestSignedUpdate::cleanupTestCase()
{
    m_server.Stop();
}

void TestSignedUpdate::update_data()
{
    QTest::addColumn<QString>("signingKey"); // empty: no RyxClient.sig
    QTest::addColumn<bool>("expectedKey");   // the client's UpdateKey is the signing key's
    QTest::addColumn<bool>("swapped");
    QTest::newRow("signed by the expected key") << "update.key" << true << true;
    QTest::newRow("signed by another key") << "other.key" << true << false;
    QTest::newRow("unsigned") << QString() << true << false;
}

void TestSignedUpdate::update()
{
    QFETCH(QString, signingKey);
    QFETCH(bool, expectedKey);
    QFETCH(bool, swapped);
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), m_server.Path("RyxClient")));
    // The rows share this folder: a signature left by the row before would turn the unsigned row
    // into a signed one.
    QFile::remove(m_server.Path("RyxClient.sig"));
    if (!signingKey.isEmpty()) {
        const ConsoleRun sign = Run(QStringLiteral(RYX_SERVER_BIN),
                                    {"--sign-update", m_keys.filePath(signingKey), "--dir", m_server.Path(".")});
        QVERIFY2(sign.exitCode == 0, sign.Both().constData());
        // 128 hex digits are a signature of 64 bytes.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{128}\n$"))
                    .match(QString::fromLatin1(ReadFile(m_server.Path("RyxClient.sig"))))
                    .hasMatch());
    }

    QTemporaryDir client;
    QVERIFY(client.isValid());
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), client.filePath("RyxClient")));
    // The key was printed in lowercase and is written here in uppercase, so the accepted row also
    // shows that the client takes either case.
    QVERIFY(WriteFile(client.filePath("RyxClient.ini"),
                      "[Client]\nUpdateKey=" + (expectedKey ? m_key : m_otherKey).toUpper() + "\n"));
    // Read before the run, because a swap replaces this file; afterwards these bytes must be in
    // RyxClient.bak or still in place.
    const QByteArray running = ReadFile(client.filePath("RyxClient"));
    const ConsoleRun run =
        Run(client.filePath("RyxClient"),
            {"--console", "--update", "-sa127.0.0.1", "-sp" + QString::number(m_server.Port()), "-uanna", "-psecret"});
    QVERIFY(!QFile::exists(client.filePath("RyxClient.$$$")));
    // With an UpdateKey set this notice must be absent in the unsigned row too, where the update
    // is refused instead.
    QVERIFY2(!run.Both().contains("Updates are not verified"), run.Both().constData());
    if (swapped) {
        QVERIFY2(run.exitCode == 0, run.Both().constData());
        QCOMPARE(ReadFile(client.filePath("RyxClient")), ReadFile(m_server.Path("RyxClient")));
        QCOMPARE(ReadFile(client.filePath("RyxClient.bak")), running);
    } else {
        // A refusal has its own exit code and leaves the program as it was, without a backup.
        QVERIFY2(run.exitCode == 1, run.Both().constData());
        QVERIFY2(run.err.contains("the update is not signed by the expected key"), run.Both().constData());
        QCOMPARE(ReadFile(client.filePath("RyxClient")), running);
        QVERIFY(!QFile::exists(client.filePath("RyxClient.bak")));
    }
}

QTEST_GUILESS_MAIN(TestSignedUpdate)
#include "tst_signedupdate.moc"
