// RyxServer's commands for signed client updates (--make-update-key, --sign-update) and what the
// real server then offers: "GETSIG" answered with RyxClient.sig, and a RyxClient changed after
// it was signed offered unsigned, said at start.

#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/serverprocess.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace ryx::test;

namespace {

constexpr int WaitMs = 30000;

// The outcome of one finished command. exitCode stays -1 unless the process ended by itself, so it
// can match neither the 0 nor the 1 the tests expect.
struct CommandRun
{
    int exitCode = -1;
    QByteArray out, err;
};

// Runs the server binary to its end and gathers both output streams. A command that hangs is
// killed after WaitMs and waited for again, so that it is collected before its output is read.
CommandRun RunServer(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(RYX_SERVER_BIN), args);
    CommandRun run;
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

// The functions share m_dir. update.key is made there once, must survive every refusal unchanged,
// and then signs the client in signatureOffered.
class TestUpdateKey : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void makeKey();
    void refusals_data();
    void refusals();
    void signatureOffered();

private:
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

void TestUpdateKey::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(WriteFile(Path("notakey"), "not a key\n"));
    QVERIFY(QDir().mkpath(Path("empty")));
    // The command under test makes the shared key itself, so the later signing also shows that the
    // server can read back its own key file.
    const CommandRun made = RunServer({"--make-update-key", Path("update.key")});
    QVERIFY2(made.exitCode == 0, made.err.constData());
}

void TestUpdateKey::makeKey()
{
    // Needs a name of its own, because the command refuses a file that exists and update.key is
    // already there.
    const CommandRun run = RunServer({"--make-update-key", Path("fresh.key")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(
        QRegularExpression(QStringLiteral("^UpdateKey=[0-9a-f]{64}\n$")).match(QString::fromLatin1(run.out)).hasMatch(),
        run.out.constData());
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(Path("fresh.key")).constData(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits. Only the owner may read or
    // write the file, since it holds the secret key.
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    // libsodium's secret key: the seed, then the public key printed.
    const QByteArray secret = ReadFile(Path("fresh.key"));
    // 64 bytes written as 128 hex digits, plus one closing character.
    QCOMPARE(secret.size(), 129);
    // Offset 64 skips the 32-byte seed in hex, and offset 10 skips the text "UpdateKey=" in the
    // printed line.
    QCOMPARE(secret.mid(64, 64), run.out.mid(10, 64));
}

void TestUpdateKey::refusals_data()
{
    QTest::addColumn<QStringList>("args"); // {dir} stands for the test's folder
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("key file exists") << QStringList{"--make-update-key", "{dir}/update.key"} << QByteArray("exists");
    QTest::newRow("no key file named") << QStringList{"--make-update-key"} << QByteArray("usage");
    QTest::newRow("key file in a missing folder")
        << QStringList{"--make-update-key", "{dir}/none/k.key"} << QByteArray("cannot create");
    QTest::newRow("no key to sign with") << QStringList{"--sign-update", "{dir}/missing.key", "--dir", "{dir}"}
                                         << QByteArray("cannot read");
    QTest::newRow("a file that holds no key")
        << QStringList{"--sign-update", "{dir}/notakey", "--dir", "{dir}"} << QByteArray("holds no update key");
    // The key is good and the folder exists, so the absent program is the one reason left to
    // refuse.
    QTest::newRow("no RyxClient to sign")
        << QStringList{"--sign-update", "{dir}/update.key", "--dir", "{dir}/empty"} << QByteArray("there is no");
    QTest::newRow("--dir is no folder") << QStringList{"--sign-update", "{dir}/update.key", "--dir", "{dir}/notakey"}
                                        << QByteArray("is not a folder");
}

// A refused command must exit with 1, give its reason on standard error alone and leave the files
// as they were.
void TestUpdateKey::refusals()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, reason);
    const QByteArray keyBefore = ReadFile(Path("update.key"));
    const CommandRun run = RunServer(args.replaceInStrings(QStringLiteral("{dir}"), m_dir.path()));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(reason), run.err.constData());
    QVERIFY(run.out.isEmpty());
    // For the "key file exists" row this proves that the old key was not overwritten before the
    // command gave up.
    QCOMPARE(ReadFile(Path("update.key")), keyBefore);
    QVERIFY(!QFile::exists(Path("empty/RyxClient.sig")));
}

// The order matters: the program must exist before it is signed, and the signature before the
// server starts, or the first start would not be the quiet one checked here.
void TestUpdateKey::signatureOffered()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    QVERIFY(server.WriteSettings("LoginFailLimit=0\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=" +
                                 CheapVerifier("secret") + "\nName 1=Anna\nEnabled 1=1\n"));
    QVERIFY(WriteFile(server.Path("RyxClient"), QByteArray(1000, 'x')));
    const CommandRun sign = RunServer({"--sign-update", Path("update.key"), "--dir", server.Folder()});
    QVERIFY2(sign.exitCode == 0, sign.err.constData());
    const QByteArray signature = ReadFile(server.Path("RyxClient.sig")).trimmed();
    // An Ed25519 signature is 64 bytes, so 128 hex digits once the line end is trimmed.
    QCOMPARE(signature.size(), 128);
    QVERIFY(server.Start());
    QVERIFY(!server.Output().contains("offered unsigned"));

    // A connection that has not logged in gets an error instead of the signature.
    FramedClient early;
    QVERIFY(early.Connect(server.Port()));
    early.Send("GETSIG");
    QCOMPARE(early.Next(), QByteArray("ERRAUTH"));

    FramedClient client;
    QVERIFY(client.LogIn(server.Port(), "anna", "secret"));
    client.Send("GETSIG");
    // The reply must be in upper case, whichever case the file uses.
    QCOMPARE(client.Next(), "UPDSIG " + signature.toUpper());

    // Replaced after it was signed: offered unsigned, and the next start says so.
    QVERIFY(WriteFile(server.Path("RyxClient"), QByteArray(1000, 'y')));
    QFile program(server.Path("RyxClient"));
    QVERIFY(program.open(QIODevice::ReadWrite));
    // The new program has the same size as the old one, and both files may be written within one
    // clock tick of the file system. Moving its time 60 seconds ahead makes it plainly newer than
    // the signature.
    QVERIFY(program.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    program.close();
    client.Send("GETSIG");
    // The running server notices the change without a restart and answers with no signature behind
    // the word.
    QCOMPARE(client.Next(), QByteArray("UPDSIG"));
    QVERIFY(server.Stop());
    QVERIFY(server.Start());
    QVERIFY2(server.WaitForOutput("is newer than " + QFile::encodeName(server.Path("RyxClient.sig")) +
                                  ": the client is offered unsigned"),
             server.Output().constData());
}

QTEST_GUILESS_MAIN(TestUpdateKey)
#include "tst_updatekey.moc"
