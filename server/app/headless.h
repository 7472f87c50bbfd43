#pragma once
// The server without windows: a thin shell over the server runtime that puts event lines on
// standard output, reports a failed start on standard error, and closes in order on SIGTERM and
// SIGINT (CCloseSignals). Main thread only.

#include "common/util/eventlog.h"
#include "server/runtime/serverruntime.h"

#include <QObject>

#include <cstdio>

namespace ryx {

class CCloseSignals;

// Prints each event line as "time - text" on a stream (standard output by default). When the
// stream is the journal's (JOURNAL_STREAM names its device and inode), each line starts with its
// priority as "<N>", which the journal takes off and files the line under.
class CStreamEventSink : public EventSink
{
public:
    explicit CStreamEventSink(std::FILE* stream = stdout);
    int LineCount() const override { return m_nLines; }
    void RemoveFirstLine() override { --m_nLines; }
    void AppendLine(const QString& timeText, const QString& text) override;
    void AppendEvent(const QString& timeText, const QString& text, EventPriority priority) override;
    bool ShowsPriorities() const { return m_bPriorities; }

private:
    std::FILE* m_stream;
    int m_nLines = 0;
    bool m_bPriorities = false;
};

class CHeadlessServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CHeadlessServer)
public:
    explicit CHeadlessServer(QObject* parent = nullptr);
    ~CHeadlessServer() override;

    static constexpr int ExitConfigError = CServerRuntime::ExitConfigError;

    // The runtime's start, with the signal handlers installed between the load and listening.
    // False when the settings cannot be used or the server cannot listen; the reason has then
    // gone to standard error and ExitCode() tells the program's exit code.
    bool Start();
    // After a failed Start or a Shutdown: the program's exit code.
    int ExitCode() const { return m_nExitCode; }
    // The runtime's ordered close, then quit the event loop with its exit code.
    void Shutdown();

    CServerRuntime& Runtime() { return m_runtime; }

private:
    CStreamEventSink m_sink;
    CServerRuntime m_runtime;
    CCloseSignals* m_pSignals = nullptr;
    int m_nExitCode = 1;
};

} // namespace ryx
