#pragma once
// Pieces of the tests that start real programs: ports reserved for one test, the program's
// output awaited with a bound, a gate that holds a stand-in build command until the test lets
// it go, and whether the processes a test started are still there.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace ryx::test {

// A port nobody listens on now and no other test of this user is given while this process
// lives: each port handed out is held by a lock on a file named after it in a folder shared by
// every test process (see processes.cpp). 0 when none could be had.
quint16 FreePort();
// Reserves `port` for this process as FreePort does; false when a test (this one included)
// holds it already.
bool ReservePort(quint16 port);

// Reads `process`'s standard output into `output` until it holds `text`; false when the process
// ends or `ms` pass first.
bool WaitForOutput(QProcess& process, QByteArray& output, const QByteArray& text, int ms);

// Sends `signo` to `process` and waits for its end; the signal is sent again while it runs (see
// processes.cpp). False when `ms` pass first.
bool EndWithSignal(QProcess& process, int signo, int ms);

// A FIFO that a build command such as sh -c "read line < gate" waits on.
class Gate
{
public:
    explicit Gate(const QString& path);
    ~Gate() { Close(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    bool Make();
    // O_RDWR never blocks on a FIFO; the line stays readable while this end is open.
    bool Open();
    // True once a reader took the line.
    bool Drained();
    void Close();

private:
    QByteArray m_path;
    int m_fd = -1;
};

// True while `pid` runs; an ended process that nobody has collected yet counts as gone.
bool ProcessAlive(pid_t pid);
// The process ids written one per line into `path`.
QList<pid_t> ReadPids(const QString& path);
// True while a process of group `pgid` runs (ended ones not collected yet do not count).
bool GroupAlive(pid_t pgid);

// A process group of its own, led by `program` (looked up in PATH), as a killed server's build
// leaves one; SIGKILL to the group and the leader collected at the end whatever the test did.
class LooseGroup
{
public:
    explicit LooseGroup(const QStringList& program);
    ~LooseGroup();
    LooseGroup(const LooseGroup&) = delete;
    LooseGroup& operator=(const LooseGroup&) = delete;
    // The group's number (its leader's pid), 0 when it could not start.
    pid_t Group() const { return m_leader; }
    // Waits for the leader's end and collects it; the rest of the group runs on.
    void CollectLeader();

private:
    pid_t m_leader = 0;
    bool m_bCollected = false;
};

// A self-signed certificate for 127.0.0.1 and localhost made with openssl: its key in `keyPath`,
// itself in `certificatePath`. Its SHA-256 fingerprint as openssl prints it (AA:BB:...), or empty
// with openssl's output in `why`.
QByteArray MakeServerCertificate(const QString& keyPath, const QString& certificatePath, int waitMs, QByteArray* why);

} // namespace ryx::test
