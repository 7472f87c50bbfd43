// RyxServer: the build server. Until its windows exist it always runs headless.

#include "server/app/headless.h"
#include "server/net/serverlock.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RyxServer"));
    ryx::LoadServerContext();
    const int* v = ryx::Server().version;
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ryx Server: builds projects on request of Ryx clients."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without windows; event lines go to standard output."));
    parser.addOption(headless);
    parser.process(app);

    if (!parser.isSet(headless))
        std::fputs("RyxServer: the server windows are not built yet; running headless.\n", stderr);

    int code = 0;
    {
        ryx::CHeadlessServer server;
        code = server.Start() ? QCoreApplication::exec() : server.ExitCode();
    }
    // Build threads still running end with the process: the objects they use must not be
    // destroyed under them by the normal exit path.
    std::fflush(nullptr);
    std::_Exit(code);
}
