#pragma once
// CClientCore: the client's side of the conversation with the build server, free of widgets.
// Lives on the interface thread and runs every command and every server message there; the
// windows and console mode drive it and hear from it through ClientUi.

#include "client/core/clientui.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>

namespace ryx {

struct ClientConfig;
struct ClientVersion;
class CClientThread;

// The commands of the menu and toolbar of the windows; the values are their command numbers.
enum class Command
{
    Connect = 32771,
    Ping = 32772,
    Disconnect = 32773,
    ProjectCombo = 32776,
    Build = 32778,
    CheckUpdate = 32780,
};

// How the client runs. Interactive is the windows: commands by hand, and an AutoRun setting builds
// the preselected project. The others are console runs, which build only a project they name or
// a listed MainProject, never the first one by default.
enum class RunMode
{
    Interactive,
    UnattendedBuild, // a project or -A: builds it, ends with its outcome
    ListRun,         // neither a project nor -A: the run stops at the end of the project list
    UpdateRun,       // --update: the end of the project list checks for an update by hand
    // Requests of a newer client, sent at the end of the project list; each ends the run with
    // its answer.
    HistoryRun, // --history: the build records
    LogRun,     // --log: one build's log, streamed
    FollowRun,  // --follow: a running build's output and outcome
    CancelRun,  // --cancel: ends a running build
};

class CClientCore : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CClientCore)
public:
    CClientCore(ClientConfig& config, const ClientVersion& version, ClientUi& ui, QObject* parent = nullptr);
    // The core keeps a reference to the version: a temporary would be gone at once.
    CClientCore(ClientConfig& config, const ClientVersion&& version, ClientUi& ui, QObject* parent = nullptr) = delete;
    // Lets go of every connection thread without waiting for the interface.
    ~CClientCore() override;

    // Commands. OnConnectServer is false when nothing was started.
    bool OnConnectServer();
    // The start of a run: in unattended mode logs "auto-running..." and connects at once.
    // False when nothing was started.
    bool StartAutoRun();
    void OnDisconnectServer();
    void OnPingServer();
    void OnBuildProject();
    void OnProjectSelChange(int index);
    void OnCheckUpdate();
    void SetRunMode(RunMode mode) { m_runMode = mode; }
    // An unattended build of a busy project ("ERRBUSY") asks again after `seconds` instead of
    // ending the run, one event line per wait (console --wait); 0 ends the run as before.
    void SetBusyRetry(int seconds) { m_nBusyRetrySeconds = seconds; }
    // The project of a request run (empty: --history of every project) and its number: the
    // history's limit, or the log's build number (0: the newest).
    void SetRequest(const QByteArray& project, int number)
    {
        m_requestProject = project;
        m_nRequestNumber = number;
    }

    bool IsCommandEnabled(Command command) const;
    bool IsConnected() const;
    bool IsBuilding() const { return m_bBuilding; }
    // The build outcome of the current or last build: true after "ERRVSS", "ERRBUILD",
    // "ERRPBUILD" or an "ALRT " text since its "BUILDSTART ".
    bool BuildFailed() const { return m_bBuildFailed; }
    const QList<QByteArray>& Projects() const { return m_projects; }
    int SelectedProject() const { return m_nSelected; }
    // Bytes written in the current or last download.
    qint64 UpdateBytes() const { return m_nUpdateBytes; }
    // The server answered the announcement with a level that knows the newer messages.
    bool ServerSpeaksNewer() const { return m_nServerLevel >= 1; }
    // The record number of the current or last build ("BUILDNUM", "FOLLOWING"); 0: not told.
    qint64 BuildNumber() const { return m_nBuildNumber; }

    // Sends `text` as one message when connected; otherwise it is dropped.
    void SendToServer(const char* text);
    void SendToServer(const QByteArray& text);

    // The reply dispatcher: one complete server message.
    void OnServerMessage(const char* text);
    void OnServerConnected();
    void OnConnectionClosed();

    // Self-update reactions, called by the dispatcher with the whole message.
    void RequestClientDownload();
    void OnClientVersion(const char* text);
    void OnUpdateStart(const char* text);
    void OnUpdateChunk(const char* text);
    void OnUpdateEnd();
    // "UPDSIG" (the offered client is unsigned) or "UPDSIG " and its signature.
    void OnUpdateSignature(const char* text);
    // The windowed download, called with the text after the word: "UPDWSTART " (size and
    // digest), "UPDW " (offset and base64), "UPDWEND".
    void OnWindowStart(const char* argument);
    void OnWindowChunk(const char* argument);
    void OnWindowEnd(const char* none);

    // Hand-offs of CClientThread: messages of a thread the core has let go of are dropped.
    void OnThreadConnected(CClientThread* thread);
    void OnThreadMessage(CClientThread* thread, const char* text);
    void OnThreadClosed(CClientThread* thread);

signals:
    // A connect or a message from the server: it is alive.
    void ServerActivity();

private:
    // What the self-update has been asked and has agreed to. A check asked by hand stays asked
    // until a download starts: the answers to later checks count as asked by hand too.
    enum class UpdateState
    {
        None,               // nothing asked by hand, no offer agreed to
        AskedByHand,        // the user asked for a check; no offer agreed to
        AgreedByHand,       // a check by hand agreed to the offer ("<SU>"): "GETCLIENT" sent
        AgreedByAutoUpdate, // the AutoUpdate setting agreed to the offer: "GETCLIENT" sent
        Downloading,        // "UPDSTART " came for the offer agreed to
    };
    bool IsAskedByHand() const;
    bool IsOfferAgreed() const;
    // The offer is no longer agreed to; a check asked by hand stays asked.
    void DropOffer();

    void Log(const QString& text) const;
    void LogToFile(const QString& text) const;
    void Box(const QString& text, const QString& title = QString(), ClientUi::Icon icon = ClientUi::Icon::Information);
    bool AskLogin(const QString& note);
    void StopRun(RunOutcome outcome, const QString& detail = QString());
    QString ProjectNames() const;
    QString NamedProjectMissing() const;
    bool IsUnattended() const;
    void NotifyProjects();
    void OnEndOfProjectList();
    void OnNoRights();
    void AskAgainWhenFree();
    void BuildProject();
    bool IsRequestRun() const;
    void SendRequest();
    // The newer words the server sends; false when `text` is none of them.
    bool OnNewerMessage(const char* text);
    void OnAnnouncementAnswer(int level);
    void OnNotUnderstood(const char* text);
    void OnOutput(const char* line);
    void OnGitFetched(const char* revision);
    void OnGitFailed(const char* line);
    void OnBuildNumber(const char* number);
    void OnHistoryRecord(const char* record);
    void OnHistoryEnd(const char* none);
    void OnLogData(const char* chunk);
    void OnLogEnd(const char* none);
    void OnLogRefused(const char* reason);
    void OnFollowing(const char* build);
    void OnNoBuild(const char* project);
    void OnCancelled(const char* project);
    void OnCapsLevel(const char* level);
    void NoteBuildStop(const QString& line);
    // "CHKUPDT", counted: a "CLIVER " that answers none was not asked for.
    void SendUpdateCheck();
    bool HasUpdateKey() const;
    // Empty when the download carries the signature of UpdateKey, else why not.
    QString CheckSignature() const;
    // The one way out of a failed download: RyxClient.$$$ closed and removed, the offer dropped,
    // the rest of this download ignored, the failure shown.
    void FailUpdate(const QString& text);
    // Inside a windowed download an older download message refuses it (true: refused).
    bool RefuseOlderInWindowed();
    void DiscardDownload();
    void SwapInDownload();
    // RyxClient.$$$ created anew for a download that starts; false (the failure said) when not.
    bool OpenDownloadFile();
    // The whole file is written: swapped in when it is the program offered (and signed where
    // UpdateKey asks for it), refused otherwise.
    void FinishDownload();
    // The front end hears how far the download is: at its start, every 200 ms and at its end.
    void ReportProgress(bool ended);

    ClientConfig& m_config;
    const ClientVersion& m_version;
    ClientUi& m_ui;

    QPointer<CClientThread> m_pClientThread;
    QList<QPointer<CClientThread>> m_threads; // every thread not yet ended, for the final let-go
    QList<QByteArray> m_projects;
    int m_nSelected = -1;
    bool m_bBuilding = false; // from "BUILDSTART " to "BUILDEND" or Disconnect
    bool m_bBuildFailed = false;
    RunMode m_runMode = RunMode::Interactive;
    int m_nBusyRetrySeconds = 0;
    QString m_strConnectFailure; // of the current thread, when it ended without connecting
    QString m_strConnectTarget;  // HOST:PORT of the current connection

    // The announcement ("RYXCAPS 1") of the current connection: the end of the project list waits
    // for its answer, so that the run's first request knows what the server speaks.
    enum class Announcement
    {
        NotSent,  // no "SRVVER" yet on this connection
        Awaiting, // sent, no answer yet
        Answered, // "RYXCAPS %d" or "ERRCMD RYXCAPS ..." came
    };
    Announcement m_announcement = Announcement::NotSent;
    int m_nServerLevel = 0;       // 0: a server of the older messages only
    bool m_bListEndWaits = false; // "EPRJLIST" came before the answer
    QByteArray m_requestProject;
    int m_nRequestNumber = 0;
    QList<BuildRecord> m_history;       // "HISTREC" so far
    const char* m_buildWord = "BUILD "; // "QBUILD " when a newer server queues a --wait build
    qint64 m_nBuildNumber = 0;
    QString m_strBuildProject; // as the server named it in "BUILDSTART " or "FOLLOWING "
    QString m_strBuildStop;    // how the build was ended early, for its "BUILDEND"

    // Self-update.
    UpdateState m_update = UpdateState::None;
    qint64 m_nUpdateBytes = 0;
    QString m_szUpdateTemp;
    unsigned char m_chunk[512] = {};
    QFile m_fileUpdate;
    // The offer agreed to, while IsOfferAgreed().
    unsigned long m_nOfferedBuild = 0;
    unsigned long long m_nOfferedSize = 0;
    int m_nChecksAwaited = 0;        // "CHKUPDT" sent, its "CLIVER " not yet come
    bool m_bDownloadDropped = false; // a failed download's remaining chunks and "UPDEND" are ignored
    bool m_bToldUnverified = false;  // "updates are not verified", once a run
    QByteArray m_updateSignature;    // hex, from "UPDSIG " of the download agreed to; empty: none
    // The windowed download under way ("UPDWSTART " came, no "UPDWEND" yet): its size, the
    // server's digest, the running digest of the bytes written, the bytes acknowledged.
    bool m_bWindowed = false;
    qint64 m_nWindowSize = 0;
    QByteArray m_windowDigest;
    QCryptographicHash m_windowHash{QCryptographicHash::Sha256};
    qint64 m_nAckedBytes = 0;
    // Since the start of the current download, and when the front end last heard of it (-1: it
    // has heard of no download under way).
    QElapsedTimer m_updateClock;
    qint64 m_nProgressShownMs = -1;
};

} // namespace ryx
