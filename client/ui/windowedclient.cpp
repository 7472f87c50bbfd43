/*
 * Sets up configuration, main window and front end as locals that outlive the event loop, whose
 * exit code becomes the result.
 */
#include "client/ui/windowedclient.h"

#include "client/core/clientstartup.h"
#include "client/ui/eventlistview.h"
#include "client/ui/mainframe.h"

#include <QApplication>

namespace ryx::client {

int RunWindowedClient(const QStringList& args)
{
    QApplication::setApplicationName(QStringLiteral("RyxClient"));
    ClientStartup startup;
    startup.LoadConfig(args);
    ClientConfig& config = startup.Config();

    CMainFrame frame(config, startup.Version());
    frame.SetRestartArguments(args);
    // Declared last, so it is destroyed before the frame and config it was given.
    const ClientFrontEnd frontEnd(config, frame, *frame.View());
    // Queued, so exit() runs from the event loop; before exec() it would have no effect.
    QObject::connect(
        &frame, &CMainFrame::ProgramEnded, qApp, [](int code) { QApplication::exit(code); }, Qt::QueuedConnection);

    frame.show();
    frame.activateWindow();
    frame.raise();
    // The view's first update comes once the window is on screen.
    QMetaObject::invokeMethod(&frame, &CMainFrame::StartUp, Qt::QueuedConnection);
    return QApplication::exec();
}

} // namespace ryx::client
