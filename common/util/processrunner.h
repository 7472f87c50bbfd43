#pragma once
// Running a command in a process group of its own, with its output read line by line, a time
// limit and a stop token, so that no process of the command outlives its run.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>

namespace ryx {

// What tells a process group apart from a later one with the same number, across a restart of
// the server: the group's number, its leader's start time (clock ticks after boot, field 22 of
// /proc/PID/stat) and the boot it ran in (/proc/sys/kernel/random/boot_id).
struct ProcessGroupId
{
    qint64 group = 0;
    qint64 leaderStart = 0;
    QByteArray boot;

    bool IsSet() const { return group > 0; }
    // Group `pgid` as it stands now; unset when no process `pgid` runs.
    static ProcessGroupId Of(qint64 pgid);
};

// How a run ended.
struct ProcessEnd
{
    enum Kind
    {
        NotStarted,
        Exited,
        Signaled,
        TimedOut,
        Stopped
    };
    Kind kind = NotStarted;
    // NotStarted: the errno; Exited: the exit code; Signaled: the signal number;
    // TimedOut: the limit in seconds; Stopped: 0.
    int code = 0;

    bool Succeeded() const { return kind == Exited && code == 0; }
    // "exit code 1", "killed by signal 9", "stopped after 100 s", "stopped", "could not start".
    QByteArray Text() const;
};

// Ends a run from any thread: its group gets SIGTERM, then SIGKILL after the grace time.
// Once stopped, every later run with this token ends at once without starting.
class ProcessStop
{
public:
    ProcessStop();
    ~ProcessStop();
    ProcessStop(const ProcessStop&) = delete;
    ProcessStop& operator=(const ProcessStop&) = delete;

    void Stop();
    bool IsStopped() const { return m_bStopped.load(); }
    // Told, on the thread of the run, when a command run with this token has started in its group
    // and (with an unset id) when nothing of that group is left. Set before the runs.
    void SetGroupObserver(std::function<void(const ProcessGroupId&)> observer) { m_onGroup = std::move(observer); }
    const std::function<void(const ProcessGroupId&)>& GroupObserver() const { return m_onGroup; }
    // Readable once stopped; for the runner's poll.
    int WakeFd() const { return m_wakeFd; }

private:
    std::atomic<bool> m_bStopped{false};
    int m_wakeFd = -1;
    std::function<void(const ProcessGroupId&)> m_onGroup;
};

struct ProcessRun
{
    const char* commandLine = nullptr; // split as RunProcess splits it
    // When not empty: the program and its words as they stand, and commandLine is not used.
    QList<QByteArray> arguments;
    const char* startFolder = nullptr; // null or empty: ours
    const char* environment = nullptr; // a block as RunProcess takes it; null: ours
    int timeoutSeconds = -1;           // <= 0: no limit
    int graceMs = 5000;                // from SIGTERM to SIGKILL
    ProcessStop* stop = nullptr;
    // Each line of standard output and standard error (one pipe), without its line break.
    // Lines longer than MaxLine come in pieces of MaxLine bytes.
    std::function<void(const QByteArray&)> onLine;
    // Called when every line read so far has gone to onLine and the runner waits for more.
    std::function<void()> onDrained;
    // Called about every tickMs while the command runs (tickMs > 0).
    int tickMs = 0;
    std::function<void()> onTick;

    static constexpr int MaxLine = 65536;
};

// Our environment as a block for ProcessRun::environment, with each "NAME=value" of `set` in
// place of a variable of that name and the variables named in `unset` left out.
QByteArray EnvironmentWith(const QList<QByteArray>& set, const QList<QByteArray>& unset = {});

// Starts the command in a new process group (standard input /dev/null; the program looked up in
// PATH as posix_spawnp does) and returns when it has ended and no process of its group is left.
// Commands are forked by one thread that lives as long as the process, and get SIGKILL when this
// process dies (PR_SET_PDEATHSIG), so a killed server does not leave them running.
ProcessEnd RunProcessGroup(const ProcessRun& run);

// Starts the thread that forks RunProcessGroup's commands, when not yet started (the first run
// starts it otherwise): a server starts it with itself, so that its thread count is steady.
void StartCommandSpawner();

// How EndLeftGroup found a group.
enum class LeftGroupEnd
{
    Gone,       // nothing of it runs (or it ran before the last boot)
    NotOurs,    // its number is another group's now, or what runs belongs to another account
    Terminated, // ended by SIGTERM
    Killed,     // SIGTERM was not enough: SIGKILL after the grace time
    Survived    // still there after SIGKILL (a process stuck in the kernel)
};
const char* LeftGroupEndText(LeftGroupEnd end);

// Ends what is left of group `id`, recorded by an earlier run of this program, when it is ours:
// the same boot, members of our account, and either its leader is the very process recorded
// (same start time), or the leader is gone and every member started after it. SIGTERM, then
// SIGKILL after `graceMs`; waits for the end, at most `graceMs` and 2 s more.
LeftGroupEnd EndLeftGroup(const ProcessGroupId& id, int graceMs);

// Raises this process's soft limit of open descriptors to its hard limit, once (later calls change
// nothing), and returns the soft limit now in force. The commands RunProcessGroup starts
// afterwards get the soft limit from before: many programs still use select(), which cannot take
// a descriptor at 1024 or above.
long long RaiseDescriptorLimit();

} // namespace ryx
