#include "server/app/closesignals.h"

#include "common/util/eventlog.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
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

CCloseSignals::CCloseSignals(QObject* parent) : QObject(parent)
{
    if (!InstallSignalHandlers()) {
        std::fprintf(stderr, "RyxServer: cannot install signal handlers: %s\n", std::strerror(errno));
        return;
    }
    m_pNotifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &CCloseSignals::OnReadable);
}

CCloseSignals::~CCloseSignals() = default;

void CCloseSignals::OnReadable()
{
    char codes[16];
    const ssize_t count = ::read(g_signalFds[1], codes, sizeof codes);
    for (ssize_t i = 0; i < count; ++i) {
        if (codes[i] == SIGHUP) {
            EventLog::Instance().ReopenLogFile();
            emit ReloadRequested();
        } else {
            emit CloseRequested();
        }
    }
}

} // namespace ryx
