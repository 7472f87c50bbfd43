// RyxClient: the build client. Until the windows exist every run is a console run.
#include "client/core/console.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RyxClient"));
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    const bool quiet = args.contains(QLatin1String("--console")) || args.contains(QLatin1String("--help")) ||
                       args.contains(QLatin1String("-h")) || args.contains(QLatin1String("--version"));
    if (!quiet)
        std::fputs("RyxClient: the windows are not built yet; running as --console.\n", stderr);
    return ryx::RunConsoleClient(args);
}
