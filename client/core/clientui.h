#pragma once
// What the client core asks of its front end: the windows (a later issue) and console mode each
// implement it. Every call arrives on the interface thread.

#include "client/core/buildhistory.h"
#include "common/util/eventlog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace ryx {

// How an unattended run (a build, an update or a request of a newer client) came to an end.
enum class RunOutcome
{
    Built,          // "BUILDEND" of a build that reported no failure
    BuildFailed,    // "BUILDEND" after "ERRVSS", "ERRBUILD", "ERRPBUILD" or an "ALRT " text
    Refused,        // "ERRPRJNAME", "ERRRIGHTS", "ERRBUSY"
    LoginRejected,  // "ERRAUTH" and no new login given
    ConnectionLost, // the connect failed, or the connection ended before the run was over
    NoProject,      // the project list gave nothing to build
    NotNamed,       // a run to list the projects: neither a project nor -A was given
    UpToDate,       // an update run found nothing newer
    Updated,        // an update run swapped in the new program
    UpdateFailed,   // an update run could not download or swap in the offered program
    Answered,       // a history, log or cancel request was answered
    NoSuchBuild,    // "ERRNOBUILD" (nothing runs to follow or cancel) or "ERRLOG" (no such log)
};

// Process exit code of an unattended run that ended with `outcome`.
int ExitCodeFor(RunOutcome outcome);

class ClientUi
{
public:
    enum class Icon
    {
        Information,
        Warning,
        Stop
    };

    virtual ~ClientUi() = default;

    // A message box with OK; an empty title means the application's title ("RyxClient").
    // Windows wait for the user here, so no further server message is read meanwhile.
    virtual void ShowMessage(const QString& text, const QString& title, Icon icon) = 0;
    // The login dialog with `note` in its top line and the two fields filled in; false on Cancel.
    virtual bool AskLogin(const QString& note, QString& login, QString& password) = 0;
    // The project list or its selection (-1: none) changed.
    virtual void ProjectsChanged(const QStringList& projects, int selected) = 0;
    // Opens an address with the desktop's handler (the user's browser).
    virtual void OpenAddress(const QString& address) = 0;
    // Ends the program with `exitCode` (the quit message of the interface thread).
    virtual void EndProgram(int exitCode) = 0;
    // The "BUILDEND" of an unattended build, or of the build a console run follows: Built or
    // BuildFailed; `stop` says how a build that was ended early ended ("cancelled by bob").
    virtual void BuildEnded(RunOutcome outcome, const QString& stop)
    {
        (void)stop;
        EndProgram(ExitCodeFor(outcome));
    }
    // An unattended run ended without "BUILDEND": the windows stay open, console mode exits.
    // `detail` says why in words (the refusal, the connection failure, the missing project).
    virtual void RunStopped(RunOutcome outcome, const QString& detail)
    {
        (void)outcome;
        (void)detail;
    }
    // Connection or build state changed: a moment to refresh the enabled commands.
    virtual void StateChanged() {}
    // An operator notice (common/util/notice.h), handed over on the interface thread. The
    // windows show it as a box; console mode prints it.
    virtual void ShowNotice(const QString& text) { ShowMessage(text, QString(), Icon::Warning); }
    // A downloaded client was swapped in for the program file (after its success box).
    virtual void UpdateInstalled() {}
    // How far a download of the client is: `bytes` written of `total` (0: not known) in
    // `elapsedMs` since it started; `ended` once it is over, swapped in or not. Comes at the
    // start, at most every 200 ms on the way, and at the end.
    virtual void DownloadProgress(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended)
    {
        (void)bytes;
        (void)total;
        (void)elapsedMs;
        (void)ended;
    }
    // One line of a command's output ("OUT "), apart from the stage lines; the windows show it
    // in the event list as they show an older server's output.
    virtual void ShowOutput(const QString& line) { AddEvent(line, true); }
    // The answer to a history request, newest first, once it is whole.
    virtual void HistoryListed(const QList<BuildRecord>& records) { (void)records; }
    // The next piece of a build log, its bytes as they are in the file.
    virtual void LogBytes(const QByteArray& bytes) { (void)bytes; }
    // A request the windows sent has its whole answer: Answered (the history, the log, or
    // "Cancelled the build of PROJECT" in `detail`) or NoSuchBuild ("ERRNOBUILD", "ERRLOG").
    virtual void RequestAnswered(RunOutcome outcome, const QString& detail)
    {
        (void)outcome;
        (void)detail;
    }
};

} // namespace ryx
