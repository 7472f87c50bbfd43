#pragma once
// CMainFrame: the client's main window, "Ryx Client". Menus, the toolbar with the project list,
// the status bar and the event list over CClientCore; it is the core's front end (ClientUi),
// operator notices included. Below the events a newer server's build output and the chosen
// project's history, each in a pane of its own. Lives on the interface thread.

#include "client/core/clientcore.h"
#include "client/core/clientui.h"

#include <QMainWindow>
#include <QStringList>

#include <functional>

class QAction;
class QComboBox;
class QDockWidget;
class QLabel;
class QProgressBar;
class QToolBar;

namespace ryx {
struct ClientConfig;
struct ClientVersion;
} // namespace ryx

namespace ryx::client {

class CHistoryView;
class COutputPane;
class CRyxClientView;
enum class ClientIcon;

class CMainFrame : public QMainWindow, public ClientUi
{
    Q_OBJECT
    Q_DISABLE_COPY(CMainFrame)
public:
    // Starts the new program file after an update; false with `error` when it cannot be started.
    using RestartFunction = std::function<bool(const QString& program, const QStringList& args, QString& error)>;

    CMainFrame(ClientConfig& config, const ClientVersion& version, QWidget* parent = nullptr);
    ~CMainFrame() override;

    CClientCore& Core() { return m_core; }
    CRyxClientView* View() const { return m_pView; }
    QComboBox* Projects() const { return m_wndProjects; }
    COutputPane* Output() const { return m_pOutput; }
    CHistoryView* History() const { return m_pHistory; }

    // The view's first update: an unattended run logs "auto-running..." and connects at once.
    void StartUp();
    // What the process exits with when the window closes now: 0, or how an unattended run ended.
    int ExitCode() const { return m_nExitCode; }
    // The words a restart after an update passes to the new program.
    void SetRestartArguments(const QStringList& args) { m_restartArgs = args; }
    void SetRestartFunction(RestartFunction restart) { m_restart = std::move(restart); }

    // ClientUi.
    void ShowMessage(const QString& text, const QString& title, Icon icon) override;
    bool AskLogin(const QString& note, QString& login, QString& password) override;
    void ProjectsChanged(const QStringList& projects, int selected) override;
    void OpenAddress(const QString& address) override;
    void EndProgram(int exitCode) override;
    void RunStopped(RunOutcome outcome, const QString& detail) override;
    void StateChanged() override;
    void UpdateInstalled() override;
    void ShowOutput(const QString& line) override;
    void HistoryListed(const QList<BuildRecord>& records) override;
    void LogBytes(const QByteArray& bytes) override;
    void RequestAnswered(RunOutcome outcome, const QString& detail) override;
    void DownloadProgress(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended) override;

    // The newest builds of the chosen project, when the server keeps them.
    void RefreshHistory();
    // The log of build `number` of `project` into the output pane.
    void OpenLog(qint64 number, const QString& project);
    void OnFollow();
    void OnCancelBuild();

    void OnPreferences();
    void OnAppAbout();

signals:
    // The window is gone and the program should end with `exitCode`.
    void ProgramEnded(int exitCode);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* MakeAction(const char* name, const QString& text, const char* prompt, ClientIcon icon);
    void CreateMenus();
    void CreateToolBar();
    void CreateStatusBar();
    void CreatePanes();
    void RestoreLayout();
    QString ChosenProject() const;
    QString BuildCaption() const;
    void UpdateCommands();
    void UpdateLockPanes(quint32 nativeModifiers, int key);
    void Restart();

    ClientConfig& m_config;
    const ClientVersion& m_version;
    CClientCore m_core;

    CRyxClientView* m_pView = nullptr;
    QToolBar* m_wndToolBar = nullptr;
    QComboBox* m_wndProjects = nullptr;
    QAction* m_pPreferences = nullptr;
    QAction* m_pConnect = nullptr;
    QAction* m_pBuild = nullptr;
    QAction* m_pDisconnect = nullptr;
    QAction* m_pPing = nullptr;
    QAction* m_pCheckUpdate = nullptr;
    QAction* m_pFollow = nullptr;
    QAction* m_pCancelBuild = nullptr;
    QAction* m_pAbout = nullptr;
    QAction* m_pExit = nullptr;
    QLabel* m_pCapsPane = nullptr;
    QLabel* m_pNumPane = nullptr;
    QLabel* m_pScrollPane = nullptr;
    QLabel* m_pServerNote = nullptr;        // against an older server: what it does not support
    QProgressBar* m_pDownloadBar = nullptr; // while a download of the client runs
    bool m_bScrollLock = false;
    COutputPane* m_pOutput = nullptr;
    CHistoryView* m_pHistory = nullptr;
    QDockWidget* m_pOutputDock = nullptr;
    QDockWidget* m_pHistoryDock = nullptr;
    bool m_bShownBuilding = false; // the pane shows a running build
    bool m_bReadingLog = false;    // the pane receives a log
    bool m_bOlderNoted = false;    // the status bar said the server knows no history
    bool m_bStateRestored = false;

    int m_nExitCode = 0;
    bool m_bRunStopped = false;
    bool m_bEnded = false;
    QStringList m_restartArgs;
    RestartFunction m_restart;
};

} // namespace ryx::client
