#include "common/util/processrunner.h"

#include "common/util/spawnargs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace ryx {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL, how long output is still read from a pipe that somebody outside the group holds.
constexpr int kDrainAfterKillMs = 2000;
// Without a pidfd, how often the runner looks whether the command has ended.
constexpr int kFallbackPollMs = 50;
// How often a group that outlived its leader is looked for among the processes.
constexpr int kLookForMembersMs = 50;

int MsUntil(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// What /proc/PID/stat tells of a process; `valid` false when it cannot be read.
struct ProcStat
{
    bool valid = false;
    char state = 0;
    qint64 group = 0;
    qint64 start = 0; // clock ticks after boot
};

ProcStat ReadProcStat(const QByteArray& path)
{
    ProcStat stat;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return stat;
    char text[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0)
        return stat;
    text[n] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ')
        return stat;
    const QList<QByteArray> fields = QByteArray(close + 2).split(' ');
    if (fields.size() < 20 || fields[0].isEmpty())
        return stat;
    stat.state = fields[0][0];
    stat.group = fields[2].toLongLong();
    stat.start = fields[19].toLongLong();
    stat.valid = true;
    return stat;
}

ProcStat ReadProcStat(qint64 pid)
{
    return ReadProcStat("/proc/" + QByteArray::number(pid) + "/stat");
}

bool HasStopped(const ProcStat& stat)
{
    return stat.state == 'Z' || stat.state == 'X';
}

// The real uid of `pid` ("Uid:" of /proc/PID/status), -1 when unknown.
long long RealUid(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> words = line.mid(4).simplified().split(' ');
            bool ok = false;
            const long long uid = words.value(0).toLongLong(&ok);
            return ok ? uid : -1;
        }
    }
    return -1;
}

const QByteArray& BootId()
{
    static const QByteArray id = [] {
        QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }();
    return id;
}

struct Member
{
    qint64 pid;
    qint64 start;
};

// The processes of group `group` that have not ended. Read only when a group outlived the run
// that started it: the check after each command asks the kernel instead.
QList<Member> LiveMembers(qint64 group)
{
    QList<Member> members;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const ProcStat stat = ReadProcStat(pid);
        if (stat.valid && !HasStopped(stat) && stat.group == group)
            members.append({pid, stat.start});
    }
    return members;
}

// Whether a process of group `pgid` may still be there: the kernel keeps a group's number taken
// while any member lives, so once the leader is collected, ESRCH means the group is gone. A
// member that ended but is not collected yet still answers.
bool GroupAnswers(pid_t pgid)
{
    return ::kill(-pgid, 0) == 0 || errno == EPERM;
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
    pid_t parent = 0; // this process, which the child checks is still there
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
    // The kernel ends the command when the forking thread ends: the spawner lives as long as the
    // process, so that is when the server dies. A parent gone before the call is not noticed by
    // it, hence the check of getppid after it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        error = errno;
    else if (getppid() != setup.parent)
        error = ESRCH;
    if (error != 0) {
        [[maybe_unused]] const ssize_t n = write(setup.reportFd, &error, sizeof error);
        _exit(127);
    }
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

// The one thread that forks the commands. PR_SET_PDEATHSIG fires when the thread that forked the
// child ends, not the process: forked from a build's own thread, a command would get its signal
// when that thread ends. This thread is never ended and blocks every signal, so the children
// start with every signal blocked until they have reset the handlers.
class Spawner
{
public:
    static Spawner& Instance()
    {
        static Spawner* spawner = new Spawner; // never destroyed: its thread runs until the process ends
        return *spawner;
    }

    // Forks `setup`'s child there; the pid, or -1 with the errno in `error`.
    pid_t Fork(const ChildSetup& setup, int* error)
    {
        if (!m_bRunning)
            return ForkHere(setup, error);
        Job job{&setup};
        std::unique_lock lock(m_lock);
        m_jobs.push_back(&job);
        m_wake.notify_one();
        m_done.wait(lock, [&job] { return job.done; });
        *error = job.error;
        return job.pid;
    }

private:
    struct Job
    {
        const ChildSetup* setup;
        pid_t pid = -1;
        int error = 0;
        bool done = false;
    };

    Spawner()
    {
        try {
            std::thread([this] { Loop(); }).detach();
            m_bRunning = true;
        } catch (const std::system_error&) {
            // No thread to be had: forked by the caller, whose end then ends the command.
        }
    }

    static pid_t ForkHere(const ChildSetup& setup, int* error)
    {
        // No handler may run in the child while it shares our memory: it unblocks after resetting them.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        const pid_t pid = VforkChild(setup);
        *error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return pid;
    }

    void Loop()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            Job* job = m_jobs.front();
            m_jobs.pop_front();
            // Others queue their commands meanwhile.
            lock.unlock();
            const pid_t pid = VforkChild(*job->setup);
            const int error = errno;
            lock.lock();
            job->pid = pid;
            job->error = error;
            job->done = true;
            m_done.notify_all();
        }
    }

    bool m_bRunning = false;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Job*> m_jobs;
};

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
    setup.parent = getpid();
    int forkError = 0;
    const pid_t pid = Spawner::Instance().Fork(setup, &forkError);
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

void StartCommandSpawner()
{
    Spawner::Instance();
}

ProcessGroupId ProcessGroupId::Of(qint64 pgid)
{
    const ProcStat stat = ReadProcStat(pgid);
    if (pgid <= 0 || !stat.valid)
        return {};
    return {pgid, stat.start, BootId()};
}

const char* LeftGroupEndText(LeftGroupEnd end)
{
    switch (end) {
    case LeftGroupEnd::Gone:
        return "gone";
    case LeftGroupEnd::NotOurs:
        return "not ours";
    case LeftGroupEnd::Terminated:
        return "ended by SIGTERM";
    case LeftGroupEnd::Killed:
        return "ended by SIGKILL";
    case LeftGroupEnd::Survived:
        break;
    }
    return "still there after SIGKILL";
}

LeftGroupEnd EndLeftGroup(const ProcessGroupId& id, int graceMs)
{
    // Every process of an earlier boot has ended; a number of it means nothing now.
    if (!id.IsSet() || id.group > INT_MAX || (!id.boot.isEmpty() && id.boot != BootId()))
        return LeftGroupEnd::Gone;
    const pid_t group = static_cast<pid_t>(id.group);
    const long long uid = static_cast<long long>(::getuid());
    const ProcStat leader = ReadProcStat(id.group);
    if (leader.valid && !HasStopped(leader)) {
        // The recorded leader runs yet only with its start time; else the number is another's.
        if (leader.start != id.leaderStart || RealUid(id.group) != uid)
            return LeftGroupEnd::NotOurs;
    } else {
        // Without the leader, its members keep the number taken: a member that started before
        // the leader, or none of our account, tells a group of somebody else.
        const QList<Member> members = LiveMembers(id.group);
        if (members.isEmpty())
            return LeftGroupEnd::Gone;
        // Without a recorded start time nothing tells whose these are.
        if (id.leaderStart <= 0)
            return LeftGroupEnd::NotOurs;
        bool anyOurs = false;
        for (const Member& member : members) {
            if (member.start < id.leaderStart)
                return LeftGroupEnd::NotOurs;
            anyOurs = anyOurs || RealUid(member.pid) == uid;
        }
        if (!anyOurs)
            return LeftGroupEnd::NotOurs;
    }
    const auto endedWithin = [group](int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (LiveMembers(group).isEmpty())
                return true;
            if (MsUntil(until) == 0)
                return false;
            const timespec pause{0, 20'000'000};
            nanosleep(&pause, nullptr);
        }
    };
    ::kill(-group, SIGTERM);
    if (endedWithin(std::max(graceMs, 0)))
        return LeftGroupEnd::Terminated;
    ::kill(-group, SIGKILL);
    return endedWithin(kDrainAfterKillMs) ? LeftGroupEnd::Killed : LeftGroupEnd::Survived;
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
    // Its leader is not collected before the end of the run: the number stays this group's.
    const std::function<void(const ProcessGroupId&)>* observer =
        run.stop && run.stop->GroupObserver() ? &run.stop->GroupObserver() : nullptr;
    if (observer)
        (*observer)(ProcessGroupId::Of(pgid));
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

    if (pidfd >= 0)
        close(pidfd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Members that closed the pipe but still run: the same SIGTERM, then SIGKILL. With the leader
    // collected the kernel answers for the rest of the group (their number stays taken while one
    // lives), so this costs the same however many processes the machine runs. A member that
    // ended answers too until whoever adopted it collects it, which some init processes do late:
    // only a group that outlives its leader is looked for in /proc, now and then.
    auto lookedAt = Clock::now();
    while (GroupAnswers(pgid)) {
        terminate();
        escalate();
        if (killSent && MsUntil(killAt + std::chrono::milliseconds(kDrainAfterKillMs)) == 0)
            break;
        if (MsUntil(lookedAt + std::chrono::milliseconds(kLookForMembersMs)) == 0) {
            if (LiveMembers(pgid).isEmpty())
                break;
            lookedAt = Clock::now();
        }
        const timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);
    }
    if (observer)
        (*observer)(ProcessGroupId{});
    if (reason == Reason::Timeout)
        return {ProcessEnd::TimedOut, run.timeoutSeconds};
    if (reason == Reason::Stop)
        return {ProcessEnd::Stopped, 0};
    if (WIFSIGNALED(status))
        return {ProcessEnd::Signaled, WTERMSIG(status)};
    return {ProcessEnd::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
}

} // namespace ryx
