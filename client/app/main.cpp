// RyxClient: the build client. With --console (and for --help, -h, --version, --update and the
// console's other options) it runs without windows; otherwise it is the windowed program.
#include "client/core/clientstartup.h"
#include "client/core/console.h"
#include "client/ui/windowedclient.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cstdio>

namespace {

QStringList Arguments(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args = Arguments(argc, argv);
    // --dir serves both front ends: taken before the choice between them.
    QString folder;
    QString folderError;
    if (!ryx::TakeFolderOption(args, &folder, &folderError)) {
        std::fprintf(stderr, "RyxClient: %s\n", folderError.toLocal8Bit().constData());
        return ryx::UsageExitCode;
    }
    ryx::ClientStartup::SetDefaultFolder(folder);
    // Every "--" option (and -h) belongs to console mode, which also answers unknown ones.
    const bool console = std::any_of(args.begin(), args.end(), [](const QString& arg) {
        return arg.startsWith(QLatin1String("--")) || arg == QLatin1String("-h");
    });
    if (console) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("RyxClient"));
        return ryx::RunConsoleClient(args);
    }
    QApplication app(argc, argv);
    return ryx::client::RunWindowedClient(args);
}
