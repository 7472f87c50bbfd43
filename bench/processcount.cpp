/*
 * Measures a no-op build through a running server twice, first on the machine as it is and then
 * with 1000 extra sleeping processes, and reports the ratio of the two medians. `true` is also
 * spawned directly, as a floor for what the command itself costs. One server and one logged-in
 * client serve both measurements, so the crowd is the main thing that changes. The quiet figures
 * have to be taken before the crowd exists, and the crowd is gone again before the server is asked
 * to stop.
 */
#include "processcount.h"

#include "benchsupport.h"
#include "support/frames.h"
#include "support/serverprocess.h"

#include <QDir>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

// The check on the crowd's size below spells out 1000 in its text; change both together.
constexpr int ExtraProcesses = 1000;
constexpr int Builds = 40;

// Takes its own copy to sort. With an even count it returns the upper of the two middle values:
// for 40 samples that is index 20, the 21st smallest.
double MedianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Children that only sleep, as a busy build machine's other processes; they die with this
// process too (PR_SET_PDEATHSIG), and are ended and collected when this goes.
class Sleepers
{
public:
    explicit Sleepers(int count)
    {
        const pid_t parent = ::getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // If the parent died between fork and prctl, the death signal would never come;
                // the changed parent pid reveals this.
                if (::getppid() != parent)
                    ::_exit(0);
                // The child never leaves this loop, so it never returns into the caller's code or
                // runs its destructors. `pause` returns after a handled signal, hence the loop.
                for (;;)
                    ::pause();
            }
            // A failed fork leaves a smaller crowd instead of throwing; the caller compares
            // Count() with what it asked for.
            if (pid < 0)
                break;
            m_pids.push_back(pid);
        }
    }
    ~Sleepers()
    {
        // All are killed before the first wait, so they die side by side and not one after
        // another.
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    // A copy would kill and wait for the same pids a second time.
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;
    int Count() const { return int(m_pids.size()); }

private:
    std::vector<pid_t> m_pids;
};

int ProcessesNow()
{
    int count = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        // Adds 1 for a name that is a number, a process's folder, and 0 for names such as "self".
        count += numeric;
    }
    return count;
}

// `true` started and collected, as a build's command at the least costs.
double TrueMs()
{
    std::vector<double> ms;
    char name[] = "true";
    char* argv[] = {name, nullptr};
    for (int i = 0; i < Builds; ++i) {
        QElapsedTimer timer;
        timer.start();
        pid_t pid = 0;
        Check(::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0, "true started");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return MedianOf(ms);
}

// "BUILD True" to "BUILDEND", the median of Builds after two not counted. The project is free
// again only a moment after "BUILDEND": a request that finds it busy is sent again.
double BuildMs(ryx::test::FramedClient& client)
{
    std::vector<double> ms;
    for (int i = 0; i < Builds + 2; ++i) {
        QElapsedTimer timer;
        QByteArrayList replies;
        for (int attempt = 0; attempt < 1000 && (replies.isEmpty() || replies.last() == "ERRBUSY"); ++attempt) {
            replies.clear();
            // Restarted on each attempt, so time spent on "ERRBUSY" answers stays out of the
            // figure.
            timer.start();
            client.Send("BUILD True");
            for (QByteArray message = client.Next(); !message.isNull(); message = client.Next()) {
                replies << message;
                if (message == "BUILDEND" || message == "ERRBUSY")
                    break;
            }
        }
        // "ERRBUILD" can stand among the replies even when "BUILDEND" is last, so both are
        // checked.
        Check(!replies.isEmpty() && replies.last() == "BUILDEND" && !replies.contains("ERRBUILD"), "a no-op build");
        if (i >= 2)
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return MedianOf(ms);
}

} // namespace

void MeasureBuildsAmongProcesses(const QString& serverBin, const AddRowFunction& addRow)
{
    ryx::test::ServerProcess server(serverBin);
    Check(server.Ready(), "the process-count server copied into a temporary folder");
    const QByteArray folder = QFile::encodeName(server.Folder());
    Check(server.WriteSettings("WriteLog=0\n[Projects]\nId 1=1\nName 1=True\nCompileCmd 1=true\nOutPath 1=" + folder +
                               "\n[Users]\nId 1=1\nLogin 1=bench\nPassword 1=bench\nName 1=Bench\n"
                               "[Rights]\n1-1=1\n"),
          "the process-count server's settings");
    server.SendOutputTo(server.Path("output.txt"));
    Check(server.Start(), "the process-count server listens");
    ryx::test::FramedClient client;
    Check(client.LogIn(server.Port(), "bench", "bench"), "the process-count client logs in");

    const double trueMs = TrueMs();
    const int before = ProcessesNow();
    const double quietMs = BuildMs(client);
    double crowdedMs = 0;
    int crowded = 0;
    {
        // This block's end kills and collects the sleepers, also when a check inside it throws.
        const Sleepers sleepers(ExtraProcesses);
        Check(sleepers.Count() == ExtraProcesses, "1000 sleeping processes");
        crowded = ProcessesNow();
        crowdedMs = BuildMs(client);
    }
    // With a quiet median of 2.00 ms, the goal is met up to 2.50 ms.
    addRow(QStringLiteral("no-op build (`true`), BUILD to BUILDEND, %1 processes running").arg(crowded),
           QString::asprintf("%.2f ms", crowdedMs),
           QString::asprintf("%d processes %.2f ms; `true` alone %.2f ms", before, quietMs, trueMs),
           Ratio(crowdedMs, quietMs), QStringLiteral("independent of the process count: <= 1.25x"),
           crowdedMs <= 1.25 * quietMs);
    Check(server.Stop(), "the process-count server closes in order");
}

} // namespace bench
