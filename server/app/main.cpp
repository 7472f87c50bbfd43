// RyxServer: the build server, with its windows or, with --headless, without.

#include "server/app/closesignals.h"
#include "server/app/headless.h"
#include "server/app/updatekey.h"
#include "server/ui/mainframe.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

void SetVersion(const ryx::ServerContext& context)
{
    const int* v = context.version;
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));
}

// The options; --dir goes to `runtime`. False, with the reason on standard error, when --dir
// names no folder.
bool ParseOptions(QCoreApplication& app, ryx::CServerRuntime& runtime)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Ryx Server: builds projects on request of Ryx clients. Without --headless it shows\n"
        "its windows (a desktop session is needed) and starts minimised, in the tray with MinToTray=1.\n"
        "\n"
        "Files, in the program's folder or the --dir FOLDER: RyxServer.ini (the settings: [Server],\n"
        "[Projects], [Users], [Rights]; mode 0600), registry.ini (where SourceSafe's ss lives and its\n"
        "databases), RyxServer.log (the event log, with WriteLog=1), RyxClient (the client offered to\n"
        "clients), builds/PROJECT/*.log (each build's output), the TlsCertificate and TlsKey PEM files\n"
        "(with a TlsPort). Every settings key, its default and its range: docs/settings.md.\n"
        "\n"
        "Environment: RyxServer reads no variable of its own. XDG_DATA_HOME (default ~/.local/share)\n"
        "holds ryx/protect.key, the key of protected passwords. Compile and post-build commands\n"
        "inherit the server's environment. ss gets the SourceSafe password in SSPWD (with a VssDb,\n"
        "ssdir and SSPWD are all it gets); git gets GIT_TERMINAL_PROMPT=0 and, unless GIT_SSH_COMMAND,\n"
        "GIT_SSH or core.sshCommand is set, GIT_SSH_COMMAND=\"ssh -o BatchMode=yes\".\n"
        "\n"
        "Signed client updates: --make-update-key KEYFILE makes a key pair (the secret key in KEYFILE,\n"
        "mode 0600; prints UpdateKey=<hex> for RyxClient.ini); --sign-update KEYFILE [--dir FOLDER]\n"
        "writes RyxClient.sig beside the offered RyxClient. A RyxClient newer than its .sig is offered\n"
        "unsigned. Both exit 0, or 1 with the reason on standard error.\n"
        "\n"
        "Signals: SIGTERM and SIGINT close in order, SIGHUP reopens the log file and reloads the settings.\n"
        "\n"
        "Exit codes: 0 closed in order, 1 bad option or --dir, cannot listen (--headless; the windows\n"
        "keep running) or cannot save the settings, 78 the settings file cannot be read or used, or its\n"
        "TLS certificate or key cannot be loaded, or another RyxServer runs on the program folder."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("headless"),
                                        QStringLiteral("Run without windows; event lines go to standard output.")));
    const QCommandLineOption dir(QStringLiteral("dir"),
                                 QStringLiteral("Keep the settings, the log, registry.ini, the offered client and the "
                                                "build logs in FOLDER instead of the program's folder."),
                                 QStringLiteral("FOLDER"));
    parser.addOption(dir);
    parser.process(app);
    if (!parser.isSet(dir))
        return true;
    const QFileInfo folder(parser.value(dir));
    if (!folder.isDir()) {
        std::fprintf(stderr, "RyxServer: --dir %s is not a folder\n", parser.value(dir).toLocal8Bit().constData());
        return false;
    }
    runtime.UseFolder(folder.absoluteFilePath());
    return true;
}

// The windowed server: SIGTERM and SIGINT (a logout, a service manager) close it in the
// window's close order; SIGHUP reopens the log file and reloads the settings.
int RunWindowed(QApplication& app)
{
    // The window may be hidden in the tray: a closed message box must not end the program.
    app.setQuitOnLastWindowClosed(false);
    ryx::server::CMainFrame frame;
    SetVersion(frame.Runtime().Context());
    if (!ParseOptions(app, frame.Runtime()))
        return ryx::ServerExitCode(ryx::ServerOutcome::BadCommandLine);
    QObject::connect(&frame, &ryx::server::CMainFrame::Closed, &app, [](int code) { QCoreApplication::exit(code); });
    const ryx::CCloseSignals closeSignals;
    QObject::connect(&closeSignals, &ryx::CCloseSignals::CloseRequested, &frame, [&frame] {
        if (frame.IsClosed())
            QCoreApplication::exit(frame.ExitCode()); // ends a box still open
        else
            frame.close();
    });
    QObject::connect(&closeSignals, &ryx::CCloseSignals::ReloadRequested, &frame, &ryx::server::CMainFrame::Reload);
    if (!frame.Start() || frame.IsClosed())
        return frame.ExitCode();
    return QApplication::exec();
}

int RunHeadless(QCoreApplication& app)
{
    ryx::CHeadlessServer server;
    SetVersion(server.Runtime().Context());
    if (!ParseOptions(app, server.Runtime()))
        return ryx::ServerExitCode(ryx::ServerOutcome::BadCommandLine);
    return server.Start() ? QCoreApplication::exec() : server.ExitCode();
}

} // namespace

int main(int argc, char* argv[])
{
    // The update-key commands run instead of the server, with no display and no settings.
    if (const std::optional<int> code = ryx::RunUpdateKeyCommand(argc, argv)) {
        std::fflush(nullptr);
        return *code;
    }
    // --help and --version need no display either.
    bool wantHeadless = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        wantHeadless = wantHeadless || arg == "--headless" || arg.startsWith("--help") || arg == "-h" ||
                       arg == "--version" || arg == "-v";
    }
    int code = 0;
    if (wantHeadless) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("RyxServer"));
        code = RunHeadless(app);
    } else {
        QApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("RyxServer"));
        code = RunWindowed(app);
    }
    // Build threads and connection threads past the bounded waits end with the process: the
    // runtime they use must not be destroyed under them by the normal exit path.
    std::fflush(nullptr);
    std::_Exit(code);
}
