#pragma once
// The Unix signals of both shells, read in the event loop: SIGTERM and SIGINT ask for the ordered
// close, SIGHUP reopens the log file (logrotate moved it) and asks for a reload of the settings. A signal handler
// writes one byte (the signal number) per signal into a self-pipe; SIGPIPE no longer ends the process. Main thread
// only.

#include <QObject>

class QSocketNotifier;

namespace ryx {

class CCloseSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CCloseSignals)
public:
    // Installs the handlers (once per process); when they cannot be installed, says so on
    // standard error and never emits.
    explicit CCloseSignals(QObject* parent = nullptr);
    ~CCloseSignals() override;

    bool IsInstalled() const { return m_pNotifier != nullptr; }

signals:
    // SIGTERM or SIGINT arrived; once per signal.
    void CloseRequested();
    // SIGHUP arrived, after the log file was reopened.
    void ReloadRequested();

private:
    void OnReadable();

    QSocketNotifier* m_pNotifier = nullptr;
};

} // namespace ryx
