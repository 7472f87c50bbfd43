/*
 * Runs real shell commands through RunProcessGroup and checks what comes back: the lines handed to
 * onLine, and a ProcessEnd that tells how the run ended. Most tests use the Run helper, which
 * fills a ProcessRun and collects the output; the others fill one themselves because they need
 * more of its callbacks. Where no process may survive, the script writes its process ids to a file
 * in its start folder, and the test looks them up after the run.
 */
#include "common/util/processrunner.h"

#include "support/processes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

using namespace ryx;
using namespace ryx::test;

namespace {

// What a single run produced: its output lines in the order of their arrival and the way it ended.
struct Captured
{
    QList<QByteArray> lines;
    ProcessEnd end;
};

// The ProcessRun holds bare pointers into command and folder, which is fine because the run is
// over before this function returns. An empty folder is passed as null, and -1 seconds stands for
// no time limit.
Captured Run(const QByteArray& command, int timeoutSeconds = -1, ProcessStop* stop = nullptr, int graceMs = 5000,
             const QByteArray& folder = {})
{
    Captured out;
    ProcessRun run;
    run.commandLine = command.constData();
    run.startFolder = folder.isEmpty() ? nullptr : folder.constData();
    run.timeoutSeconds = timeoutSeconds;
    run.stop = stop;
    run.graceMs = graceMs;
    run.onLine = [&out](const QByteArray& line) { out.lines << line; };
    out.end = RunProcessGroup(run);
    return out;
}

} // namespace

class TestProcessRunner : public QObject
{
    Q_OBJECT

private slots:
    void ends_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("success") << QByteArray("true") << int(ProcessEnd::Exited) << 0 << QByteArray("exit code 0");
        QTest::newRow("exit code") << QByteArray("sh -c \"exit 3\"") << int(ProcessEnd::Exited) << 3
                                   << QByteArray("exit code 3");
        // The shell replaces $$ with its own process id and so kills itself; the code is then the
        // signal number.
        QTest::newRow("killed by a signal") << QByteArray("sh -c \"kill -KILL $$\"") << int(ProcessEnd::Signaled) << 9
                                            << QByteArray("killed by signal 9");
        QTest::newRow("missing program") << QByteArray("/nonexistent/ryx/prog") << int(ProcessEnd::NotStarted) << 2
                                         << QByteArray("could not start, error 2");
        // Blanks alone hold no program name. The code is EINVAL, whose value on Linux is the 22 in
        // the text.
        QTest::newRow("empty command line")
            << QByteArray("  ") << int(ProcessEnd::NotStarted) << EINVAL << QByteArray("could not start, error 22");
    }
    void ends()
    {
        QFETCH(QByteArray, command);
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(QByteArray, text);
        const Captured out = Run(command);
        QCOMPARE(int(out.end.kind), kind);
        QCOMPARE(out.end.code, code);
        QCOMPARE(out.end.Text(), text);
        // Only a normal exit with code 0 counts as success; the other kinds fail whatever their
        // code is.
        QCOMPARE(out.end.Succeeded(), kind == ProcessEnd::Exited && code == 0);
    }

    void bothStreamsLineByLine()
    {
        QTemporaryDir dir;
        // Covers the edge cases of line splitting in one script. Standard error arrives in
        // sequence with standard output, the carriage return before a newline is dropped, an empty
        // line is kept, and the last text is delivered although no newline ends it. The read fails
        // because the command gets no input, so the script does not hang there.
        const Captured out =
            Run("sh -c \"echo one; echo two >&2; printf 'crlf\\r\\n'; echo; read x || echo no input; printf last\"", -1,
                nullptr, 5000, QFile::encodeName(dir.path()));
        QCOMPARE(out.lines, (QList<QByteArray>{"one", "two", "crlf", "", "no input", "last"}));
        QVERIFY(out.end.Succeeded());
    }

    void longLineComesInPieces()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("long.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Ten bytes over the limit: the line arrives as one piece of MaxLine bytes and one of 10,
        // and the next line starts afresh.
        file.write(QByteArray(ProcessRun::MaxLine + 10, 'x') + "\nshort\n");
        file.close();
        const Captured out = Run("cat " + QFile::encodeName(path));
        QCOMPARE(out.lines, (QList<QByteArray>{QByteArray(ProcessRun::MaxLine, 'x'), QByteArray(10, 'x'), "short"}));
    }

    // The limit, a stop and the end of the leader each end the whole group; a member that
    // ignores SIGTERM gets SIGKILL after the grace time.
    void noProcessOutlivesItsRun_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        // The script records two ids, first that of the background sleep, then that of the shell,
        // and prints "started" only after that. The wait keeps the shell alive until the limit of
        // one second.
        QTest::newRow("time limit") << QByteArray("sleep 300 & echo $! >> pids; echo $$ >> pids; echo started; wait")
                                    << 1 << false << int(ProcessEnd::TimedOut) << 1;
        // An ignored signal stays ignored in child processes, so neither the shell nor its sleep
        // reacts to SIGTERM and only the later SIGKILL ends them.
        QTest::newRow("stopped, SIGTERM ignored")
            << QByteArray("trap '' TERM; sleep 300 & echo $! >> pids; echo $$ >> pids; echo started; "
                          "while :; do sleep 0.1; done")
            << -1 << true << int(ProcessEnd::Stopped) << 0;
        // The sleep inherits the output pipe and would hold it open for 300 seconds, so the run
        // cannot simply wait for the end of the output.
        QTest::newRow("leader ends, its background child with it")
            << QByteArray("sleep 300 & echo $! >> pids; echo $$ >> pids; echo started") << -1 << false
            << int(ProcessEnd::Exited) << 0;
        // The opposite case: the sleep holds no pipe, so the output ends while a member of the
        // group is still alive.
        QTest::newRow("background child closed the output")
            << QByteArray("sleep 300 >/dev/null 2>&1 & echo $! >> pids; echo $$ >> pids; echo started") << -1 << false
            << int(ProcessEnd::Exited) << 0;
    }
    void noProcessOutlivesItsRun()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, timeout);
        QFETCH(bool, stop);
        QFETCH(int, kind);
        QFETCH(int, code);
        QTemporaryDir dir;
        ProcessStop token;
        std::thread stopper;
        Captured out;
        ProcessRun run;
        const QByteArray command = "sh -c \"" + script + "\"";
        const QByteArray folder = QFile::encodeName(dir.path());
        run.commandLine = command.constData();
        run.startFolder = folder.constData();
        run.timeoutSeconds = timeout;
        run.stop = &token;
        run.graceMs = 300;
        run.onLine = [&](const QByteArray& line) {
            out.lines << line;
            // Stopped from another thread once the script is under way.
            if (stop && line == "started")
                stopper = std::thread([&token] { token.Stop(); });
        };
        out.end = RunProcessGroup(run);
        // The thread uses the token, and destroying a std::thread that is still joinable
        // terminates the program. In rows without a stop no thread was started and there is
        // nothing to join.
        if (stopper.joinable())
            stopper.join();
        QCOMPARE(int(out.end.kind), kind);
        QCOMPARE(out.end.code, code);
        QCOMPARE(out.lines.value(0), QByteArray("started"));
        const QList<pid_t> pids = ReadPids(dir.filePath("pids"));
        QCOMPARE(pids.size(), 2);
        for (pid_t pid : pids)
            QVERIFY2(!ProcessAlive(pid), qPrintable(QString::number(pid)));
    }

    void stoppedTokenStartsNothing()
    {
        QTemporaryDir dir;
        ProcessStop token;
        // Stopped before the run begins. The missing marker file then proves that the command was
        // never started, not merely ended early.
        token.Stop();
        QVERIFY(token.IsStopped());
        const QString marker = dir.filePath("ran");
        const Captured out = Run("touch " + QFile::encodeName(marker), -1, &token);
        QCOMPARE(int(out.end.kind), int(ProcessEnd::Stopped));
        QCOMPARE(out.end.Text(), QByteArray("stopped, the build was given up"));
        QVERIFY(!QFile::exists(marker));
    }

    void ticksWhileRunning()
    {
        QTemporaryDir dir;
        const QString release = dir.filePath("release");
        int ticks = 0;
        ProcessRun run;
        const QByteArray command = "sh -c \"while [ ! -e " + QFile::encodeName(release) + " ]; do sleep 0.02; done\"";
        run.commandLine = command.constData();
        run.tickMs = 10;
        // The command ends only after the third tick.
        run.onTick = [&] {
            // Opening the file for writing creates it, which ends the loop of the shell. The count
            // may pass three, because more ticks can come before the shell looks again.
            if (++ticks == 3)
                QFile(release).open(QIODevice::WriteOnly);
        };
        QVERIFY(RunProcessGroup(run).Succeeded());
        QVERIFY(ticks >= 3);
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
