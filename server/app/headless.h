#pragma once
// The server without windows: a thin shell over the server runtime that puts event lines on
// standard output, reports a failed start on standard error, and turns Unix signals into the
// ordered close (SIGTERM/SIGINT) or a reopened log file (SIGHUP). Main thread only.

#include "common/util/eventlog.h"
#include "server/runtime/serverruntime.h"

#include <QObject>

#include <cstdio>

class QSocketNotifier;

namespace ryx {

// Routes SIGTERM, SIGINT and SIGHUP to a self-pipe (one byte, the signal number, per signal)
// and keeps SIGPIPE from ending the process. The descriptor to read in the event loop, or -1
// when the handlers cannot be installed.
int InstallCloseSignals();

// Prints each event line as "time - text" on a stream (standard output by default).
class CStreamEventSink : public EventSink
{
public:
    explicit CStreamEventSink(std::FILE* stream = stdout) : m_stream(stream) {}
    int LineCount() const override { return m_nLines; }
    void RemoveFirstLine() override { --m_nLines; }
    void AppendLine(const QString& timeText, const QString& text) override;

private:
    std::FILE* m_stream;
    int m_nLines = 0;
};

class CHeadlessServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHeadlessServer)
public:
    explicit CHeadlessServer(QObject* parent = nullptr);
    ~CHeadlessServer() override;

    static constexpr int ExitConfigError = CServerRuntime::ExitConfigError;

    // The runtime's load, the signal handlers, then listening. False when the settings cannot be
    // used or the server cannot listen; the reason has then gone to standard error and
    // ExitCode() tells the program's exit code.
    bool Start();
    int ExitCode() const { return m_nExitCode; }
    // The runtime's ordered close, then quit the event loop with its exit code.
    void Shutdown();

    CServerRuntime& Runtime() { return m_runtime; }

private:
    void OnSignal();

    CStreamEventSink m_sink;
    CServerRuntime m_runtime;
    QSocketNotifier* m_pSignalNotifier = nullptr;
    int m_nExitCode = 1;
};

} // namespace ryx
