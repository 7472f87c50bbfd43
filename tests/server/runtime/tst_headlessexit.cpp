// The headless server's exit codes: the mapping of each way a run ends to its code, the real
// CHeadlessServer ending each way in this process, and the real program ending two ways.

#include "support/files.h"
#include "support/processes.h"
#include "support/serverprocess.h"

#include "server/app/headless.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace ryx;
using namespace ryx::test;

// The exit codes are checked in three layers. The first table holds the codes as plain numbers and
// tests ServerExitCode against them; the other two tests take their wanted code from
// ServerExitCode, so a changed number fails in the first table only. They run a CHeadlessServer in
// this process and the built program as a child process, each from a settings file written for the
// row. The declaration here lets a ServerOutcome be a table column that QFETCH can read.
Q_DECLARE_METATYPE(ryx::ServerOutcome)

namespace {

// Each row's rule, with what was got, for a failure to name.
QByteArray Broken(const QString& rule, int got, int wanted)
{
    // Each arg fills the lowest marker left in the text, so a rule must not hold a marker such as
    // %2 of its own.
    return QStringLiteral("%1: got %2, wanted %3").arg(rule).arg(got).arg(wanted).toLocal8Bit();
}

} // namespace

class TestHeadlessExit : public QObject
{
    Q_OBJECT

private slots:
    void eachOutcomeHasItsCode_data();
    void eachOutcomeHasItsCode();
    void headlessServerEndsWithTheCodeOfItsOutcome_data();
    void headlessServerEndsWithTheCodeOfItsOutcome();
    void programEndsWithTheCodeOfItsOutcome_data();
    void programEndsWithTheCodeOfItsOutcome();
};

void TestHeadlessExit::eachOutcomeHasItsCode_data()
{
    QTest::addColumn<ServerOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("rule");

    QTest::newRow("closed in order") << ServerOutcome::Stopped << 0
                                     << "a run closed in order (SIGTERM, SIGINT, the window) exits 0";
    QTest::newRow("bad command line") << ServerOutcome::BadCommandLine << 1
                                      << "an unknown option or a --dir that names no folder exits 1";
    QTest::newRow("settings file unusable")
        << ServerOutcome::ConfigRefused << 78
        << "a settings file that cannot be used exits 78 (EX_CONFIG), so that a service manager does not restart it";
    // Listening, the command line and the final save share code 1, so the code alone does not tell
    // these failures apart; only a refused settings file has its own.
    QTest::newRow("port cannot be listened on")
        << ServerOutcome::ListenFailed << 1 << "a server that cannot listen exits 1, not 0 and not 78";
    QTest::newRow("final save failed") << ServerOutcome::SaveFailed << 1
                                       << "a close that lost the last-build records exits 1, never 0";
}

void TestHeadlessExit::eachOutcomeHasItsCode()
{
    QFETCH(ServerOutcome, outcome);
    QFETCH(int, code);
    QFETCH(QString, rule);
    const int got = ServerExitCode(outcome);
    QVERIFY2(got == code, Broken(rule, got, code).constData());
}

void TestHeadlessExit::headlessServerEndsWithTheCodeOfItsOutcome_data()
{
    QTest::addColumn<QByteArray>("settings"); // %HELD%: a port in use; %FREE%: a free one
    // What Start must return. Only the rows where it is true go on to Shutdown.
    QTest::addColumn<bool>("starts");
    QTest::addColumn<bool>("loseTheSave");
    QTest::addColumn<ServerOutcome>("outcome");

    QTest::newRow("a port that is no number")
        << QByteArray("[Server]\nPort=abc\n") << false << false << ServerOutcome::ConfigRefused;
    QTest::newRow("a TLS port without its certificate")
        << QByteArray("[Server]\nPort=%FREE%\nTlsPort=%FREE%\n") << false << false << ServerOutcome::ConfigRefused;
    QTest::newRow("a port in use") << QByteArray("[Server]\nPort=%HELD%\n") << false << false
                                   << ServerOutcome::ListenFailed;
    QTest::newRow("started, then closed in order")
        << QByteArray("[Server]\nPort=%FREE%\n") << true << false << ServerOutcome::Stopped;
    // The same settings as the row before; only the lost save turns the outcome from Stopped into
    // SaveFailed.
    QTest::newRow("started, then the final save fails")
        << QByteArray("[Server]\nPort=%FREE%\n") << true << true << ServerOutcome::SaveFailed;
}

void TestHeadlessExit::headlessServerEndsWithTheCodeOfItsOutcome()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, starts);
    QFETCH(bool, loseTheSave);
    QFETCH(ServerOutcome, outcome);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QTcpServer holder;
    // Port 0 lets the system choose. The holder listens until the test function ends, so %HELD% is
    // a port in use during the whole run of the server.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    // Asked for while the holder already listens, so the free port is not the held one.
    const quint16 free = FreePort();
    QVERIFY(free != 0);
    // Every occurrence of a marker is replaced; a row without markers, such as Port=abc, passes
    // through unchanged.
    settings.replace("%HELD%", QByteArray::number(holder.serverPort())).replace("%FREE%", QByteArray::number(free));
    const QString settingsPath = dir.filePath(QStringLiteral("RyxServer.ini"));
    QVERIFY(WriteFile(settingsPath, settings));

    // Declared after the folder, so the server is destroyed before its folder is removed. Both
    // paths are set before Start, whose result depends on the settings file.
    CHeadlessServer server;
    server.Runtime().SetProgramFolder(dir.path());
    server.Runtime().SetSettingsPath(settingsPath);
    QCOMPARE(server.Start(), starts);
    if (starts) {
        if (loseTheSave) {
            // A build has changed the configuration, and its folder has gone meanwhile.
            std::lock_guard lock(server.Runtime().Lock());
            // The folder "gone" is never made, so a save to this path cannot succeed. The path
            // changes only after the start, which has read the good file, and the modified flag
            // gives the close something to save.
            server.Runtime().Config().SetIniPath(dir.filePath(QStringLiteral("gone/RyxServer.ini")));
            server.Runtime().Config().ConfigModified = true;
        }
        // The lock guard ended with the block above, so the test does not hold the server lock
        // while the server closes.
        server.Shutdown();
        QVERIFY(server.Runtime().IsShutDown());
    }
    const int wanted = ServerExitCode(outcome);
    // Rows that did not start come here straight from Start: the exit code must be set by the
    // failed start itself, without a Shutdown.
    QVERIFY2(server.ExitCode() == wanted,
             Broken(QStringLiteral("the headless server ends with the code of its outcome"), server.ExitCode(), wanted)
                 .constData());
}

void TestHeadlessExit::programEndsWithTheCodeOfItsOutcome_data()
{
    QTest::addColumn<QByteArray>("settings"); // after "[Server]\nPort=<a free port>\n"
    QTest::addColumn<bool>("listens");
    QTest::addColumn<ServerOutcome>("outcome");

    QTest::newRow("SIGTERM after a start: closed in order") << QByteArray() << true << ServerOutcome::Stopped;
    // This line follows a valid free port in the file, so the refusal comes from the TLS setting
    // and not from Port.
    QTest::newRow("a TLS port without its certificate: refused")
        << QByteArray("TlsPort=1\n") << false << ServerOutcome::ConfigRefused;
}

void TestHeadlessExit::programEndsWithTheCodeOfItsOutcome()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, listens);
    QFETCH(ServerOutcome, outcome);

    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    QVERIFY(server.WriteSettings(settings));
    QVERIFY(server.Start(listens));
    const int wanted = ServerExitCode(outcome);
    if (listens) {
        // A listening server runs until it is told to stop, so Stop ends it and checks the code. A
        // server that refuses its settings ends by itself and is only waited for below.
        QVERIFY2(server.Stop(wanted), server.Output().constData());
        return;
    }
    QVERIFY(server.Process().waitForFinished(ServerProcess::WaitMs));
    // Checked before the code is read, because QProcess gives a meaningful exit code only after a
    // normal exit, not after a crash.
    QCOMPARE(server.Process().exitStatus(), QProcess::NormalExit);
    const int got = server.Process().exitCode();
    QVERIFY2(got == wanted,
             Broken(QStringLiteral("RyxServer --headless exits with the code of its outcome"), got, wanted) + "\n" +
                 server.Output());
}

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestHeadlessExit)
#include "tst_headlessexit.moc"
