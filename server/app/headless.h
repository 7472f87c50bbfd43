#pragma once
// The server without windows: start and close order, event lines on standard output, Unix
// signals (SIGTERM/SIGINT close in order, SIGHUP reopens the log file). Main thread only.

#include "common/util/eventlog.h"
#include "server/net/listener.h"

#include <QObject>

#include <cstdio>

class QSocketNotifier;

namespace ryx {

// Fills Server(): own version, program folder, client program path.
void LoadServerContext();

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

    // Exit code when the settings file exists but cannot be read or used (EX_CONFIG).
    static constexpr int ExitConfigError = 78;

    // After LoadServerContext: settings file, configuration, event log, signals, listening.
    // False when the settings cannot be used or the server cannot listen; the reason has then
    // gone to standard error and ExitCode() tells the program's exit code.
    bool Start();
    int ExitCode() const { return m_nExitCode; }
    // The ordered close: end the builds' commands, stop connections (at most 5 s), wait for the
    // builds (at most 8 s), close the log file, save when a build changed the configuration, then
    // quit the event loop with 0.
    void Shutdown();

private:
    void OnSignal();

    CStreamEventSink m_sink;
    CServerListener m_listener;
    QSocketNotifier* m_pSignalNotifier = nullptr;
    bool m_bShutDown = false;
    int m_nExitCode = 1;
};

} // namespace ryx
