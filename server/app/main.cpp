// RyxServer: the build server. Until its windows exist it always runs headless.

#include "server/app/headless.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RyxServer"));
    ryx::CHeadlessServer server;
    const int* v = server.Runtime().Context().version;
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Ryx Server: builds projects on request of Ryx clients.\n"
                       "\n"
                       "Files, in the program's folder or the --dir FOLDER: RyxServer.ini (the settings: [Server],\n"
                       "[Projects], [Users], [Rights]; mode 0600), registry.ini (where SourceSafe's ss lives and its\n"
                       "databases), RyxServer.log (the event log, with WriteLog=1), RyxClient (the client offered to\n"
                       "clients), builds/PROJECT/*.log (each build's output), the TlsCertificate and TlsKey PEM files\n"
                       "(with a TlsPort).\n"
                       "\n"
                       "Environment: RyxServer reads no variable of its own. XDG_DATA_HOME (default ~/.local/share)\n"
                       "holds ryx/protect.key, the key of protected passwords. Compile and post-build commands\n"
                       "inherit the server's environment. ss gets the SourceSafe password in SSPWD (with a VssDb,\n"
                       "ssdir and SSPWD are all it gets); git gets GIT_TERMINAL_PROMPT=0 and, unless GIT_SSH_COMMAND,\n"
                       "GIT_SSH or core.sshCommand is set, GIT_SSH_COMMAND=\"ssh -o BatchMode=yes\".\n"
                       "\n"
                       "Signals: SIGTERM and SIGINT close in order, SIGHUP reopens the log file.\n"
                       "\n"
                       "Exit codes: 0 closed in order, 1 bad option or --dir, cannot listen or cannot save the settings,\n"
                       "78 the settings file cannot be read or used, or its TLS certificate or key cannot be loaded."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without windows; event lines go to standard output."));
    parser.addOption(headless);
    const QCommandLineOption dir(QStringLiteral("dir"),
                                 QStringLiteral("Keep the settings, the log, registry.ini, the offered client and the "
                                                "build logs in FOLDER instead of the program's folder."),
                                 QStringLiteral("FOLDER"));
    parser.addOption(dir);
    parser.process(app);

    if (parser.isSet(dir)) {
        const QFileInfo folder(parser.value(dir));
        if (!folder.isDir()) {
            std::fprintf(stderr, "RyxServer: --dir %s is not a folder\n", parser.value(dir).toLocal8Bit().constData());
            return 1;
        }
        server.Runtime().UseFolder(folder.absoluteFilePath());
    }

    if (!parser.isSet(headless))
        std::fputs("RyxServer: the server windows are not built yet; running headless.\n", stderr);

    const int code = server.Start() ? QCoreApplication::exec() : server.ExitCode();
    // Build threads and connection threads past the bounded waits end with the process: the
    // runtime they use must not be destroyed under them by the normal exit path.
    std::fflush(nullptr);
    std::_Exit(code);
}
