#include "client/ui/windowedclient.h"

#include "client/core/clientconfig.h"
#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "client/ui/mainframe.h"
#include "client/ui/eventlistview.h"
#include "common/util/eventlog.h"

#include <QApplication>

namespace ryx {

int RunWindowedClient(const QStringList& args)
{
    QApplication::setApplicationName(QStringLiteral("RyxClient"));
    const QStringList& words = args;

    ClientVersion& version = TheClientVersion();
    ReadClientVersion(version);
    ClientConfig& config = TheClientConfig();
    InitClientPaths(config);
    LoadClientConfig(config);
    ParseClientCommandLine(config, JoinCommandLine(words).constData());

    int exitCode = 0;
    {
        CMainFrame frame(config, version);
        frame.SetRestartArguments(words);
        EventLog& log = EventLog::Instance();
        log.SetProgramFolder(QString::fromUtf8(config.ProgramFolder));
        log.SetWriteLogProvider([&config] { return config.WriteLog != 0; });
        log.SetSink(frame.View());
        SetOperatorNotice(&frame);
        QObject::connect(&frame, &CMainFrame::ProgramEnded, qApp, [](int code) { QApplication::exit(code); },
                         Qt::QueuedConnection);

        frame.show();
        frame.activateWindow();
        frame.raise();
        // The view's first update comes once the window is on screen.
        QMetaObject::invokeMethod(&frame, &CMainFrame::StartUp, Qt::QueuedConnection);
        exitCode = QApplication::exec();
        SetOperatorNotice(nullptr);
        log.SetSink(nullptr);
    }
    EventLog::Instance().CloseLogFile();
    return exitCode;
}

} // namespace ryx
