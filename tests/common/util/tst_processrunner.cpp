#include "common/util/processrunner.h"

#include "support/processes.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

#include <unistd.h>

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
        QTest::newRow("time limit") << QByteArray("sleep 300 & echo $! >> pids; echo $$ >> pids; echo started; wait")
                                    << 1 << false << int(ProcessEnd::TimedOut) << 1;
        QTest::newRow("stopped, SIGTERM ignored")
            << QByteArray("trap '' TERM; sleep 300 & echo $! >> pids; echo $$ >> pids; echo started; "
                          "while :; do sleep 0.1; done")
            << -1 << true << int(ProcessEnd::Stopped) << 0;
        QTest::newRow("leader ends, its background child with it")
            << QByteArray("sleep 300 & echo $! >> pids; echo $$ >> pids; echo started") << -1 << false
            << int(ProcessEnd::Exited) << 0;
        QTest::newRow("background child closed the output")
            << QByteArray("sleep 300 >/dev/null 2>&1 & echo $! >> pids; echo $$ >> pids; echo started") << -1 << false
            << int(ProcessEnd::Exited) << 0;
        QTest::newRow("background child closed the output and ignores SIGTERM")
            << QByteArray("trap '' TERM; sleep 300 >/dev/null 2>&1 & echo $! >> pids; echo $$ >> pids; echo started")
            << -1 << false << int(ProcessEnd::Exited) << 0;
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

    // The token's observer hears of each command's group as it starts, with what tells it apart
    // later, and once more when nothing of it is left.
    void groupObserverSeesEachCommand()
    {
        QTemporaryDir dir;
        ProcessStop token;
        QList<ProcessGroupId> seen;
        // The leader is not collected while the observer is told: its /proc entry is still there.
        QList<bool> leaderThereWhenSeen;
        token.SetGroupObserver([&](const ProcessGroupId& id) {
            seen << id;
            leaderThereWhenSeen << (id.IsSet() && QFile::exists(QString("/proc/%1/stat").arg(id.group)));
        });
        QFile bootFile("/proc/sys/kernel/random/boot_id");
        QVERIFY(bootFile.open(QIODevice::ReadOnly));
        const QByteArray boot = bootFile.readAll().trimmed();
        for (int command = 0; command < 2; ++command) {
            const Captured out = Run("sh -c \"echo $$; sleep 300 >/dev/null 2>&1 &\"", -1, &token);
            QVERIFY(out.end.Succeeded());
            QCOMPARE(seen.size(), 2 * (command + 1));
            const ProcessGroupId started = seen[2 * command];
            QVERIFY(started.IsSet());
            QCOMPARE(started.group, out.lines.value(0).toLongLong());
            QVERIFY(started.leaderStart > 0);
            QCOMPARE(started.boot, boot);
            QVERIFY(leaderThereWhenSeen[2 * command]);
            QVERIFY(!seen[2 * command + 1].IsSet());
            QVERIFY(!GroupAlive(pid_t(started.group)));
        }
        QVERIFY(seen[0].group != seen[2].group);
    }

    // What a killed server's build left is ended at the next start only when it is still that
    // group: the recorded leader (same start time) or, the leader gone, members that started
    // after it, of our account, in this boot.
    void leftGroups_data()
    {
        QTest::addColumn<QStringList>("program");
        QTest::addColumn<bool>("leaderEnds");
        QTest::addColumn<qint64>("startShift"); // added to the recorded start time
        QTest::addColumn<bool>("otherBoot");
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<int>("graceMs");
        QTest::addColumn<int>("result");
        const QStringList sleeper{"sh", "-c", "sleep 300 & sleep 300"};
        const QStringList orphan{"sh", "-c", "sleep 300 & exit 0"};
        QTest::newRow("the recorded leader runs")
            << sleeper << false << qint64(0) << false << false << 5000 << int(LeftGroupEnd::Terminated);
        QTest::newRow("leader gone, its member runs")
            << orphan << true << qint64(0) << false << false << 5000 << int(LeftGroupEnd::Terminated);
        QTest::newRow("SIGTERM ignored") << QStringList{"sh", "-c", "trap '' TERM; sleep 300 & sleep 300"} << false
                                         << qint64(0) << false << false << 200 << int(LeftGroupEnd::Killed);
        QTest::newRow("the number is another leader's now")
            << sleeper << false << qint64(-1) << false << false << 5000 << int(LeftGroupEnd::NotOurs);
        QTest::newRow("leader gone, a member older than the recorded leader")
            << orphan << true << qint64(1000000) << false << false << 5000 << int(LeftGroupEnd::NotOurs);
        QTest::newRow("recorded in another boot")
            << sleeper << false << qint64(0) << true << false << 5000 << int(LeftGroupEnd::Gone);
        QTest::newRow("nothing left") << QStringList{"true"} << true << qint64(0) << false << false << 5000
                                      << int(LeftGroupEnd::Gone);
        QTest::newRow("another account") << QStringList{"setpriv",        "--reuid=65534", "--regid=65534",
                                                        "--clear-groups", "sleep",         "300"}
                                         << false << qint64(0) << false << true << 5000 << int(LeftGroupEnd::NotOurs);
    }
    void leftGroups()
    {
        QFETCH(QStringList, program);
        QFETCH(bool, leaderEnds);
        QFETCH(qint64, startShift);
        QFETCH(bool, otherBoot);
        QFETCH(bool, otherUser);
        QFETCH(int, graceMs);
        QFETCH(int, result);
        if (otherUser && (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty()))
            QSKIP("needs root and setpriv to start a process of another account");
        LooseGroup loose(program);
        QVERIFY(loose.Group() > 0);
        ProcessGroupId id = ProcessGroupId::Of(loose.Group());
        QVERIFY(id.IsSet());
        QCOMPARE(id.group, qint64(loose.Group()));
        if (leaderEnds)
            loose.CollectLeader();
        else if (otherUser) {
            // setpriv has become the other account's sleep once its uid shows.
            const auto otherUid = [&loose] {
                QFile status(QString("/proc/%1/status").arg(loose.Group()));
                return status.open(QIODevice::ReadOnly) && status.readAll().contains("\nUid:\t65534");
            };
            QTRY_VERIFY_WITH_TIMEOUT(otherUid(), 10000);
        }
        if (program.join(' ').contains("trap '' TERM")) {
            // A SIGTERM sent before the shell has run its trap would end it.
            const auto ignoresTerm = [&loose] {
                QFile status(QString("/proc/%1/status").arg(loose.Group()));
                if (!status.open(QIODevice::ReadOnly))
                    return false;
                for (const QByteArray& line : status.readAll().split('\n'))
                    if (line.startsWith("SigIgn:"))
                        return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(ignoresTerm(), 10000);
        }
        id.leaderStart += startShift;
        if (otherBoot)
            id.boot = "00000000-0000-0000-0000-000000000000";
        const bool aliveBefore = GroupAlive(loose.Group());
        QCOMPARE(int(EndLeftGroup(id, graceMs)), result);
        const bool ended = result == int(LeftGroupEnd::Terminated) || result == int(LeftGroupEnd::Killed);
        // What was not ours runs on untouched; what was ended is gone.
        QCOMPARE(GroupAlive(loose.Group()), ended ? false : aliveBefore);
        QCOMPARE(aliveBefore, program.first() != "true");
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
