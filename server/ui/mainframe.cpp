/*
 * Runs the server's main window and takes the runtime through start, configuration and close. The
 * constructor gives the runtime its notice and event sink; Start then launches it and puts the
 * window in the notification area or the taskbar. One timer compares the busy projects each second
 * to announce ended builds, another follows the keyboard's lock lights while the window is open.
 * OnPreferences edits the live configuration and saves it, and a reload asked for meanwhile waits
 * until it is done. closeEvent shuts the runtime down once, guarded by m_bClosed, and reports the
 * exit code through Closed.
 */
#include "server/ui/mainframe.h"

#include "common/util/eventlog.h"
#include "server/config/serverconfig.h"
#include "server/ui/aboutbox.h"
#include "server/ui/configsheet.h"
#include "server/ui/icons.h"
#include "server/ui/modal.h"
#include "server/ui/serverview.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScopeGuard>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>

#include <cstdio>
#include <mutex>
#include <utility>

namespace ryx::server {

namespace {

constexpr int kLockPollMs = 500;

// The keyboard's lock lights as the kernel shows them; -1 where it does not (no such LED, or
// a display without a local keyboard).
int LockLedState(const char* name)
{
    const QDir leds(QStringLiteral("/sys/class/leds"));
    // The entries have names like "input3::capslock", with a part in front that differs by
    // keyboard, hence the wildcard. Several keyboards give several entries.
    const QStringList found = leds.entryList({QStringLiteral("*::") + QLatin1String(name)}, QDir::Dirs | QDir::System);
    if (found.isEmpty())
        return -1;
    // One lit keyboard is enough. A brightness file that cannot be opened or read as a number
    // counts as dark.
    int lit = 0;
    for (const QString& led : found) {
        QFile file(leds.filePath(led) + QStringLiteral("/brightness"));
        if (file.open(QIODevice::ReadOnly) && file.readAll().trimmed().toInt() > 0)
            lit = 1;
    }
    return lit;
}

} // namespace

CMainFrame::CMainFrame(QWidget* parent) : QMainWindow(parent)
{
    // Set before Start, which can already have something to report.
    m_runtime.SetNotice(&m_notice);
    setObjectName(QStringLiteral("mainFrame"));
    setWindowTitle(QStringLiteral("Ryx Server"));
    setWindowIcon(ServerIcon());
    resize(Width, Height);
    move(0, 0);

    m_pView = new CRyxServerView(this);
    setCentralWidget(m_pView);
    m_runtime.SetEventSink(m_pView);
    // The actions come before the tray icon, whose menu takes m_pActPreferences.
    CreateActions();
    CreateTrayIcon();

    // The prompt is a pane of its own: a status tip covers it only while it is shown, and
    // leaving a toolbar button or a menu clears the tip, not the prompt.
    auto* prompt = new QLabel(QStringLiteral("Ready"), this);
    prompt->setObjectName(QStringLiteral("paneMessage"));
    statusBar()->addWidget(prompt, 1);
    // In the same order as the arrays in UpdateLockPanes, which finds the panes by index.
    static const char* const names[] = {"CAP", "NUM", "SCRL"};
    for (int i = 0; i < 3; ++i) {
        auto* pane = new QLabel(this);
        pane->setObjectName(QStringLiteral("pane%1").arg(QLatin1String(names[i])));
        pane->setAlignment(Qt::AlignCenter);
        pane->setFrameShape(QFrame::Panel);
        pane->setFrameShadow(QFrame::Sunken);
        // Wide enough for the longest caption, so the status bar does not shift when a pane's text
        // comes or goes.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 12);
        statusBar()->addPermanentWidget(pane);
        m_pLockPanes[i] = pane;
    }
    // Not started here: changeEvent and OnOpenWindow start it once the window is open.
    m_pLockTimer = new QTimer(this);
    m_pLockTimer->setInterval(kLockPollMs);
    connect(m_pLockTimer, &QTimer::timeout, this, &CMainFrame::UpdateLockPanes);
    UpdateLockPanes();
}

// Without a close, the listener still stops what runs as it goes.
CMainFrame::~CMainFrame() = default;

void CMainFrame::CreateActions()
{
    m_pActExit = new QAction(QStringLiteral("E&xit"), this);
    m_pActExit->setStatusTip(QStringLiteral("Quit the application"));
    connect(m_pActExit, &QAction::triggered, this, &QWidget::close);

    m_pActPreferences = new QAction(PreferencesIcon(), QStringLiteral("Server &Preferences"), this);
    m_pActPreferences->setObjectName(QStringLiteral("actPreferences"));
    m_pActPreferences->setToolTip(QStringLiteral("Server Preferences"));
    m_pActPreferences->setStatusTip(QStringLiteral("Server configuration"));
    connect(m_pActPreferences, &QAction::triggered, this, &CMainFrame::OnPreferences);

    m_pActAbout = new QAction(AboutIcon(), QStringLiteral("&About RyxServer..."), this);
    m_pActAbout->setObjectName(QStringLiteral("actAbout"));
    m_pActAbout->setToolTip(QStringLiteral("About RyxServer"));
    m_pActAbout->setStatusTip(QStringLiteral("Display program information, version number and copyright"));
    connect(m_pActAbout, &QAction::triggered, this, &CMainFrame::OnAbout);

    m_pToolBar = new QToolBar(QStringLiteral("Toolbar"), this);
    m_pToolBar->setObjectName(QStringLiteral("toolBar"));
    m_pToolBar->setMovable(false);
    m_pToolBar->setIconSize(QSize(20, 20));
    // The same action object also goes into the Tools menu and the tray menu, so a change to its
    // text or state shows in all three places.
    m_pToolBar->addAction(m_pActPreferences);
    m_pToolBar->addSeparator();
    m_pToolBar->addAction(m_pActAbout);
    addToolBar(Qt::TopToolBarArea, m_pToolBar);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(m_pActExit);
    QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
    tools->addAction(m_pActPreferences);
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    // The toolbar supplies this action and keeps its check mark in step with its visibility. The
    // status bar has no such action, so the next one is made by hand.
    QAction* toolbarToggle = m_pToolBar->toggleViewAction();
    toolbarToggle->setText(QStringLiteral("&Toolbar"));
    toolbarToggle->setStatusTip(QStringLiteral("Show or hide the toolbar"));
    view->addAction(toolbarToggle);
    QAction* statusToggle = view->addAction(QStringLiteral("&Status Bar"));
    statusToggle->setCheckable(true);
    statusToggle->setChecked(true);
    statusToggle->setStatusTip(QStringLiteral("Show or hide the status bar"));
    connect(statusToggle, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(m_pActAbout);
}

void CMainFrame::CreateTrayIcon()
{
    // Created hidden; MinimiseToTray shows it, and so does a build notice in UpdateState.
    m_pTray = new QSystemTrayIcon(ServerIcon(), this);
    m_pTray->setToolTip(QStringLiteral("RYX Server"));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("trayMenu"));
    QAction* open = menu->addAction(QStringLiteral("Open RyxServer window"));
    connect(open, &QAction::triggered, this, &CMainFrame::OnOpenWindow);
    menu->addAction(m_pActPreferences);
    menu->addSeparator();
    // The part after the tab is shown in the shortcut column; it binds no key.
    QAction* exit = menu->addAction(QStringLiteral("Exit\tALT-F4"));
    connect(exit, &QAction::triggered, this, &QWidget::close);
    m_pTray->setContextMenu(menu);
    connect(m_pTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Queued, as the window message was posted: the tray's own handling finishes first.
        if (reason == QSystemTrayIcon::DoubleClick)
            QMetaObject::invokeMethod(this, &CMainFrame::OnOpenWindow, Qt::QueuedConnection);
    });
    // Not tied to the window's visibility, unlike the lock light timer, since builds also end
    // while the window is hidden.
    m_pStateTimer = new QTimer(this);
    m_pStateTimer->setInterval(1000);
    connect(m_pStateTimer, &QTimer::timeout, this, &CMainFrame::UpdateState);
    m_pStateTimer->start();
}

// Finds ended builds by comparing two ticks: with projects 3 and 7 busy last time and just 7 now,
// the build of 3 has ended. A build that starts and ends between two ticks goes unnoticed.
void CMainFrame::UpdateState()
{
    QSet<int> busy;
    QStringList ended;
    bool notify = false;
    {
        ServerConfig& config = m_runtime.Config();
        // Held just while the ids, the names and the setting are copied; the tray and the signal
        // are handled without it.
        std::lock_guard<std::recursive_mutex> lock(m_runtime.Lock());
        notify = config.NotifyBuilds != 0;
        for (const ProjectInfo& project : config.Projects) {
            if (project.Busy == 0)
                continue;
            busy.insert(project.Id);
            // Remembered past the build, so that a project deleted since can still be named when
            // its end is noticed.
            m_projectNames.insert(project.Id, QString::fromUtf8(project.Name));
        }
    }
    for (int id : std::as_const(m_busyProjects))
        if (!busy.contains(id))
            ended << m_projectNames.value(id);
    // Updated even when notices are off, so switching them on later does not announce builds that
    // ended before.
    m_busyProjects = busy;

    const int builds = int(busy.size());
    const int clients = m_runtime.Listener().AllThreadsEnded().LiveThreads();
    m_pTray->setToolTip(QStringLiteral("RYX Server: %1 %2 running, %3 %4")
                            .arg(builds)
                            .arg(builds == 1 ? QStringLiteral("build") : QStringLiteral("builds"))
                            .arg(clients)
                            .arg(clients == 1 ? QStringLiteral("client") : QStringLiteral("clients")));
    if (!notify)
        return;
    for (const QString& name : std::as_const(ended)) {
        const QString text = QStringLiteral("The build of %1 ended").arg(name);
        // The bubble comes from the icon: with NotifyBuilds it stays in the notification area.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            m_pTray->show();
            m_pTray->showMessage(QStringLiteral("RYX Server"), text, ServerIcon(), 8000);
        }
        // Sent without a notification area too; just the bubble depends on one.
        emit BuildNotified(text);
    }
}

// Returns false just for a refused configuration. The exit code is then in m_nExitCode, and as
// m_bClosed is set, a later close neither shuts the runtime down nor emits Closed.
bool CMainFrame::Start()
{
    const StartResult started = m_runtime.Start();
    if (started.stage == StartResult::ConfigRefused) {
        // Nothing has started, so there is nothing to close: a signal during the box just ends.
        m_nExitCode = started.exitCode;
        m_bClosed = true;
        // Written before the box opens, because the box waits for a user and a start without one
        // would leave no reason behind.
        std::fprintf(stderr, "RyxServer: %s\n", started.reason.toLocal8Bit().constData());
        std::fflush(stderr);
        ShowMessageBox(nullptr, started.reason);
        return false;
    }
    // A listening failure has shown its notice; the server runs on without accepting connections.
    if (!m_bClosed) // a SIGTERM while the notice was open has closed it already
        ShowAtStart();
    return true;
}

// The lock covers the one read and is free again before the caller touches the window or the tray.
bool CMainFrame::MinToTrayOn()
{
    std::lock_guard lock(m_runtime.Lock());
    return m_runtime.Config().MinToTray != 0;
}

// showMinimized leads to changeEvent, which may try the tray again; m_bNoTraySaid keeps the
// missing notification area from being reported twice.
void CMainFrame::ShowAtStart()
{
    if (MinimiseToTray())
        return;
    showMinimized();
}

// True means that the window is now hidden. On false it is untouched, and the caller leaves it on
// the taskbar.
bool CMainFrame::MinimiseToTray()
{
    if (!MinToTrayOn())
        return false;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!m_bNoTraySaid)
            AddEvent(QStringLiteral("No notification area found: the window minimises to the taskbar"), false);
        m_bNoTraySaid = true;
        return false;
    }
    // The icon first, then the window: the icon's menu is the way back to it.
    m_pTray->show();
    hide();
    return true;
}

void CMainFrame::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    if (isMinimized()) {
        // Hidden after the state change has been handled, not inside it.
        if (MinToTrayOn() && QSystemTrayIcon::isSystemTrayAvailable())
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Checked again because the window may have been restored between the posting
                    // of this call and its turn.
                    if (isMinimized())
                        MinimiseToTray();
                },
                Qt::QueuedConnection);
        else
            MinimiseToTray(); // says once that there is no notification area
    } else if (m_pTray->isVisible()) {
        // The window is back, so the icon goes, including one that a build notice put there.
        m_pTray->hide();
    }
    // Stopped for every state change and started again just for an open window, so the lights are
    // not read while it is minimised.
    m_pLockTimer->stop();
    if (!isMinimized() && isVisible())
        m_pLockTimer->start();
}

// Hides the icon and starts the timer itself instead of leaving that to changeEvent: a window
// hidden at start was not minimised first, so showNormal may bring no state change.
void CMainFrame::OnOpenWindow()
{
    m_pTray->hide();
    showNormal();
    raise();
    activateWindow();
    m_pLockTimer->start();
}

void CMainFrame::UpdateLockPanes()
{
    static const char* const leds[] = {"capslock", "numlock", "scrolllock"};
    static const char* const texts[] = {"CAP", "NUM", "SCRL"};
    // A dark light and an unknown one (-1) both leave the pane empty.
    for (int i = 0; i < 3; ++i)
        m_pLockPanes[i]->setText(LockLedState(leds[i]) == 1 ? QString::fromLatin1(texts[i]) : QString());
}

void CMainFrame::OnPreferences()
{
    // The action stays reachable from the tray menu while the sheet is open; a second request is
    // dropped.
    if (m_bInPreferences)
        return;
    m_bInPreferences = true;
    CRyxConfigSheet sheet(QStringLiteral("RYX Server Configuration"), nullptr, m_runtime.Config());
    sheet.setWindowIcon(ServerIcon());
    const bool accepted = RunModal(sheet) == QDialog::Accepted;
    // Cleared before the guard below can run, or Reload would put itself off again.
    m_bInPreferences = false;
    // After the save: it keeps the file's edits made meanwhile, the reload then takes the rest.
    const auto reloadAfter = qScopeGuard([this] {
        if (std::exchange(m_bReloadWaiting, false))
            Reload();
    });
    if (!accepted)
        return;
    bool saved = false;
    QString path;
    {
        // Released before the event and the message box below, so a box left open does not hold up
        // threads that need the configuration.
        std::lock_guard lock(m_runtime.Lock());
        ServerConfig& config = m_runtime.Config();
        saved = config.SaveServerConfig();
        path = config.IniPath();
    }
    if (!saved)
        AddEvent(QStringLiteral("Cannot write the settings file %1; it is tried again at close").arg(path), true,
                 EventPriority::Error);
    // Shown after a failed save too, as OK has already put the new port into the live
    // configuration.
    if (sheet.Result().PortChanged)
        ShowMessageBox(this, QStringLiteral("Please restart server to activate New Port value !"));
}

// While the preferences are open the request is just noted; OnPreferences carries it out when it
// leaves.
void CMainFrame::Reload()
{
    if (m_bInPreferences) {
        m_bReloadWaiting = true;
        return;
    }
    m_runtime.Reload();
}

void CMainFrame::OnAbout()
{
    CDlgAbout about(m_runtime.Context().version, this);
    RunModal(about);
}

void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Already true after a refused start or an earlier close, and then the window simply goes.
    if (!m_bClosed) {
        Shutdown();
        emit Closed(m_nExitCode);
    }
    event->accept();
}

void CMainFrame::Shutdown()
{
    // Set before anything else, so that a close arriving during the shutdown does not begin a
    // second one. Start looks at it too, before it shows the window.
    m_bClosed = true;
    m_pLockTimer->stop();
    // The runtime's order: the clients see their connections closed first; the tray icon goes
    // before the log file is closed.
    const int code = m_runtime.Shutdown([this] { m_pTray->hide(); });
    if (code != 0) {
        // A lost save loses the last-build records: say so where a service manager sees it.
        std::fprintf(stderr, "RyxServer: %s\n", m_runtime.SaveError().toLocal8Bit().constData());
        std::fflush(stderr);
        // closeEvent emits this code after the return. A shutdown that gives 0 leaves the earlier
        // value.
        m_nExitCode = code;
    }
}

} // namespace ryx::server
