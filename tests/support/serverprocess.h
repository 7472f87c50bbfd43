#pragma once
// The real RyxServer --headless in a temporary program folder of its own, and what /proc tells
// of a process: its resident memory, threads and open descriptors. Shared by the fault tests
// and the benchmarks.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace ryx::test {

struct ProcessFigures
{
    qint64 rssKiB = -1;   // VmRSS
    qint64 peakKiB = -1;  // VmHWM
    int threads = -1;     // entries of /proc/PID/task
    int descriptors = -1; // entries of /proc/PID/fd
    bool Valid() const { return rssKiB >= 0 && threads >= 0 && descriptors >= 0; }
};
ProcessFigures ReadProcessFigures(pid_t pid);

// Raises this process's soft limit of open descriptors to at least `wanted` (at most the hard
// limit); the soft limit after.
qint64 RaiseOpenFileLimit(qint64 wanted);

class ServerProcess
{
public:
    static constexpr int WaitMs = 20000;

    // Copies `program` (the built RyxServer) into a fresh temporary folder.
    explicit ServerProcess(const QString& program);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool Ready() const { return m_bReady; }
    QString Path(const QString& name) const { return m_dir.filePath(name); }
    QString Folder() const { return m_dir.path(); }
    QString SettingsPath() const { return Path(QStringLiteral("RyxServer.ini")); }
    quint16 Port() const { return m_port; }

    // RyxServer.ini: "[Server]\nPort=<port>\n" and then `rest` (more [Server] keys first).
    bool WriteSettings(const QByteArray& rest);
    // The server's output goes to `path` instead of a pipe: a run that nobody reads along
    // (a benchmark) never blocks the server on a full pipe. Before Start.
    void SendOutputTo(const QString& path);
    // Starts RyxServer --headless; with `waitListening`, true once it says it listens.
    bool Start(bool waitListening = true);
    // SIGTERM and the end awaited; true when it ended by itself with `exitCode`.
    bool Stop(int exitCode = 0);
    // SIGKILL and the end awaited.
    void Kill();
    bool Running() const { return m_process.state() != QProcess::NotRunning; }
    pid_t Pid() const { return pid_t(m_process.processId()); }

    // Standard output so far (standard error is merged into it).
    const QByteArray& Output();
    bool WaitForOutput(const QByteArray& text, int ms = WaitMs);
    QProcess& Process() { return m_process; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_output;
    QString m_outputFile;
    quint16 m_port = 0;
    bool m_bReady = false;
};

} // namespace ryx::test
