// RyxServer: the build server, with its windows or, with --headless, without.

#include "server/app/headless.h"
#include "server/net/serverlock.h"
#include "server/ui/mainframe.h"
#include "server/ui/windownotice.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

void AddOptions(QCommandLineParser& parser, const QCommandLineOption& headless)
{
    parser.setApplicationDescription(QStringLiteral("Ryx Server: builds projects on request of Ryx clients."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(headless);
}

void SetNameAndVersion()
{
    QCoreApplication::setApplicationName(QStringLiteral("RyxServer"));
    ryx::LoadServerContext();
    const int* v = ryx::Server().version;
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));
}

// The windowed server: SIGTERM and SIGINT (a logout, a service manager) close it in the
// window's close order; SIGHUP reopens the log file.
int RunWindowed(QApplication& app)
{
    // The window may be hidden in the tray: a closed message box must not end the program.
    app.setQuitOnLastWindowClosed(false);
    ryx::CWindowNotice notice;
    ryx::CMainFrame frame;
    QObject::connect(&frame, &ryx::CMainFrame::Closed, &app, [](int code) { QCoreApplication::exit(code); });
    const int signalFd = ryx::InstallCloseSignals();
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalFd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &frame, [signalFd, &frame] {
            char codes[16];
            const ssize_t count = ::read(signalFd, codes, sizeof codes);
            for (ssize_t i = 0; i < count; ++i) {
                if (codes[i] == SIGHUP)
                    ryx::EventLog::Instance().ReopenLogFile();
                else if (frame.IsClosed())
                    QCoreApplication::exit(frame.ExitCode()); // ends a box still open
                else
                    frame.close();
            }
        });
    }
    if (!frame.Start() || frame.IsClosed())
        return frame.ExitCode();
    return QApplication::exec();
}

} // namespace

int main(int argc, char* argv[])
{
    // --help and --version need no display either.
    bool wantHeadless = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        wantHeadless = wantHeadless || arg == "--headless" || arg.startsWith("--help") || arg == "-h" ||
                       arg == "--version" || arg == "-v";
    }

    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without windows; event lines go to standard output."));
    int code = 0;
    if (wantHeadless) {
        QCoreApplication app(argc, argv);
        SetNameAndVersion();
        QCommandLineParser parser;
        AddOptions(parser, headless);
        parser.process(app);
        ryx::CHeadlessServer server;
        code = server.Start() ? QCoreApplication::exec() : server.ExitCode();
    } else {
        QApplication app(argc, argv);
        SetNameAndVersion();
        QCommandLineParser parser;
        AddOptions(parser, headless);
        parser.process(app);
        code = RunWindowed(app);
    }
    // Build threads still running end with the process: the objects they use must not be
    // destroyed under them by the normal exit path.
    std::fflush(nullptr);
    std::_Exit(code);
}
