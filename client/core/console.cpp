/*
 * Runs one client job from the command line without windows and returns the process exit code. The
 * arguments are parsed and laid over the settings file, a run mode is chosen from them, and a
 * client core works under the Qt event loop. One object serves as both the core's front end and
 * the sink of its event lines; it sends text to standard output or standard error and gathers
 * build output into larger writes. The first end reported, by the core or by one of two timers,
 * fixes the exit code and leaves the loop. The closing line is held back and printed after the
 * core is destroyed.
 */
#include "client/core/console.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientstartup.h"
#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "client/core/consoleargs.h"
#include "client/core/downloadprogress.h"
#include "common/util/eventlog.h"
#include "common/util/utils.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>

#include <cstdio>
#include <unistd.h>

namespace ryx {

namespace {

// Goes out through fputs as it stands, so a percent sign needs no care here, unlike in Details.
constexpr char Synopsis[] =
    "Usage: RyxClient --console [OPTIONS] [PROJECT]       build PROJECT (or with -A the MainProject)\n"
    "       RyxClient --console --list [OPTIONS]          print the projects you may build\n"
    "       RyxClient --console --update [OPTIONS]        fetch a newer client from the server\n"
    "       RyxClient --console --history [PROJECT] [--limit N] [--json] [OPTIONS]\n"
    "                                                     the builds, newest first\n"
    "       RyxClient --console --log PROJECT [NUMBER] [OPTIONS]\n"
    "                                                     a build's whole log\n"
    "       RyxClient --console --follow PROJECT [OPTIONS]\n"
    "                                                     watch the running build to its end\n"
    "       RyxClient --console --cancel PROJECT [OPTIONS]\n"
    "                                                     end the running build\n"
    "       RyxClient -h | --help | --version\n";

constexpr char MoreHelp[] = "RyxClient --help tells the options, the password ways, the files and the exit codes.\n";

// Passes through QString::arg before it is printed, which puts the key names of the settings file
// in place of %1. Another percent sign followed by a digit would be taken as a place marker too.
// The result is converted to Latin-1 for output, so characters outside that set would be lost.
constexpr char Details[] =
    "Builds PROJECT on the RYX server without windows, or with -A the MainProject of RyxClient.ini\n"
    "(it must be one the server lists for you). With neither, logs in, lists the projects you may\n"
    "build and exits with 64. With --update fetches a newer client from the server and puts it in place.\n"
    "With --history, --log, --follow or --cancel it shows, fetches, watches or ends the server's\n"
    "builds instead (a server that does not know these requests refuses them: exit 2).\n"
    "Settings not given come from RyxClient.ini beside the program; a console run never writes it.\n"
    "The server's build output is printed as it comes; the last line says how the run ended.\n"
    "\n"
    "Options (a long option takes its value as --name VALUE or --name=VALUE; a compact word has its\n"
    "value joined to it, as in -uanna; both kinds may be mixed and are applied in their order):\n"
    "  --server HOST, -saHOST  the server's host name or address\n"
    "  --port N, -spN          the server's TCP port (default 27072)\n"
    "  --user LOGIN, -uLOGIN   the login\n"
    "  --project NAME, NAME    the project to build\n"
    "  --auto, -A              build the MainProject of RyxClient.ini (forgets a project named before it)\n"
    "  --password-file FILE    the password is the first line of FILE\n"
    "  -pPASSWORD              the password; others can read it with ps and from the shell history,\n"
    "                          so prefer --password-file or RYX_PASSWORD\n"
    "  --list                  log in, print the names of the projects you may build, one per line,\n"
    "                          and exit with 0; the event lines go to standard error\n"
    "  --wait[=SECONDS]        when the project is busy, wait in the server's queue (a server that has\n"
    "                          none is asked again every SECONDS, default 5); --timeout bounds the wait\n"
    "  --timeout SECONDS       end the run after this long in all (default: no limit)\n"
    "  --idle-timeout SECONDS  end the run when the server says nothing for this long (default 120)\n"
    "                          (0 means no limit for either)\n"
    "  --update                fetch and put in place a newer client if the server offers one\n"
    "  --progress              show a download's progress on standard error (bytes, percent, rate) at\n"
    "                          most once a second even when it is no terminal (a terminal always\n"
    "                          shows it)\n"
    "  --history [PROJECT]     the builds of PROJECT (else of every project you may build), newest first,\n"
    "                          one a line: number, start, duration, user, result, revision\n"
    "  --limit N               --history shows at most N builds (default 20)\n"
    "  --json                  --history prints one JSON array of objects: id, project, user, start,\n"
    "                          end (null while running), seconds, result, stage, exit_code (null when\n"
    "                          no command failed), revision\n"
    "  --log PROJECT [NUMBER]  build NUMBER's whole log (default the newest) on standard output, byte\n"
    "                          for byte; a running build's goes on until it ends\n"
    "  --follow PROJECT        the running build's output from its start, then live, until it ends;\n"
    "                          exits with its outcome (0 built, 1 failed, cancelled or stopped)\n"
    "  --cancel PROJECT        end the running build of PROJECT\n"
    "                          (--history and --log keep standard output for their data: the event lines\n"
    "                          go to standard error; PROJECT and NUMBER are their own words, not the\n"
    "                          project to build)\n"
    "  --dir FOLDER            RyxClient.ini and the log file are in FOLDER, not beside the program\n"
    "  --tls                   connect with TLS (the server's TlsPort); the server's certificate must\n"
    "                          verify against the system's authorities\n"
    "  --tls-ca-file FILE      ... or against the authority certificates (PEM) in FILE\n"
    "  --tls-fingerprint SHA256  ... or have this SHA-256 fingerprint (hex, colons allowed); a\n"
    "                          certificate that does not verify ends the run with 4 and its fingerprint\n"
    "\n"
    "The password: the last -p or --password-file given, else RYX_PASSWORD, else UserPassword of\n"
    "RyxClient.ini, else it is asked for without echo when standard input is a terminal.\n"
    "\n"
    "Environment:\n"
    "  RYX_PASSWORD   the password when the command line gives none\n"
    "  XDG_DATA_HOME  holds ryx/protect.key, the key of the stored password (default ~/.local/share)\n"
    "\n"
    "Files, beside the program or in the --dir FOLDER: RyxClient.ini (the settings), RyxServer.log (the\n"
    "event log, with WriteLog=1); always beside the program: RyxClient.$$$ and RyxClient.bak (the\n"
    "self-update). The keys of RyxClient.ini's section [Client] (each one's default and meaning:\n"
    "docs/settings.md):\n"
    "  %1\n"
    "\n"
    "Exit codes: 0 built (or listed, updated, already up to date, a request answered),\n"
    "1 build or update failed (a build you asked for or follow: failed, cancelled or stopped),\n"
    "2 build refused (no such project, no right, busy), or a request refused (no such project or\n"
    "no right, no build running, no such log, a server that does not support it), 3 login rejected,\n"
    "4 connection failed or lost, no answer in time, --timeout reached,\n"
    "5 no project to build (MainProject not listed, or none set with -A),\n"
    "64 usage error: bad option, no server or login set, or no project named (the projects are listed).\n";

// `text` as one line of output: UTF-8, "\r\n" made "\n", a line end after it.
void AddLineTo(QByteArray& out, const QString& text)
{
    // Works on a copy; a "\r" or "\n" standing alone stays as it is.
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    out += line.toUtf8();
    out += '\n';
}

// Flushes on each call, so that lines sent in turn to standard output and standard error keep
// their order when both end in the same terminal or file.
void PrintTo(FILE* stream, const QString& text)
{
    QByteArray bytes;
    AddLineTo(bytes, text);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Event lines go to standard output, timestamped; a build's output lines as they are, so that
// they read as the build's own; notices to standard error, and failures to both. The run's
// outcome is kept and said in words at the end; nothing waits for a user. A --list, --history or
// --log run keeps standard output for the names, the records or the log's bytes: everything else
// goes to standard error.
class ConsoleUi : public ClientUi, public EventSink
{
public:
    // Keeps a reference to `config`, which must therefore outlive this object. Progress is shown
    // when standard error is a terminal or --progress was given.
    ConsoleUi(const ClientConfig& config, const ConsoleArgs& options)
        : m_config(config), m_bListNames(options.list), m_request(options.request), m_bJson(options.json),
          m_strRequestProject(QString::fromLocal8Bit(options.requestProject)),
          m_events(KeepsStandardOutput(options) ? stderr : stdout),
          m_progress(stderr, ::isatty(STDERR_FILENO) != 0, options.progress || ::isatty(STDERR_FILENO) != 0)
    {
        m_flushTimer.setSingleShot(true);
        m_flushTimer.setInterval(OutputFlushMs);
        // The timer is both sender and context of the connection and a member of this object, so
        // the captured `this` cannot be used after the object is gone. The timer fires from the
        // event loop; when none runs, the size and age checks in ShowOutput and the explicit
        // flushes do the writing.
        QObject::connect(&m_flushTimer, &QTimer::timeout, &m_flushTimer, [this] { FlushOutput(); });
    }
    // Build lines still gathered when the loop has ended are written here, while the buffer and
    // the timer still exist.
    ~ConsoleUi() override { FlushOutput(); }
    ConsoleUi(const ConsoleUi&) = delete;
    ConsoleUi& operator=(const ConsoleUi&) = delete;

    // The build lines gathered so far, written out at once.
    void FlushOutput() const
    {
        // Stopped even when the buffer turns out empty: the next ShowOutput starts a full interval
        // for its own first line.
        m_flushTimer.stop();
        if (m_output.isEmpty())
            return;
        std::fwrite(m_output.constData(), 1, size_t(m_output.size()), m_events);
        std::fflush(m_events);
        m_output.clear();
    }

    int ExitCode() const { return m_nExitCode; }
    bool Finished() const { return m_bFinished; }

    // The text goes to standard error in any case and to the event stream unless it was just said
    // there. An event "X" followed by a box "X" gives one line on standard output; a box "X"
    // followed by an event "X" does too, because AppendLine then drops the event. Two equal boxes
    // in a row are both printed, as the flag shows that the last line was itself a box.
    void ShowMessage(const QString& text, const QString& title, Icon /*icon*/) override
    {
        const QString line = title.isEmpty() ? text : title + QLatin1String(": ") + text;
        Print(stderr, line);
        // Most failures are event lines already (just before or just after the box); the others
        // are said on standard output too, once.
        if (m_events != stderr && (line != m_strLastLine || m_bLastWasBox)) {
            PrintLine(EventLog::TimeText(), line);
            // Must follow PrintLine, which clears the flag.
            m_bLastWasBox = true;
        }
    }
    // Answers as if the user had pressed Cancel and leaves both fields alone; `note` is still
    // printed, so the reason for the question is not lost.
    bool AskLogin(const QString& note, QString& /*login*/, QString& /*password*/) override
    {
        Print(stderr, note);
        return false;
    }
    // Kept for SayOutcome, which prints the names at the end; a later list replaces an earlier
    // one.
    void ProjectsChanged(const QStringList& projects, int /*selected*/) override { m_projects = projects; }
    void OpenAddress(const QString& address) override
    {
        Print(stderr, QStringLiteral("A newer client is offered at: %1").arg(address));
    }
    // Any code but 0 counts as a failed build, and the run's exit code then comes from
    // ExitCodeFor. The inherited BuildEnded calls EndProgram, the opposite direction, so both must
    // stay overridden here: with the inherited BuildEnded the two would call each other without
    // end.
    void EndProgram(int exitCode) override
    {
        BuildEnded(exitCode == 0 ? RunOutcome::Built : RunOutcome::BuildFailed, QString());
    }
    void BuildEnded(RunOutcome outcome, const QString& stop) override
    {
        // A follower's project is its own; a build's may have come from -A.
        const QString project =
            m_request == Request::Follow ? m_strRequestProject : QString::fromUtf8(m_config.AutoRunProject);
        // Success is tested first, so `stop` matters for a build that did not succeed: "cancelled
        // by bob" gives "Build of NAME cancelled by bob", and an empty text gives "Build of NAME
        // failed".
        const QString how = outcome == RunOutcome::Built ? QStringLiteral("succeeded")
                            : stop.isEmpty()             ? QStringLiteral("failed")
                                                         : stop;
        // Both values go into one arg call, which fills the places in a single pass; a project
        // name containing "%2" is therefore not filled in again.
        Finish(ExitCodeFor(outcome), QStringLiteral("Build of %1 %2").arg(project, how));
    }
    // With --list, NotNamed is the expected end and becomes exit code 0. The same outcome without
    // --list goes through ExitCodeFor and OutcomeLine. A refusal during a history, log, follow or
    // cancel run is worded as a refused request, since OutcomeLine would speak of a refused build.
    void RunStopped(RunOutcome outcome, const QString& detail) override
    {
        // The end of the project list is what a --list run is for.
        if (m_bListNames && outcome == RunOutcome::NotNamed)
            Finish(0, QStringLiteral("Listed the projects you may build"));
        else if (outcome == RunOutcome::Refused && m_request != Request::None)
            Finish(ExitCodeFor(outcome), QStringLiteral("Request refused: %1").arg(detail));
        else
            Finish(ExitCodeFor(outcome), OutcomeLine(outcome, detail));
    }

    // A build's lines are gathered and written in pieces: one write per line cost more than the
    // rest of the client. Whatever else is printed writes them first, so the order of everything
    // on both streams stays that of arrival; a follower sees each line within OutputFlushMs.
    void ShowOutput(const QString& line) override
    {
        // A line of build output now stands between the last event line and whatever follows, so a
        // box or event with the same text as before is no longer an immediate repeat and is
        // printed in full.
        m_strLastLine.clear();
        m_bLastWasBox = false;
        // The clock and the timer start with the first line of an empty buffer and are not
        // restarted by later ones. The wait is thus measured from the oldest unwritten line, and a
        // steady stream of lines cannot keep putting the write off.
        if (m_output.isEmpty()) {
            m_outputSince = std::chrono::steady_clock::now();
            m_flushTimer.start();
        }
        AddLineTo(m_output, EventLog::OneLine(line));
        // A drain that never returns to the event loop (lines arriving as fast as they are
        // printed) still writes at the bounds.
        if (m_output.size() >= OutputFlushBytes ||
            std::chrono::steady_clock::now() - m_outputSince >= std::chrono::milliseconds(OutputFlushMs))
            FlushOutput();
    }
    void HistoryListed(const QList<BuildRecord>& records) override
    {
        // The JSON bytes go out exactly as built, past Print, which would add a line end; that is
        // why the gathered lines are flushed by hand first. An empty list takes this way too and
        // gets no "No builds" notice.
        if (m_bJson) {
            const QByteArray json = HistoryJson(records);
            FlushOutput();
            std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
            std::fflush(stdout);
            return;
        }
        for (const QString& line : HistoryLines(records, m_strRequestProject.isEmpty()))
            Print(stdout, line);
        // Said on standard error, so a program reading the records from standard output finds
        // nothing there rather than a sentence.
        if (records.isEmpty())
            Print(stderr, m_strRequestProject.isEmpty()
                              ? QStringLiteral("No builds recorded")
                              : QStringLiteral("No builds of %1 recorded").arg(m_strRequestProject));
    }
    // Written by length and without conversion, so null bytes and the log's own line ends come
    // through unchanged. Each piece is flushed, which lets a reader at the other end of a pipe
    // follow a log that is still growing.
    void LogBytes(const QByteArray& bytes) override
    {
        FlushOutput();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }

    // Printed lines cannot be taken back and none are stored, so the sink reports no lines and has
    // none to remove.
    int LineCount() const override { return 0; }
    void RemoveFirstLine() override {}
    // Drops an event that repeats the box printed just before it. The comparison uses the OneLine
    // form because PrintLine stores the last line in that form.
    void AppendLine(const QString& timeText, const QString& text) override
    {
        const QString line = EventLog::OneLine(text);
        if (!(m_bLastWasBox && line == m_strLastLine))
            PrintLine(timeText, line);
        // Cleared after a dropped event as well, so one box swallows one event at most: after a
        // box "X", the first event "X" is dropped and a second one is printed.
        m_bLastWasBox = false;
    }

    void ShowNotice(const QString& text) override { Print(stderr, text); }
    void DownloadProgress(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended) override
    {
        // The progress display writes to standard error itself and not through Print, so the
        // waiting build lines have to go out first to keep the order.
        FlushOutput();
        m_progress.Show(bytes, total, elapsedMs, ended);
    }

    // The first end decides: a later "Connection closed" must not overwrite it.
    void Finish(int exitCode, const QString& outcome)
    {
        // Example: the --timeout ends the run with its own text, and the closing connection then
        // reports a lost one; the second call returns here, and both the code and the text stay
        // those of the timeout.
        if (m_bFinished)
            return;
        m_bFinished = true;
        m_nExitCode = exitCode;
        // Only stored here. Printing it at once would let event lines that come while the core
        // shuts down appear after it; RunConsoleClient calls SayOutcome when the core is gone.
        m_strOutcome = outcome;
        QCoreApplication::exit(exitCode);
    }

    // The last line of standard output; a failure goes to standard error as well.
    void SayOutcome() const
    {
        // Standard output belongs to the data in these runs. A failure is said on standard error,
        // a successful --list prints the bare names, one a line, and a successful --history or
        // --log adds nothing to what it has already written.
        if (m_events == stderr) {
            if (m_nExitCode != 0)
                Print(stderr, m_strOutcome);
            else if (m_bListNames)
                for (const QString& name : m_projects)
                    Print(stdout, name);
            return;
        }
        // The run logged in but had no project to build. The names go to standard output as an
        // indented list and to standard error in a single line, so either stream alone tells the
        // user what to choose from.
        if (m_nExitCode == UsageExitCode) {
            Print(stdout, QStringLiteral("Projects you may build:"));
            for (const QString& name : m_projects)
                Print(stdout, QLatin1String("  ") + name);
            Print(stderr,
                  QStringLiteral("RyxClient: name a PROJECT or give -A; projects you may build: %1")
                      .arg(m_projects.isEmpty() ? QStringLiteral("none") : m_projects.join(QLatin1String(", "))));
            FlushOutput();
            std::fputs(Synopsis, stderr);
            std::fputs(MoreHelp, stderr);
        } else if (m_nExitCode != 0) {
            Print(stderr, m_strOutcome);
        }
        // Comes after everything written to standard error above, so the outcome is also the last
        // line when both streams share a terminal.
        Print(stdout, m_strOutcome);
    }

private:
    static constexpr int OutputFlushMs = 20;
    // With lines of 100 bytes, 101 with the line end, the 649th brings the buffer to 65549 bytes,
    // past the bound of 65536, and is written at once unless 20 ms passed earlier.
    static constexpr qsizetype OutputFlushBytes = 64 * 1024;

    // Flushes the gathered build lines before its own text, which keeps the order of arrival. Code
    // that writes to a stream without Print has to call FlushOutput itself.
    void Print(FILE* stream, const QString& text) const
    {
        FlushOutput();
        PrintTo(stream, text);
    }

    static QString OutcomeLine(RunOutcome outcome, const QString& detail)
    {
        // There is no default case, so a compiler that warns about unhandled enumerators points
        // here when RunOutcome grows. The return after the switch covers a value outside the
        // enumeration.
        switch (outcome) {
        case RunOutcome::Built:
            return QStringLiteral("Build succeeded");
        case RunOutcome::BuildFailed:
            return QStringLiteral("Build failed");
        case RunOutcome::Refused:
            return QStringLiteral("Build refused: %1").arg(detail);
        case RunOutcome::LoginRejected:
            return QStringLiteral("Login rejected");
        case RunOutcome::ConnectionLost:
            return QStringLiteral("Connection failed: %1").arg(detail);
        case RunOutcome::NoProject:
            return QStringLiteral("No project to build: %1").arg(detail);
        case RunOutcome::NotNamed:
            return QStringLiteral("Build not started: name a PROJECT or give -A");
        case RunOutcome::UpToDate:
            return QStringLiteral("Client is up to date");
        case RunOutcome::Updated:
            return QStringLiteral("Client updated; the new program runs from the next start");
        case RunOutcome::UpdateFailed:
            return detail.isEmpty() ? QStringLiteral("Update failed") : QStringLiteral("Update failed: %1").arg(detail);
        case RunOutcome::Answered:
        case RunOutcome::NoSuchBuild:
            return detail;
        }
        return detail;
    }

    // Remembers the text without its time, since a box carries no time and could otherwise never
    // match. It also clears the box flag, which ShowMessage sets again for its own lines.
    void PrintLine(const QString& timeText, const QString& text)
    {
        m_strLastLine = EventLog::OneLine(text);
        m_bLastWasBox = false;
        Print(m_events, timeText + QLatin1String("  ") + m_strLastLine);
    }

    using Request = ConsoleArgs::Request;

    // Static, because the constructor calls it while the members are still being initialised. A
    // --follow or --cancel run is not among these: its event lines stay on standard output.
    static bool KeepsStandardOutput(const ConsoleArgs& options)
    {
        return options.list || options.request == Request::History || options.request == Request::Log;
    }

    // Read again when a build ends, so the closing line names the project the configuration holds
    // at that moment.
    const ClientConfig& m_config;
    const bool m_bListNames;
    const Request m_request;
    const bool m_bJson;
    const QString m_strRequestProject;
    FILE* const m_events; // where event lines go
    ConsoleProgress m_progress;
    bool m_bFinished = false;
    int m_nExitCode = 0;
    QString m_strOutcome;
    QString m_strLastLine;      // text of the last line on standard output
    bool m_bLastWasBox = false; // that line came from a message box
    QStringList m_projects;
    mutable QByteArray m_output; // build lines not written yet, for m_events
    // When the oldest line in m_output arrived; it has no meaning while the buffer is empty.
    std::chrono::steady_clock::time_point m_outputSince;
    // Mutable like the buffer, because the const Print and SayOutcome flush before they write.
    mutable QTimer m_flushTimer;
};

// Asks on the terminal when the run has no password; without a terminal the run goes on with
// the empty one, as it always did.
void AskPasswordIfNone(ClientConfig& config, bool passwordKnown)
{
    QByteArray password;
    // `passwordKnown` is tested first, so a run that has its password never prompts. When the
    // prompt gives false, the configured password stays as it is; otherwise the answer is copied
    // with the field's size as the bound.
    if (!passwordKnown &&
        PromptForPassword(QStringLiteral("Password for %1 at %2: ")
                              .arg(QString::fromUtf8(config.UserLogin), QString::fromUtf8(config.Server)),
                          password))
        CopyCut(config.UserPassword, password.constData(), sizeof config.UserPassword);
}

// A request outranks --update, which outranks a list run; an unattended build is what remains.
// `listRun` comes from the caller, because it also covers a run that names neither a project nor
// -A, not just --list.
RunMode RunModeFor(const ConsoleArgs& options, bool listRun)
{
    switch (options.request) {
    case ConsoleArgs::Request::History:
        return RunMode::HistoryRun;
    case ConsoleArgs::Request::Log:
        return RunMode::LogRun;
    case ConsoleArgs::Request::Follow:
        return RunMode::FollowRun;
    case ConsoleArgs::Request::Cancel:
        return RunMode::CancelRun;
    case ConsoleArgs::Request::None:
        break;
    }
    return options.update ? RunMode::UpdateRun : listRun ? RunMode::ListRun : RunMode::UnattendedBuild;
}

// Writes to standard error alone and returns the code, so that a caller can leave with `return
// UsageError(...)`.
int UsageError(const QString& text)
{
    PrintTo(stderr, QStringLiteral("RyxClient: %1").arg(text));
    std::fputs(Synopsis, stderr);
    std::fputs(MoreHelp, stderr);
    return UsageExitCode;
}

} // namespace

int RunConsoleClient(const QStringList& arguments)
{
    QStringList args = arguments;
    QString folder;
    QString folderError;
    // Taken out of the copied arguments first, so that ParseConsoleArgs does not meet --dir or its
    // value.
    if (!TakeFolderOption(args, &folder, &folderError))
        return UsageError(folderError);
    const ConsoleArgs options = ParseConsoleArgs(args);
    if (!options.error.isEmpty())
        return UsageError(options.error);
    // Help and version are answered before the settings are loaded, so they work whatever the
    // settings file holds. An argument error has already been reported by then and wins over
    // --help.
    if (options.help) {
        std::fputs(Synopsis, stdout);
        std::fputs("\n", stdout);
        std::fputs(QString::fromLatin1(Details).arg(ClientKeyNames()).toLatin1().constData(), stdout);
        PrintTo(stdout, QString::fromLatin1(CommandLineHelp));
        return 0;
    }

    ClientStartup startup;
    const ClientVersion& clientVersion = startup.Version();
    if (options.version) {
        std::printf("RyxClient %u.%u.%u.%u\n", clientVersion.major, clientVersion.minor, clientVersion.release,
                    clientVersion.build);
        return 0;
    }
    // Checked here because LoadConfig is given no words below; the words of a console run are
    // applied from `options` instead.
    if (options.compactWords > MaxCommandWords)
        return UsageError(QStringLiteral("at most %1 command-line words are read").arg(MaxCommandWords));
    for (const QString& warning : options.warnings)
        PrintTo(stderr, QStringLiteral("RyxClient: %1").arg(warning));

    if (!folder.isEmpty())
        startup.UseFolder(folder);
    // An empty word list loads the settings alone. ApplyConsoleArgs then lays the parsed options
    // over them, so it has to come second or the file would overwrite the command line.
    startup.LoadConfig({});
    ClientConfig& config = startup.Config();
    const bool passwordKnown = ApplyConsoleArgs(options, config, qgetenv(PasswordVariable));
    const bool update = options.update;
    const ConsoleArgs::Request request = options.request;
    // This check and the next read AutoRun, which is settled only after the options have been
    // applied.
    if (options.list && config.AutoRun)
        return UsageError(QStringLiteral("--list takes no PROJECT, --project or -A"));
    if (request != ConsoleArgs::Request::None && config.AutoRun)
        return UsageError(QStringLiteral("%1 takes no PROJECT to build, --project or -A; its own PROJECT comes "
                                         "right after it")
                              .arg(RequestOption(request)));
    // Without a project or -A there is nothing to build: the run only learns the projects.
    const bool listRun = !update && request == ConsoleArgs::Request::None && !config.AutoRun;
    const bool connectOnly = update || listRun || request != ConsoleArgs::Request::None;
    // Matters for --update together with a project or -A: the run fetches a client and must not go
    // on to build. In the other runs that reach this point AutoRun is already 0, and just a
    // leftover project name is cleared. `listRun` is worked out before this, since it depends on
    // the AutoRun being reset.
    if (connectOnly) {
        config.AutoRun = 0;
        config.AutoRunProject[0] = '\0';
    }

    ConsoleUi ui(config, options);
    // The same object is handed over as front end and as event sink. It is declared before
    // `frontEnd`, so it is destroyed after it and the binding never points to a dead object.
    ClientFrontEnd frontEnd(config, ui, ui);

    // Stays in force when the run does not start, for example because no server is set.
    int exitCode = UsageExitCode;
    {
        // The inner block ends the core before `frontEnd` and `ui`, so what it reports while
        // shutting down still finds both, and SayOutcome runs after it.
        CClientCore core(config, clientVersion, ui);
        core.SetRunMode(RunModeFor(options, listRun));
        // The one number argument depends on the request: a log run passes the build number, the
        // others pass the history limit.
        core.SetRequest(options.requestProject,
                        request == ConsoleArgs::Request::Log ? options.logNumber : options.historyLimit);
        core.SetBusyRetry(options.waitSeconds);
        const int timeoutSeconds = options.timeoutSeconds;
        const int idleSeconds = options.idleSeconds;

        QTimer runTimer;
        runTimer.setSingleShot(true);
        QObject::connect(&runTimer, &QTimer::timeout, &core, [&ui, timeoutSeconds] {
            ui.Finish(ExitCodeFor(RunOutcome::ConnectionLost),
                      QStringLiteral("Run stopped after the --timeout of %1 s").arg(timeoutSeconds));
        });
        // Each message only notes its time (a timer restarted for every line of a build's output
        // cost as much as printing it); the timer, when it runs out, waits on for what is left.
        using IdleClock = std::chrono::steady_clock;
        // Declared before idleTimer, and so destroyed after it. Both handlers that use this
        // variable end with the timer, and a core still reporting activity while it is destroyed
        // no longer reaches it.
        IdleClock::time_point lastActivity = IdleClock::now();
        QTimer idleTimer;
        idleTimer.setSingleShot(true);
        QObject::connect(&idleTimer, &QTimer::timeout, &core, [&ui, &idleTimer, &lastActivity, idleSeconds] {
            const auto quiet = IdleClock::now() - lastActivity;
            if (quiet < std::chrono::seconds(idleSeconds)) {
                // Example with a limit of 120 s: the last message came 30 s after the timer
                // started, so when it fires at 120 s the quiet time is 90 s and it is set for 30 s
                // more. Rounding up matters at the end: 0.4 ms left becomes 1 ms, where cutting it
                // to 0 would make the timer fire again at once, before the limit.
                idleTimer.start(
                    std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(idleSeconds) - quiet));
                return;
            }
            ui.Finish(ExitCodeFor(RunOutcome::ConnectionLost),
                      QStringLiteral("No answer from the server for %1 s").arg(idleSeconds));
        });
        if (idleSeconds > 0)
            QObject::connect(&core, &CClientCore::ServerActivity, &idleTimer,
                             [&lastActivity] { lastActivity = IdleClock::now(); });

        bool started = false;
        // A login of nothing but blanks counts as none. With no server set this check is passed
        // over, so that the core's message about the missing settings is the one the user sees.
        if (config.Server[0] != '\0' && QByteArray(config.UserLogin).trimmed().isEmpty()) {
            // The server would take an empty login for a user's name; it never gets one.
            exitCode = UsageError(
                QStringLiteral("no login given: use --user LOGIN or -uLOGIN, or set UserLogin in RyxClient.ini"));
        } else {
            // Without a server the connect only says "Set config parameters first !".
            if (config.Server[0] != '\0')
                AskPasswordIfNone(config, passwordKnown);
            // A false result means that nothing is under way which could later end the event loop,
            // so the loop is not entered.
            started = connectOnly ? core.OnConnectServer() : core.StartAutoRun();
        }
        if (started) {
            // Both timers start after the password prompt, so the time the user takes to type is
            // not counted against the limits.
            if (timeoutSeconds > 0)
                runTimer.start(std::chrono::seconds(timeoutSeconds));
            if (idleSeconds > 0) {
                lastActivity = IdleClock::now();
                idleTimer.start(std::chrono::seconds(idleSeconds));
            }
            // Returns the code that Finish gave to QCoreApplication::exit.
            exitCode = QCoreApplication::exec();
        }
    }
    // Said once the connection is gone, so that nothing follows it.
    if (ui.Finished())
        ui.SayOutcome();
    return exitCode;
}

} // namespace ryx
