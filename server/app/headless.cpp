#include "server/app/headless.h"

#include "common/settings/settingsstore.h"
#include "common/util/versioninfo.h"
#include "server/build/buildpipeline.h"
#include "server/config/serverconfig.h"
#include "server/net/serverlock.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace ryx {

namespace {

// SIGTERM, 5 s, SIGKILL: the builds' last lines and records come soon after.
constexpr int BuildStopWaitMs = 8000;

// Written by the signal handler, read by the notifier in the event loop.
int g_signalFds[2] = {-1, -1};

extern "C" void OnUnixSignal(int signo)
{
    const int saved = errno;
    const char code = char(signo);
    [[maybe_unused]] const ssize_t written = ::write(g_signalFds[0], &code, 1);
    errno = saved;
}

extern "C" void OnBrokenPipe(int) {}

bool InstallSignalHandlers()
{
    if (g_signalFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnUnixSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
        if (::sigaction(signo, &action, nullptr) != 0)
            return false;
    // Standard output closed under us must not end the server. A handler, not SIG_IGN, so that
    // the build commands it starts get the default back at exec.
    action.sa_handler = OnBrokenPipe;
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

// Said at start rather than first noticed at the final save.
void ReportUnwritableFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (path.isEmpty() || ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0)
        return;
    QString shown = folder;
    if (shown.size() > 1 && shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    AddEvent(
        QStringLiteral("The program folder %1 is not writable (%2): the log file and the settings cannot be written")
            .arg(shown, QString::fromLocal8Bit(std::strerror(errno))),
        false);
}

} // namespace

int InstallCloseSignals()
{
    return InstallSignalHandlers() ? g_signalFds[1] : -1;
}

void LoadServerContext()
{
    ServerContext& server = Server();
    VersionInfo own;
    ReadOwnVersionInfo(own, nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        server.version[i] = own.numbers[i];
    server.programFolder = ProgramFolder();
    server.clientProgramPath = server.programFolder + QStringLiteral("RyxClient");
}

void CStreamEventSink::AppendLine(const QString& timeText, const QString& text)
{
    ++m_nLines;
    const QByteArray line = timeText.toUtf8() + " - " + EventLog::OneLine(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
    std::fflush(m_stream);
}

CHeadlessServer::CHeadlessServer(QObject* parent) : QObject(parent) {}

CHeadlessServer::~CHeadlessServer()
{
    EventLog& log = EventLog::Instance();
    if (log.Sink() == &m_sink)
        log.SetSink(nullptr);
}

bool CHeadlessServer::Start()
{
    char iniPath[260] = {};
    MakeIniPath(iniPath, nullptr);
    ServerConfig& config = ServerConfig::Instance();
    config.SetIniPath(QFile::decodeName(iniPath));

    // The sink comes before the configuration: lines added while no sink exists are lost.
    EventLog& log = EventLog::Instance();
    log.SetProgramFolder(Server().programFolder);
    log.SetWriteLogProvider([] { return ServerConfig::Instance().WriteLog != 0; });
    log.SetSink(&m_sink);

    config.Clear();
    QString error;
    if (!config.LoadServerConfig(&error)) {
        // Nothing is written from here on: the administrator's file stays as it is.
        std::fprintf(stderr, "RyxServer: %s\n", error.toLocal8Bit().constData());
        std::fflush(stderr);
        m_nExitCode = ExitConfigError;
        return false;
    }
    ReportUnwritableFolder(Server().programFolder);

    if (InstallSignalHandlers()) {
        m_pSignalNotifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
        connect(m_pSignalNotifier, &QSocketNotifier::activated, this, &CHeadlessServer::OnSignal);
    } else {
        std::fprintf(stderr, "RyxServer: cannot install signal handlers: %s\n", std::strerror(errno));
    }

    if (!m_listener.StartListening(config.Port)) {
        std::fputs("Cannot start Listen Socket,\r\nCheck your preferences !\n", stderr);
        std::fprintf(stderr, "RyxServer: cannot listen on port %d: %s\n", config.Port,
                     m_listener.ListenError().toLocal8Bit().constData());
        std::fflush(stderr);
        m_nExitCode = 1;
        return false;
    }
    return true;
}

void CHeadlessServer::OnSignal()
{
    char codes[16];
    const ssize_t count = ::read(g_signalFds[1], codes, sizeof codes);
    for (ssize_t i = 0; i < count; ++i) {
        if (codes[i] == SIGHUP)
            EventLog::Instance().ReopenLogFile();
        else
            Shutdown();
    }
}

void CHeadlessServer::Shutdown()
{
    if (m_bShutDown)
        return;
    m_bShutDown = true;
    // The builds' commands are ended first, so that they end while the connections close.
    StopAllBuilds();
    m_listener.StopAllConnections();
    WaitForBuilds(BuildStopWaitMs);
    Server().running = false;
    EventLog::Instance().CloseLogFile();
    int code = 0;
    {
        std::lock_guard lock(g_serverLock);
        ServerConfig& config = ServerConfig::Instance();
        // A lost save loses the last-build records: a service manager must see it.
        if (config.ConfigModified && !config.SaveServerConfig()) {
            std::fprintf(stderr, "RyxServer: cannot save the settings file %s\n",
                         QFile::encodeName(config.IniPath()).constData());
            code = 1;
        }
    }
    QCoreApplication::exit(code);
}

} // namespace ryx
