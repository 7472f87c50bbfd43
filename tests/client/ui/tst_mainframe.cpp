// The main window on its own (no server): placement, menus, toolbar, prompts, the event list,
// command enabling, notices as boxes, About, the unattended run's exit codes, the output pane and
// the history fed with server messages, and closing, which keeps the window's layout.

#include "client/core/commandline.h"
#include "client/ui/dlgabout.h"
#include "client/ui/historyview.h"
#include "client/ui/outputpane.h"
#include "client/ui/windowfixture.h"

#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextBlock>
#include <QToolBar>

#include <thread>

using namespace ryx;
using namespace ryx::client;
using namespace ryx::test;

namespace {

// Writes a separator as "-", so that one list comparison checks the texts, their order and the
// grouping of a menu together.
QStringList ActionTexts(const QList<QAction*>& actions)
{
    QStringList texts;
    for (QAction* action : actions)
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot named with _data
// supplies the rows for the test of the same name. QObject has to stay the first base, because moc
// requires it. The window, its configuration and the recorded message boxes come from
// WindowFixture, and the tests mostly drive the window by handing server messages straight to its
// core.
class TestMainFrame : public QObject, public WindowFixture
{
    Q_OBJECT

private slots:
    // Runs before each test and again before each data row, with cleanup() after it even when a
    // check failed, so settings and boxes of one row do not reach the next.
    void init() { SetUpWindow(); }
    void cleanup() { TearDownWindow(); }

    void placementAndTitle();
    void menus();
    void toolBarOrder();
    void promptsAndTooltips_data();
    void promptsAndTooltips();
    void statusBarPanes();
    void downloadProgressInTheStatusBar();
    void eventListColumns();
    void eventListKeepsTheNewest257Lines();
    void commandsWhileIdle();
    void projectListFillsSelectsAndSavesTheChoice();
    void notices_data();
    void notices();
    void noticeFromAnotherThread();
    void aboutBox();
    void unattendedRunEnds_data();
    void unattendedRunEnds();
    void unattendedRunWithoutServer();
    void closingSavesTheLayoutAlone();
    void layoutKeptAcrossARestart();
    void outputLinesMarked_data();
    void outputLinesMarked();
    void outputPaneFindAndCopy();
    void logBytesMakeLines();
    void historyRows();
    void onlyWebAddressesAreOpened();
};

void TestMainFrame::placementAndTitle()
{
    QCOMPARE(m_frame->windowTitle(), QStringLiteral("Ryx Client"));
    // frameGeometry() includes the window manager's frame while size() leaves it out, so the
    // position is that of the outer corner and the size that of the inner area.
    QCOMPARE(m_frame->frameGeometry().topLeft(), QPoint(10, 10));
    QCOMPARE(m_frame->size(), QSize(760, 520));
}

void TestMainFrame::menus()
{
    const QList<QAction*> menus = m_frame->menuBar()->actions();
    // This comparison also guards the indexes below: QCOMPARE leaves the function on failure, so
    // menus[0] to menus[3] are read only when there are exactly four menus. The texts are compared
    // raw, with the & of the mnemonics and the tab before a shortcut.
    QCOMPARE(ActionTexts(menus), (QStringList{"&File", "Tools", "&View", "&Help"}));
    QCOMPARE(ActionTexts(menus[0]->menu()->actions()), QStringList{"E&xit\tALT-F4"});
    QCOMPARE(ActionTexts(menus[1]->menu()->actions()),
             (QStringList{"Preferences", "-", "Connect to RYX server", "&Build project", "Disconnect from RYX server",
                          "check for &Update client", "-", "Follow", "Cancel build"}));
    QCOMPARE(ActionTexts(menus[2]->menu()->actions()),
             (QStringList{"&Toolbar", "&Status Bar", "-", "Build output", "History"}));
    QCOMPARE(ActionTexts(menus[3]->menu()->actions()), QStringList{"&About RyxClient..."});

    // The view commands show and hide the bars.
    Action("actionStatusBar")->trigger();
    // isVisible() is also false for a child of a hidden window, so this check and the one for the
    // toolbar depend on the main window being shown.
    QVERIFY(!m_frame->statusBar()->isVisible());
    Action("actionToolBar")->trigger();
    QVERIFY(!m_frame->findChild<QToolBar*>("toolBar")->isVisible());
}

void TestMainFrame::toolBarOrder()
{
    auto* bar = m_frame->findChild<QToolBar*>("toolBar");
    QVERIFY(bar != nullptr);
    QStringList order;
    // A separator has a widget of its own in the toolbar, so it is tested for first. The project
    // list is recognised by its widget and listed under the combo box's object name; the buttons
    // are listed under the names of their actions.
    for (QAction* action : bar->actions()) {
        if (action->isSeparator())
            order << "-";
        else if (QWidget* widget = bar->widgetForAction(action); widget && qobject_cast<QComboBox*>(widget))
            order << widget->objectName();
        else
            order << action->objectName();
    }
    QCOMPARE(order, (QStringList{"actionPreferences", "-", "projectList", "-", "actionConnect", "actionBuild",
                                 "actionDisconnect", "actionPing", "-", "actionFollow", "actionCancelBuild", "-",
                                 "actionAbout"}));
    QCOMPARE(m_frame->Projects()->width(), 160);
    QVERIFY(!m_frame->Projects()->isEditable());
    // Separators and the project list are left out, since neither is a button with a picture. The
    // object name in the message tells which action failed.
    for (QAction* action : bar->actions())
        if (!action->isSeparator() && !bar->widgetForAction(action)->inherits("QComboBox"))
            QVERIFY2(!action->icon().isNull(), qPrintable(action->objectName()));
}

void TestMainFrame::promptsAndTooltips_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("tooltip");
    // Prompts and tooltips are compared exactly, double spaces and line breaks included, so a
    // change of wording in the window has to be made here as well.
    QTest::newRow("Preferences") << "actionPreferences"
                                 << "Program preferences"
                                 << "Change configuration";
    QTest::newRow("Connect") << "actionConnect"
                             << "Opens connection to server"
                             << "Connect to RYX server for performing Builds";
    QTest::newRow("Build") << "actionBuild"
                           << "Build selected project on RYX server"
                           << "Build  selected App on Ryx Compiling server\nremote Compile";
    QTest::newRow("Disconnect") << "actionDisconnect"
                                << "Disconnect from server"
                                << "Close connection to server";
    QTest::newRow("Ping") << "actionPing"
                          << "Simple check if server lives"
                          << "Sends Hello to server (Checks if server live)";
    QTest::newRow("Update") << "actionCheckUpdate"
                            << "Download last cleint module from RYX server"
                            << "checks and updates client exe from server";
    QTest::newRow("About") << "actionAbout"
                           << "Display program information, version number and copyright"
                           << "About";
}

void TestMainFrame::promptsAndTooltips()
{
    QFETCH(QString, action);
    QFETCH(QString, prompt);
    QFETCH(QString, tooltip);
    // The temporary byte array lives until the end of this statement, which is long enough for the
    // lookup by name; the pointer must not be kept beyond it.
    QAction* a = Action(action.toLatin1().constData());
    QVERIFY(a != nullptr);
    QCOMPARE(a->statusTip(), prompt);
    QCOMPARE(a->toolTip(), tooltip);
    // The prompt goes to the status bar of the window.
    QVERIFY(a->showStatusText(m_frame.get()));
    // showStatusText() only sends a status tip event to the window; QMainWindow turns it into the
    // message read here.
    QCOMPARE(m_frame->statusBar()->currentMessage(), prompt);
}

void TestMainFrame::statusBarPanes()
{
    QStringList panes;
    // Only direct children count, so a label nested inside another widget of the status bar would
    // not show up as a pane.
    for (QLabel* label : m_frame->statusBar()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        panes << label->objectName();
    QCOMPARE(panes, (QStringList{"paneMessage", "paneServerNote", "paneCaps", "paneNum", "paneScroll"}));
    QCOMPARE(m_frame->statusBar()->findChild<QLabel*>("paneMessage")->text(), QStringLiteral("Ready"));
    // The note about an older server shows only against one.
    QVERIFY(!m_frame->statusBar()->findChild<QLabel*>("paneServerNote")->isVisible());
}

void TestMainFrame::downloadProgressInTheStatusBar()
{
    // The progress bar's isVisible() can become true only inside a shown window, hence the wait
    // before the first check.
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
    auto* bar = m_frame->statusBar()->findChild<QProgressBar*>("downloadProgress");
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());
    constexpr qint64 MiB = 1024 * 1024;
    // 1.5 of 4 MiB is 0.375, which the bar holds in thousandths as 375. The text cuts 37.5 % down
    // to 37 % and does not round it up. The third argument is the elapsed time in milliseconds:
    // 1.5 MiB in 500 ms gives 3.0 MiB/s. The last argument tells whether the download has ended.
    m_frame->DownloadProgress(3 * MiB / 2, 4 * MiB, 500, false);
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->value(), 375);
    QCOMPARE(m_frame->statusBar()->currentMessage(),
             QStringLiteral("Downloading the new client: 1.5 MiB of 4.0 MiB (37 %), 3.0 MiB/s"));
    // The end takes the bar and the words away, whether the new client is in place or not.
    m_frame->DownloadProgress(4 * MiB, 4 * MiB, 900, true);
    QVERIFY(!bar->isVisible());
    QVERIFY(m_frame->statusBar()->currentMessage().isEmpty());
}

void TestMainFrame::eventListColumns()
{
    CRyxClientView* view = m_frame->View();
    QCOMPARE(view->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Date, time"));
    QCOMPARE(view->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Event"));
    QVERIFY(view->showGrid());
    QCOMPARE(view->selectionBehavior(), QAbstractItemView::SelectRows);
    // The list stays in order of arrival: neither sorting nor a click on a header may rearrange
    // the events.
    QVERIFY(!view->isSortingEnabled());
    QVERIFY(!view->horizontalHeader()->sectionsClickable());
    // The time column starts at 120 px and is never too narrow for its seconds.
    const int timeWidth = view->columnWidth(0);
    // The width is taken before any line exists, so the check below shows that the initial width
    // already has room for a real time text, with 8 px to spare.
    QVERIFY(timeWidth >= 120);
    AddEvent(QStringLiteral("a line"), false);
    // The row may arrive only once the event loop runs, so the check is repeated until it is
    // there. Reading index (0, 0) before that would give an empty text.
    QTRY_COMPARE(view->model()->rowCount(), 1);
    const QString timeText = view->model()->index(0, 0).data().toString();
    QVERIFY(view->fontMetrics().horizontalAdvance(timeText) + 8 <= timeWidth);
    // The event column takes the rest of the list, and grows for a line longer than that.
    QVERIFY(view->columnWidth(0) + view->columnWidth(1) >= view->viewport()->width() - 1);
    const QString longLine =
        QStringLiteral("Builded file /srv/ryx/work/a/very/long/path/to/the/output/of/a/project/with/deep/folders/"
                       "of/its/own/file.bin : size=1596 bytes");
    AddEvent(longLine, false);
    QTRY_COMPARE(view->model()->rowCount(), 2);
    // Strictly wider than the text, so the end of the line is not cut off. A scroll bar maximum
    // above 0 then means that the columns together exceed the viewport and the rest can be
    // scrolled to.
    QVERIFY(view->columnWidth(1) > view->fontMetrics().horizontalAdvance(longLine));
    QVERIFY(view->horizontalScrollBar()->maximum() > 0);
}

void TestMainFrame::eventListKeepsTheNewest257Lines()
{
    for (int i = 1; i <= 300; ++i)
        AddEvent(QStringLiteral("line %1").arg(i), false);
    QTRY_COMPARE(Events().size(), 257);
    QCOMPARE(Events().first(), QStringLiteral("line 44"));
    QCOMPARE(Events().last(), QStringLiteral("line 300"));
}

void TestMainFrame::commandsWhileIdle()
{
    // Without a connection only the commands that need no server are enabled; whatever would send
    // something to it is disabled, the project list included.
    QVERIFY(Action("actionConnect")->isEnabled());
    for (const char* name :
         {"actionBuild", "actionDisconnect", "actionPing", "actionCheckUpdate", "actionFollow", "actionCancelBuild"})
        QVERIFY2(!Action(name)->isEnabled(), name);
    QVERIFY(!m_frame->Projects()->isEnabled());
    QVERIFY(Action("actionPreferences")->isEnabled());
    QVERIFY(Action("actionAbout")->isEnabled());
}

void TestMainFrame::projectListFillsSelectsAndSavesTheChoice()
{
    // The configured name is in lower case on purpose for this check: the list has to select
    // "Beta" for "beta", so the comparison ignores case. The size passed is that of the whole
    // array, which bounds the copy.
    CopyCut(m_config.MainProject, "beta", sizeof m_config.MainProject);
    CClientCore& core = m_frame->Core();
    // PRJLIST opens the list, each PRJNAME brings one project and EPRJLIST closes it; the
    // preselection is checked after the closing message.
    for (const char* message : {"PRJLIST", "PRJNAME Alpha", "PRJNAME Beta", "PRJNAME Gamma", "EPRJLIST"})
        core.OnServerMessage(message);
    QComboBox* list = m_frame->Projects();
    QCOMPARE(list->count(), 3);
    QCOMPARE(list->currentText(), QStringLiteral("Beta"));
    QVERIFY(list->isEnabled());
    // Filling the list changes its selection too, but that must not count as a choice by the user,
    // so no file may have been written yet.
    QVERIFY(!QFile::exists(Folder() + "RyxClient.ini"));

    // The user's choice is the preselected project from now on, saved at once.
    list->setCurrentIndex(2);
    // Index 2 is the third project, Gamma. The configuration in memory and the file both take the
    // new name without the window being closed.
    QCOMPARE(QString::fromUtf8(m_config.MainProject), QStringLiteral("Gamma"));
    QFile ini(Folder() + "RyxClient.ini");
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QVERIFY(ini.readAll().contains("MainProject=Gamma"));

    // No right: the selected project goes and the first is selected.
    AnswerBox();
    // The refusal concerns the selected project, Gamma. It leaves Alpha and Beta, and the
    // selection goes back to the first of them. The answer is arranged beforehand because the box
    // opens while this call is still running.
    core.OnServerMessage("ERRRIGHTS");
    QCOMPARE(BoxTexts(), QStringList{"You have no permission to build this project !"});
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->currentText(), QStringLiteral("Alpha"));
}

void TestMainFrame::notices_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    // The text after "ALRT " is shown as the server sent it, under a title of its own. The other
    // messages are bare codes, for which the client supplies the words.
    QTest::newRow("alert") << QByteArray("ALRT Warning: file out.bin not found") << "Alert from Server"
                           << "Warning: file out.bin not found" << int(QMessageBox::Critical);
    QTest::newRow("busy") << QByteArray("ERRBUSY") << "RyxClient"
                          << "Server is busy, try later" << int(QMessageBox::Information);
    QTest::newRow("no project") << QByteArray("ERRPRJNAME") << "RyxClient"
                                << "Required Project does not exist !" << int(QMessageBox::Information);
    // A failed build is a warning, never good news.
    QTest::newRow("build error") << QByteArray("ERRBUILD") << "RyxClient"
                                 << "Error while building Project !" << int(QMessageBox::Warning);
    QTest::newRow("sources not fetched") << QByteArray("ERRVSS") << "RyxClient"
                                         << "Error on getting sources from VSS base" << int(QMessageBox::Warning);
    QTest::newRow("post-build error") << QByteArray("ERRPBUILD") << "RyxClient"
                                      << "Error while calling Post-build script !" << int(QMessageBox::Warning);
    QTest::newRow("server lives") << QByteArray("RYXPING OK") << "RyxClient"
                                  << "Server Lives !" << int(QMessageBox::Information);
}

void TestMainFrame::notices()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, icon);
    // Has to come before the message: the box is opened and answered within OnServerMessage(),
    // which is why the recorded boxes can be checked straight after it without waiting.
    AnswerBox();
    m_frame->Core().OnServerMessage(message.constData());
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].title, title);
    QCOMPARE(m_boxes[0].text, text);
    QCOMPARE(int(m_boxes[0].icon), icon);
    // An alert is not logged; the others that log do so in their own words.
    if (message.startsWith("ALRT "))
        QVERIFY(!Events().join('\n').contains(text));
}

void TestMainFrame::noticeFromAnotherThread()
{
    AnswerBox();
    // Widgets may be used only in the main thread, so a notice from elsewhere has to be handed
    // over to it. The join below blocks the main thread, so ShowNotice() must return without
    // waiting for the box; if it waited for an answer, both threads would hang.
    std::thread other([] { ShowNotice(QStringLiteral("Socket Error. Unable to read data.")); });
    other.join();
    // The box appears only when the main thread runs its event loop again, which this repeated
    // check does.
    QTRY_COMPARE(BoxTexts(), QStringList{"Socket Error. Unable to read data."});
    QCOMPARE(m_boxes[0].title, QStringLiteral("RyxClient"));
}

void TestMainFrame::aboutBox()
{
    QString title, version, help;
    // The handler is set up before the command is triggered, because the command does not return
    // until the dialog is closed. The texts are copied out while the dialog is open and compared
    // afterwards, and accept() lets trigger() return.
    AnswerDialog<CDlgAbout>([&](CDlgAbout& about) {
        title = about.windowTitle();
        version = about.findChild<QLabel*>("labelVersion")->text();
        auto* text = about.findChild<QPlainTextEdit*>("textHelp");
        help = text->toPlainText();
        QVERIFY(text->isReadOnly());
        about.accept();
    });
    Action("actionAbout")->trigger();
    QCOMPARE(title, QStringLiteral("About RyxClient"));
    QCOMPARE(version, QStringLiteral("Ryx client V. 1.00.00 Build 10"));
    QCOMPARE(help, QStringLiteral("Cmd line parameters:\n -A = Auto-run: build and exit\n -uUserLogin - override user "
                                  "login\n -pPassword  - override password\n -saSERVER_ADDR - set RYX server "
                                  "adddress/IP\n -spSERVER_PORT - set server port\n PROJECT_NAME   - build project "
                                  "and exit"));
}

void TestMainFrame::unattendedRunEnds_data()
{
    // Each row gives the server's messages, the number of boxes they raise, whether the window
    // then closes by itself, and the exit code.
    QTest::addColumn<QByteArrayList>("messages");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<bool>("closesItself");
    QTest::addColumn<int>("exitCode");
    // BUILDEND closes the window in an unattended run. The code is 0 only if nothing went wrong
    // before it: an ERRBUILD or an ALRT between start and end makes it 1, although BUILDEND still
    // arrives.
    QTest::newRow("built") << QByteArrayList{"BUILDSTART Hello", "GETVSSOK", "BUILDEND"} << 0 << true << 0;
    QTest::newRow("build failed") << QByteArrayList{"BUILDSTART Hello", "ERRBUILD", "BUILDEND"} << 1 << true << 1;
    QTest::newRow("alert") << QByteArrayList{"BUILDSTART Hello", "ALRT Warning", "BUILDEND"} << 1 << true << 1;
    // Here no build was started, so no BUILDEND follows. The window stays open and the exit code
    // is 2, which tells a refusal from a failed build.
    QTest::newRow("refused") << QByteArrayList{"ERRPRJNAME"} << 1 << false << 2;
    QTest::newRow("busy") << QByteArrayList{"ERRBUSY"} << 1 << false << 2;
}

void TestMainFrame::unattendedRunEnds()
{
    QFETCH(QByteArrayList, messages);
    QFETCH(int, boxes);
    QFETCH(bool, closesItself);
    QFETCH(int, exitCode);
    // Set after the window was built, and still effective, because the window works with the
    // fixture's configuration and not with a snapshot from its construction.
    m_config.AutoRun = 1;
    QSignalSpy ended(m_frame.get(), &CMainFrame::ProgramEnded);
    // One answer is arranged for each expected box, before the first message is delivered, since
    // every box has to be answered before its message is finished with.
    for (int i = 0; i < boxes; ++i)
        AnswerBox();
    for (const QByteArray& message : messages)
        m_frame->Core().OnServerMessage(message.constData());
    QCOMPARE(m_boxes.size(), boxes);
    QCOMPARE(m_frame->isVisible(), !closesItself);
    QCOMPARE(m_frame->ExitCode(), exitCode);
    // A window that stayed open has not reported an end yet. Closing it by hand must report the
    // same code that ExitCode() already gave.
    if (!closesItself) {
        QCOMPARE(ended.size(), 0);
        m_frame->close();
    }
    // Holds for both ways of closing: the end is reported exactly once, with the exit code as its
    // argument.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toInt(), exitCode);
}

void TestMainFrame::unattendedRunWithoutServer()
{
    m_config.AutoRun = 1;
    AnswerBox();
    // The configuration names no usable server, so the run stops at a box. The window remains open
    // for the user to correct the settings, and the code 64 differs from those of a refused or
    // failed build.
    m_frame->StartUp();
    QCOMPARE(BoxTexts(), QStringList{"Set config parameters first !"});
    QTRY_VERIFY(Events().contains("auto-running..."));
    QVERIFY(m_frame->isVisible());
    QCOMPARE(m_frame->ExitCode(), 64);
}

void TestMainFrame::closingSavesTheLayoutAlone()
{
    // Changes the configuration in memory only. Closing must write the window's layout into the
    // file without carrying this unsaved server name along.
    CopyCut(m_config.Server, "changed.example", sizeof m_config.Server);
    QSignalSpy ended(m_frame.get(), &CMainFrame::ProgramEnded);
    Action("actionExit")->trigger();
    QVERIFY(!m_frame->isVisible());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toInt(), 0);
    QFile file(Folder() + "RyxClient.ini");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The file's content is passed as the message, so a failure shows what was really written.
    QVERIFY2(text.contains("WindowGeometry=") && text.contains("WindowState="), text.constData());
    QVERIFY2(!text.contains("changed.example"), text.constData());
}

void TestMainFrame::layoutKeptAcrossARestart()
{
    m_frame->resize(900, 640);
    m_frame->move(40, 50);
    auto* outputDock = m_frame->findChild<QDockWidget*>("outputDock");
    QVERIFY(outputDock != nullptr);
    // The dock is halved relative to its present height, since its absolute size depends on the
    // style and fonts in use.
    const int before = outputDock->height();
    m_frame->resizeDocks({outputDock}, {before / 2}, Qt::Vertical);
    QTRY_COMPARE(m_frame->size(), QSize(900, 640));
    QTRY_VERIFY(outputDock->height() < before);
    // The height and place really reached are recorded, not the ones asked for: minimum sizes may
    // keep the dock above half, and the window manager may shift the window.
    const int height = outputDock->height();
    const QPoint place = m_frame->frameGeometry().topLeft();
    m_frame->close();
    // The front end was built with references to the window and its view, so it has to go before
    // the window does. The layout was already written by close().
    m_frontEnd.reset();
    m_frame.reset();

    // Starts from a new test configuration and reads the file into it, as a new program start
    // would, so the layout can come only from what was saved.
    ClientConfig again = TestConfig(Folder());
    LoadClientConfig(again);
    QVERIFY(again.WindowGeometry[0] != '\0');
    // Assigned to the existing object before the window is built, because the constructor below
    // takes its layout from m_config and the front end refers to the same object.
    m_config = again;
    m_frame = std::make_unique<CMainFrame>(m_config, m_version);
    m_frontEnd = std::make_unique<ClientFrontEnd>(m_config, *m_frame, *m_frame->View());
    m_frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
    // Size and dock height may settle only after the window is shown, so both are checked
    // repeatedly.
    QTRY_COMPARE(m_frame->size(), QSize(900, 640));
    QCOMPARE(m_frame->frameGeometry().topLeft(), place);
    QTRY_COMPARE(m_frame->findChild<QDockWidget*>("outputDock")->height(), height);
}

void TestMainFrame::outputLinesMarked_data()
{
    QTest::addColumn<QString>("line");
    // The kind travels as an int, and the test casts the result of KindOf() in the same way before
    // comparing.
    QTest::addColumn<int>("kind");
    QTest::newRow("compiler error") << "main.c:3:1: error: expected ';' before '}' token"
                                    << int(COutputPane::LineKind::Error);
    QTest::newRow("make stops") << "make: *** [Makefile:4: main.o] Error 1" << int(COutputPane::LineKind::Error);
    QTest::newRow("linker error") << "/usr/bin/ld: main.o: undefined reference to `f'"
                                  << int(COutputPane::LineKind::Error);
    QTest::newRow("git fatal") << "fatal: detected dubious ownership in repository"
                               << int(COutputPane::LineKind::Error);
    QTest::newRow("warning") << "main.c:3:1: warning: unused variable 'x'" << int(COutputPane::LineKind::Warning);
    // The last two rows guard against marking too much: quoted source after a compiler message
    // stays plain, and so does a command whose file name merely contains "error".
    QTest::newRow("caret line") << "    1 | int x = 1 }" << int(COutputPane::LineKind::Plain);
    QTest::newRow("word error in a name") << "cc -c errors.c" << int(COutputPane::LineKind::Plain);
}

void TestMainFrame::outputLinesMarked()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    // The lines come as the server's "OUT" messages, after a plain one.
    CClientCore& core = m_frame->Core();
    // The start message adds no line of its own to the pane. With two OUT messages there are
    // therefore two blocks: number 0 is the plain line used for comparison, number 1 the line
    // under test.
    core.OnServerMessage("BUILDSTART Hello");
    core.OnServerMessage("OUT cc -c main.c");
    core.OnServerMessage(("OUT " + line).toUtf8().constData());
    QPlainTextEdit* text = m_frame->Output()->Text();
    // QFontInfo describes the font really in use, while the widget's own font only holds what was
    // requested.
    QVERIFY(QFontInfo(text->font()).fixedPitch());
    QCOMPARE(text->document()->blockCount(), 2);
    QCOMPARE(text->document()->findBlockByNumber(1).text(), line);
    // Output lines stay out of the events.
    QVERIFY(!Events().contains(line));

    // The colour is read from the first piece of text in the block, where the formatting of the
    // characters is kept. Comparing with a plain line avoids fixing the colours here.
    const QColor plain = text->document()->findBlockByNumber(0).begin().fragment().charFormat().foreground().color();
    const QTextCharFormat format = text->document()->findBlockByNumber(1).begin().fragment().charFormat();
    QCOMPARE(int(COutputPane::KindOf(line)), kind);
    if (kind == int(COutputPane::LineKind::Plain)) {
        QCOMPARE(format.foreground().color(), plain);
    } else {
        QVERIFY(format.foreground().color() != plain);
        // Errors are coloured and bold, warnings coloured only, so the two can be told apart by
        // weight as well.
        QCOMPARE(format.fontWeight() == QFont::Bold, kind == int(COutputPane::LineKind::Error));
    }
}

void TestMainFrame::outputPaneFindAndCopy()
{
    COutputPane* pane = m_frame->Output();
    pane->Start("Build of Hello");
    for (const char* line : {"cc -c a.c", "a.c:1: error: one", "cc -c b.c", "b.c:2: error: two"})
        pane->AppendLine(QString::fromLatin1(line));
    // "error:" stands in the second and fourth lines, which are blocks 1 and 3 because blocks
    // count from 0. Each search goes on from the cursor the last one left, so the third wraps
    // round to block 1.
    Type(pane->FindEdit(), "error:");
    QVERIFY(pane->FindNext());
    QCOMPARE(pane->Text()->textCursor().blockNumber(), 1);
    QVERIFY(pane->FindNext());
    QCOMPARE(pane->Text()->textCursor().blockNumber(), 3);
    // At the end it starts from the top again.
    QVERIFY(pane->FindNext());
    QCOMPARE(pane->Text()->textCursor().blockNumber(), 1);
    Type(pane->FindEdit(), "nowhere");
    QVERIFY(!pane->FindNext());

    // Copy takes the selection, or everything without one.
    pane->Copy();
    // textCursor() returns a copy, so clearing its selection changes nothing in the pane until the
    // cursor is set back.
    QTextCursor cursor = pane->Text()->textCursor();
    cursor.clearSelection();
    pane->Text()->setTextCursor(cursor);
    pane->Copy();
    // The lines have to be separated by ordinary newlines. QTextCursor's selected text would
    // separate them with a Unicode paragraph separator instead.
    QCOMPARE(QApplication::clipboard()->text(),
             QStringLiteral("cc -c a.c\na.c:1: error: one\ncc -c b.c\nb.c:2: error: two"));
    // A search that succeeds leaves its match selected, so Copy() now takes just these five
    // characters and not the whole text.
    Type(pane->FindEdit(), "b.c:2");
    QVERIFY(pane->FindNext());
    pane->Copy();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("b.c:2"));
}

void TestMainFrame::logBytesMakeLines()
{
    COutputPane* pane = m_frame->Output();
    pane->Start("Log of build 3 of Hello");
    // Chunks split lines anywhere, CR LF included; the last line needs no line end.
    for (const char* chunk : {"cc -c ma", "in.c\r\nmain.c:1: err", "or: x\n", "\nlast"})
        pane->AppendBytes(QByteArray(chunk));
    // "last" has no line end yet and is held back, so there are three blocks. FinishBytes() adds
    // it as the fourth; without that call the end of a log would be lost.
    QCOMPARE(pane->Text()->document()->blockCount(), 3);
    pane->FinishBytes();
    QCOMPARE(pane->Text()->toPlainText(), QStringLiteral("cc -c main.c\nmain.c:1: error: x\n\nlast"));
    QCOMPARE(pane->Caption(), QStringLiteral("Log of build 3 of Hello"));
}

void TestMainFrame::historyRows()
{
    QList<BuildRecord> records(3);
    // The newest build comes first, as NewestRunning() needs it. This one has no end time, and its
    // duration has to stay empty in the list although the record carries 75 seconds.
    records[0] = {14, "Hello", "bob", "2026-12-18T21:20:00+00:00", "", 75, "running", "compile", {}, ""};
    records[1] = {13,       "Hello",   "anna", "2026-12-18T21:10:05+00:00", "2026-12-18T21:12:08+00:00", 123,
                  "failed", "compile", 2,      "3f2a1b7 Fix the parser"};
    records[2] = {
        12,     "Hello", "anna",         "2026-12-18T20:00:00+00:00", "2026-12-18T20:00:45+00:00", 45, "built",
        "done", {},      "9e1d2c3 Start"};
    m_frame->HistoryListed(records);
    CHistoryView* view = m_frame->History();
    QCOMPARE(view->topLevelItemCount(), 3);
    QVERIFY(view->NewestRunning());
    const QTreeWidgetItem* failed = view->topLevelItem(1);
    QCOMPARE(failed->text(CHistoryView::NumberColumn), QStringLiteral("13"));
    // 123 seconds are 2 * 60 + 3.
    QCOMPARE(failed->text(CHistoryView::DurationColumn), QStringLiteral("2 min 3 s"));
    QCOMPARE(failed->text(CHistoryView::UserColumn), QStringLiteral("anna"));
    QCOMPARE(failed->text(CHistoryView::ResultColumn), QStringLiteral("failed"));
    QCOMPARE(failed->text(CHistoryView::RevisionColumn), QStringLiteral("3f2a1b7 Fix the parser"));
    // The record's time is in UTC and the list shows local time. The expected text goes through
    // the same conversion, so the test holds in any time zone.
    QCOMPARE(
        failed->text(CHistoryView::TimeColumn),
        QDateTime::fromString("2026-12-18T21:10:05+00:00", Qt::ISODate).toLocalTime().toString("yyyy-MM-dd hh:mm:ss"));
    // The marks differ by result.
    const QImage built = view->topLevelItem(2)->icon(CHistoryView::ResultColumn).pixmap(12).toImage();
    // Pixel (6, 6) lies in the middle of a 12 pixel mark, away from its edge, where smoothing
    // could mix the colour with the background.
    const QImage bad = failed->icon(CHistoryView::ResultColumn).pixmap(12).toImage();
    QCOMPARE(bad.pixelColor(6, 6), CHistoryView::ResultColour("failed"));
    QCOMPARE(built.pixelColor(6, 6), CHistoryView::ResultColour("built"));
    QVERIFY(view->topLevelItem(0)->text(CHistoryView::DurationColumn).isEmpty());

    // A second answer replaces the first.
    m_frame->HistoryListed(records.mid(1, 1));
    // mid(1, 1) passes build 13 alone; one row means that the three earlier ones were removed and
    // not added to.
    QCOMPARE(view->topLevelItemCount(), 1);
    QSignalSpy asked(view, &CHistoryView::LogAsked);
    // Emitting the view's own signal stands for the double click, so no mouse position has to be
    // worked out. The request must carry the build number and the project, which together name the
    // log.
    emit view->itemDoubleClicked(view->topLevelItem(0), 0);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0][0].toLongLong(), 13);
    QCOMPARE(asked[0][1].toString(), QStringLiteral("Hello"));
}

void TestMainFrame::onlyWebAddressesAreOpened()
{
    // An address with the file scheme must not reach the desktop's handler. The refusal is visible
    // as a line in the event list, which may arrive only once the event loop runs.
    m_frame->OpenAddress(QStringLiteral("file:///etc/passwd"));
    QTRY_VERIFY(!Events().isEmpty());
    QVERIFY2(Events().last().contains("not opened"), qPrintable(Events().last()));
}

// Supplies main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(TestMainFrame)
#include "tst_mainframe.moc"
