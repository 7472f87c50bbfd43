// The real client window, driven on the offscreen platform, against the real RyxServer --headless
// on loopback: connecting and logging in, building, a rejected login, preferences while
// connected, and the self-update from the menu with the restart into the new program.

#include "client/ui/dlgauthorization.h"
#include "client/ui/dlgpreferences.h"
#include "client/ui/windowfixture.h"
#include "e2e/client/serverfixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

using namespace ryx;
using namespace ryx::client;
using namespace ryx::test;

namespace {

constexpr int WaitMs = 60000;

// True when `lines` holds `wanted` in this order (other lines between them).
bool InOrder(const QStringList& lines, const QStringList& wanted)
{
    qsizetype at = 0;
    for (const QString& line : wanted) {
        at = lines.indexOf(line, at);
        if (at < 0)
            return false;
        ++at;
    }
    return true;
}

} // namespace

class TestClientWindow : public QObject, public WindowFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { m_server.Start(); }
    void cleanupTestCase() { m_server.Stop(); }
    void init();
    void cleanup() { TearDownWindow(); }

    void connectLoginAndBuild();
    void failuresComeAsBoxes_data();
    void failuresComeAsBoxes();
    void rejectedLogin_data();
    void rejectedLogin();
    void preferencesWhileConnected();
    void selfUpdateFromTheMenu();

private:
    void ConnectAndWaitForProjects();

    ServerFixture m_server;
};

void TestClientWindow::init()
{
    QFile::remove(m_server.Path("RyxClient"));
    SetUpWindow();
    CopyCut(m_config.Server, "127.0.0.1", sizeof m_config.Server);
    m_config.Port = m_server.Port();
}

void TestClientWindow::ConnectAndWaitForProjects()
{
    Action("actionConnect")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_frame->Projects()->count(), int(m_server.AnnasProjects().size()), WaitMs);
}

void TestClientWindow::connectLoginAndBuild()
{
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
    for (const char* name : {"actionBuild", "actionDisconnect", "actionPing", "actionCheckUpdate"})
        QVERIFY2(Action(name)->isEnabled(), name);
    QVERIFY(
        InOrder(Events(), {"Connecting to server...", "Connected to server, authenticating...", "Hello, Anna Smith"}));

    // The build holds on the gate: Build stays disabled until the server's "BUILDEND".
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Slow building started..."), WaitMs);
    QVERIFY(!Action("actionBuild")->isEnabled());
    QVERIFY(Action("actionDisconnect")->isEnabled());
    Gate gate(m_server.Path("gate.fifo"));
    QVERIFY(gate.Open());
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    QVERIFY(Action("actionBuild")->isEnabled());
    gate.Close();

    // A build with every stage.
    list->setCurrentIndex(list->findText("Hello"));
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().count("Project building finished.") == 2, WaitMs);
    QVERIFY(InOrder(Events(),
                    {"Hello building started...", "Sources extracted from VSS...", "Project building finished."}));
    QVERIFY(m_boxes.isEmpty());
}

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
    AnswerBox();
    Action("actionBuild")->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("Project building finished."), WaitMs);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes[0].title, title);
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
    const quint16 otherPort = FreePort();
    AnswerDialog<CDlgPreferences>([otherPort](CDlgPreferences& sheet) {
        Type(sheet.findChild<QLineEdit*>("editServer"), "127.0.0.1");
        Type(sheet.findChild<QLineEdit*>("editPort"), QString::number(otherPort));
        Press(sheet, QDialogButtonBox::Ok);
    });
    Action("actionPreferences")->trigger();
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
    const QString refused = QStringLiteral("Cannot connect to 127.0.0.1:%1").arg(otherPort);
    QTRY_VERIFY2_WITH_TIMEOUT(!Events().filter(refused).isEmpty(), qPrintable(Events().join('\n')), WaitMs);
    QVERIFY(Action("actionConnect")->isEnabled());
    QCOMPARE(m_frame->Projects()->count(), 0);
}

void TestClientWindow::selfUpdateFromTheMenu()
{
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_NEXT_BIN), m_server.Path("RyxClient")));
    QVERIFY(CopyProgram(QStringLiteral(RYX_CLIENT_BIN), Folder() + "RyxClient"));
    const QByteArray offered = ReadFile(m_server.Path("RyxClient"));
    const QByteArray running = ReadFile(Folder() + "RyxClient");
    QString restartedProgram;
    QStringList restartedArgs;
    m_frame->SetRestartArguments({"-uanna"});
    m_frame->SetRestartFunction([&](const QString& program, const QStringList& args, QString&) {
        restartedProgram = program;
        restartedArgs = args;
        return true;
    });
    QSignalSpy ended(m_frame.get(), &CMainFrame::ProgramEnded);

    // The automatic check after the project list only tells.
    ConnectAndWaitForProjects();
    QTRY_VERIFY_WITH_TIMEOUT(Events().contains("New Client module available !"), WaitMs);
    QVERIFY(ReadFile(Folder() + "RyxClient") == running);

    AnswerBox();
    AnswerBox(QMessageBox::Yes);
    Action("actionCheckUpdate")->trigger();
    // A real event loop: the download is one exchange a chunk, each handled as it arrives.
    QVERIFY2(ended.wait(WaitMs), qPrintable((BoxTexts() + Events()).join('\n')));
    QCOMPARE(BoxTexts(), (QStringList{"Update finished successfully.\nPlease restart program !",
                                      "The new client is in place. Restart RyxClient now?"}));
    QVERIFY(ReadFile(Folder() + "RyxClient") == offered);
    QVERIFY(ReadFile(Folder() + "RyxClient.bak") == running);
    QCOMPARE(restartedProgram, Folder() + "RyxClient");
    QCOMPARE(restartedArgs, QStringList{"-uanna"});
    // The old window makes way for the new program.
    QVERIFY(!m_frame->isVisible());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0][0].toInt(), 0);

    QProcess version;
    version.start(restartedProgram, {"--version"});
    QVERIFY(version.waitForFinished(WaitMs));
    QCOMPARE(version.readAllStandardOutput().trimmed(), QByteArray("RyxClient 1.0.0.99"));
}

QTEST_MAIN(TestClientWindow)
#include "tst_clientwindow.moc"
