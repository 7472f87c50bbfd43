#include "common/util/processrunner.h"

#include "common/util/spawnargs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace ryx {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL, how long output is still read from a pipe that somebody outside the group holds.
constexpr int kDrainAfterKillMs = 2000;
// Without a pidfd, how often the runner looks whether the command has ended.
constexpr int kFallbackPollMs = 50;

int MsUntil(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Whether a process other than `leader` that has not ended yet belongs to group `pgid`.
bool OthersInGroup(pid_t pgid, pid_t leader)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&numeric));
        if (!numeric || pid == leader)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X")
            continue;
        if (fields[2].toInt() == pgid)
            return true;
    }
    return false;
}

// Whether `pid` has ended, without collecting it: its number stays ours until waitpid.
bool HasEnded(pid_t pid)
{
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

class LineSplitter
{
public:
    explicit LineSplitter(const std::function<void(const QByteArray&)>& onLine) : m_onLine(onLine) {}

    void Add(const char* data, qsizetype size)
    {
        m_buffer.append(data, size);
        qsizetype start = 0;
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n', start);
            if (end < 0) {
                if (m_buffer.size() - start >= ProcessRun::MaxLine) {
                    Emit(m_buffer.mid(start, ProcessRun::MaxLine));
                    start += ProcessRun::MaxLine;
                    continue;
                }
                break;
            }
            Emit(m_buffer.mid(start, end - start));
            start = end + 1;
        }
        m_buffer.remove(0, start);
    }

    void Finish()
    {
        if (!m_buffer.isEmpty())
            Emit(m_buffer);
        m_buffer.clear();
    }

private:
    void Emit(QByteArray line)
    {
        if (line.endsWith('\r'))
            line.chop(1);
        if (m_onLine)
            m_onLine(line);
    }

    const std::function<void(const QByteArray&)>& m_onLine;
    QByteArray m_buffer;
};

// The descriptor limit this process started with, for the commands it starts; set once when
// RaiseDescriptorLimit raised it.
std::once_flag g_limitRaised;
struct rlimit g_childLimit = {};
std::atomic<bool> g_bChildLimitSet{false}; // set after g_childLimit is written

// What the child does between vfork and exec; prepared by the parent, so the child only makes
// system calls.
struct ChildSetup
{
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<QByteArray> programs; // where PATH may hold the program, in order
    const char* folder = nullptr;
    int outFd = -1;
    int reportFd = -1; // the child writes its errno here when it cannot exec (close-on-exec)
    bool setLimit = false;
    struct rlimit limit = {};
};

// The candidates posix_spawnp tries: the name itself when it holds a slash, else each folder of
// our PATH (the C library's default without one).
std::vector<QByteArray> ProgramCandidates(const char* name)
{
    if (std::strchr(name, '/') != nullptr)
        return {QByteArray(name)};
    const char* path = std::getenv("PATH");
    std::vector<QByteArray> candidates;
    for (const QByteArray& folder : QByteArray(path ? path : "/bin:/usr/bin").split(':'))
        candidates.push_back((folder.isEmpty() ? QByteArray(".") : folder) + '/' + name);
    return candidates;
}

// The child of vfork: async-signal-safe calls only, and it never returns.
[[noreturn]] void RunChild(const ChildSetup& setup)
{
    // The parent's handlers would run on its memory: every signal goes back to its default.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        sigaction(signal, &fallback, nullptr);
    int error = 0;
    const auto place = [](int fd, int target) {
        // dup2 onto itself would keep close-on-exec set.
        return fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
    };
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (setpgid(0, 0) != 0 || input < 0 || place(input, 0) < 0 || place(setup.outFd, 1) < 0 ||
        place(setup.outFd, 2) < 0 || (setup.folder && chdir(setup.folder) != 0) ||
        (setup.setLimit && setrlimit(RLIMIT_NOFILE, &setup.limit) != 0)) {
        error = errno;
    } else {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // As the C library's search: a folder without the program is passed over, a program
        // that may not be run is remembered, any other failure ends the search.
        const auto notHere = [](int e) {
            return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT;
        };
        bool denied = false;
        for (const QByteArray& program : setup.programs) {
            execve(program.constData(), setup.argv, setup.envp);
            error = errno;
            denied = denied || error == EACCES;
            if (error != EACCES && !notHere(error))
                break;
        }
        if (denied && notHere(error))
            error = EACCES;
    }
    [[maybe_unused]] const ssize_t n = write(setup.reportFd, &error, sizeof error);
    _exit(127);
}

// Kept apart so that nothing of the caller's frame changes between vfork's two returns.
pid_t VforkChild(const ChildSetup& setup)
{
    const pid_t pid = vfork();
    if (pid == 0)
        RunChild(setup);
    return pid;
}

// posix_spawnp cannot set a resource limit in the child, so the command is started with vfork
// (which posix_spawn uses too): the child takes the limit the server started with before exec.
// The errno of a child that cannot exec comes back through a close-on-exec pipe, which also
// works where a sanitizer turns vfork into fork. Returns the pid, or -1 with the error.
pid_t SpawnCommand(SpawnArgs& args, const char* folder, int outFd, int* error)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    ChildSetup setup;
    setup.argv = args.Argv();
    setup.envp = args.Envp();
    setup.programs = ProgramCandidates(args.Argv()[0]);
    setup.folder = folder && *folder ? folder : nullptr;
    setup.outFd = outFd;
    // Above the standard descriptors, so that placing them cannot overwrite it.
    setup.reportFd = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    close(report[1]);
    if (g_bChildLimitSet.load(std::memory_order_acquire)) {
        setup.setLimit = true;
        setup.limit = g_childLimit;
    }
    if (setup.reportFd < 0) {
        *error = errno;
        close(report[0]);
        return -1;
    }
    // No handler may run in the child while it shares our memory: it unblocks after resetting them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = VforkChild(setup);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(setup.reportFd);
    if (pid < 0) {
        close(report[0]);
        *error = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t n = 0;
    while ((n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == ssize_t(sizeof childError)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *error = childError;
        return -1;
    }
    return pid;
}

} // namespace

long long RaiseDescriptorLimit()
{
    std::call_once(g_limitRaised, [] {
        struct rlimit limit = {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
            return;
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return;
        g_childLimit = limit;
        g_bChildLimitSet.store(true, std::memory_order_release);
    });
    struct rlimit now = {};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0)
        return 0;
    return now.rlim_cur == RLIM_INFINITY ? LLONG_MAX : static_cast<long long>(now.rlim_cur);
}

QByteArray ProcessEnd::Text() const
{
    switch (kind) {
    case NotStarted:
        return QByteArrayLiteral("could not start, error ") + QByteArray::number(code);
    case Exited:
        return QByteArrayLiteral("exit code ") + QByteArray::number(code);
    case Signaled:
        return QByteArrayLiteral("killed by signal ") + QByteArray::number(code);
    case TimedOut:
        return QByteArrayLiteral("stopped after ") + QByteArray::number(code) + QByteArrayLiteral(" s");
    case Stopped:
        break;
    }
    return QByteArrayLiteral("stopped, the build was given up");
}

ProcessStop::ProcessStop() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ProcessStop::~ProcessStop()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void ProcessStop::Stop()
{
    if (m_bStopped.exchange(true))
        return;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
    }
}

QByteArray EnvironmentWith(const QList<QByteArray>& set, const QList<QByteArray>& unset)
{
    auto nameOf = [](const QByteArray& entry) {
        const qsizetype equals = entry.indexOf('=');
        return equals < 0 ? entry : entry.left(equals);
    };
    QList<QByteArray> dropped = unset;
    for (const QByteArray& entry : set)
        dropped << nameOf(entry);
    QByteArray block;
    for (char** p = environ; p && *p; ++p) {
        const QByteArray entry(*p);
        if (!dropped.contains(nameOf(entry)))
            block += entry + '\0';
    }
    for (const QByteArray& entry : set)
        block += entry + '\0';
    block += '\0';
    return block;
}

ProcessEnd RunProcessGroup(const ProcessRun& run)
{
    if (run.stop && run.stop->IsStopped())
        return {ProcessEnd::Stopped, 0};
    SpawnArgs args = run.arguments.isEmpty() ? SpawnArgs(run.commandLine, run.environment)
                                             : SpawnArgs(run.arguments, run.environment);
    if (args.IsEmpty())
        return {ProcessEnd::NotStarted, EINVAL};

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {ProcessEnd::NotStarted, errno};

    int error = 0;
    const pid_t pid = SpawnCommand(args, run.startFolder, pipeFds[1], &error);
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return {ProcessEnd::NotStarted, error};
    }
    const pid_t pgid = pid;
    int outFd = pipeFds[0];
    fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    enum class Reason
    {
        None,
        Timeout,
        Stop
    };
    Reason reason = Reason::None;
    bool exited = false;
    bool termSent = false;
    bool killSent = false;
    Clock::time_point termAt;
    Clock::time_point killAt;
    const auto start = Clock::now();
    const bool limited = run.timeoutSeconds > 0;
    const auto deadline = start + std::chrono::seconds(limited ? run.timeoutSeconds : 0);
    auto nextTick = start + std::chrono::milliseconds(run.tickMs);
    LineSplitter lines(run.onLine);

    auto terminate = [&] {
        if (termSent)
            return;
        kill(-pgid, SIGTERM);
        termSent = true;
        termAt = Clock::now();
    };
    auto escalate = [&] {
        if (termSent && !killSent && MsUntil(termAt + std::chrono::milliseconds(run.graceMs)) == 0) {
            kill(-pgid, SIGKILL);
            killSent = true;
            killAt = Clock::now();
        }
    };

    while (outFd >= 0 || !exited) {
        if (!exited && HasEnded(pid)) {
            exited = true;
            // What the command left behind in its group ends with it.
            terminate();
        }
        if (reason == Reason::None && !exited && run.stop && run.stop->IsStopped()) {
            reason = Reason::Stop;
            terminate();
        }
        if (reason == Reason::None && limited && !exited && MsUntil(deadline) == 0) {
            reason = Reason::Timeout;
            terminate();
        }
        escalate();
        if (killSent && outFd >= 0 && exited && MsUntil(killAt + std::chrono::milliseconds(kDrainAfterKillMs)) == 0) {
            // Held open by a process outside the group: no more output is awaited.
            close(outFd);
            outFd = -1;
        }
        if (run.tickMs > 0 && run.onTick && MsUntil(nextTick) == 0) {
            run.onTick();
            nextTick = Clock::now() + std::chrono::milliseconds(run.tickMs);
        }
        if (outFd < 0 && exited)
            break;

        int waitMs = -1;
        auto bound = [&waitMs](int ms) { waitMs = waitMs < 0 ? ms : std::min(waitMs, ms); };
        if (reason == Reason::None && limited && !exited)
            bound(MsUntil(deadline));
        if (termSent && !killSent)
            bound(MsUntil(termAt + std::chrono::milliseconds(run.graceMs)));
        if (killSent)
            bound(MsUntil(killAt + std::chrono::milliseconds(kDrainAfterKillMs)));
        if (run.tickMs > 0 && run.onTick)
            bound(MsUntil(nextTick));
        if (!exited && pidfd < 0)
            bound(kFallbackPollMs);

        pollfd entries[3];
        int count = 0;
        int outIndex = -1;
        if (outFd >= 0) {
            outIndex = count;
            entries[count++] = {outFd, POLLIN, 0};
        }
        if (!exited && pidfd >= 0)
            entries[count++] = {pidfd, POLLIN, 0};
        if (reason == Reason::None && !exited && run.stop && run.stop->WakeFd() >= 0)
            entries[count++] = {run.stop->WakeFd(), POLLIN, 0};
        const int ready = poll(entries, static_cast<nfds_t>(count), waitMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && outIndex >= 0 && entries[outIndex].revents != 0) {
            char chunk[16384];
            for (;;) {
                const ssize_t n = read(outFd, chunk, sizeof chunk);
                if (n > 0) {
                    lines.Add(chunk, n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    close(outFd);
                    outFd = -1;
                }
                break;
            }
            if (run.onDrained)
                run.onDrained();
        }
    }
    lines.Finish();
    if (outFd >= 0)
        close(outFd);

    // Members that closed the pipe but still run: the same SIGTERM, then SIGKILL.
    while (OthersInGroup(pgid, pid)) {
        terminate();
        escalate();
        if (killSent && MsUntil(killAt + std::chrono::milliseconds(kDrainAfterKillMs)) == 0)
            break;
        const timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
    }
    if (pidfd >= 0)
        close(pidfd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (reason == Reason::Timeout)
        return {ProcessEnd::TimedOut, run.timeoutSeconds};
    if (reason == Reason::Stop)
        return {ProcessEnd::Stopped, 0};
    if (WIFSIGNALED(status))
        return {ProcessEnd::Signaled, WTERMSIG(status)};
    return {ProcessEnd::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

} // namespace ryx
