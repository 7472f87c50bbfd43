// The real windowed RyxServer under a real X server (Xvfb) with a real notification area
// (trayer, an XEmbed tray): how it starts, and SIGTERM closing it in the window's order.
// The test starts and stops the X server and the tray itself; without them it skips.

#include "support/files.h"
#include "support/frames.h"
#include "support/processes.h"
#include "support/toolskip.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace ryx::test;

namespace {

// Upper limit in milliseconds for a single wait. The waits return as soon as their condition
// holds, so a passing run rarely spends it.
constexpr int WaitMs = 15000;

// A connect that was refused leaves the socket to be reset before the next try.
bool Reconnect(FramedClient& client, quint16 port)
{
    client.socket.abort();
    return client.Connect(port);
}

// A snapshot of the server's main window, filled by MainWindow() from what xwininfo and xprop
// print. All three flags stay false when no such window is in the tree, so a false `mapped` alone
// does not show that the window exists.
struct WindowState
{
    bool exists = false;
    bool mapped = false;
    bool iconic = false; // asked to start minimised (WM_HINTS) and marked hidden (_NET_WM_STATE)
};

} // namespace

// The test functions share one X server, one tray and one folder with a copy of the server
// program. Qt Test runs the slots in the order they are declared, and that order matters: the last
// one stops the tray for good, so a test that needs the tray must stand before it. Each test
// writes RyxServer.ini afresh before it starts its own server, so no settings carry over from the
// test before.
class TestServerTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startsMinimised_data();
    void startsMinimised();
    void listeningFailureKeepsItRunningWithTheNotice();
    void refusedSettingsAreShownAndEndWith78();
    void withoutANotificationAreaItMinimisesToTheTaskbar();

private:
    // Needs m_display, so it is of use only after initTestCase() has read the display number.
    // Forcing xcb overrides a platform such as offscreen inherited from the caller, under which no
    // X window would appear.
    QProcessEnvironment DisplayEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }
    // Returns the program's standard output, or nothing when it cannot start or overruns WaitMs.
    // The exit code is not looked at: callers search the text, so a failed query reads as "not
    // found".
    QByteArray Run(const QString& program, const QStringList& arguments) const
    {
        QProcess process;
        process.setProcessEnvironment(DisplayEnvironment());
        process.start(program, arguments);
        if (!process.waitForFinished(WaitMs))
            return {};
        return process.readAllStandardOutput();
    }
    // Asks the X server anew on each call, which lets the retrying checks see changes. The lines
    // keep their leading spaces, because TrayChildren() reads the nesting from them.
    QByteArrayList Tree() const { return Run(QStringLiteral("xwininfo"), {"-root", "-tree"}).split('\n'); }
    // The lines below trayer's panel window in the tree.
    QByteArrayList TrayChildren() const;
    bool TrayShowsTheServer() const;
    // Where the server's icon sits on the screen; null when it is not in the tray.
    QPoint TrayIconCentre() const;
    // Whether a top-level window with this title exists.
    bool HasWindowTitled(const QByteArray& title) const;
    WindowState MainWindow() const;
    bool StartTray();
    void StopTray();
    void StartServer(QProcess& server, int minToTray, quint16 port);

    // Holds the program copy and its settings, and serves as working directory and project output
    // folder. Declared before the processes, it is destroyed after them.
    QTemporaryDir m_dir;
    QProcess m_xvfb;
    QProcess m_tray;
    QString m_display;
};

// The steps build on each other: the tools must be there, Xvfb must report its display number, and
// only then can trayer be started on that display.
void TestServerTray::initTestCase()
{
    for (const char* tool : {"Xvfb", "trayer", "xwininfo", "xprop"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            RYX_SKIP_MISSING_TOOL(QStringLiteral("%1 (scripts/setup installs xvfb, trayer and "
                                                 "x11-utils): the tray test cannot run")
                                      .arg(QLatin1String(tool)));
    QVERIFY(m_dir.isValid());
    // Xvfb picks a free display and writes its number on standard output.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-nolisten", "unix"});
    QByteArray output;
    // Waiting for the newline ensures that the whole number has arrived, not just its first
    // digits.
    if (!WaitForOutput(m_xvfb, output, "\n", WaitMs)) {
        // The process is ended first, so that its error output is complete when the skip message
        // quotes it.
        m_xvfb.kill();
        m_xvfb.waitForFinished();
        RYX_SKIP_MISSING_TOOL(
            QStringLiteral("Xvfb did not start: %1").arg(QString::fromLocal8Bit(m_xvfb.readAllStandardError())));
    }
    // Output of "7\n" becomes ":7", the form DISPLAY takes.
    m_display = QLatin1Char(':') + QString::fromLatin1(output.trimmed());
    if (!StartTray())
        RYX_SKIP_MISSING_TOOL("trayer did not show its panel on the X server: the tray test cannot run");
    // The server runs from a copy because its settings file is expected beside the program:
    // refusedSettingsAreShownAndEndWith78() sets no working directory and still expects the file
    // in this folder to be read.
    QVERIFY(CopyProgram(QStringLiteral(RYX_SERVER_BIN), m_dir.filePath(QStringLiteral("RyxServer"))));
}

// The tray goes first because it is a client of the X server. Both stops check the process state,
// so this also works when initTestCase() gave up before starting one of them.
void TestServerTray::cleanupTestCase()
{
    StopTray();
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(WaitMs))
            m_xvfb.kill();
    }
}

// Succeeds only once the panel window is in the tree. A started process is not enough, since a
// server launched before the panel is up could find no notification area.
bool TestServerTray::StartTray()
{
    m_tray.setProcessEnvironment(DisplayEnvironment());
    m_tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                            "120", "--height", "24", "--SetDockType", "true"});
    if (!m_tray.waitForStarted(WaitMs))
        return false;
    QDeadlineTimer deadline(WaitMs);
    while (!deadline.hasExpired()) {
        for (const QByteArray& line : Tree())
            if (line.contains("\"panel\": (\"panel\" \"trayer\")"))
                return true;
        // Serves as the pause of 50 ms between two looks at the tree and also notices a trayer
        // that has exited, which ends the wait early.
        if (m_tray.waitForFinished(50))
            return false;
    }
    return false;
}

// Does nothing when the tray is not running, so cleanupTestCase() can call it again after the last
// test has already stopped it.
void TestServerTray::StopTray()
{
    if (m_tray.state() == QProcess::NotRunning)
        return;
    m_tray.terminate();
    if (!m_tray.waitForFinished(WaitMs))
        m_tray.kill();
}

// Finds the panel's line, then collects what follows for as long as it is indented deeper. With
// the panel at indent 5, lines at 8 and 11 are taken and the next line at 5 or less ends the list.
// Windows nested at any depth are included, and the result is empty when there is no panel.
QByteArrayList TestServerTray::TrayChildren() const
{
    // xwininfo indents each window below its parent.
    auto indentOf = [](const QByteArray& line) {
        qsizetype n = 0;
        while (n < line.size() && line[n] == ' ')
            ++n;
        return n;
    };
    QByteArrayList children;
    // Negative until the panel's line has been met.
    qsizetype panelIndent = -1;
    for (const QByteArray& line : Tree()) {
        const QByteArray text = line.trimmed();
        if (panelIndent < 0) {
            if (text.contains("\"panel\": (\"panel\" \"trayer\")"))
                panelIndent = indentOf(line);
            continue;
        }
        // Blank lines and the "1 child:" headings are not windows. They must be skipped before the
        // indent is compared, since a blank line has indent 0 and would end the list too early.
        if (text.isEmpty() || text.endsWith("children:") || text.endsWith("child:"))
            continue;
        if (indentOf(line) <= panelIndent)
            break;
        children << text;
    }
    return children;
}

// Matches the window's class pair and looks only below the panel, so the server's main window does
// not count.
bool TestServerTray::TrayShowsTheServer() const
{
    for (const QByteArray& line : TrayChildren())
        if (line.contains("(\"RyxServer\" \"RyxServer\")"))
            return true;
    return false;
}

// Adds half the size to the absolute position. For the line quoted below, x is 1001 + 22 / 2 =
// 1012 and y is 1 + 22 / 2 = 12.
QPoint TestServerTray::TrayIconCentre() const
{
    // "0x400006 "RyxServer": ("RyxServer" "RyxServer")  22x22+0+0  +1001+1": size, then absolute position.
    static const QRegularExpression geometry(QStringLiteral(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))"));
    for (const QByteArray& line : TrayChildren()) {
        if (!line.contains("(\"RyxServer\" \"RyxServer\")"))
            continue;
        const QRegularExpressionMatch m = geometry.match(QString::fromLatin1(line));
        if (m.hasMatch())
            return {m.captured(3).toInt() + m.captured(1).toInt() / 2,
                    m.captured(4).toInt() + m.captured(2).toInt() / 2};
    }
    return {};
}

// The quotes and the colon make the whole title match: "RyxServer" does not find a window titled
// "Ryx Server".
bool TestServerTray::HasWindowTitled(const QByteArray& title) const
{
    for (const QByteArray& line : Tree())
        if (line.contains("\"" + title + "\": ("))
            return true;
    return false;
}

// Looks up the window's id in the tree by title and class, then asks xwininfo and xprop about that
// id.
WindowState TestServerTray::MainWindow() const
{
    WindowState state;
    QByteArray id;
    for (const QByteArray& line : Tree()) {
        if (line.contains("\"Ryx Server\": (\"RyxServer\" \"RyxServer\")")) {
            // The id is the first word of the line, such as 0x400007.
            id = line.trimmed().split(' ').value(0);
            break;
        }
    }
    if (id.isEmpty())
        return state;
    state.exists = true;
    state.mapped = Run(QStringLiteral("xwininfo"), {"-id", QString::fromLatin1(id)}).contains("Map State: IsViewable");
    const QByteArray props = Run(QStringLiteral("xprop"), {"-id", QString::fromLatin1(id)});
    // The test starts no window manager that would minimise anything, so the properties set on the
    // window are what can be checked. Both must be present.
    state.iconic = props.contains("Initial state is Iconic State") && props.contains("_NET_WM_STATE_HIDDEN");
    return state;
}

// Writes settings with one project, one user and that user's right to it, then launches the
// server. The compile command `true` succeeds at once, so a build ends quickly. The file is
// replaced as a whole, which also drops any build record an earlier server saved.
void TestServerTray::StartServer(QProcess& server, int minToTray, quint16 port)
{
    const QString root = m_dir.path();
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("RyxServer.ini")),
                      QStringLiteral("[Server]\nPort=%1\nMinToTray=%2\n[Projects]\nId 1=100\nName 1=Bare\n"
                                     "OutPath 1=%3\nCompileCmd 1=true\n[Users]\nId 1=100\nLogin 1=anna\n"
                                     "Password 1=pw\nName 1=Anna\n[Rights]\n100-100=1\n")
                          .arg(port)
                          .arg(minToTray)
                          .arg(root)
                          .toUtf8()));
    server.setProcessEnvironment(DisplayEnvironment());
    server.setWorkingDirectory(root);
    server.start(m_dir.filePath(QStringLiteral("RyxServer")), {});
    QVERIFY(server.waitForStarted(WaitMs));
}

void TestServerTray::startsMinimised_data()
{
    QTest::addColumn<int>("minToTray");
    QTest::newRow("MinToTray=1: a tray icon, no mapped window") << 1;
    QTest::newRow("MinToTray=0: minimised, no tray icon") << 0;
}

// Runs once for each row. After checking how the server came up, both rows go through the same
// login, build and shutdown.
void TestServerTray::startsMinimised()
{
    QFETCH(int, minToTray);
    const quint16 port = FreePort();
    QProcess server;
    StartServer(server, minToTray, port);
    FramedClient client;
    // Listening begins after the window exists: once a client gets in, the start is done.
    QTRY_VERIFY_WITH_TIMEOUT(Reconnect(client, port), WaitMs);
    if (minToTray) {
        QTRY_VERIFY_WITH_TIMEOUT(TrayShowsTheServer(), WaitMs);
        const WindowState window = MainWindow();
        QVERIFY2(!window.mapped, "the main window is mapped although the server is in the tray");
        // A double-click on the icon opens the window and takes the icon away.
        if (!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
            // A null point means that no icon line with a readable geometry was found, and the
            // click would land in the screen's corner.
            const QPoint icon = TrayIconCentre();
            QVERIFY(!icon.isNull());
            Run(QStringLiteral("xdotool"), {"mousemove", QString::number(icon.x()), QString::number(icon.y()), "click",
                                            "--repeat", "2", "--delay", "80", "1"});
            // The window and the icon change at their own pace after the click, so each is waited
            // for.
            QTRY_VERIFY_WITH_TIMEOUT(MainWindow().mapped, WaitMs);
            QVERIFY(!MainWindow().iconic);
            QTRY_VERIFY_WITH_TIMEOUT(!TrayShowsTheServer(), WaitMs);
        } else {
            qWarning("xdotool is not installed: the double-click on the tray icon is not tried");
        }
    } else {
        // The snapshot is taken only after the window is known to exist, as its flags would
        // otherwise all be false.
        QTRY_VERIFY_WITH_TIMEOUT(MainWindow().exists, WaitMs);
        const WindowState window = MainWindow();
        QVERIFY(window.iconic);
        QVERIFY(!TrayShowsTheServer());
    }

    // A build records its end; SIGTERM then closes in the window's order: the client sees its
    // connection closed, and the record is saved.
    client.Send("LOGIN anna");
    client.Send("PASSW pw");
    QVERIFY(client.Until("EPRJLIST").contains("EPRJLIST"));
    client.Send("BUILD Bare");
    // The signal is sent only after BUILDEND, so that there is a finished build to be saved.
    QVERIFY(client.Until("BUILDEND").contains("BUILDEND"));
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(client.WaitClosed());
    QVERIFY(server.waitForFinished(WaitMs));
    // A process that dies from an unhandled SIGTERM is reported as CrashExit, so NormalExit shows
    // that the server handled the signal itself.
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    // StartServer() wrote the file without this key, so finding it shows that this server saved
    // its build.
    QVERIFY(ReadFile(m_dir.filePath(QStringLiteral("RyxServer.ini"))).contains("LastBuildTime 1="));
    QVERIFY(!TrayShowsTheServer());
}

void TestServerTray::listeningFailureKeepsItRunningWithTheNotice()
{
    // Stays in scope for the whole test and so keeps the port occupied. Port 0 lets the system
    // choose a free one.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    QProcess server;
    StartServer(server, 1, taken.serverPort());
    // The notice waits for its OK; the server runs on meanwhile and afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(HasWindowTitled("RyxServer") && server.state() == QProcess::Running, WaitMs);
    QVERIFY(!server.waitForFinished(0));
    QCOMPARE(server.state(), QProcess::Running);
    // On Unix this sends SIGTERM. The notice has not been answered by then, so the exit must work
    // with the box still open.
    server.terminate();
    QVERIFY(server.waitForFinished(WaitMs));
    QCOMPARE(server.exitCode(), 0);
}

void TestServerTray::refusedSettingsAreShownAndEndWith78()
{
    const QString ini = m_dir.filePath(QStringLiteral("RyxServer.ini"));
    // Port numbers end at 65535, so 70000 cannot be one.
    const QByteArray refused = "[Server]\nPort=70000\n";
    QVERIFY(WriteFile(ini, refused));
    QProcess server;
    server.setProcessEnvironment(DisplayEnvironment());
    server.start(m_dir.filePath(QStringLiteral("RyxServer")), {});
    QVERIFY(server.waitForStarted(WaitMs));
    QByteArray errors;
    // Each read empties the buffer, so the pieces are added up: the text may arrive split over
    // several reads.
    QTRY_VERIFY_WITH_TIMEOUT((errors += server.readAllStandardError()).contains("Port=70000"), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(HasWindowTitled("RyxServer"), WaitMs);
    // The titles differ by a space: the message box is there, the main window is not.
    QVERIFY(!HasWindowTitled("Ryx Server"));
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(WaitMs));
    QCOMPARE(server.exitCode(), 78);
    // The refused file must remain byte for byte as it was written.
    QCOMPARE(ReadFile(ini), refused);
}

// Asks for the tray with MinToTray=1 after the tray has gone, and expects the same minimised
// window as with MinToTray=0. It must remain the last test, because nothing starts the tray again.
void TestServerTray::withoutANotificationAreaItMinimisesToTheTaskbar()
{
    StopTray();
    const quint16 port = FreePort();
    QProcess server;
    StartServer(server, 1, port);
    FramedClient client;
    QTRY_VERIFY_WITH_TIMEOUT(Reconnect(client, port), WaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(MainWindow().exists, WaitMs);
    QVERIFY(MainWindow().iconic);
    server.terminate();
    QVERIFY(server.waitForFinished(WaitMs));
    QCOMPARE(server.exitCode(), 0);
}

// The windows belong to the child processes. The test itself needs only a core application and so
// runs without a display of its own.
QTEST_GUILESS_MAIN(TestServerTray)
#include "tst_servertray.moc"
