#include "server/app/headless.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace ryx {

namespace {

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

} // namespace

int InstallCloseSignals()
{
    return InstallSignalHandlers() ? g_signalFds[1] : -1;
}

void CStreamEventSink::AppendLine(const QString& timeText, const QString& text)
{
    ++m_nLines;
    const QByteArray line = timeText.toUtf8() + " - " + EventLog::OneLine(text).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
    std::fflush(m_stream);
}

CHeadlessServer::CHeadlessServer(QObject* parent) : QObject(parent)
{
    m_runtime.SetEventSink(&m_sink);
}

CHeadlessServer::~CHeadlessServer() = default;

bool CHeadlessServer::Start()
{
    StartResult result = m_runtime.Load();
    if (!result.Ok()) {
        std::fprintf(stderr, "RyxServer: %s\n", result.reason.toLocal8Bit().constData());
        std::fflush(stderr);
        m_nExitCode = result.exitCode;
        return false;
    }

    if (InstallSignalHandlers()) {
        m_pSignalNotifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
        connect(m_pSignalNotifier, &QSocketNotifier::activated, this, &CHeadlessServer::OnSignal);
    } else {
        std::fprintf(stderr, "RyxServer: cannot install signal handlers: %s\n", std::strerror(errno));
    }

    result = m_runtime.Listen();
    if (!result.Ok()) {
        std::fputs("Cannot start Listen Socket,\r\nCheck your preferences !\n", stderr);
        std::fprintf(stderr, "RyxServer: %s\n", result.reason.toLocal8Bit().constData());
        std::fflush(stderr);
        m_nExitCode = result.exitCode;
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
    if (m_runtime.IsShutDown())
        return;
    const int code = m_runtime.Shutdown();
    if (code != 0) {
        std::fprintf(stderr, "RyxServer: %s\n", m_runtime.SaveError().toLocal8Bit().constData());
        std::fflush(stderr);
    }
    QCoreApplication::exit(code);
}

} // namespace ryx
