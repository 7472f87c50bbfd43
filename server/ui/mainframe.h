#pragma once
// The main window "Ryx Server": the event list, menus, toolbar, status bar, the tray icon, the
// About box and the preferences sheet; a thin shell over the server runtime, which it starts and
// closes. Interface thread only.

#include "server/runtime/serverruntime.h"
#include "server/ui/windownotice.h"

#include <QHash>
#include <QMainWindow>
#include <QSet>

class QAction;
class QLabel;
class QSystemTrayIcon;
class QTimer;
class QToolBar;

namespace ryx::server {

class CRyxServerView;

class CMainFrame : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(CMainFrame)
public:
    // Room for an event line with a long path uncut.
    static constexpr int Width = 1000;
    static constexpr int Height = 320;
    static constexpr int ExitConfigError = CServerRuntime::ExitConfigError;

    // Builds the window (not shown) and its runtime; the event list becomes the event log's sink
    // at once, so the lines of the start are kept, and the notices become boxes.
    explicit CMainFrame(QWidget* parent = nullptr);
    ~CMainFrame() override;

    // The runtime's start, then the window shown minimised (into the tray when
    // MinToTray is on and a notification area exists). False only when the settings file cannot
    // be used: the reason has been shown, ExitCode() is 78. A port that cannot be listened on
    // keeps the server running, with the notice shown.
    bool Start();
    // Shown minimised, or as a tray icon only; called by Start.
    void ShowAtStart();
    int ExitCode() const { return m_nExitCode; }
    // The close order has run (also from a signal while a box of the start was open).
    bool IsClosed() const { return m_bClosed; }

    CRyxServerView* View() const { return m_pView; }
    CServerRuntime& Runtime() { return m_runtime; }
    QSystemTrayIcon* TrayIcon() const { return m_pTray; }
    QToolBar* ToolBar() const { return m_pToolBar; }

    // The commands of the menus, the toolbar and the tray menu.
    void OnPreferences();
    void OnAbout();
    void OnOpenWindow();
    // SIGHUP: the runtime's reload; while the preferences sheet is open it waits for the sheet,
    // whose working copies were taken from the settings before.
    void Reload();

signals:
    // The close order has run; the program ends with `exitCode`.
    void Closed(int exitCode);
    // A build's end was shown as a notification bubble (NotifyBuilds=1), in these words.
    void BuildNotified(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

public:
    // The tray icon's tooltip from the running builds and the connections, and a notification
    // for each build that ended since the last look; a timer calls it every second.
    void UpdateState();

private:
    void CreateActions();
    void CreateTrayIcon();
    void UpdateLockPanes();
    // With MinToTray on and a notification area: the tray icon instead of the window.
    bool MinimiseToTray();
    bool MinToTrayOn();
    void Shutdown();

    CWindowNotice m_notice;
    CServerRuntime m_runtime;
    CRyxServerView* m_pView = nullptr;
    QToolBar* m_pToolBar = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    QAction* m_pActPreferences = nullptr;
    QAction* m_pActAbout = nullptr;
    QAction* m_pActExit = nullptr;
    QLabel* m_pLockPanes[3] = {};
    QTimer* m_pLockTimer = nullptr;
    QTimer* m_pStateTimer = nullptr;
    QSet<int> m_busyProjects; // the Ids busy at the last look
    QHash<int, QString> m_projectNames;
    bool m_bNoTraySaid = false;
    bool m_bInPreferences = false;
    bool m_bReloadWaiting = false;
    bool m_bClosed = false;
    int m_nExitCode = 0;
};

} // namespace ryx::server
