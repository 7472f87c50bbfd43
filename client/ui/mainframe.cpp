#include "client/ui/mainframe.h"

#include "client/core/clientconfig.h"
#include "client/core/clientversion.h"
#include "client/core/console.h"
#include "client/core/downloadprogress.h"
#include "client/core/selfupdate.h"
#include "client/ui/dlgabout.h"
#include "client/ui/dlgauthorization.h"
#include "client/ui/dlgpreferences.h"
#include "client/ui/eventlistview.h"
#include "client/ui/historyview.h"
#include "client/ui/icons.h"
#include "client/ui/modal.h"
#include "client/ui/outputpane.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDockWidget>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>

namespace ryx::client {

namespace {

// The framework's own prompts for the commands it supplies.
constexpr char AboutPrompt[] = "Display program information, version number and copyright\nAbout";
constexpr char ExitPrompt[] = "Quit the application\nExit";
constexpr char ToolBarPrompt[] = "Show or hide the toolbar\nToggle ToolBar";
constexpr char StatusBarPrompt[] = "Show or hide the status bar\nToggle StatusBar";

// The builds the history view shows.
constexpr int HistoryLimit = 30;
constexpr char OlderServerNote[] = "The server does not support history and follow";

// Bits of the X11 key state in a key event's native modifiers.
constexpr quint32 X11LockMask = 0x02;
constexpr quint32 X11NumLockMask = 0x10;

// Information is also the result for a value outside the enumeration. With no default label, a
// compiler can warn when an enumerator is added and not handled here.
QMessageBox::Icon BoxIcon(ClientUi::Icon icon)
{
    switch (icon) {
    case ClientUi::Icon::Stop:
        return QMessageBox::Critical;
    case ClientUi::Icon::Warning:
        return QMessageBox::Warning;
    case ClientUi::Icon::Information:
        break;
    }
    return QMessageBox::Information;
}

// The initial value of m_restart. The process is detached, so it outlives both the local QProcess
// and this client. It starts in the program's own folder, and `error` is written only on failure.
bool StartDetached(const QString& program, const QStringList& args, QString& error)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setWorkingDirectory(QFileInfo(program).path());
    if (process.startDetached())
        return true;
    error = process.errorString();
    return false;
}

// The minimum width is measured from the widest text the pane has to hold, plus 12 pixels, so the
// status bar does not shift when UpdateLockPanes fills or empties the pane.
QLabel* MakePane(QWidget* parent, const char* name, const QString& widest)
{
    auto* pane = new QLabel(parent);
    pane->setObjectName(QString::fromLatin1(name));
    pane->setAlignment(Qt::AlignCenter);
    pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(widest) + 12);
    pane->setFrameShape(QFrame::StyledPanel);
    pane->setFrameShadow(QFrame::Sunken);
    return pane;
}

} // namespace

// m_core receives *this before any widget exists, so a callback that touches widgets must not come
// from the core's constructor.
CMainFrame::CMainFrame(ClientConfig& config, const ClientVersion& version, QWidget* parent)
    : QMainWindow(parent), m_config(config), m_version(version), m_core(config, version, *this),
      m_restart(StartDetached)
{
    setObjectName(QStringLiteral("mainFrame"));
    setWindowTitle(QStringLiteral("Ryx Client"));
    setWindowIcon(IconFor(ClientIcon::Program));
    m_pView = new CRyxClientView(this);
    setCentralWidget(m_pView);
    // The order matters: CreateMenus takes the toolbar, its actions and both docks, RestoreLayout
    // sizes the docks, and UpdateCommands touches the actions and the project list.
    CreateToolBar();
    CreatePanes();
    CreateMenus();
    CreateStatusBar();
    RestoreLayout();
    UpdateCommands();
    // Installed after CreateStatusBar, because the filter writes to the lock panes made there.
    // Being on the application, it also sees keys that go to dialogs and child widgets.
    qApp->installEventFilter(this);
}

CMainFrame::~CMainFrame()
{
    // Removed while the lock panes still exist; the child widgets are destroyed later, by the base
    // class.
    qApp->removeEventFilter(this);
}

QAction* CMainFrame::MakeAction(const char* name, const QString& text, const char* prompt, ClientIcon icon)
{
    auto* action = new QAction(IconFor(icon), text, this);
    action->setObjectName(QString::fromLatin1(name));
    // The prompt string: the status-bar prompt before the first line break, the tooltip after it.
    const QString both = QString::fromLatin1(prompt);
    // Only the first break counts. The Build prompt has two, so its status tip is "Build selected
    // project on RYX server" and its tooltip keeps the other two lines. Without a break split is
    // -1, and left(-1) returns the whole text, so both get the same words.
    const qsizetype split = both.indexOf(QLatin1Char('\n'));
    action->setStatusTip(both.left(split));
    action->setToolTip(split < 0 ? both : both.mid(split + 1));
    return action;
}

void CMainFrame::CreateToolBar()
{
    m_pPreferences = MakeAction("actionPreferences", QStringLiteral("Preferences"),
                                "Program preferences\nChange configuration", ClientIcon::Preferences);
    m_pConnect =
        MakeAction("actionConnect", QStringLiteral("Connect to RYX server"),
                   "Opens connection to server\nConnect to RYX server for performing Builds", ClientIcon::Connect);
    m_pBuild = MakeAction("actionBuild", QStringLiteral("&Build project"),
                          "Build selected project on RYX server\nBuild  selected App on Ryx Compiling server\nremote "
                          "Compile",
                          ClientIcon::Build);
    m_pDisconnect = MakeAction("actionDisconnect", QStringLiteral("Disconnect from RYX server"),
                               "Disconnect from server\nClose connection to server", ClientIcon::Disconnect);
    m_pPing =
        MakeAction("actionPing", QStringLiteral("Ping"),
                   "Simple check if server lives\nSends Hello to server (Checks if server live)", ClientIcon::Ping);
    m_pCheckUpdate = MakeAction(
        "actionCheckUpdate", QStringLiteral("check for &Update client"),
        "Download last cleint module from RYX server\nchecks and updates client exe from server", ClientIcon::Update);
    m_pAbout = MakeAction("actionAbout", QStringLiteral("&About RyxClient..."), AboutPrompt, ClientIcon::About);
    m_pFollow = MakeAction("actionFollow", QStringLiteral("Follow"),
                           "Show the output of the selected project's running build\nFollow the running build",
                           ClientIcon::Follow);
    m_pCancelBuild =
        MakeAction("actionCancelBuild", QStringLiteral("Cancel build"),
                   "End the selected project's running build\nCancel the running build", ClientIcon::CancelBuild);

    connect(m_pPreferences, &QAction::triggered, this, &CMainFrame::OnPreferences);
    connect(m_pConnect, &QAction::triggered, this, [this] { m_core.OnConnectServer(); });
    connect(m_pBuild, &QAction::triggered, this, [this] { m_core.OnBuildProject(); });
    connect(m_pDisconnect, &QAction::triggered, this, [this] { m_core.OnDisconnectServer(); });
    connect(m_pPing, &QAction::triggered, this, [this] { m_core.OnPingServer(); });
    connect(m_pCheckUpdate, &QAction::triggered, this, [this] { m_core.OnCheckUpdate(); });
    connect(m_pAbout, &QAction::triggered, this, &CMainFrame::OnAppAbout);
    connect(m_pFollow, &QAction::triggered, this, &CMainFrame::OnFollow);
    connect(m_pCancelBuild, &QAction::triggered, this, &CMainFrame::OnCancelBuild);

    m_wndToolBar = new QToolBar(QStringLiteral("Toolbar"), this);
    // saveState and restoreState recognise toolbars and docks by object name; a changed name loses
    // its place in layouts already saved.
    m_wndToolBar->setObjectName(QStringLiteral("toolBar"));
    m_wndToolBar->setMovable(false);
    m_wndToolBar->setFloatable(false);
    m_wndToolBar->setIconSize(QSize(24, 24));
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);

    m_wndProjects = new QComboBox(m_wndToolBar);
    m_wndProjects->setObjectName(QStringLiteral("projectList"));
    m_wndProjects->setEditable(false);
    m_wndProjects->setFixedWidth(160);
    m_wndProjects->setMaxVisibleItems(6);
    m_wndProjects->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Runs on each index change unless signals are blocked, as in ProjectsChanged. The core must
    // learn the selection first, because RefreshHistory and UpdateCommands read the project back
    // from it through ChosenProject.
    connect(m_wndProjects, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_core.OnProjectSelChange(index);
        RefreshHistory();
        UpdateCommands();
    });

    // Toolbar and menus share the same QAction objects, so one setEnabled call changes both. Ping
    // is offered only here, and the update check only in the Tools menu.
    m_wndToolBar->addAction(m_pPreferences);
    m_wndToolBar->addSeparator();
    m_wndToolBar->addWidget(m_wndProjects);
    m_wndToolBar->addSeparator();
    m_wndToolBar->addAction(m_pConnect);
    m_wndToolBar->addAction(m_pBuild);
    m_wndToolBar->addAction(m_pDisconnect);
    m_wndToolBar->addAction(m_pPing);
    m_wndToolBar->addSeparator();
    m_wndToolBar->addAction(m_pFollow);
    m_wndToolBar->addAction(m_pCancelBuild);
    m_wndToolBar->addSeparator();
    m_wndToolBar->addAction(m_pAbout);
}

void CMainFrame::CreateMenus()
{
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // The text after the tab is what the menu shows in its shortcut column; the key itself works
    // through setShortcut below, so the two have to be changed together.
    m_pExit = new QAction(QStringLiteral("E&xit\tALT-F4"), this);
    m_pExit->setObjectName(QStringLiteral("actionExit"));
    // Section 0 is the part before the line break, here "Quit the application"; the tooltip half
    // is not used for this action.
    m_pExit->setStatusTip(QString::fromLatin1(ExitPrompt).section(QLatin1Char('\n'), 0, 0));
    m_pExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    connect(m_pExit, &QAction::triggered, this, &QWidget::close);
    file->addAction(m_pExit);

    QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
    tools->addAction(m_pPreferences);
    tools->addSeparator();
    tools->addAction(m_pConnect);
    tools->addAction(m_pBuild);
    tools->addAction(m_pDisconnect);
    tools->addAction(m_pCheckUpdate);
    tools->addSeparator();
    tools->addAction(m_pFollow);
    tools->addAction(m_pCancelBuild);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    // Qt keeps this action's check mark in step with the toolbar's visibility, so no handler is
    // needed. Its text would otherwise be the toolbar's title.
    QAction* toolBar = m_wndToolBar->toggleViewAction();
    toolBar->setObjectName(QStringLiteral("actionToolBar"));
    toolBar->setText(QStringLiteral("&Toolbar"));
    toolBar->setStatusTip(QString::fromLatin1(ToolBarPrompt).section(QLatin1Char('\n'), 0, 0));
    view->addAction(toolBar);
    QAction* status = view->addAction(QStringLiteral("&Status Bar"));
    status->setObjectName(QStringLiteral("actionStatusBar"));
    status->setStatusTip(QString::fromLatin1(StatusBarPrompt).section(QLatin1Char('\n'), 0, 0));
    status->setCheckable(true);
    // Starts checked on each run: the saved window state covers toolbars and docks but not the
    // status bar.
    status->setChecked(true);
    connect(status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
    view->addSeparator();
    view->addAction(m_pOutputDock->toggleViewAction());
    view->addAction(m_pHistoryDock->toggleViewAction());

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(m_pAbout);
}

void CMainFrame::CreateStatusBar()
{
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("statusBar"));
    auto* ready = new QLabel(QStringLiteral("Ready"), bar);
    ready->setObjectName(QStringLiteral("paneMessage"));
    bar->addWidget(ready, 1);
    m_pServerNote = new QLabel(bar);
    m_pServerNote->setObjectName(QStringLiteral("paneServerNote"));
    m_pServerNote->hide();
    bar->addWidget(m_pServerNote);
    m_pCapsPane = MakePane(bar, "paneCaps", QStringLiteral("CAP"));
    m_pNumPane = MakePane(bar, "paneNum", QStringLiteral("NUM"));
    m_pScrollPane = MakePane(bar, "paneScroll", QStringLiteral("SCRL"));
    m_pDownloadBar = new QProgressBar(bar);
    m_pDownloadBar->setObjectName(QStringLiteral("downloadProgress"));
    m_pDownloadBar->setMaximumWidth(160);
    m_pDownloadBar->hide();
    bar->addPermanentWidget(m_pDownloadBar);
    bar->addPermanentWidget(m_pCapsPane);
    bar->addPermanentWidget(m_pNumPane);
    bar->addPermanentWidget(m_pScrollPane);
}

void CMainFrame::CreatePanes()
{
    m_pOutput = new COutputPane(this);
    m_pOutputDock = new QDockWidget(QStringLiteral("Build output"), this);
    m_pOutputDock->setObjectName(QStringLiteral("outputDock"));
    m_pOutputDock->setWidget(m_pOutput);
    m_pHistory = new CHistoryView(this);
    m_pHistoryDock = new QDockWidget(QStringLiteral("History"), this);
    m_pHistoryDock->setObjectName(QStringLiteral("historyDock"));
    m_pHistoryDock->setWidget(m_pHistory);
    // Floating is left out, so the docks stay inside the window. A closed one comes back through
    // its toggle in the View menu, or, for the output, through OpenLog and OnFollow.
    for (QDockWidget* dock : {m_pOutputDock, m_pHistoryDock})
        dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    addDockWidget(Qt::BottomDockWidgetArea, m_pOutputDock);
    addDockWidget(Qt::BottomDockWidgetArea, m_pHistoryDock);
    splitDockWidget(m_pOutputDock, m_pHistoryDock, Qt::Horizontal);
    connect(m_pHistory, &CHistoryView::LogAsked, this, &CMainFrame::OpenLog);
}

void CMainFrame::RestoreLayout()
{
    // The counterpart of the base64 text written by closeEvent. An empty field, or bytes that
    // restoreGeometry refuses, leads to the default layout.
    const QByteArray geometry = QByteArray::fromBase64(QByteArray(m_config.WindowGeometry));
    if (geometry.isEmpty() || !restoreGeometry(geometry)) {
        // The first start: the window, its frame included, at (10, 10), room for the events and the output.
        resize(760, 520);
        move(10, 10);
        resizeDocks({m_pOutputDock}, {300}, Qt::Vertical);
        // The two widths add up to the window's 760, split between output and history.
        resizeDocks({m_pOutputDock, m_pHistoryDock}, {470, 290}, Qt::Horizontal);
    }
}

void CMainFrame::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // The panes' sizes once the window has its own: before, the layout gives them out anew.
    if (m_bStateRestored)
        return;
    // Set even when there is no saved state, so that a later show, after the window was hidden,
    // does not undo what the user has moved since.
    m_bStateRestored = true;
    const QByteArray state = QByteArray::fromBase64(QByteArray(m_config.WindowState));
    if (!state.isEmpty())
        restoreState(state);
}

// An empty result means that nothing is chosen, and callers test for it before they send a
// request. The index is checked against the core's list, since it can be -1 or no longer fit.
QString CMainFrame::ChosenProject() const
{
    const int selected = m_core.SelectedProject();
    const QList<QByteArray>& projects = m_core.Projects();
    return selected >= 0 && selected < projects.size() ? QString::fromUtf8(projects[selected]) : QString();
}

// Has to run after each change of connection, build state or selection, because the actions do not
// follow the core by themselves.
void CMainFrame::UpdateCommands()
{
    // Follow and cancel need a server that knows these requests and a project to name. The
    // remaining commands are decided by the core alone.
    const bool requests = m_core.IsConnected() && m_core.ServerSpeaksNewer() && !ChosenProject().isEmpty();
    m_pFollow->setEnabled(requests && !m_core.IsBuilding());
    // Unlike Follow, Cancel stays available while this client's own build runs.
    m_pCancelBuild->setEnabled(requests);
    m_pConnect->setEnabled(m_core.IsCommandEnabled(Command::Connect));
    m_pDisconnect->setEnabled(m_core.IsCommandEnabled(Command::Disconnect));
    m_pPing->setEnabled(m_core.IsCommandEnabled(Command::Ping));
    m_pCheckUpdate->setEnabled(m_core.IsCommandEnabled(Command::CheckUpdate));
    m_pBuild->setEnabled(m_core.IsCommandEnabled(Command::Build));
    m_wndProjects->setEnabled(m_core.IsCommandEnabled(Command::ProjectCombo));
}

// Caps and Num Lock are read from the event's state bits: 0x12 contains both 0x02 and 0x10, so CAP
// and NUM are shown, while 0x10 alone shows NUM. Scroll Lock is not read from the bits but kept in
// m_bScrollLock, which starts as off and flips when its key is released.
void CMainFrame::UpdateLockPanes(quint32 nativeModifiers, int key)
{
    if (key == Qt::Key_ScrollLock)
        m_bScrollLock = !m_bScrollLock;
    m_pCapsPane->setText((nativeModifiers & X11LockMask) ? QStringLiteral("CAP") : QString());
    m_pNumPane->setText((nativeModifiers & X11NumLockMask) ? QStringLiteral("NUM") : QString());
    m_pScrollPane->setText(m_bScrollLock ? QStringLiteral("SCRL") : QString());
}

// The masks fit only the native modifiers of the xcb platform, so on others the panes stay blank.
// The event is passed on to the base class and not consumed here.
bool CMainFrame::eventFilter(QObject* watched, QEvent* event)
{
    // The lock keys' state is known from the key events this program receives.
    if (event->type() == QEvent::KeyRelease && QGuiApplication::platformName() == QLatin1String("xcb")) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // A held key sends repeated releases, which would flip Scroll Lock again and again.
        if (!key->isAutoRepeat() && watched->isWidgetType())
            UpdateLockPanes(key->nativeModifiers(), key->key());
    }
    return QMainWindow::eventFilter(watched, event);
}

// Does nothing unless the configuration asks for an unattended run.
void CMainFrame::StartUp()
{
    if (!m_config.AutoRun)
        return;
    // Without a server the unattended run cannot begin; the window stays for the user.
    if (!m_core.StartAutoRun() && !m_bRunStopped) {
        // Reached only if the core has not already ended the run during the call; a code set by
        // RunStopped or EndProgram is kept.
        m_bRunStopped = true;
        m_nExitCode = UsageExitCode;
    }
    UpdateCommands();
}

void CMainFrame::ShowMessage(const QString& text, const QString& title, Icon icon)
{
    ShowMessageBox(this, text, title, BoxIcon(icon));
}

// `login` and `password` are both input and output: the dialog receives them, and they are
// overwritten only when it is accepted. After a cancel the caller's values are unchanged.
bool CMainFrame::AskLogin(const QString& note, QString& login, QString& password)
{
    CDlgAuthorization dialog(note, login, password, this);
    if (RunModal(dialog) != QDialog::Accepted)
        return false;
    login = dialog.Login();
    password = dialog.Password();
    return true;
}

// `selected` is an index into `projects`, with -1 for no selection. The note about an older server
// appears once per connection, as m_bOlderNoted is reset when the connection ends.
void CMainFrame::ProjectsChanged(const QStringList& projects, int selected)
{
    // A whole list: the announcement has its answer by now.
    if (!projects.isEmpty() && !m_core.ServerSpeaksNewer() && !m_bOlderNoted) {
        m_bOlderNoted = true;
        // A pane of its own: the menus' prompts would clear a status message.
        m_pServerNote->setText(QString::fromLatin1(OlderServerNote));
        m_pServerNote->show();
    }
    {
        // Refilling the list moves its index to -1 and then to 0. Unblocked, each step would reach
        // the core as a choice of the user and overwrite the real selection.
        const QSignalBlocker blocker(m_wndProjects);
        QStringList shown;
        for (int i = 0; i < m_wndProjects->count(); ++i)
            shown << m_wndProjects->itemText(i);
        // The same names in the same order leave the items alone, and only the selection is set.
        if (shown != projects) {
            m_wndProjects->clear();
            m_wndProjects->addItems(projects);
        }
        m_wndProjects->setCurrentIndex(selected);
    }
    if (!projects.isEmpty())
        RefreshHistory();
    UpdateCommands();
}

// An address that is refused, or that the desktop fails to open, is still written to the event
// list, so the user can read it there.
void CMainFrame::OpenAddress(const QString& address)
{
    // The address comes from the server: only web addresses go to the desktop's handler.
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    // A file: or mailto: address, for example, ends in the event list and does not start a
    // program.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        AddEvent(QStringLiteral("A newer client is offered at %1 (not a web address, not opened)").arg(address), false);
        return;
    }
    if (!QDesktopServices::openUrl(url))
        AddEvent(QStringLiteral("A newer client is offered at: %1").arg(address), false);
}

// Replaces even a code set earlier. Setting m_bRunStopped keeps a RunStopped call that comes later
// from changing it, and both are set before close(), which reports the code.
void CMainFrame::EndProgram(int exitCode)
{
    m_nExitCode = exitCode;
    m_bRunStopped = true;
    close();
}

void CMainFrame::RunStopped(RunOutcome outcome, const QString& /*detail*/)
{
    // The first end of an unattended run decides its exit code; the window stays for the user.
    if (m_bRunStopped)
        return;
    m_bRunStopped = true;
    m_nExitCode = ExitCodeFor(outcome);
}

// Compares the core's build state with the one last shown, so the start and the end of a build are
// each handled once however often this is called.
void CMainFrame::StateChanged()
{
    const bool building = m_core.IsBuilding();
    if (building && !m_bShownBuilding && m_core.ServerSpeaksNewer()) {
        // Any log bytes still on their way are dropped by LogBytes from here on and cannot mix
        // with the build's lines.
        m_bReadingLog = false;
        m_pOutput->Start(BuildCaption());
    } else if (!building && m_bShownBuilding) {
        // The caption is renewed once more at the end, for a build number that came after the last
        // output line. A log in the pane keeps its own caption.
        if (!m_bReadingLog && m_core.ServerSpeaksNewer())
            m_pOutput->SetCaption(BuildCaption());
        RefreshHistory();
    }
    // Stored only after both comparisons, and for older servers too, so that the end of their
    // builds is also noticed.
    m_bShownBuilding = building;
    // The next server may be a newer one, so the note is withdrawn and may be given again.
    if (!m_core.IsConnected() && m_bOlderNoted) {
        m_bOlderNoted = false;
        m_pServerNote->hide();
    }
    UpdateCommands();
}

// Gives "Build 12 of demo" when the number is 12 and "Build of demo" while it is 0. The name is
// filled in last, so a "%1" inside it stays as it is.
QString CMainFrame::BuildCaption() const
{
    const qint64 number = m_core.BuildNumber();
    return number > 0 ? QStringLiteral("Build %1 of %2").arg(number).arg(ChosenProject())
                      : QStringLiteral("Build of %1").arg(ChosenProject());
}

// Lines that arrive while no build is shown are added under whatever caption the pane has.
void CMainFrame::ShowOutput(const QString& line)
{
    // The build's number ("BUILDNUM") comes after its start.
    if (m_bShownBuilding)
        m_pOutput->SetCaption(BuildCaption());
    m_pOutput->AppendLine(line);
}

void CMainFrame::HistoryListed(const QList<BuildRecord>& records)
{
    m_pHistory->SetRecords(records);
}

// Pieces may end in the middle of a line; the pane joins them and RequestAnswered writes out the
// rest.
void CMainFrame::LogBytes(const QByteArray& bytes)
{
    if (m_bReadingLog)
        m_pOutput->AppendBytes(bytes);
}

// A log's last line may lack a line break, so it is flushed here. m_bReadingLog stays set until a
// build starts. The outcome itself is not used, only its text.
void CMainFrame::RequestAnswered(RunOutcome /*outcome*/, const QString& detail)
{
    if (m_bReadingLog)
        m_pOutput->FinishBytes();
    if (!detail.isEmpty())
        statusBar()->showMessage(detail);
}

// Sends only the request; the records come back later through HistoryListed. It returns silently
// when the server cannot answer or nothing is chosen.
void CMainFrame::RefreshHistory()
{
    const QString project = ChosenProject();
    if (!m_core.IsConnected() || !m_core.ServerSpeaksNewer() || project.isEmpty())
        return;
    // The count replaces "%d" before the name is appended, so a "%d" in a project's name is not
    // touched.
    m_core.SendToServer(QByteArray(proto::HISTORY_FMT).replace("%d", QByteArray::number(HistoryLimit)) + ' ' +
                        project.toUtf8());
}

// The project is the one passed with the signal, which need not be the one selected in the
// toolbar.
void CMainFrame::OpenLog(qint64 number, const QString& project)
{
    if (!m_core.IsConnected() || !m_core.ServerSpeaksNewer())
        return;
    // There is one output pane, and clearing it for a log would lose the lines of the build now
    // shown.
    if (m_core.IsBuilding()) {
        statusBar()->showMessage(QStringLiteral("The output pane shows the running build"));
        return;
    }
    // Set before the request is sent, since LogBytes discards whatever arrives while the flag is
    // off.
    m_bReadingLog = true;
    m_pOutput->Start(QStringLiteral("Log of build %1 of %2").arg(number).arg(project));
    m_pOutputDock->show();
    m_pOutputDock->raise();
    // The name goes in after the number, so format marks inside it are not replaced.
    m_core.SendToServer(
        QByteArray(proto::GETLOG_FMT).replace("%d", QByteArray::number(number)).replace("%s", project.toUtf8()));
}

// Connection and server are not tested again here; UpdateCommands disables the action when they do
// not allow it. The dock is shown in case the user closed it.
void CMainFrame::OnFollow()
{
    const QString project = ChosenProject();
    if (project.isEmpty())
        return;
    m_pOutputDock->show();
    m_pOutputDock->raise();
    m_core.SendToServer(QByteArray(proto::FOLLOW) + project.toUtf8());
}

void CMainFrame::OnCancelBuild()
{
    // Read once, so the project named in the question is also the one in the request, even if the
    // selection changes meanwhile. With no project the question is not asked.
    const QString project = ChosenProject();
    if (project.isEmpty() || !AskYesNo(this, QStringLiteral("Cancel the running build of %1?").arg(project)))
        return;
    m_core.SendToServer(QByteArray(proto::CANCEL) + project.toUtf8());
}

void CMainFrame::DownloadProgress(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended)
{
    if (ended) {
        m_pDownloadBar->hide();
        statusBar()->clearMessage();
        return;
    }
    // Per mille: a bar's range is an int, a file's size need not fit one.
    m_pDownloadBar->setRange(0, total > 0 ? 1000 : 0);
    m_pDownloadBar->setValue(total > 0 ? int(qMin(bytes, total) * 1000 / total) : 0);
    m_pDownloadBar->show();
    statusBar()->showMessage(QStringLiteral("Downloading the new client: ") +
                             DownloadProgressText(bytes, total, elapsedMs));
}

void CMainFrame::UpdateInstalled()
{
    if (AskYesNo(this, QStringLiteral("The new client is in place. Restart RyxClient now?")))
        Restart();
}

// The new program is started before this window closes. If that fails, the user sees the reason
// and the present client keeps running.
void CMainFrame::Restart()
{
    // No separator is added between the two parts, so one of them has to supply it.
    const QString program = QString::fromUtf8(m_config.ProgramFolder) + QLatin1String(UpdateProgramName);
    QString error;
    if (!m_restart(program, m_restartArgs, error)) {
        ShowMessageBox(this, QStringLiteral("Cannot start the new client %1: %2").arg(program, error), QString(),
                       QMessageBox::Critical);
        return;
    }
    // A successful restart counts as a normal end, whatever an earlier unattended run left in the
    // exit code.
    m_nExitCode = 0;
    close();
}

// The configuration is written out only when the dialog is accepted.
void CMainFrame::OnPreferences()
{
    CDlgPreferences sheet(m_config, this);
    if (RunModal(sheet) == QDialog::Accepted)
        SaveClientConfig(m_config);
}

void CMainFrame::OnAppAbout()
{
    CDlgAbout about(m_version, this);
    RunModal(about);
}

// The saved bytes may contain zeros, which a text field cannot hold, hence the base64. It needs
// four characters for three bytes, so 300 bytes take 400 characters, and the sizes passed to
// CopyCut are those of the fields.
void CMainFrame::closeEvent(QCloseEvent* event)
{
    // Only the window's layout is saved, and no disconnect is sent: an open connection ends with
    // the process.
    CopyCut(m_config.WindowGeometry, saveGeometry().toBase64().constData(), int(sizeof m_config.WindowGeometry));
    CopyCut(m_config.WindowState, saveState().toBase64().constData(), int(sizeof m_config.WindowState));
    SaveWindowLayout(m_config);
    event->accept();
    // close() can be called again on a closed window; the layout is then saved once more, but
    // ProgramEnded is emitted only the first time.
    if (!m_bEnded) {
        m_bEnded = true;
        emit ProgramEnded(m_nExitCode);
    }
}

} // namespace ryx::client
