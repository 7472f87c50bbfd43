// The main window, its boxes and its close order, on the offscreen platform.

#include "server/net/serverthread.h"
#include "server/ui/aboutbox.h"
#include "server/ui/configsheet.h"
#include "server/ui/mainframe.h"
#include "server/ui/pagecommon.h"
#include "server/ui/pageprojects.h"
#include "server/ui/pageusers.h"
#include "server/ui/serverview.h"
#include "server/ui/windownotice.h"
#include "support/frames.h"
#include "support/processes.h"
#include "uitestsupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTcpSocket>
#include <QToolBar>

#include <atomic>
#include <memory>
#include <thread>

using namespace ryx;
using namespace ryx::server;

namespace {

// Runs the main window with its menus, event list, tray icon and settings dialog, and checks what
// the operator would see. Every test gets a new GuiFixture from init(), which collects the texts
// of message boxes; boxes that are wanted are announced with ExpectBoxes before the step that
// raises them. A modal dialog is answered by a function pushed to ModalAnswers beforehand, because
// the call that opens the dialog does not return until it is closed. Lines sent with AddEvent are
// flushed into the view or waited for before ShownLines is read. Menus are compared as text lists
// in which "-" stands for a separator.
QStringList ActionTexts(const QList<QAction*>& actions)
{
    QStringList texts;
    for (QAction* a : actions)
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return texts;
}

} // namespace

class TestServerMainFrame : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aboutText();
    void windowMenusToolbarAndStatusBar();
    void statusBarKeepsItsPrompt();
    void trayIconAndItsMenu();
    void trayTooltipSaysTheState();
    void buildEndsNotified_data();
    void buildEndsNotified();
    void windowWideEnoughForItsLines();
    void withoutANotificationAreaItMinimisesAndSaysSoOnce();
    void eventListKeepsUpInBatches();
    void noticesAreBoxesOnTheInterfaceThread();
    void listeningFailureShowsTheNoticeAndKeepsRunning();
    void startShowsWhatStoppedIt_data();
    void startShowsWhatStoppedIt();
    void portChangeMessageOnlyOnAPortChange_data();
    void portChangeMessageOnlyOnAPortChange();
    void cancelLeavesTheSettingsFileByteForByte();
    void closeOrderWithAConnectedClient();

private:
    // Held by pointer so that it can be rebuilt for each test. Frames are locals of the test
    // functions and are therefore gone before cleanup() releases it.
    std::unique_ptr<GuiFixture> m_fixture;
};

// Qt Test calls this before every test function and again before every data row, so no box or
// setting carries over from one row to the next.
void TestServerMainFrame::init()
{
    m_fixture = std::make_unique<GuiFixture>();
}

// Also called after a failed check, which only returns from the test function.
void TestServerMainFrame::cleanup()
{
    m_fixture.reset();
}

void TestServerMainFrame::aboutText()
{
    // The second and third numbers are padded to two digits and the fourth is the build: {1, 0, 0,
    // 11} gives 1.00.00 Build 11, and {2, 3, 14, 7} below gives 2.03.14 Build 7.
    const int version[4] = {1, 0, 0, 11};
    CDlgAbout about(version, nullptr);
    QCOMPARE(about.windowTitle(), QStringLiteral("About RyxServer"));
    QCOMPARE(Child<QLabel>(&about, "labelVersion")->text(), QStringLiteral("Ryx Server v. 1.00.00 Build 11"));

    // From the menu: the box shows the server's own version.
    CMainFrame frame;
    const int own[4] = {2, 3, 14, 7};
    frame.Runtime().SetVersion(own);
    QString shown;
    // Reads the texts while the dialog is open and then accepts it, which lets trigger() return.
    // By that time the captured string is filled.
    ModalAnswers::Push([&](QDialog& dialog) {
        shown = dialog.windowTitle() + QLatin1Char('|') + Child<QLabel>(&dialog, "labelVersion")->text();
        dialog.accept();
    });
    frame.findChild<QAction*>(QStringLiteral("actAbout"))->trigger();
    QCOMPARE(shown, QStringLiteral("About RyxServer|Ryx Server v. 2.03.14 Build 7"));
}

void TestServerMainFrame::windowMenusToolbarAndStatusBar()
{
    CMainFrame frame;
    QCOMPARE(frame.windowTitle(), QStringLiteral("Ryx Server"));
    QCOMPARE(frame.size(), QSize(CMainFrame::Width, CMainFrame::Height));
    QCOMPARE(frame.pos(), QPoint(0, 0));
    // Each menu becomes one string of its title, a colon and its entries, such as
    // "&View:&Toolbar,&Status Bar", so a moved, missing or renamed entry shows up in a single
    // compare.
    QStringList menus;
    for (QAction* menu : frame.menuBar()->actions())
        menus << menu->text() + QLatin1Char(':') + ActionTexts(menu->menu()->actions()).join(QLatin1Char(','));
    QCOMPARE(menus, (QStringList{"&File:E&xit", "Tools:Server &Preferences", "&View:&Toolbar,&Status Bar",
                                 "&Help:&About RyxServer..."}));
    QCOMPARE(ActionTexts(frame.ToolBar()->actions()), (QStringList{"Server &Preferences", "-", "&About RyxServer..."}));
    for (QAction* a : frame.ToolBar()->actions()) {
        // A separator has neither icon nor tip to check.
        if (a->isSeparator())
            continue;
        QVERIFY(!a->icon().isNull());
        QVERIFY(!a->toolTip().isEmpty());
    }
    QCOMPARE(frame.findChild<QAction*>(QStringLiteral("actPreferences"))->statusTip(),
             QStringLiteral("Server configuration"));
    for (const char* pane : {"paneCAP", "paneNUM", "paneSCRL"})
        QVERIFY(Child<QLabel>(frame.statusBar(), pane));

    auto* view = frame.View();
    QCOMPARE(view->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Date, time"));
    QCOMPARE(view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Event"));
    QVERIFY(view->showGrid());
    QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!view->isSortingEnabled());
    // The time column is wide enough for its seconds.
    QVERIFY(view->columnWidth(0) >= 120);
    // Measured with the view's own font, so the check holds where a larger font makes the fixed
    // minimum above too small.
    QVERIFY(view->columnWidth(0) >= view->fontMetrics().horizontalAdvance(EventLog::TimeText()));

    // View menu toggles.
    frame.show();
    // Found by position: third menu, second entry. A change in the order of the menus must be
    // followed here. The frame is shown first because isVisible() is false for every child of a
    // hidden window.
    QAction* statusToggle = frame.menuBar()->actions()[2]->menu()->actions()[1];
    statusToggle->trigger();
    QVERIFY(!frame.statusBar()->isVisible());
    statusToggle->trigger();
    QVERIFY(frame.statusBar()->isVisible());
}

// A status tip covers the prompt while the pointer is on a button; leaving the button, or the
// lines of a build arriving, bring the prompt back rather than a blank bar.
void TestServerMainFrame::statusBarKeepsItsPrompt()
{
    CMainFrame frame;
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QStatusBar* bar = frame.statusBar();
    auto* prompt = Child<QLabel>(bar, "paneMessage");
    QVERIFY(prompt);
    QCOMPARE(prompt->text(), QStringLiteral("Ready"));
    QVERIFY(prompt->isVisible());

    // The action has no place on the screen; the pointer has to go to the button the toolbar made
    // for it.
    QWidget* button = frame.ToolBar()->widgetForAction(frame.findChild<QAction*>(QStringLiteral("actPreferences")));
    QTest::mouseMove(button);
    // The tip arrives through the event loop, hence the retrying compare. While a temporary
    // message is up, QStatusBar hides its normal widgets, and so the prompt.
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Server configuration"));
    QVERIFY(!prompt->isVisible());
    // Moving on to the list leaves the button, which is what takes the tip away.
    QTest::mouseMove(frame.View()->viewport());
    QTRY_VERIFY(bar->currentMessage().isEmpty());
    QVERIFY(prompt->isVisible());

    for (const char* line : {"Hello: Building begin...", "Building Hello finished, user:demo", "demo disconnected"})
        AddEvent(QString::fromLatin1(line), false);
    // Puts the lines into the list now, so the checks below see the status bar after their arrival
    // and not before it.
    frame.View()->Flush();
    QVERIFY(bar->currentMessage().isEmpty());
    QVERIFY(prompt->isVisible());
    QCOMPARE(prompt->text(), QStringLiteral("Ready"));
}

void TestServerMainFrame::trayIconAndItsMenu()
{
    CMainFrame frame;
    QSystemTrayIcon* tray = frame.TrayIcon();
    QCOMPARE(tray->toolTip(), QStringLiteral("RYX Server"));
    QVERIFY(!tray->icon().isNull());
    QCOMPARE(ActionTexts(tray->contextMenu()->actions()),
             (QStringList{"Open RyxServer window", "Server &Preferences", "-", "Exit\tALT-F4"}));
    // "Open RyxServer window" shows the window and takes the icon away.
    tray->show();
    tray->contextMenu()->actions()[0]->trigger();
    QVERIFY(frame.isVisible());
    QVERIFY(!frame.isMinimized());
    QVERIFY(!tray->isVisible());
    // "Exit" closes in order.
    QSignalSpy closed(&frame, &CMainFrame::Closed);
    // Index 3, as the separator takes index 2. Closed must have been emitted by the time trigger()
    // returns, since no event loop runs before the count is read.
    tray->contextMenu()->actions()[3]->trigger();
    QCOMPARE(closed.size(), 1);
    QVERIFY(!frame.isVisible());
}

void TestServerMainFrame::withoutANotificationAreaItMinimisesAndSaysSoOnce()
{
    // The offscreen platform has no notification area.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    CMainFrame frame;
    m_fixture->Use(frame.Runtime().Config());
    Config().MinToTray = 1;
    frame.ShowAtStart();
    QVERIFY(frame.isVisible());
    // A minimised window still counts as visible in Qt, so the two checks together tell it from a
    // window hidden in favour of a tray icon.
    QVERIFY(frame.isMinimized());
    QVERIFY(!frame.TrayIcon()->isVisible());
    // Restoring and minimising again gives the message a second occasion; the count of one below
    // shows that it is not repeated.
    frame.showNormal();
    frame.showMinimized();
    QVERIFY(frame.isVisible());
    frame.View()->Flush();
    const QStringList lines = frame.View()->ShownLines().filter(QStringLiteral("No notification area"));
    QCOMPARE(lines.size(), 1);

    // With MinToTray off nothing is said.
    CMainFrame plain;
    m_fixture->Use(plain.Runtime().Config());
    Config().MinToTray = 0;
    plain.ShowAtStart();
    QVERIFY(plain.isMinimized());
    plain.View()->Flush();
    QVERIFY(plain.View()->ShownLines().filter(QStringLiteral("No notification area")).isEmpty());
}

void TestServerMainFrame::trayTooltipSaysTheState()
{
    CMainFrame frame;
    ServerConfig& config = frame.Runtime().Config();
    config.Projects = {MakeProject(100, "Alpha"), MakeProject(200, "Beta"), MakeProject(300, "Gamma")};
    // Two of the three projects are busy, so the expected 2 can be neither the number of projects
    // nor a mere yes or no.
    config.Projects[0].Busy = 1;
    config.Projects[2].Busy = 1;
    frame.UpdateState();
    QCOMPARE(frame.TrayIcon()->toolTip(), QStringLiteral("RYX Server: 2 builds running, 0 clients"));

    // A connection counts as a client while it is open.
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe is closed before Listen() so that the
    // server can bind the same number.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    config.Port = probe.serverPort();
    probe.close();
    QVERIFY(frame.Runtime().Listen().Ok());
    // Leaves only Alpha busy, which brings in the singular forms "1 build" and "1 client".
    config.Projects[2].Busy = 0;
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, frame.Runtime().ListeningPort());
    QVERIFY(client.waitForConnected(10000));
    // The comma expression refreshes the tooltip before each compare. The connection is counted
    // some time after the client sees it as open, so a single refresh could come too early.
    QTRY_VERIFY_WITH_TIMEOUT(
        (frame.UpdateState(), frame.TrayIcon()->toolTip() == QStringLiteral("RYX Server: 1 build running, 1 client")),
        20000);
}

void TestServerMainFrame::buildEndsNotified_data()
{
    QTest::addColumn<int>("notify");
    QTest::newRow("NotifyBuilds=1 tells of each end") << 1;
    QTest::newRow("NotifyBuilds=0 tells nothing") << 0;
}

void TestServerMainFrame::buildEndsNotified()
{
    QFETCH(int, notify);
    CMainFrame frame;
    ServerConfig& config = frame.Runtime().Config();
    // Notices are off unless the settings ask for them.
    QCOMPARE(config.NotifyBuilds, 0);
    config.NotifyBuilds = notify;
    config.Projects = {MakeProject(100, "Alpha"), MakeProject(200, "Beta")};
    QSignalSpy notified(&frame, &CMainFrame::BuildNotified);
    config.Projects[0].Busy = 1;
    config.Projects[1].Busy = 1;
    // Gives the frame a state with both builds running. An end is noticed only as a change from
    // one UpdateState() to the next, and a start is not announced.
    frame.UpdateState();
    QCOMPARE(notified.size(), 0);
    config.Projects[1].Busy = 0;
    // The second call finds nothing changed and must not tell of the same end again.
    frame.UpdateState();
    frame.UpdateState();
    // With notices off the end of Beta has passed unmentioned, and there is no signal for the
    // checks below to look at.
    if (notify == 0) {
        QCOMPARE(notified.size(), 0);
        return;
    }
    QCOMPARE(notified.size(), 1);
    QCOMPARE(notified[0][0].toString(), QStringLiteral("The build of Beta ended"));
    // Alpha ran on while Beta ended, so its own end must add a second notice with its own name.
    config.Projects[0].Busy = 0;
    frame.UpdateState();
    QCOMPARE(notified.size(), 2);
    QCOMPARE(notified[1][0].toString(), QStringLiteral("The build of Alpha ended"));
}

void TestServerMainFrame::windowWideEnoughForItsLines()
{
    CMainFrame frame;
    frame.showNormal();
    // The width of the viewport is meaningful only after the window has been laid out and shown.
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    const QString line =
        QStringLiteral("Builded file /srv/ryx/work/Hello/out/build/release/hello-2.1.0.bin : size=1596 "
                       "bytes, 2026-12-18 21:12:08");
    AddEvent(line, false);
    CRyxServerView* view = frame.View();
    view->Flush();
    // Compared from the end, because a shown line begins with its time.
    QVERIFY(view->ShownLines().last().endsWith(line));
    // Time column and the whole line within the list, no scrolling.
    QVERIFY(view->columnWidth(0) + view->fontMetrics().horizontalAdvance(line) + 16 <= view->viewport()->width());
}

void TestServerMainFrame::eventListKeepsUpInBatches()
{
    CMainFrame frame;
    CRyxServerView* view = frame.View();
    // Attached before the first line is sent, so it counts every insertion. The limit at the end
    // is 1000 / 10, which means fewer than 100 insertions for 1000 lines.
    QSignalSpy inserted(view->model(), &QAbstractItemModel::rowsInserted);
    // A compile-time constant, so the thread's lambda can use it without capturing it.
    constexpr int kLines = 1000;
    std::thread busy([] {
        for (int i = 0; i < kLines; ++i)
            AddEvent(QStringLiteral("line %1").arg(i), false);
    });
    // The interface thread stands still here. AddEvent therefore must not wait for that thread, or
    // this join would never return.
    busy.join();
    QTRY_VERIFY(!view->ShownLines().isEmpty() &&
                view->ShownLines().last().endsWith(QStringLiteral("\tline %1").arg(kLines - 1)));
    const QStringList shown = view->ShownLines();
    // At most 257 lines, the newest ones, in order.
    QCOMPARE(shown.size(), EventLog::MaxEventLines + 1);
    for (int i = 0; i < shown.size(); ++i)
        QVERIFY(shown[i].endsWith(QStringLiteral("\tline %1").arg(kLines - shown.size() + i)));
    // Far fewer insertions than lines: whole batches at a time.
    QVERIFY2(inserted.size() < kLines / 10, qPrintable(QString::number(inserted.size())));
}

void TestServerMainFrame::noticesAreBoxesOnTheInterfaceThread()
{
    CWindowNotice notice;
    // Constructing the object is enough to make it the current notice. The cast gives both sides
    // of QCOMPARE the same type.
    QCOMPARE(GetOperatorNotice(), static_cast<OperatorNotice*>(&notice));
    // One each for "quick", "wait for me" and "later".
    m_fixture->ExpectBoxes(3);

    // Without waiting: the caller goes on; the box comes up on the interface thread.
    std::thread quick([] { ShowNotice(QStringLiteral("quick"), false); });
    // Joined before the event loop runs. A notice that waited for its answer would hang here, as
    // the box needs this very thread.
    quick.join();
    QTRY_COMPARE(m_fixture->boxes, QStringList{"quick"});

    // Waiting: the caller returns only once the box has been answered.
    std::atomic<bool> returned{false};
    std::thread waiting([&] {
        ShowNotice(QStringLiteral("wait for me"), true);
        returned = true;
    });
    // The retry loop runs the events that show and answer the box. Joining first would block this
    // thread and leave both waiting for each other.
    QTRY_VERIFY(returned.load());
    waiting.join();
    QCOMPARE(m_fixture->boxes, (QStringList{"quick", "wait for me"}));

    // On the interface thread without waiting (the caller may hold a lock): shown afterwards.
    {
        std::lock_guard lock(Config().Lock());
        ShowNotice(QStringLiteral("later"), false);
        // Still two: the call has returned without opening the box, so nobody answers a dialog
        // while the lock is held. The lock is released at the end of the block, before events are
        // processed again.
        QCOMPARE(m_fixture->boxes.size(), 2);
    }
    QTRY_COMPARE(m_fixture->boxes.size(), 3);
    QVERIFY(m_fixture->boxesOffThread.isEmpty());
}

void TestServerMainFrame::listeningFailureShowsTheNoticeAndKeepsRunning()
{
    // Stays open for the whole test, so the port is occupied when the server tries to bind it.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    CMainFrame frame;
    frame.Runtime().Config().Port = taken.serverPort();
    m_fixture->ExpectBoxes();
    // The box is raised within Listen() itself; its text is compared right afterwards without
    // running the event loop.
    QVERIFY(!frame.Runtime().Listen().Ok());
    // As shown: the line break of the text is one.
    QCOMPARE(m_fixture->boxes, QStringList{"Cannot start Listen Socket,\nCheck your preferences !"});
    frame.View()->Flush();
    QVERIFY(frame.View()->ShownLines().filter(QStringLiteral("Server started Listening")).isEmpty());
    // The window is still there and works.
    frame.ShowAtStart();
    QVERIFY(frame.isVisible());
}

void TestServerMainFrame::startShowsWhatStoppedIt_data()
{
    QTest::addColumn<QByteArray>("settings"); // %HELD%: a port in use
    QTest::addColumn<bool>("runs");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("box");

    QTest::newRow("an unusable settings file: its reason in a box, then the end with 78")
        << QByteArray("[Server]\nPort=abc\n") << false << 78 << "Port=abc is not a port number from 1 to 65535";
    QTest::newRow("a port in use: the notice, and the window runs on minimised")
        << QByteArray("[Server]\nPort=%HELD%\n") << true << 0
        << "Cannot start Listen Socket,\nCheck your preferences !";
}

void TestServerMainFrame::startShowsWhatStoppedIt()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, runs);
    QFETCH(int, exitCode);
    QFETCH(QString, box);
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    // Writes the real number of the held port over the placeholder. The row with Port=abc has no
    // placeholder and goes to the file as it is.
    QVERIFY(test::WriteFile(m_fixture->iniPath, settings.replace("%HELD%", QByteArray::number(taken.serverPort()))));
    CMainFrame frame;
    frame.Runtime().SetProgramFolder(m_fixture->dir.path());
    // Folder and path have to be set before Start(), which reads the settings from them.
    frame.Runtime().SetSettingsPath(m_fixture->iniPath);
    m_fixture->ExpectBoxes();
    // Start() says whether the program goes on. With Port=abc it returns false and the frame is
    // closed, hidden and has exit code 78; with the held port it returns true and the frame stays
    // open with code 0.
    QCOMPARE(frame.Start(), runs);
    QCOMPARE(m_fixture->boxes.size(), 1);
    QVERIFY2(m_fixture->boxes[0].contains(box), qPrintable(m_fixture->boxes[0]));
    QCOMPARE(frame.ExitCode(), exitCode);
    QCOMPARE(frame.IsClosed(), !runs);
    QCOMPARE(frame.isVisible(), runs);
    if (runs)
        QVERIFY(frame.isMinimized());
}

void TestServerMainFrame::portChangeMessageOnlyOnAPortChange_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("message");
    QTest::newRow("port changed") << "27100"
                                  << "" << true;
    QTest::newRow("another setting changed") << "27072"
                                             << "http://example.invalid/new" << false;
    QTest::newRow("nothing changed") << "27072"
                                     << "" << false;
}

void TestServerMainFrame::portChangeMessageOnlyOnAPortChange()
{
    QFETCH(QString, port);
    QFETCH(QString, url);
    QFETCH(bool, message);
    CMainFrame frame;
    m_fixture->Use(frame.Runtime().Config());
    // The starting value the rows are measured against: 27100 is a change, while 27072 typed in
    // again is none.
    Config().Port = 27072;
    // Sets both fields in every row, so accept() also runs with values equal to the old ones.
    ModalAnswers::Push([&](QDialog& dialog) {
        auto* sheet = qobject_cast<CRyxConfigSheet*>(&dialog);
        Child<QLineEdit>(sheet->CommonPage(), "editPort")->setText(port);
        Child<QLineEdit>(sheet->CommonPage(), "editClientUrl")->setText(url);
        sheet->accept();
    });
    if (message)
        m_fixture->ExpectBoxes();
    frame.OnPreferences();
    QCOMPARE(m_fixture->boxes.contains(QStringLiteral("Please restart server to activate New Port value !")), message);
    // The count rules out a box with some other text, which the check for the message alone would
    // let through.
    QCOMPARE(m_fixture->boxes.size(), message ? 1 : 0);
    // Saved on OK either way; the listening port stays as it is.
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    // The line break makes this a match of the whole value: Port=270720 would not pass for 27072.
    QVERIFY(saved.contains("Port=" + port.toLatin1() + "\n"));
    QCOMPARE(saved.contains("ClientUrl=http://example.invalid/new"), !url.isEmpty());
}

void TestServerMainFrame::cancelLeavesTheSettingsFileByteForByte()
{
    CMainFrame frame;
    m_fixture->Use(frame.Runtime().Config());
    ServerConfig& config = Config();
    config.Port = 27500;
    config.Projects = {MakeProject(100, "Alpha")};
    // The user and the right give the cancelled edits something to damage besides the project.
    config.Users = {MakeUser(100, "anna", ServerConfig::HashPassword("pw"))};
    config.Rights = {{100, 100, 1}};
    QVERIFY(config.SaveServerConfig());
    // Taken after a real save, so the later compare covers order and layout of the file as well as
    // its values.
    const QByteArray before = test::ReadFile(m_fixture->iniPath);
    QVERIFY(!before.isEmpty());

    // Changes, deletes and adds on three pages, each confirmed with the button of its page, and
    // then cancels the whole sheet. The edits must stay within the sheet until it is accepted.
    ModalAnswers::Push([&](QDialog& dialog) {
        auto* sheet = qobject_cast<CRyxConfigSheet*>(&dialog);
        Child<QLineEdit>(sheet->CommonPage(), "editPort")->setText(QStringLiteral("1234"));
        sheet->SelectPage(CRyxConfigSheet::PageProjects);
        QWidget* projects = sheet->ProjectsPage();
        Child<QListWidget>(projects, "listProjects")->setCurrentRow(0);
        Click(projects, "btnDelete");
        Child<QLineEdit>(projects, "editName")->setText(QStringLiteral("Beta"));
        Click(projects, "btnAdd");
        sheet->SelectPage(CRyxConfigSheet::PageUsers);
        QWidget* users = sheet->UsersPage();
        Child<QListWidget>(users, "listUsers")->setCurrentRow(0);
        Child<QLineEdit>(users, "editPassword")->setText(QStringLiteral("other"));
        Click(users, "btnUpdate");
        Child<QLineEdit>(users, "editLogin")->setText(QStringLiteral("bob"));
        Click(users, "btnAdd");
        sheet->reject();
    });
    frame.OnPreferences();
    QCOMPARE(test::ReadFile(m_fixture->iniPath), before);
    // The file alone is not enough: the settings in memory must be untouched too, or the next save
    // would write the cancelled edits.
    QCOMPARE(config.Port, 27500);
    QCOMPARE(config.Projects.size(), size_t(1));
    // Would be two if the added user "bob" had reached the settings.
    QCOMPARE(config.Users.size(), size_t(1));
    QCOMPARE(config.FindRight(100, 100), 1);
    QVERIFY(!config.ConfigModified);
    QVERIFY(m_fixture->boxes.isEmpty());
}

void TestServerMainFrame::closeOrderWithAConnectedClient()
{
    ProjectInfo built = MakeProject(100, "Alpha");
    auto frame = std::make_unique<CMainFrame>();
    m_fixture->Use(frame->Runtime().Config());
    Config().Projects = {built};
    Config().Users = {MakeUser(100, "anna", "pw")};
    const quint16 port = test::FreePort();
    Config().Port = port;
    QVERIFY(frame->Runtime().Listen().Ok());
    frame->ShowAtStart();
    test::FramedClient client;
    QVERIFY(client.Connect(port));
    const CServerListener& listener = frame->Runtime().Listener();
    // The server takes the connection after the client reports it, so its thread has to be waited
    // for. Without this the close could run with no connection to end.
    QTRY_COMPARE(listener.ThreadIds().size(), size_t(1));
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 1);
    {
        // What a build records at its end.
        std::lock_guard lock(Config().Lock());
        CopyText(Config().Projects[0].LastBuildTime, "2024.01.02 03:04");
        Config().Projects[0].LastBuildUser = 100;
        // Marks the settings as changed, so that the close has records to save.
        Config().ConfigModified = true;
    }
    QSignalSpy closed(frame.get(), &CMainFrame::Closed);
    // True means that the close was accepted. The checks that follow run without an event loop in
    // between, so the work has to be finished inside this call.
    QVERIFY(frame->close());
    // When the close returns the connection has ended (not waited out) and the records are saved.
    QCOMPARE(listener.AllThreadsEnded().LiveThreads(), 0);
    QCOMPARE(closed.size(), 1);
    QCOMPARE(closed[0][0].toInt(), 0);
    QVERIFY(!frame->Runtime().Context().running);
    QVERIFY(!frame->TrayIcon()->isVisible());
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    // Projects are numbered from 1 in the file, so the first one is "LastBuildTime 1".
    QVERIFY(saved.contains("LastBuildTime 1=2024.01.02 03:04"));
    // The client's side of the same end: its socket is closed as well, not just the thread that
    // served it.
    QVERIFY(client.WaitClosed());
    // A second close does nothing more.
    frame->close();
    QCOMPARE(closed.size(), 1);
}

QTEST_MAIN(TestServerMainFrame)
#include "tst_servermainframe.moc"
