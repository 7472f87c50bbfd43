#pragma once
// One running server without any window: its configuration and lock, its context, the listener,
// the running builds, and the start and close order. The headless shell and the main window are
// thin shells over it; two runtimes (two ports, two program folders) can run in one process.
// Main thread only, except where a member says otherwise.

#include "server/core/serverparts.h"
#include "server/net/listener.h"
#include "server/runtime/folderlock.h"
#include "server/runtime/servicenotify.h"
#include "server/web/webserver.h"

#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <ctime>
#include <functional>
#include <memory>

namespace ryx {

class EventSink;

// How a run of the server ends, whichever shell runs it (the windows keep running past
// ListenFailed, and end later as Stopped or SaveFailed).
enum class ServerOutcome
{
    Stopped,        // closed in order (the window closed, SIGTERM, SIGINT)
    BadCommandLine, // an unknown option, or --dir naming no folder
    ConfigRefused,  // the settings file, or its TLS certificate or key, cannot be used
    ListenFailed,   // the port (or the TLS port) cannot be listened on
    SaveFailed      // the final save of the settings file failed
};

// The program's exit code for `outcome`: 0 only for Stopped, 78 (EX_CONFIG) for ConfigRefused,
// so that a service manager does not restart a server its administrator has to mend, 1 else.
int ServerExitCode(ServerOutcome outcome);

// How a start ended, for the shell to report: a box, a line on standard error, an exit code.
struct StartResult
{
    enum Stage
    {
        Started,       // listening
        ConfigRefused, // the settings file exists but cannot be used, or another server holds the
                       // program folder; nothing was written
        ListenFailed   // configuration loaded, the port cannot be listened on
    };
    Stage stage = Started;
    int exitCode = 0;
    // Without the program's name: "cannot listen on port 27072: Address already in use".
    QString reason;
    bool Ok() const { return stage == Started; }
};

class CServerRuntime : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerRuntime)
public:
    // Exit code when the settings file exists but cannot be read or used (EX_CONFIG).
    static constexpr int ExitConfigError = 78;
    // SIGTERM, 5 s, SIGKILL: the builds' last lines and records come soon after.
    static constexpr int BuildStopWaitMs = 8000;

    // The context of the running program (own version, its folder, RyxClient beside it) and the
    // settings file MakeIniPath gives; the setters below change them before Start.
    explicit CServerRuntime(QObject* parent = nullptr);
    // Closes what still runs (as Shutdown, without saving) and lets go of the event log if this
    // runtime installed its sink.
    ~CServerRuntime() override;

    // Before Start. The program folder holds the log file, builds/ and the client program file.
    void SetProgramFolder(const QString& folder);
    void SetSettingsPath(const QString& path);
    // --dir: `folder` holds everything the program folder would (the settings file, the log,
    // registry.ini, the client program file, builds/). The registry stand-in is the process's.
    void UseFolder(const QString& folder);
    void SetVersion(const int version[4]);
    // Where event lines are drawn. When set, Start installs it in the process's event log with
    // this runtime's program folder and WriteLog setting; when null the event log is left as it is.
    void SetEventSink(EventSink* sink) { m_pSink = sink; }
    // Where operator notices go; null: the process-wide target.
    void SetNotice(OperatorNotice* notice) { m_parts.notice = notice; }

    // Load, `afterLoad` (the headless shell installs its signal handlers there), then Listen;
    // stops at the first that fails.
    StartResult Start(const std::function<void()>& afterLoad = {});
    // The settings file path, the event sink, the program folder's lock (held by another server:
    // ConfigRefused, exit code 78, naming its pid), the configuration (a file that exists but cannot be
    // used: ConfigRefused, exit code 78, the defaults stay), the TLS certificate and key (one that
    // cannot be loaded: ConfigRefused naming the file), the line about a read-only program folder.
    StartResult Load();
    // Listens on the configured port (none with Port=0) and the TlsPort; on failure the notice "Cannot start Listen
    // Socket,\r\nCheck your preferences !" and an event line (by the listener), ListenFailed with exit code 1. The
    // runtime stays usable: a window keeps running without accepting connections.
    StartResult Listen();

    // The ordered close, once: "Server stopping", end the builds' commands and wait for the builds
    // (at most 8 s), so that each tells its clients it was given up, stop the connections (at most
    // 5 s), stop sending, close the build records, `beforeLogClose` (a window removes its tray
    // icon there), "Server stopped", close the log file, save when a build changed the
    // configuration. The exit code of Stopped, or of SaveFailed (the reason then in SaveError()).
    int Shutdown(const std::function<void()>& beforeLogClose = {});
    bool IsShutDown() const { return m_bShutDown; }
    // SIGHUP: the settings file read again. Projects, users, rights and the keys that can change
    // while running take effect for the next build and login (running builds keep their copy);
    // keys that need a restart are named in an event line. A file that cannot be used is refused
    // (an event line says why) and the running settings stay. One event line sums up the change.
    void Reload();
    QString SaveError() const { return m_saveError; }

    // The configuration: any thread, under Lock(). The rest: the main thread, as the runtime.
    ServerConfig& Config() { return m_parts.config; }
    std::recursive_mutex& Lock() { return m_parts.config.Lock(); }
    ServerContext& Context() { return m_parts.context; }
    const QString& SettingsPath() const { return m_settingsPath; }
    ServerParts& Parts() { return m_parts; }
    CServerListener& Listener() { return m_listener; }
    quint16 ListeningPort() const { return m_listener.ListeningPort(); }
    quint16 TlsListeningPort() const { return m_listener.TlsListeningPort(); }
    // The web page (HttpPort); null when off or stopped.
    CWebServer* Web() { return m_web.get(); }

private:
    // The first steps of the close, once: the builds' commands, the connections, the builds.
    void StopServing();
    // With a TlsPort: the certificate and key files read into m_tls; false with the reason.
    bool LoadTls(QString* reason);
    // With an HttpPort: the web page listening; false with the reason.
    bool StartWeb(QString* reason);

    ServerParts m_parts;
    QSslConfiguration m_tls;
    CServerListener m_listener{m_parts};
    CServiceNotify m_notify{m_parts.builds, m_listener};
    std::unique_ptr<CWebServer> m_web;
    QString m_settingsPath;
    EventSink* m_pSink = nullptr;
    bool m_bSinkInstalled = false;
    bool m_bStopped = false;
    bool m_bShutDown = false;
    QString m_saveError;
    struct timespec m_started = {};
    // Held from Load to the end of Shutdown; only its holder ends what a killed server left.
    CFolderLock m_folderLock;
};

} // namespace ryx
