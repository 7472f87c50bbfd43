// The real client window, driven on the offscreen platform, against the real RyxServer --headless
// on loopback: connecting and logging in, building, a rejected login, preferences while
// connected, the self-update from the menu with the restart into the new program, the history
// after three builds, a build's log and Cancel. The same, Follow and the answers of no build
// against a scripted server of the newer messages, and the window against one of the older ones.

#include "client/ui/dlgauthorization.h"
#include "client/ui/dlgpreferences.h"
#include "client/ui/historyview.h"
#include "client/ui/outputpane.h"
#include "client/ui/windowfixture.h"
#include "e2e/client/scriptedserver.h"
#include "e2e/client/serverfixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTextBlock>

using namespace ryx;
using namespace ryx::client;
using namespace ryx::test;

namespace {

// Drives a client window through its menu actions and checks what the user would see: event lines,
// message boxes, the project list, the history and the output pane. The fixture sets up a fresh
// window before each test or data row and takes it down afterwards, while one real server process
// serves the whole run, so its builds and history carry over from test to test. Tests that need
// fixed answers point the window at a scripted server of their own. Triggers mostly return before
// the server has answered, so checks on its answers poll with this timeout. Answers to boxes and
// dialogs are prepared before the action that opens them.
constexpr int WaitMs = 60000;

// True when `lines` holds `wanted` in this order (other lines between them).
bool InOrder(const QStringList& lines, const QStringList& wanted)
{
    // The search position only moves forward, so a name wanted twice needs two separate lines.
    // With lines A, B, A the wanted list A, A matches at 0 and 2, while B, B fails. An empty
    // wanted list is true.
    qsizetype at = 0;
    for (const QString& line : wanted) {
        at = lines.indexOf(line, at);
        if (at < 0)
            return false;
        // Steps past the match; without it the same line could satisfy two wanted entries in a
        // row.
        ++at;
    }
    return true;
}

// What a scripted server of the newer messages knows of the builds of "Hello": each "BUILD Hello"
// runs one, with a record; the third fails. It answers the history, the logs, Follow and Cancel.
struct Builds
{
    // Filled by prepending, so the history answer can send the list as it stands, without sorting.
    QByteArrayList records; // newest first
    int count = 0;

    // Builds the log from the number alone, so the lines sent during a build and the log fetched
    // later agree. Build 3 gets an extra error line as its second line; the other builds have two
    // lines.
    static QByteArray Log(int number)
    {
        QByteArray log = "cc -c main.c\n";
        if (number == 3)
            log += "main.c:3:1: error: expected ';' before '}' token\n";
        return log + "log of build " + QByteArray::number(number) + "\n";
    }

    // Returns true when it has answered the message and false for one it doesn't handle. Project
    // name and history limit are matched literally, so a window asking for another limit than 30
    // gets no answer from here.
    bool Answer(ScriptedServer::Peer& peer, const QByteArray& message)
    {
        if (message == "BUILD Hello") {
            // Incremented before use, so the first build is number 1 and the third is the one that
            // fails.
            const int number = ++count;
            const bool fails = number == 3;
            QByteArrayList reply = {"BUILDSTART Hello", "BUILDNUM " + QByteArray::number(number)};
            // The log ends in a line break, so the split yields an empty last piece. Skipping it
            // keeps a blank output line from reaching the window.
            for (const QByteArray& line : Log(number).split('\n'))
                if (!line.isEmpty())
                    reply << "OUT " + line;
            // A failed build sends its error before the end message, so both outcomes close with
            // BUILDEND and the window can rely on it to leave the building state.
            reply << (fails ? QByteArrayList{"ERRBUILD", "BUILDEND"} : QByteArrayList{"BUILDEND"});
            // The number is padded to two digits to keep the timestamp valid: build 1 starts at
            // 21:01:00 and ends at 21:01:45, which agrees with the 45 in the record.
            const QByteArray start =
                QStringLiteral("2026-12-18T21:%1:00+00:00").arg(number, 2, 10, QLatin1Char('0')).toUtf8();
            const QByteArray end =
                QStringLiteral("2026-12-18T21:%1:45+00:00").arg(number, 2, 10, QLatin1Char('0')).toUtf8();
            // Ten fields joined by tabs. A successful build keeps an empty ninth field, because
            // leaving it out would shift the last text one place. The record is stored before the
            // reply goes out, so a history request prompted by BUILDEND already finds it.
            records.prepend("HISTREC " + QByteArrayList{QByteArray::number(number), "Hello", "anna", start, end, "45",
                                                        fails ? "failed" : "built", fails ? "compile" : "done",
                                                        fails ? "2" : "", "3f2a1b7 Fix the parser"}
                                             .join('\t'));
            peer.SendAll(reply);
        } else if (message == "HISTORY 30 Hello") {
            // Before the first build there are no records and the closing EHISTORY is the whole
            // answer.
            peer.SendAll(records + QByteArrayList{"EHISTORY"});
        } else if (message.startsWith("GETLOG ") && message.endsWith(" Hello")) {
            // The second word is the number: "GETLOG 2 Hello" gives 2. A log is made for whatever
            // number is asked, whether or not that build has run.
            const int number = message.split(' ')[1].toInt();
            // Base64 carries the log's line breaks inside a single message.
            peer.SendAll({"LOGDATA " + Log(number).toBase64(), "ENDLOG"});
        } else if (message == "FOLLOW Hello") {
            // No BUILDEND follows, so the followed build stays open until the test sends the rest
            // itself. Its number 14 is fixed and has no link to the count.
            peer.SendAll({"FOLLOWING 14 Hello", "OUT cc -c main.c", "OUT main.c:1: warning: unused variable 'x'"});
        } else if (message == "CANCEL Hello") {
            peer.Send("CANCELOK Hello");
        } else {
            return false;
        }
        return true;
    }
};

} // namespace

// Groups the window tests around one shared real server. QObject has to stay the first base class,
// as moc requires. Because the server outlives the single test, a test must not assume that its
// history is empty or that its build numbers start at 1.
class TestClientWindow : public QObject, public WindowFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { m_server.Start(); }
    void cleanupTestCase() { m_server.Stop(); }
    // Qt Test calls this and cleanup around each test function, and around each row of those
    // driven by data.
    void init();
    void cleanup() { TearDownWindow(); }

    void connectLoginAndBuild();
    void failuresComeAsBoxes_data();
    void failuresComeAsBoxes();
    void rejectedLogin_data();
    void rejectedLogin();
    void preferencesWhileConnected();
    void selfUpdateFromTheMenu();
    void historyAfterThreeBuildsAndItsLogs();
    void realServersHistoryAfterThreeBuilds();
    void cancelOnTheRealServer();
    void followARunningBuild();
    void followWhenNoneRuns();
    void cancelAfterTheQuestion_data();
    void cancelAfterTheQuestion();
    void olderServerKeepsTheEvents();

private:
    void ConnectAndWaitForProjects();
    void ConnectTo(ScriptedServer& server);

    ServerFixture m_server;
};

void TestClientWindow::init()
{
    // selfUpdateFromTheMenu puts a client program in the server's folder. Removing it here keeps
    // that offer out of the tests that run later; when there is no such file the call merely
    // returns false.
    QFile::remove(m_server.Path("RyxClient"));
    SetUpWindow();
    CopyCut(m_config.Server, "127.0.0.1", sizeof m_config.Server);
    m_config.Port = m_server.Port();
}

// Connects to the real server and takes the filled project list as the sign that the login is
// through. Only the count is compared here. Settings such as the main project have to be written
// to m_config before this call.
void TestClientWindow::ConnectAndWaitForProjects()
{
    Action("actionConnect")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->Projects()->count(), int(m_server.AnnasProjects().size()), WaitMs);
}

// Replaces the real server's port, set in init, with the scripted one's, then waits for the single
// project that server lists. The script must be installed before this, since the window starts
// sending requests once it is connected.
void TestClientWindow::ConnectTo(ScriptedServer& server)
{
    m_config.Port = server.Port();
    Action("actionConnect")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->Projects()->count(), 1, WaitMs);
}

void TestClientWindow::connectLoginAndBuild()
{
    // The lower-case name must still select "Slow", as checked below, so the preferred project is
    // matched without regard to case.
    CopyCut(m_config.MainProject, "slow", sizeof m_config.MainProject);
    QVERIFY(!Action("actionBuild")->isEnabled());
    QVERIFY(!m_frame->Projects()->isEnabled());
    ConnectAndWaitForProjects();

    QComboBox* list = m_frame->Projects();
    QStringList shown;
    for (int i = 0; i < list->count(); ++i)
        shown << list->itemText(i);
    QCOMPARE(shown, m_server.AnnasProjects());
    QCOMPARE(list->currentText(), QStringLiteral("Slow"));
    QVERIFY(list->isEnabled());
    QVERIFY(!Action("actionConnect")->isEnabled());
    // The action's name is passed as the failure message, since the line alone would not tell
    // which of the four was disabled.
    for (const char* name : {"actionBuild", "actionDisconnect", "actionPing", "actionCheckUpdate"})
        QVERIFY2(Action(name)->isEnabled(), name);
    QVERIFY(
        InOrder(Events(), {"Connecting to server...", "Connected to server, authenticating...", "Hello, Anna Smith"}));

    // The build holds on the gate: Build stays disabled until the server's "BUILDEND".
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Slow building started..."), WaitMs);
    QVERIFY(!Action("actionBuild")->isEnabled());
    QVERIFY(Action("actionDisconnect")->isEnabled());
    // The gate is opened only after the checks above. Opened earlier, it could let the build end
    // and enable Build again before they ran.
    Gate gate(m_server.Path("gate.fifo"));
    QVERIFY(gate.Open());
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    QVERIFY(Action("actionBuild")->isEnabled());
    gate.Close();

    // A build with every stage.
    list->setCurrentIndex(list->findText("Hello"));
    Action("actionBuild")->trigger();
    // The first build's finish line is still among the events, so the test waits for a count of 2;
    // a plain contains would succeed at once.
    QTRY_VERIFY_WITH_TIMEOUT(Events().count("Project building finished.") == 2, WaitMs);
    QVERIFY(InOrder(Events(),
                    {"Hello building started...", "Sources extracted from VSS...", "Project building finished."}));
    QVERIFY(m_boxes.isEmpty());
}

// Each row names a project that fails in its own way, and the box expected for it. A server alert
// comes under its own title with the critical icon, the two build errors under the program's name
// as warnings. Icons are stored as int to fit the column type.
void TestClientWindow::failuresComeAsBoxes_data()
{
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::newRow("output missing") << "NoOutput"
                                    << "Alert from Server"
                                    << "Warning: file " << int(QMessageBox::Critical);
    QTest::newRow("compile cannot start") << "Broken"
                                          << "RyxClient"
                                          << "Error while building Project !" << int(QMessageBox::Warning);
    QTest::newRow("fetch failed") << "FetchFails"
                                  << "RyxClient"
                                  << "Error on getting sources from VSS base" << int(QMessageBox::Warning);
}

void TestClientWindow::failuresComeAsBoxes()
{
    QFETCH(QString, project);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, icon);
    ConnectAndWaitForProjects();
    QComboBox* list = m_frame->Projects();
    list->setCurrentIndex(list->findText(project));
    // Prepared before the trigger, because the box appears while the build's messages are being
    // handled and needs an answer for the test to go on.
    AnswerBox();
    Action("actionBuild")->trigger();
    // The finish line is expected for failed builds too, and the size check after it makes sure
    // that one failure raises one box, not several.
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].title, title);
    // Only the beginning is compared, so the row for the missing output need not spell out the
    // file named after "Warning: file ".
    QVERIFY2(m_boxes[0].text.startsWith(text), qPrintable(m_boxes[0].text));
    QCOMPARE(int(m_boxes[0].icon), icon);
    QVERIFY(Action("actionBuild")->isEnabled());
}

void TestClientWindow::rejectedLogin_data()
{
    QTest::addColumn<bool>("corrected");
    QTest::newRow("Cancel disconnects") << false;
    QTest::newRow("a corrected password logs in") << true;
}

void TestClientWindow::rejectedLogin()
{
    QFETCH(bool, corrected);
    CopyCut(m_config.UserPassword, "wrong", sizeof m_config.UserPassword);
    // Filled inside the dialog handler and compared at the end of the test. A failing QCOMPARE
    // returns only from the function it stands in, so within the lambda it would not end the test.
    QString note;
    AnswerDialog<CDlgAuthorization>([&note, corrected](CDlgAuthorization& dialog) {
        note = dialog.findChild<QLabel*>("labelNote")->text();
        if (corrected) {
            Type(dialog.findChild<QLineEdit*>("editPassword"), "secret");
            Press(dialog, QDialogButtonBox::Ok);
        } else {
            Press(dialog, QDialogButtonBox::Cancel);
        }
    });
    Action("actionConnect")->trigger();
    if (corrected) {
        QTRY_COMPARE_WITH_TIMEOUT(m_frame->Projects()->count(), int(m_server.AnnasProjects().size()), WaitMs);
        QCOMPARE(QString::fromUtf8(m_config.UserPassword), QStringLiteral("secret"));
        // The corrected password lives in memory only.
        QVERIFY(!QFile::exists(Folder() + "RyxClient.ini"));
    } else {
        // Waits for the last of the three expected lines, so the order check below sees the
        // complete sequence.
        QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Connection closed"), WaitMs);
        QVERIFY2(InOrder(Events(), {"Wrong User Login or password", "Disconnected from server", "Connection closed"}),
                 qPrintable(Events().join('\n')));
        QCOMPARE(m_frame->Projects()->count(), 0);
        QVERIFY(!m_frame->Projects()->isEnabled());
        QVERIFY(Action("actionConnect")->isEnabled());
        QVERIFY(!Action("actionBuild")->isEnabled());
    }
    QCOMPARE(note, QStringLiteral("Server rejected Your login/password, try again"));
}

void TestClientWindow::preferencesWhileConnected()
{
    ConnectAndWaitForProjects();
    // A port with no listener, so the later Connect fails visibly if, and only if, the new
    // settings are used.
    const quint16 otherPort = FreePort();
    AnswerDialog<CDlgPreferences>([otherPort](CDlgPreferences& sheet) {
        Type(sheet.findChild<QLineEdit*>("editServer"), "127.0.0.1");
        Type(sheet.findChild<QLineEdit*>("editPort"), QString::number(otherPort));
        Press(sheet, QDialogButtonBox::Ok);
    });
    Action("actionPreferences")->trigger();
    // Read without waiting: the dialog has to be answered and the settings saved before the
    // trigger returns.
    const QByteArray ini = ReadFile(Folder() + "RyxClient.ini");
    QVERIFY2(ini.contains("Port=" + QByteArray::number(otherPort)), ini.constData());

    // The open connection keeps its server: a ping is still answered.
    QVERIFY(m_frame->Core().IsConnected());
    Action("actionPing")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!Events().filter("PING OK, Server version").isEmpty(), WaitMs);

    // The next Connect uses the new settings, where nobody listens.
    Action("actionDisconnect")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().count("Connection closed") == 1, WaitMs);
    Action("actionConnect")->trigger();
    // Carries the port, so an error about the old server's address would not match.
    const QString refused = QStringLiteral("Cannot connect to 127.0.0.1:%1").arg(otherPort);
    QTRY_VERIFY2_WITH_TIMEOUT(!Events().filter(refused).isEmpty(), qPrintable(Events().join('\n')), WaitMs);
    QVERIFY(Action("actionConnect")->isEnabled());
    QCOMPARE(m_frame->Projects()->count(), 0);
}

void TestClientWindow::selfUpdateFromTheMenu()
{
    // Two different programs are set up: the newer one in the server's folder as the offer, the
    // current one in the client's folder as the file to be replaced. Their bytes are kept to
    // compare after the update.
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), m_server.Path("RyxClient")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), Folder() + "RyxClient"));
    const QByteArray offered = ReadFile(m_server.Path("RyxClient"));
    const QByteArray running = ReadFile(Folder() + "RyxClient");
    QString restartedProgram;
    QStringList restartedArgs;
    m_frame->SetRestartArguments({"-uanna"});
    // Stands in for the real restart. It records the program and arguments and returns true, so
    // the window carries on as after a successful start without a second client running.
    m_frame->SetRestartFunction([&](const QString& program, const QStringList& args, QString&) {
        restartedProgram = program;
        restartedArgs = args;
        return true;
    });
    // Created before the update starts so that the signal can't be missed. It also keeps the
    // arguments, from which the exit code is read below.
    QSignalSpy ended(m_frame.get(), &CMainFrame::ProgramEnded);

    // The automatic check after the project list only tells.
    ConnectAndWaitForProjects();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("New Client module available !"), WaitMs);
    QVERIFY(ReadFile(Folder() + "RyxClient") == running);

    // The answers are used in order: the first closes the notice that the update is finished, the
    // second says Yes to the restart question.
    AnswerBox();
    AnswerBox(QMessageBox::Yes);
    Action("actionCheckUpdate")->trigger();
    // A real event loop: the download is one exchange a chunk, each handled as it arrives.
    QVERIFY2(ended.wait(WaitMs), qPrintable((BoxTexts() + Events()).join('\n')));
    QCOMPARE(BoxTexts(), (QStringList{"Update finished successfully.\nPlease restart program !",
                                      "The new client is in place. Restart RyxClient now?"}));
    QVERIFY(ReadFile(Folder() + "RyxClient") == offered);
    // The replaced program must survive, byte for byte, as the backup.
    QVERIFY(ReadFile(Folder() + "RyxClient.bak") == running);
    QCOMPARE(restartedProgram, Folder() + "RyxClient");
    QCOMPARE(restartedArgs, QStringList{"-uanna"});
    // The old window makes way for the new program.
    QVERIFY(!m_frame->isVisible());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toInt(), 0);

    QProcess version;
    // Running the file shows that the download is a working program as well as an equal copy. The
    // output is complete only once the process has finished.
    version.start(restartedProgram, {"--version"});
    QVERIFY(version.waitForFinished(WaitMs));
    QCOMPARE(version.readAllStandardOutput().trimmed(), QByteArray("RyxClient 1.0.0.99"));
}

void TestClientWindow::historyAfterThreeBuildsAndItsLogs()
{
    ScriptedServer server(true);
    Builds builds;
    server.SetScript(
        [&builds](ScriptedServer::Peer& peer, const QByteArray& message) { return builds.Answer(peer, message); });
    ConnectTo(server);
    // The list's end asks for the history of the chosen project.
    QTRY_VERIFY_WITH_TIMEOUT(server.Requests().contains("HISTORY 30 Hello"), WaitMs);
    // The scripted server has run no build yet, so its first answer holds no records.
    QCOMPARE(m_frame->History()->topLevelItemCount(), 0);

    // One answer is enough for three builds, as only the third one fails and shows a box.
    AnswerBox();
    for (int n = 1; n <= 3; ++n) {
        // Triggering a disabled action does nothing, so each round first waits until Build is
        // available again.
        QTRY_VERIFY_WITH_TIMEOUT(Action("actionBuild")->isEnabled(), WaitMs);
        Action("actionBuild")->trigger();
        // Each build's end asks again.
        QTRY_COMPARE_WITH_TIMEOUT(m_frame->History()->topLevelItemCount(), n, WaitMs);
    }
    // One request after the project list and one after each of the three builds make 4. A larger
    // count would mean that the window asks more often than needed.
    QCOMPARE(server.Requests().count("HISTORY 30 Hello"), 4);
    CHistoryView* history = m_frame->History();
    QStringList numbers;
    QStringList results;
    for (int row = 0; row < history->topLevelItemCount(); ++row) {
        numbers << history->topLevelItem(row)->text(CHistoryView::NumberColumn);
        results << history->topLevelItem(row)->text(CHistoryView::ResultColumn);
    }
    QCOMPARE(numbers, (QStringList{"3", "2", "1"}));
    QCOMPARE(results, (QStringList{"failed", "built", "built"}));
    QCOMPARE(BoxTexts(), QStringList{"Error while building Project !"});

    // The failed build's output, its error line marked, and out of the events.
    COutputPane* output = m_frame->Output();
    QCOMPARE(output->Caption(), QStringLiteral("Build 3 of Hello"));
    // Only the third build's lines are expected, so the pane must be emptied when a new build
    // starts.
    QCOMPARE(output->Text()->toPlainText(),
             QStringLiteral("cc -c main.c\nmain.c:3:1: error: expected ';' before '}' token\nlog of build 3"));
    // Blocks count from 0, so block 1 is the second line, the one with the error. The weight is
    // read from its first piece of text.
    const QTextBlock error = output->Text()->document()->findBlockByNumber(1);
    QCOMPARE(error.begin().fragment().charFormat().fontWeight(), int(QFont::Bold));
    QVERIFY(!Events().contains("cc -c main.c"));

    // A double-click opens that build's log.
    emit history->itemDoubleClicked(history->topLevelItem(1), 0);
    // Row 1 of 3, 2, 1 is build 2. The text is awaited because the log has to come from the
    // server, and it replaces the output of build 3.
    QTRY_COMPARE_WITH_TIMEOUT(output->Text()->toPlainText(), QStringLiteral("cc -c main.c\nlog of build 2"), WaitMs);
    QCOMPARE(output->Caption(), QStringLiteral("Log of build 2 of Hello"));
    QVERIFY(server.Requests().contains("GETLOG 2 Hello"));
}

void TestClientWindow::realServersHistoryAfterThreeBuilds()
{
    CopyCut(m_config.MainProject, "Hello", sizeof m_config.MainProject);
    ConnectAndWaitForProjects();
    QCOMPARE(m_frame->Projects()->currentText(), QStringLiteral("Hello"));
    QList<qint64> built;
    for (int n = 1; n <= 3; ++n) {
        QTRY_VERIFY_WITH_TIMEOUT(Action("actionBuild")->isEnabled(), WaitMs);
        // Taken before the trigger, so the wait below looks for exactly one more finish line
        // whatever came before.
        const int finished = Events().count("Project building finished.");
        Action("actionBuild")->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(Events().count("Project building finished."), finished + 1, WaitMs);
        // The server assigns the numbers and earlier tests have used some, so they are collected
        // rather than assumed. Prepending gives the same newest-first order as the history.
        built.prepend(m_frame->Core().BuildNumber());
    }
    // The answer after the third build's end lists the three builds first, newest first.
    CHistoryView* history = m_frame->History();
    // Waiting for the newest number matters: the list may still show the answer to an earlier
    // request, which is not empty but lacks the third build.
    QTRY_VERIFY_WITH_TIMEOUT(!history->Records().isEmpty() && history->Records().first().id == built.first(), WaitMs);
    // Earlier tests may have built Hello on the same server, so more than three records are fine.
    QVERIFY(history->Records().size() >= 3);
    for (int row = 0; row < 3; ++row) {
        const BuildRecord& record = history->Records()[row];
        QCOMPARE(record.id, built[row]);
        QCOMPARE(record.project, QStringLiteral("Hello"));
        QCOMPARE(record.user, QStringLiteral("anna"));
        QCOMPARE(record.result, QStringLiteral("built"));
        QCOMPARE(history->topLevelItem(row)->text(CHistoryView::ResultColumn), QStringLiteral("built"));
    }
    QVERIFY(Action("actionFollow")->isEnabled());
    QCOMPARE(m_frame->Output()->Caption(), QStringLiteral("Build %1 of Hello").arg(built.first()));

    // The log of the middle one, as the server keeps it.
    emit history->itemDoubleClicked(history->topLevelItem(1), 0);
    COutputPane* output = m_frame->Output();
    // Compared without a wait, so the caption has to change as soon as the row is opened, while
    // the text may follow later.
    QCOMPARE(output->Caption(), QStringLiteral("Log of build %1 of Hello").arg(built[1]));
    QTRY_VERIFY_WITH_TIMEOUT(!output->Text()->toPlainText().isEmpty(), WaitMs);
    QVERIFY2(output->Text()->toPlainText().contains("hello.c"), qPrintable(output->Text()->toPlainText()));
}

void TestClientWindow::cancelOnTheRealServer()
{
    CopyCut(m_config.MainProject, "Slow", sizeof m_config.MainProject);
    ConnectAndWaitForProjects();
    // The build holds on the gate until it is cancelled.
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Slow building started..."), WaitMs);
    QVERIFY(Action("actionCancelBuild")->isEnabled());
    // Follow is unavailable during the window's own build, whose output it already receives.
    QVERIFY(!Action("actionFollow")->isEnabled());
    // Yes goes to the question whether to cancel; the second answer closes the error box that the
    // stopped build raises.
    AnswerBox(QMessageBox::Yes);
    AnswerBox();
    Action("actionCancelBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    // The stopped compile fails the build, as a failed one does.
    QCOMPARE(BoxTexts(), (QStringList{"Cancel the running build of Slow?", "Error while building Project !"}));
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->statusBar()->currentMessage(), QStringLiteral("Cancelled the build of Slow"),
                              WaitMs);
    CHistoryView* history = m_frame->History();
    // The number ties the record to this build, so a cancelled one from before can't satisfy the
    // wait. The history says "cancelled" although the window reported an error.
    QTRY_VERIFY_WITH_TIMEOUT(!history->Records().isEmpty() &&
                                 history->Records().first().id == m_frame->Core().BuildNumber() &&
                                 history->Records().first().result == QLatin1String("cancelled"),
                             WaitMs);
    QVERIFY(Action("actionBuild")->isEnabled());
}

void TestClientWindow::followARunningBuild()
{
    ScriptedServer server(true);
    Builds builds;
    server.SetScript(
        [&builds](ScriptedServer::Peer& peer, const QByteArray& message) { return builds.Answer(peer, message); });
    ConnectTo(server);
    QTRY_VERIFY_WITH_TIMEOUT(Action("actionFollow")->isEnabled(), WaitMs);
    QVERIFY(Action("actionCancelBuild")->isEnabled());
    Action("actionFollow")->trigger();
    COutputPane* output = m_frame->Output();
    // Two blocks stand for the two output lines of the answer. An empty document already has one
    // block, so waiting for 1 would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(output->Text()->document()->blockCount(), 2, WaitMs);
    QCOMPARE(output->Caption(), QStringLiteral("Build 14 of Hello"));
    QCOMPARE(int(COutputPane::KindOf(output->Text()->document()->findBlockByNumber(1).text())),
             int(COutputPane::LineKind::Warning));
    // While it follows, Follow is off and Build waits.
    QVERIFY(!Action("actionFollow")->isEnabled());
    QVERIFY(!Action("actionBuild")->isEnabled());

    // Connecting has already asked for the history, so the test looks for one request more than
    // this.
    const int asked = server.Requests().count("HISTORY 30 Hello");
    // Sent by the server unprompted, as the rest of the followed build. BUILDEND must end the
    // following, refresh the history and enable both actions again.
    server.Peers().last()->SendAll({"OUT linking hello", "BUILDEND"});
    QTRY_COMPARE_WITH_TIMEOUT(server.Requests().count("HISTORY 30 Hello"), asked + 1, WaitMs);
    QCOMPARE(output->Text()->document()->blockCount(), 3);
    QVERIFY(Action("actionFollow")->isEnabled());
    QVERIFY(Action("actionBuild")->isEnabled());
    QVERIFY(m_boxes.isEmpty());
}

void TestClientWindow::followWhenNoneRuns()
{
    ScriptedServer server(true);
    // Handles only the Follow request, refusing it by name, and returns false for the rest.
    server.SetScript([](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message != "FOLLOW Hello")
            return false;
        peer.Send("ERRNOBUILD Hello");
        return true;
    });
    ConnectTo(server);
    QTRY_VERIFY_WITH_TIMEOUT(Action("actionFollow")->isEnabled(), WaitMs);
    Action("actionFollow")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->statusBar()->currentMessage(), QStringLiteral("No build of Hello is running"),
                              WaitMs);
    QVERIFY(Events().contains("No build of Hello is running"));
    // A refusal must not leave the window in the following state; the user can try again.
    QVERIFY(Action("actionFollow")->isEnabled());
}

void TestClientWindow::cancelAfterTheQuestion_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes cancels") << true;
    QTest::newRow("No leaves the build") << false;
}

void TestClientWindow::cancelAfterTheQuestion()
{
    QFETCH(bool, yes);
    ScriptedServer server(true);
    Builds builds;
    server.SetScript(
        [&builds](ScriptedServer::Peer& peer, const QByteArray& message) { return builds.Answer(peer, message); });
    ConnectTo(server);
    QTRY_VERIFY_WITH_TIMEOUT(Action("actionCancelBuild")->isEnabled(), WaitMs);
    AnswerBox(yes ? QMessageBox::Yes : QMessageBox::No);
    Action("actionCancelBuild")->trigger();
    // The question is expected to have been shown and answered by the time the trigger returns, so
    // no wait is needed.
    QCOMPARE(BoxTexts(), QStringList{"Cancel the running build of Hello?"});
    if (yes) {
        QTRY_COMPARE_WITH_TIMEOUT(m_frame->statusBar()->currentMessage(),
                                  QStringLiteral("Cancelled the build of Hello"), WaitMs);
        QVERIFY(server.Requests().contains("CANCEL Hello"));
    } else {
        // A ping after it: the server has read everything the window sent by its answer.
        Action("actionPing")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(server.Requests().contains("RYXPING"), WaitMs);
        QVERIFY(!server.Requests().contains("CANCEL Hello"));
    }
}

void TestClientWindow::olderServerKeepsTheEvents()
{
    ScriptedServer server(false);
    // The build's output comes as LOG here, not OUT, and belongs in the events; the output pane
    // must stay empty with its initial caption.
    server.SetScript([](ScriptedServer::Peer& peer, const QByteArray& message) {
        if (message != "BUILD Hello")
            return false;
        peer.SendAll({"BUILDSTART Hello", "LOG cc -c main.c", "BUILDEND"});
        return true;
    });
    ConnectTo(server);
    auto* note = m_frame->statusBar()->findChild<QLabel*>("paneServerNote");
    QTRY_COMPARE_WITH_TIMEOUT(note->text(), QStringLiteral("The server does not support history and follow"), WaitMs);
    // A widget counts as visible only when its parents are shown too, so this also relies on the
    // window being open.
    QVERIFY(note->isVisible());
    QVERIFY(!Action("actionFollow")->isEnabled());
    QVERIFY(!Action("actionCancelBuild")->isEnabled());
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    QVERIFY(Events().contains("cc -c main.c"));
    QVERIFY(m_frame->Output()->Text()->toPlainText().isEmpty());
    QCOMPARE(m_frame->Output()->Caption(), QStringLiteral("Build output"));
    // Said until the connection ends.
    Action("actionDisconnect")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!note->isVisible(), WaitMs);
    // Checked after the disconnect, so it covers the whole connection, including the moments after
    // the project list and after the build, when a newer server would be asked for the history.
    for (const QByteArray& request : server.Requests())
        QVERIFY2(!request.startsWith("HISTORY") && !request.startsWith("GETLOG"), request.constData());
}

// Supplies main with the application object that widgets need. The class is declared in this
// source file, so the moc output has to be included below it.
QTEST_MAIN(TestClientWindow)
#include "tst_clientwindow.moc"
