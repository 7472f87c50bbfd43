#include "common/util/processrunner.h"

#include "common/util/spawnargs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

} // namespace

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (run.startFolder && *run.startFolder)
        posix_spawn_file_actions_addchdir_np(&actions, run.startFolder);

    posix_spawnattr_t attributes;
    InitSpawnAttributes(&attributes, true);

    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args.Argv()[0], &actions, &attributes, args.Argv(), args.Envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (error != 0) {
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
