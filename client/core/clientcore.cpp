/*
 * Carries on the client's conversation with the build server as a state machine on the interface
 * thread. A connection thread hands over its connect, messages and end, and those of the current
 * thread go on to OnServerMessage, which acts on each server word. A connection runs from login
 * through the announcement of what the client speaks to the end of the project list, where
 * OnEndOfProjectList picks what this run does: build, request, update or wait for commands.
 * Results collect in members such as m_bBuildFailed and m_strBuildStop until the closing message
 * hands them to ClientUi. State that belongs to one connection is reset in OnConnectServer.
 */
#include "client/core/clientcore.h"

#include <QFile>

#include "client/core/clientconfig.h"
#include "client/core/clientthread.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"

#include <QTimer>

#include <chrono>
#include <cstring>

namespace ryx {

using namespace proto;

// Several outcomes share a code: 0 is a run that did what it was asked, 1 a build or update that
// was tried and failed, 2 a request turned down or naming no such build. The switch has no default
// label, so a compiler that checks enum switches can point at an outcome added without a code.
int ExitCodeFor(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Built:
    case RunOutcome::UpToDate:
    case RunOutcome::Updated:
    case RunOutcome::Answered:
        return 0;
    case RunOutcome::BuildFailed:
    case RunOutcome::UpdateFailed:
        return 1;
    case RunOutcome::Refused:
    case RunOutcome::NoSuchBuild:
        return 2;
    case RunOutcome::LoginRejected:
        return 3;
    case RunOutcome::ConnectionLost:
        return 4;
    case RunOutcome::NoProject:
        return 5;
    case RunOutcome::NotNamed:
        return 64;
    }
    // Reached only by a value outside the cases above; it counts as a failure, not as success.
    return 1;
}

namespace {

QString Text(const char* bytes)
{
    return QString::fromUtf8(bytes);
}

// What each request of a newer client is called when the server does not know it.
struct RequestKind
{
    RunMode mode;
    const char* word; // the request's word with its blank, as "ERRCMD" repeats it
    const char* what;
};

// Being listed here is what makes a mode a request run: IsRequestRun, SendRequest and the "not
// supported" answer in OnNotUnderstood all look the mode up in this table. ListRun and UpdateRun
// are absent because OnEndOfProjectList handles them itself.
constexpr RequestKind RequestKinds[] = {
    {RunMode::HistoryRun, HISTORY, "build history"},
    {RunMode::LogRun, GETLOG, "build logs"},
    {RunMode::FollowRun, FOLLOW, "following a build"},
    {RunMode::CancelRun, CANCEL, "cancelling a build"},
};

// Null for a mode that sends no request, so a caller that uses the result unchecked must have
// asked IsRequestRun first.
const RequestKind* FindRequestKind(RunMode mode)
{
    for (const RequestKind& kind : RequestKinds)
        if (kind.mode == mode)
            return &kind;
    return nullptr;
}

// Replaces the "%d" as plain text instead of going through printf, so a "%s" in the same format
// stays in place for the caller to fill in.
QByteArray Formatted(const char* format, int number)
{
    return QByteArray(format).replace("%d", QByteArray::number(number));
}

} // namespace

// Keeps references to all three arguments and copies none of them: the settings, the version and
// the front end must outlive the core.
CClientCore::CClientCore(ClientConfig& config, const ClientVersion& version, ClientUi& ui, QObject* parent)
    : QObject(parent), m_config(config), m_version(version), m_ui(ui)
{
}

CClientCore::~CClientCore()
{
    // A thread may wait in a hand-off; release it first, then ask it to end. Its last call (which
    // deletes it) is never run now, so an ended thread is deleted here.
    for (const QPointer<CClientThread>& thread : std::as_const(m_threads)) {
        // Null when the thread object is gone already. The list holds replaced connections too,
        // not just the current one, so an old attempt still under way is ended here as well.
        if (thread) {
            thread->Abandon();
            thread->RequestDisconnect();
            thread->quit();
            // Only a thread that has ended is deleted: destroying a QThread that still runs aborts
            // the program. One that does not end within 5 seconds is left alone.
            if (thread->wait(5000))
                delete thread.data();
        }
    }
    // A download the run ends in the middle of is never left for a later one.
    if (m_fileUpdate.isOpen())
        DiscardDownload();
}

void CClientCore::Log(const QString& text) const
{
    AddEvent(text, false);
}
void CClientCore::LogToFile(const QString& text) const
{
    AddEvent(text, true);
}

void CClientCore::Box(const QString& text, const QString& title, ClientUi::Icon icon)
{
    m_ui.ShowMessage(text, title, icon);
}

// The windows count as unattended too when AutoRun is set. StopRun uses this to choose whom to
// tell.
bool CClientCore::IsUnattended() const
{
    return m_config.AutoRun != 0 || m_runMode != RunMode::Interactive;
}

// Reports an outcome and changes no state, so callers return or have nothing left to do after it.
// In the windows without AutoRun only Answered and NoSuchBuild are passed on; for example
// ConnectionLost goes no further there than the event line its caller has logged.
void CClientCore::StopRun(RunOutcome outcome, const QString& detail)
{
    if (IsUnattended())
        m_ui.RunStopped(outcome, detail);
    else if (outcome == RunOutcome::Answered || outcome == RunOutcome::NoSuchBuild)
        m_ui.RequestAnswered(outcome, detail);
}

QString CClientCore::ProjectNames() const
{
    QStringList names;
    for (const QByteArray& name : m_projects)
        names << Text(name.constData());
    return names.join(QLatin1String(", "));
}

// m_nSelected is an index into the names sent with it, so both must be up to date before this is
// called.
void CClientCore::NotifyProjects()
{
    QStringList names;
    for (const QByteArray& name : std::as_const(m_projects))
        names << Text(name.constData());
    m_ui.ProjectsChanged(names, m_nSelected);
}

bool CClientCore::IsConnected() const
{
    return m_pClientThread && m_pClientThread->IsConnected();
}

// Connect stays enabled while an attempt is still under way, since only an established connection
// counts. Pressing it again starts a second thread, and OnThreadConnected then lets go of the
// first should it still connect.
bool CClientCore::IsCommandEnabled(Command command) const
{
    switch (command) {
    case Command::Connect:
        return !IsConnected();
    case Command::Disconnect:
    case Command::Ping:
    case Command::CheckUpdate:
        return IsConnected();
    case Command::Build:
        return IsConnected() && !m_bBuilding;
    case Command::ProjectCombo:
        return !m_projects.isEmpty();
    }
    return false;
}

void CClientCore::SendToServer(const char* text)
{
    SendToServer(QByteArray(text));
}

void CClientCore::SendToServer(const QByteArray& text)
{
    if (IsConnected())
        m_pClientThread->Send(text);
}

// Starts a thread and returns at once; success or failure of the connect arrives later through
// OnThreadConnected or OnThreadClosed. A port of 70000, for instance, is passed on as 0, where a
// bare conversion would have made it 4464.
bool CClientCore::OnConnectServer()
{
    if (m_config.Server[0] == '\0') {
        Box(QStringLiteral("Set config parameters first !"));
        return false;
    }
    // A port outside 1..65535 must fail to connect, not wrap onto some other port.
    const quint16 port = m_config.Port > 0 && m_config.Port <= 65535 ? quint16(m_config.Port) : 0;
    auto* thread = new CClientThread(Text(m_config.Server), port, this);
    // Set before start(), so that the thread finds its TLS settings complete when it begins to
    // connect.
    thread->m_bTls = m_config.Tls != 0;
    thread->m_strTlsCaFile = QFile::decodeName(m_config.TlsCaFile);
    thread->m_tlsFingerprint = m_config.TlsFingerprint;
    thread->start();
    // Not running alone is no sign of failure, as a quick thread may have ended by now. Neither
    // running nor finished means that the system could not start it.
    if (!thread->isRunning() && !thread->isFinished()) {
        delete thread;
        Log(QStringLiteral("Could not create client thread !"));
        return false;
    }
    // Drops the entries whose threads have been deleted since; their QPointers have turned null.
    m_threads.removeAll(nullptr);
    m_threads.append(thread);
    m_pClientThread = thread;
    // From here down, what the previous connection left behind is cleared. An old m_nServerLevel
    // would send newer words to a server that may not know them, and an old m_bListEndWaits would
    // run the end of a list that this server has not sent.
    m_strConnectFailure.clear();
    m_announcement = Announcement::NotSent;
    m_nServerLevel = 0;
    m_bListEndWaits = false;
    // The port as given: one out of range is named as such, not as the 0 it connects to.
    m_strConnectTarget = QStringLiteral("%1:%2").arg(thread->m_strServer).arg(m_config.Port);
    Log(QStringLiteral("Connecting to server..."));
    m_ui.StateChanged();
    return true;
}

bool CClientCore::StartAutoRun()
{
    if (!m_config.AutoRun)
        return false;
    Log(QStringLiteral("auto-running..."));
    return OnConnectServer();
}

// Letting go of the thread here makes OnThreadMessage drop whatever it still delivers. When it
// ends, OnConnectionClosed finds no current thread and logs the line without stopping the run, so
// a caller that disconnects because of an error must call StopRun itself.
void CClientCore::OnDisconnectServer()
{
    if (m_pClientThread) {
        if (m_pClientThread->RequestDisconnect())
            Log(QStringLiteral("Disconnected from server"));
        m_pClientThread = nullptr;
    }
    m_projects.clear();
    m_nSelected = -1;
    m_bBuilding = false;
    NotifyProjects();
    m_ui.StateChanged();
}

void CClientCore::OnPingServer()
{
    if (IsConnected())
        SendToServer(RYXPING);
    else
        Box(QStringLiteral("You did not connect"));
}

// The hand-made build of the windows: it takes the selected project and the plain BUILD word,
// while BuildProject sends AutoRunProject with the word chosen for the run. A selection outside
// the list gives an empty name instead of reading past the end.
void CClientCore::OnBuildProject()
{
    const QByteArray name =
        m_nSelected >= 0 && m_nSelected < m_projects.size() ? m_projects[m_nSelected] : QByteArray();
    SendToServer(QByteArray(BUILD) + name);
}

// An index outside the list, such as the -1 of an emptied combo box, is ignored, so the saved
// MainProject survives a list being cleared. A valid choice is stored at once and becomes the
// preselection of the next list.
void CClientCore::OnProjectSelChange(int index)
{
    if (index < 0 || index >= m_projects.size())
        return;
    m_nSelected = index;
    CopyCut(m_config.MainProject, m_projects[index].constData(), sizeof m_config.MainProject);
    SaveMainProject(m_config);
}

void CClientCore::OnThreadConnected(CClientThread* thread)
{
    if (thread != m_pClientThread) {
        // A connection the frame no longer waits for (Connect pressed again, or Disconnect).
        thread->RequestDisconnect();
        return;
    }
    OnServerConnected();
}

void CClientCore::OnThreadMessage(CClientThread* thread, const char* text)
{
    if (thread == m_pClientThread)
        OnServerMessage(text);
}

// There are three cases: the current connection ended, a connection let go of ended with no newer
// one in its place, or an older one ended beside a newer one. The first two go through
// OnConnectionClosed; the last must not, as that would clear the newer connection's thread and
// state.
void CClientCore::OnThreadClosed(CClientThread* thread)
{
    m_threads.removeAll(thread);
    if (thread == m_pClientThread)
        m_strConnectFailure = thread->ConnectFailure();
    if (thread == m_pClientThread || !m_pClientThread) {
        OnConnectionClosed();
        return;
    }
    // An older attempt ended while a newer connection goes on: only its line is left.
    Log(QStringLiteral("Connection closed"));
}

// Sends the login name alone; the password follows only when the server asks for it with WPASS.
// The announcement is not sent here either but waits for SRVVER.
void CClientCore::OnServerConnected()
{
    emit ServerActivity();
    Log(QStringLiteral("Connected to server, authenticating..."));
    SendToServer(QByteArray(LOGIN) + m_config.UserLogin);
    m_ui.StateChanged();
}

void CClientCore::OnConnectionClosed()
{
    // Read before the pointer is cleared: it tells a connection that was lost from one that
    // Disconnect had let go of, and only a lost one stops the run.
    const bool wasCurrent = !m_pClientThread.isNull();
    m_pClientThread = nullptr;
    // A connect that never succeeded says where it went and why, not merely that it ended.
    const QString line = m_strConnectFailure.isEmpty()
                             ? QStringLiteral("Connection closed")
                             : QStringLiteral("Cannot connect to %1: %2").arg(m_strConnectTarget, m_strConnectFailure);
    m_strConnectFailure.clear();
    Log(line);
    // Checks unanswered here are answered by no later connection.
    m_nChecksAwaited = 0;
    // A download cut off here is gone with its file: a later one starts afresh.
    if (m_fileUpdate.isOpen()) {
        DiscardDownload();
        DropOffer();
    }
    m_ui.StateChanged();
    if (wasCurrent)
        StopRun(RunOutcome::ConnectionLost,
                line == QLatin1String("Connection closed") ? QStringLiteral("the server closed the connection") : line);
}

// Changes the settings in memory only, for the next LOGIN and PASSW; nothing is written to the
// file here. When the dialog is cancelled both fields keep their old values.
bool CClientCore::AskLogin(const QString& note)
{
    QString login = Text(m_config.UserLogin);
    QString password = Text(m_config.UserPassword);
    if (!m_ui.AskLogin(note, login, password))
        return false;
    CopyCut(m_config.UserLogin, login.toUtf8().constData(), sizeof m_config.UserLogin);
    CopyCut(m_config.UserPassword, password.toUtf8().constData(), sizeof m_config.UserPassword);
    return true;
}

// Why the preselected project cannot be built without a name, or empty when it can.
QString CClientCore::NamedProjectMissing() const
{
    const QString wanted = Text(m_config.MainProject);
    if (m_projects.isEmpty())
        return QStringLiteral("the server lists no project you may build");
    if (wanted.isEmpty())
        return QStringLiteral("no project named and no MainProject set; projects you may build: %1")
            .arg(ProjectNames());
    // The server's rule for project names: ASCII case ignored.
    for (const QByteArray& name : m_projects)
        if (EqualsIgnoringCase(name.constData(), m_config.MainProject))
            return QString();
    return QStringLiteral("MainProject %1 is not among the projects you may build: %2").arg(wanted, ProjectNames());
}

// Runs once the list is whole and the server's level is known. With the projects A, B and C, a
// MainProject of "b" selects index 1, and one that is empty or not listed selects index 0. That
// fallback is why a console run without a named project is checked by NamedProjectMissing before
// it may build.
void CClientCore::OnEndOfProjectList()
{
    if (!m_projects.isEmpty()) {
        int chosen = 0;
        if (m_config.MainProject[0] != '\0') {
            for (int i = 0; i < m_projects.size(); ++i) {
                if (EqualsIgnoringCase(m_projects[i].constData(), m_config.MainProject)) {
                    chosen = i;
                    break;
                }
            }
        }
        m_nSelected = chosen;
        NotifyProjects();
    }
    if (m_runMode == RunMode::ListRun) {
        // A list run ends here by design: the names travel as the detail of NotNamed, for which
        // ExitCodeFor gives 64.
        StopRun(RunOutcome::NotNamed, ProjectNames());
        return;
    }
    if (IsRequestRun()) {
        SendRequest();
        return;
    }
    if (m_config.AutoRun) {
        // The windows build the preselected project; a console run only one it was told of.
        if (m_config.AutoRunProject[0] == '\0' && m_runMode != RunMode::Interactive) {
            const QString missing = NamedProjectMissing();
            if (!missing.isEmpty()) {
                StopRun(RunOutcome::NoProject, missing);
                return;
            }
        }
        // BuildProject, the busy retry and the ERRBUSY test all read AutoRunProject, so the chosen
        // name is copied there before the first request. For a console run the selection is the
        // listed MainProject by now, because NamedProjectMissing compares names the same way as
        // the search above.
        if (m_config.AutoRunProject[0] == '\0' && m_nSelected >= 0)
            CopyCut(m_config.AutoRunProject, m_projects[m_nSelected].constData(), sizeof m_config.AutoRunProject);
        // Still empty when nothing is selected, which is the case after an empty project list.
        if (m_config.AutoRunProject[0] == '\0') {
            StopRun(RunOutcome::NoProject, QStringLiteral("the server lists no project you may build"));
            return;
        }
        // A newer server queues a --wait build and says when its turn comes; an older one is asked again.
        m_buildWord = m_nBusyRetrySeconds > 0 && ServerSpeaksNewer() ? QBUILD : BUILD;
        BuildProject();
    } else if (m_runMode == RunMode::UpdateRun) {
        OnCheckUpdate();
    } else {
        SendUpdateCheck();
    }
}

void CClientCore::OnNoRights()
{
    Box(QStringLiteral("You have no permission to build this project !"));
    // The refused project leaves the list of this connection only; MainProject in the settings is
    // untouched. With A, B and C listed and B selected, A and C remain and A is selected.
    if (m_nSelected >= 0 && m_nSelected < m_projects.size())
        m_projects.removeAt(m_nSelected);
    // With or without a removal, the first remaining project is the one selected.
    m_nSelected = m_projects.isEmpty() ? -1 : 0;
    NotifyProjects();
    StopRun(RunOutcome::Refused, QStringLiteral("You have no permission to build this project !"));
}

// Schedules one further try. If the project is still busy, the next ERRBUSY comes back here, so
// the run goes on asking until it is served, refused or disconnected.
void CClientCore::AskAgainWhenFree()
{
    Log(QStringLiteral("Project %1 is busy, asking again in %2 s")
            .arg(Text(m_config.AutoRunProject))
            .arg(m_nBusyRetrySeconds));
    // Only on the connection that was told; a closed one has ended the run already.
    const QPointer<CClientThread> thread = m_pClientThread;
    // With `this` as its context the timer is dropped when the core is destroyed. The captured
    // pointer stops the repeat from going out on a connection made in the meantime.
    QTimer::singleShot(std::chrono::seconds(m_nBusyRetrySeconds), this, [this, thread] {
        if (thread && thread == m_pClientThread)
            BuildProject();
    });
}

// Shared by the first request, the busy retry and the fallback from QBUILD, so each of them sends
// the word m_buildWord holds at that moment.
void CClientCore::BuildProject()
{
    SendToServer(QByteArray(m_buildWord) + m_config.AutoRunProject);
}

bool CClientCore::IsRequestRun() const
{
    return FindRequestKind(m_runMode) != nullptr;
}

// Called only for a request run, so `kind` is not null. The server's level is settled by now,
// because the end of the project list waits for the answer to the announcement.
void CClientCore::SendRequest()
{
    const RequestKind* kind = FindRequestKind(m_runMode);
    if (!ServerSpeaksNewer()) {
        StopRun(RunOutcome::Refused, QStringLiteral("the server does not support %1").arg(QLatin1String(kind->what)));
        return;
    }
    QByteArray request;
    switch (m_runMode) {
    case RunMode::HistoryRun:
        // Records of an earlier answer must not mix with those of this request.
        m_history.clear();
        request = Formatted(HISTORY_FMT, m_nRequestNumber);
        if (!m_requestProject.isEmpty())
            request += ' ' + m_requestProject;
        break;
    case RunMode::LogRun:
        // The number goes in first and the project second, so a project name that contains "%d" is
        // sent unchanged.
        request = Formatted(GETLOG_FMT, m_nRequestNumber).replace("%s", m_requestProject);
        break;
    default:
        request = QByteArray(kind->word) + m_requestProject;
        break;
    }
    SendToServer(request);
}

// The first match in the table wins, so a word that begins another one must stand after it. A word
// marked whole has to be the entire message and its handler gets an empty argument; the others
// match as a prefix and their handler gets the rest. True means that the word was known, even if
// its handler turned the content down.
bool CClientCore::OnNewerMessage(const char* text)
{
    struct NewerWord
    {
        const char* word;
        bool whole;
        void (CClientCore::*handle)(const char* argument);
    };
    static constexpr NewerWord NewerWords[] = {
        {OUT, false, &CClientCore::OnOutput},           {RYXCAPS, false, &CClientCore::OnCapsLevel},
        {GETGITOK, false, &CClientCore::OnGitFetched},  {ERRGIT, false, &CClientCore::OnGitFailed},
        {BUILDNUM, false, &CClientCore::OnBuildNumber}, {HISTREC, false, &CClientCore::OnHistoryRecord},
        {EHISTORY, true, &CClientCore::OnHistoryEnd},   {LOGDATA, false, &CClientCore::OnLogData},
        {ENDLOG, true, &CClientCore::OnLogEnd},         {ERRLOG, false, &CClientCore::OnLogRefused},
        {FOLLOWING, false, &CClientCore::OnFollowing},  {ERRNOBUILD, false, &CClientCore::OnNoBuild},
        {CANCELOK, false, &CClientCore::OnCancelled},   {UPDWSTART, false, &CClientCore::OnWindowStart},
        {UPDW, false, &CClientCore::OnWindowChunk},     {UPDWEND, true, &CClientCore::OnWindowEnd},
    };
    for (const NewerWord& word : NewerWords) {
        if (word.whole ? IsWhole(text, word.word) : HasPrefix(text, word.word)) {
            (this->*word.handle)(word.whole ? "" : Rest(text, word.word));
            return true;
        }
    }
    return false;
}

// Text that is no number, zero and negative numbers all count as level 0, a server of the older
// messages only: "2" gives 2, "x" gives 0.
void CClientCore::OnCapsLevel(const char* level)
{
    bool ok = false;
    const int number = QByteArray(level).toInt(&ok);
    OnAnnouncementAnswer(ok && number > 0 ? number : 0);
}

// Level and state are stored before OnEndOfProjectList runs, since that asks ServerSpeaksNewer to
// choose its words. Clearing m_bListEndWaits keeps a second answer from running the end of the
// list again.
void CClientCore::OnAnnouncementAnswer(int level)
{
    m_nServerLevel = level;
    const bool waited = m_announcement == Announcement::Awaiting && m_bListEndWaits;
    m_announcement = Announcement::Answered;
    m_bListEndWaits = false;
    if (waited)
        OnEndOfProjectList();
}

// The server repeats the command it did not know, and this picks the fallback for it: an older
// word where one exists, otherwise the end of a request run or just an event line. For RYXCAPS the
// refusal is itself the answer, and it releases a project list end that was held back.
void CClientCore::OnNotUnderstood(const char* text)
{
    const char* command = Rest(text, ERRCMD);
    if (HasPrefix(command, RYXCAPS)) {
        OnAnnouncementAnswer(0);
        return;
    }
    // A server that knows no signatures offers every client unsigned.
    if (IsWhole(command, GETSIG)) {
        m_updateSignature.clear();
        return;
    }
    // A server without the windowed download sends the client the older way.
    if (IsWhole(command, GETCLIENTW)) {
        // If the offer has been dropped in the meantime, no download is asked for.
        if (IsOfferAgreed())
            SendToServer(GETCLIENT);
        return;
    }
    if (HasPrefix(command, QBUILD) && m_buildWord == QBUILD) {
        // Changed before sending, so that later busy retries use the older word too.
        m_buildWord = BUILD;
        BuildProject();
        return;
    }
    const RequestKind* kind = FindRequestKind(m_runMode);
    if (kind != nullptr && HasPrefix(command, kind->word)) {
        StopRun(RunOutcome::Refused, QStringLiteral("the server does not support %1").arg(QLatin1String(kind->what)));
        return;
    }
    Log(QStringLiteral("Server did not recognize command %1").arg(Text(command)));
}

void CClientCore::OnOutput(const char* line)
{
    m_ui.ShowOutput(Text(line));
}

// Splits at the first blank: "3f2a Fix typo" is logged as "3f2a (Fix typo)", and text without a
// blank is taken as the hash alone. Both values go into one arg() call, so a "%1" inside a commit
// subject is not replaced.
void CClientCore::OnGitFetched(const char* revision)
{
    const QString text = Text(revision);
    const qsizetype blank = text.indexOf(QLatin1Char(' '));
    const QString hash = blank < 0 ? text : text.left(blank);
    const QString subject = blank < 0 ? QString() : text.mid(blank + 1);
    LogToFile(subject.isEmpty() ? QStringLiteral("Sources fetched from git: %1").arg(hash)
                                : QStringLiteral("Sources fetched from git: %1 (%2)").arg(hash, subject));
}

// Marks the build as failed without ending the run; the outcome is reported when BUILDEND comes.
void CClientCore::OnGitFailed(const char* line)
{
    m_bBuildFailed = true;
    const QString text = QStringLiteral("Error on getting sources from git: %1").arg(Text(line));
    LogToFile(text);
    Box(text);
}

// Text that is no number gives 0, which stands for "not told". BUILDSTART sets the number back to
// 0, so this must arrive after it to count.
void CClientCore::OnBuildNumber(const char* number)
{
    m_nBuildNumber = QByteArray(number).toLongLong();
}

// A record that cannot be parsed is logged and left out; the rest of the history still reaches the
// front end.
void CClientCore::OnHistoryRecord(const char* record)
{
    BuildRecord parsed;
    if (ParseBuildRecord(QByteArray(record), parsed))
        m_history.append(parsed);
    else
        Log(QStringLiteral("Bad history record from server: %1").arg(Text(record)));
}

void CClientCore::OnHistoryEnd(const char* /*none*/)
{
    m_ui.HistoryListed(m_history);
    // The windows ask again after every build: each answer is a list of its own.
    m_history.clear();
    StopRun(RunOutcome::Answered);
}

// One invalid character rejects the whole chunk. The run then stops, because skipping the chunk
// would leave an unnoticed gap in the log.
void CClientCore::OnLogData(const char* chunk)
{
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(chunk), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        Log(QStringLiteral("Bad log data from server"));
        // Disconnecting first means that the thread's end is no longer that of the current
        // connection, so the run is stopped once, with the reason given below.
        OnDisconnectServer();
        StopRun(RunOutcome::ConnectionLost, QStringLiteral("the server sent log data that is not base64"));
        return;
    }
    m_ui.LogBytes(*decoded);
}

void CClientCore::OnLogEnd(const char* /*none*/)
{
    StopRun(RunOutcome::Answered);
}

void CClientCore::OnLogRefused(const char* reason)
{
    Log(Text(reason));
    StopRun(RunOutcome::NoSuchBuild, Text(reason));
}

// Sets up the state that BUILDSTART sets for a build of the client's own, so that the later
// messages and BUILDEND work alike. "42 Alpha" gives number 42 and project Alpha. Without a blank,
// left(-1) returns the whole text as the number and the project is the one requested.
void CClientCore::OnFollowing(const char* build)
{
    const QString text = Text(build);
    const qsizetype blank = text.indexOf(QLatin1Char(' '));
    m_nBuildNumber = text.left(blank).toLongLong();
    m_strBuildProject = blank < 0 ? Text(m_requestProject.constData()) : text.mid(blank + 1);
    m_strBuildStop.clear();
    m_bBuilding = true;
    m_bBuildFailed = false;
    LogToFile(QStringLiteral("Following build %1 of %2").arg(m_nBuildNumber).arg(m_strBuildProject));
    m_ui.StateChanged();
}

void CClientCore::OnNoBuild(const char* project)
{
    // A message without a name is taken to mean the project this run asked about.
    const QString name = *project != 0 ? Text(project) : Text(m_requestProject.constData());
    const QString text = QStringLiteral("No build of %1 is running").arg(name);
    Log(text);
    StopRun(RunOutcome::NoSuchBuild, text);
}

void CClientCore::OnCancelled(const char* project)
{
    const QString name = *project != 0 ? Text(project) : Text(m_requestProject.constData());
    StopRun(RunOutcome::Answered, QStringLiteral("Cancelled the build of %1").arg(name));
}

// The stage lines that end a build early: they name who cancelled it, or the server's stop.
void CClientCore::NoteBuildStop(const QString& line)
{
    // With the project Alpha, "Alpha: build cancelled by admin" gives "cancelled by admin". The
    // prefix is built from the name the server used when the build began, so the same words about
    // another project do not match.
    const QString cancelled = m_strBuildProject + QLatin1String(": build cancelled by ");
    if (line.startsWith(cancelled, Qt::CaseInsensitive))
        m_strBuildStop = QStringLiteral("cancelled by %1").arg(line.mid(cancelled.size()));
    else if (line.compare(QStringLiteral("Server is stopping: the build of %1 was given up").arg(m_strBuildProject),
                          Qt::CaseInsensitive) == 0)
        m_strBuildStop = QStringLiteral("given up: the server is stopping");
}

// Tries the words from top to bottom and the first match ends the search, so a narrower condition
// must stand above a wider one on the same word. The error words of a build only mark it as
// failed; BUILDEND closes it. Every message counts as server activity, even one that is not
// understood.
void CClientCore::OnServerMessage(const char* text)
{
    emit ServerActivity();
    if (IsWhole(text, WPASS)) {
        SendToServer(QByteArray(PASSW) + m_config.UserPassword);
    } else if (IsWhole(text, ERRAUTH)) {
        Log(QStringLiteral("Wrong User Login or password"));
        if (AskLogin(QStringLiteral("Server rejected Your login/password, try again"))) {
            if (IsConnected()) {
                SendToServer(QByteArray(LOGIN) + m_config.UserLogin);
            } else {
                // The server closed the connection while the dialog was open (its login grace
                // time): a new one logs in, and the old one's end only leaves its line.
                m_pClientThread = nullptr;
                OnConnectServer();
            }
        } else {
            // Disconnects before stopping, so that the closing connection is not reported as lost
            // on top of the rejected login.
            OnDisconnectServer();
            StopRun(RunOutcome::LoginRejected);
        }
    } else if (OnNewerMessage(text)) {
    } else if (HasPrefix(text, SRVVER)) {
        LogToFile(QStringLiteral("Server version: %1").arg(Text(Rest(text, SRVVER))));
        // Once a connection: a new login after a refused one keeps what was announced.
        if (m_announcement == Announcement::NotSent) {
            // Both kinds of server end this wait: a newer one answers with its level, an older one
            // with ERRCMD, which counts as level 0.
            m_announcement = Announcement::Awaiting;
            SendToServer(Formatted(RYXCAPS_FMT, CapsLevel));
        }
    } else if (IsWhole(text, PRJLIST)) {
        m_projects.clear();
        m_nSelected = -1;
        NotifyProjects();
    } else if (HasPrefix(text, PRJNAME)) {
        // The front end sees the list once it is whole ("EPRJLIST"): handing it the names so far
        // after each one made a long list cost the square of its length.
        m_projects.append(QByteArray(Rest(text, PRJNAME)));
    } else if (IsWhole(text, EPRJLIST)) {
        // A server that never sent SRVVER was sent no announcement, so its list is acted on at
        // once instead of waiting for an answer that would not come.
        if (m_announcement == Announcement::Awaiting)
            m_bListEndWaits = true;
        else
            OnEndOfProjectList();
    } else if (HasPrefix(text, CLIVER)) {
        OnClientVersion(text);
    } else if (IsWhole(text, ERRPRJNAME)) {
        Box(QStringLiteral("Required Project does not exist !"));
        StopRun(RunOutcome::Refused, QStringLiteral("Required Project does not exist !"));
    } else if (IsWhole(text, ERRBUSY) && m_nBusyRetrySeconds > 0 && m_config.AutoRun &&
               m_config.AutoRunProject[0] != '\0') {
        // Only an unattended build with a project and a retry time gets here; any other busy reply
        // falls to the next branch, which ends an unattended run as refused.
        AskAgainWhenFree();
    } else if (IsWhole(text, ERRBUSY)) {
        Box(QStringLiteral("Server is busy, try later"));
        StopRun(RunOutcome::Refused, QStringLiteral("Server is busy, try later"));
    } else if (IsWhole(text, ERRPBUILD)) {
        m_bBuildFailed = true;
        Box(QStringLiteral("Error while calling Post-build script !"), QString(), ClientUi::Icon::Warning);
        LogToFile(QStringLiteral("Error while calling Post-build script !"));
    } else if (IsWhole(text, GETVSSOK)) {
        LogToFile(QStringLiteral("Sources extracted from VSS..."));
    } else if (HasPrefix(text, BUILDSTART)) {
        m_bBuilding = true;
        m_bBuildFailed = false;
        // Number and stop reason are cleared along with the failure mark, so that nothing of the
        // previous build shows up in the outcome of this one.
        m_nBuildNumber = 0;
        m_strBuildProject = Text(Rest(text, BUILDSTART));
        m_strBuildStop.clear();
        LogToFile(QStringLiteral("%1 building started...").arg(m_strBuildProject));
        m_ui.StateChanged();
    } else if (IsWhole(text, BUILDEND)) {
        // The outcome is what has gathered since BUILDSTART: after an ERRBUILD, for example, it is
        // BuildFailed, for which ExitCodeFor gives 1. A build started by hand in the windows
        // without AutoRun changes the state only, with no BuildEnded.
        m_bBuilding = false;
        LogToFile(QStringLiteral("Project building finished."));
        m_ui.StateChanged();
        if (m_config.AutoRun || m_runMode == RunMode::FollowRun)
            m_ui.BuildEnded(m_bBuildFailed ? RunOutcome::BuildFailed : RunOutcome::Built, m_strBuildStop);
    } else if (IsWhole(text, ERRVSS)) {
        m_bBuildFailed = true;
        LogToFile(QStringLiteral("Error on getting sources from VSS base"));
        Box(QStringLiteral("Error on getting sources from VSS base"), QString(), ClientUi::Icon::Warning);
    } else if (IsWhole(text, ERRRIGHTS)) {
        OnNoRights();
    } else if (IsWhole(text, ERRBUILD)) {
        m_bBuildFailed = true;
        LogToFile(QStringLiteral("Error while building Project !"));
        Box(QStringLiteral("Error while building Project !"), QString(), ClientUi::Icon::Warning);
    } else if (HasPrefix(text, ERRCMD)) {
        OnNotUnderstood(text);
    } else if (IsWhole(text, RYXPING_OK)) {
        Box(QStringLiteral("Server Lives !"));
    } else if (HasPrefix(text, UPDSTART)) {
        OnUpdateStart(text);
    } else if (HasPrefix(text, UPDP)) {
        OnUpdateChunk(text);
    } else if (IsWhole(text, UPDEND)) {
        OnUpdateEnd();
    } else if (IsWhole(text, UPDSIG) || HasPrefix(text, UPDSIG_)) {
        OnUpdateSignature(text);
    } else if (HasPrefix(text, LOG)) {
        const QString line = Text(Rest(text, LOG));
        // Only during a build is m_strBuildProject the name to compare with, so other log lines
        // are not searched for a stop reason.
        if (m_bBuilding)
            NoteBuildStop(line);
        LogToFile(line);
    } else if (HasPrefix(text, ALRT)) {
        // An alert counts as a failure of the build under way; the mark stays until the next
        // BUILDSTART or FOLLOWING.
        m_bBuildFailed = true;
        Box(Text(Rest(text, ALRT)), QStringLiteral("Alert from Server"), ClientUi::Icon::Stop);
    } else {
        // An unknown word is logged and the conversation goes on, so a single message of this kind
        // does not cost the connection.
        Log(QStringLiteral("unknown cmd from server: %1").arg(Text(text)));
    }
}

} // namespace ryx
