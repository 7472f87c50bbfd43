/*
 * Tests RunProcess mostly with the probe program, which writes its arguments, folder, environment
 * or process id to a file that the test then reads. RunProcess returns 0 when the program was
 * started and -1 when it was not. The code it fills in is the exit code in the first case and the
 * system error number in the second. The last test covers a program that outlives the time limit:
 * it is left running, and the test kills it itself.
 */
#include "common/util/utils.h"
#include "support/files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/types.h>

using namespace ryx;
using namespace ryx::test;

namespace {

// Put at the front of the command lines without quotes, so neither this path nor the file names
// added to it may contain blanks.
const QByteArray kProbe = RYX_PROBE_PATH;

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists for
// kill, so this turns true only after the process has been reaped.
bool Gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

class TestRunProcess : public QObject
{
    Q_OBJECT

private slots:
    void exitCodeIsReported_data();
    void exitCodeIsReported();
    void exitCodeMayBeNull();
    void wordsAreSplitAsWindowsProgramsExpect();
    void startsInTheStartFolder();
    void nullStartFolderIsOurs();
    void environmentIsExactlyTheBlock();
    void nullEnvironmentIsInherited();
    void cannotStart_data();
    void cannotStart();
    void leftRunning_data();
    void leftRunning();
};

void TestRunProcess::exitCodeIsReported_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<unsigned long>("expected");
    QTest::newRow("success, waiting without limit") << QByteArray("exit 0") << -1 << 0ul;
    QTest::newRow("failure, waiting without limit") << QByteArray("exit 7") << -1 << 7ul;
    QTest::newRow("failure within a limit") << QByteArray("exit 3") << 60 << 3ul;
    QTest::newRow("high exit code") << QByteArray("exit 255") << 60 << 255ul;
    // A signal is reported as 128 plus its number, here 128 + 9 = 137. The empty arguments make
    // the test use a shell that kills itself instead of the probe.
    QTest::newRow("killed by a signal is no success") << QByteArray("") << 60 << 128ul + SIGKILL;
}

void TestRunProcess::exitCodeIsReported()
{
    QFETCH(QByteArray, arguments);
    QFETCH(int, timeout);
    QFETCH(unsigned long, expected);
    const QByteArray command = arguments.isEmpty() ? QByteArray("sh -c \"kill -KILL $$\"") : kProbe + ' ' + arguments;
    // A start value that no row expects, so a code that was never written cannot pass.
    unsigned long code = 12345;
    QCOMPARE(RunProcess(command.constData(), timeout, nullptr, &code, nullptr), 0);
    QCOMPARE(code, expected);
}

void TestRunProcess::exitCodeMayBeNull()
{
    QCOMPARE(RunProcess((kProbe + " exit 5").constData(), 60, nullptr, nullptr, nullptr), 0);
    QCOMPARE(RunProcess("no-such-program-ryx", 60, nullptr, nullptr, nullptr), -1);
}

void TestRunProcess::wordsAreSplitAsWindowsProgramsExpect()
{
    QTemporaryDir dir;
    const QString out = dir.filePath("args.txt");
    // Quotes group words and are removed, also in the middle of a word: x"y z" arrives as the
    // single argument xy z.
    const QByteArray command = kProbe + " args " + QFile::encodeName(out) + " plain \"two words\" x\"y z\"";
    unsigned long code = 1;
    QCOMPARE(RunProcess(command.constData(), 60, nullptr, &code, nullptr), 0);
    QCOMPARE(code, 0ul);
    QCOMPARE(ReadFile(out), QByteArray("plain\ntwo words\nxy z\n"));
}

void TestRunProcess::startsInTheStartFolder()
{
    QTemporaryDir dir;
    // The probe reports what getcwd returns, a path with symbolic links resolved, so the expected
    // folder is resolved too.
    const QString folder = QDir(dir.path()).canonicalPath();
    const QString out = dir.filePath("cwd.txt");
    unsigned long code = 1;
    const QByteArray command = kProbe + " cwd " + QFile::encodeName(out);
    QCOMPARE(RunProcess(command.constData(), 60, QFile::encodeName(folder).constData(), &code, nullptr), 0);
    QCOMPARE(code, 0ul);
    QCOMPARE(ReadFile(out), QFile::encodeName(folder) + '\n');
}

void TestRunProcess::nullStartFolderIsOurs()
{
    QTemporaryDir dir;
    const QString out = dir.filePath("cwd.txt");
    QCOMPARE(RunProcess((kProbe + " cwd " + QFile::encodeName(out)).constData(), 60, nullptr, nullptr, nullptr), 0);
    QCOMPARE(ReadFile(out), QFile::encodeName(QDir::currentPath()) + '\n');
}

void TestRunProcess::environmentIsExactlyTheBlock()
{
    QTemporaryDir dir;
    const QString out = dir.filePath("env.txt");
    // Each entry ends in a null byte, and the one the compiler adds to the literal closes the
    // block as an empty entry. "EMPTY=" shows that a variable without a value is still passed on.
    const char block[] = "RYX_ONE=1\0RYX_TWO=with blank\0EMPTY=\0";
    unsigned long code = 1;
    const QByteArray command = kProbe + " env " + QFile::encodeName(out);
    QCOMPARE(RunProcess(command.constData(), 60, nullptr, &code, block), 0);
    QCOMPARE(code, 0ul);
    QCOMPARE(ReadFile(out), QByteArray("RYX_ONE=1\nRYX_TWO=with blank\nEMPTY=\n"));

    // An empty block: the program still starts (found on our PATH) with no environment at all.
    QCOMPARE(RunProcess(command.constData(), 60, nullptr, &code, "\0"), 0);
    QCOMPARE(ReadFile(out), QByteArray());
}

void TestRunProcess::nullEnvironmentIsInherited()
{
    QTemporaryDir dir;
    const QString out = dir.filePath("env.txt");
    // Set in this process, so the probe can see it only by inheriting our environment.
    qputenv("RYX_INHERITED", "yes");
    QCOMPARE(RunProcess((kProbe + " env " + QFile::encodeName(out)).constData(), 60, nullptr, nullptr, nullptr), 0);
    qunsetenv("RYX_INHERITED");
    QVERIFY(ReadFile(out).split('\n').contains("RYX_INHERITED=yes"));
}

void TestRunProcess::cannotStart_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("startFolder");
    QTest::addColumn<unsigned long>("error");
    QTest::newRow("missing program on PATH") << QByteArray("no-such-program-ryx -x") << QByteArray() << 2ul;
    QTest::newRow("missing program by path") << QByteArray("/nonexistent/ryx/prog") << QByteArray() << 2ul;
    // The probe itself exists, so the error 2 comes from the folder.
    QTest::newRow("missing start folder") << kProbe + " exit 0" << QByteArray("/nonexistent/ryx/folder") << 2ul;
    // The file exists but has no execute permission, which gives EACCES instead of the error for a
    // missing file.
    QTest::newRow("not a program") << QByteArray("/etc/passwd") << QByteArray() << static_cast<unsigned long>(EACCES);
    QTest::newRow("empty command line") << QByteArray("   ") << QByteArray() << static_cast<unsigned long>(EINVAL);
}

void TestRunProcess::cannotStart()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, startFolder);
    QFETCH(unsigned long, error);
    // Starts at 0, which no row expects, so the error number must really have been written.
    unsigned long code = 0;
    QCOMPARE(
        RunProcess(command.constData(), 60, startFolder.isEmpty() ? nullptr : startFolder.constData(), &code, nullptr),
        -1);
    QCOMPARE(code, error);
}

void TestRunProcess::leftRunning_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<unsigned long>("expectedCode");
    QTest::addColumn<qint64>("minimumWait");
    // The limit is 2000 ms; the 100 ms below it leave room for timer inaccuracy. StillActive in
    // place of an exit code tells that the limit ran out first.
    QTest::newRow("two-second limit on a long sleeper") << 2 << StillActive << qint64(1900);
    // 4242 is the value the test puts into the variable beforehand, so finding it again shows that
    // the call left it alone.
    QTest::newRow("limit 0 returns at once, code not written") << 0 << 4242ul << qint64(0);
}

void TestRunProcess::leftRunning()
{
    QFETCH(int, timeout);
    QFETCH(unsigned long, expectedCode);
    QFETCH(qint64, minimumWait);
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    unsigned long code = 4242;
    QElapsedTimer clock;
    clock.start();
    const QByteArray command = kProbe + " sleep 30 " + QFile::encodeName(pidFile);
    QCOMPARE(RunProcess(command.constData(), timeout, nullptr, &code, nullptr), 0);
    // Read straight after the call, so that the checks and the wait for the pid file do not count
    // towards the time.
    const qint64 waited = clock.elapsed();
    QCOMPARE(code, expectedCode);
    // The limit is honoured: the call does not come back before it ran out.
    QVERIFY2(waited >= minimumWait, qPrintable(QString::number(waited)));

    // The probe writes its id as it starts.
    QTRY_VERIFY_WITH_TIMEOUT(!ReadFile(pidFile).isEmpty(), 10000);
    const pid_t pid = static_cast<pid_t>(ReadFile(pidFile).toLongLong());
    // Must hold before the kill below: an id of 0 would send the signal to our own process group.
    QVERIFY(pid > 0);
    QVERIFY(!Gone(pid));
    // Once it ends it is reaped: no zombie stays behind.
    QCOMPARE(kill(pid, SIGKILL), 0);
    // Reaping takes place some time after the kill, hence the repeated check for up to ten
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(Gone(pid), 10000);
}

QTEST_GUILESS_MAIN(TestRunProcess)
#include "tst_runprocess.moc"
