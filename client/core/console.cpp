#include "client/core/console.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientstartup.h"
#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "common/util/eventlog.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>

#include <cstdio>

namespace ryx {

namespace {

constexpr char Usage[] =
    "Usage: RyxClient --console [--timeout SECONDS] [--idle-timeout SECONDS] [-A] [-uLOGIN] [-pPASSWORD]\n"
    "                           [-saSERVER] [-spPORT] [PROJECT]\n"
    "       RyxClient --console --update [--timeout SECONDS] [--idle-timeout SECONDS] [-uLOGIN] [-pPASSWORD]\n"
    "                           [-saSERVER] [-spPORT]\n"
    "       RyxClient --help | --version\n"
    "\n"
    "Builds PROJECT on the RYX server without windows, or with -A the MainProject of RyxClient.ini\n"
    "(it must be one the server lists for you). With neither, logs in, lists the projects you may\n"
    "build and exits with 64. With --update fetches a newer client from the server and puts it in place.\n"
    "Settings not given come from RyxClient.ini beside the program; a console run never writes it.\n"
    "The server's build output is printed as it comes; the last line says how the run ended.\n"
    "\n"
    "  --timeout SECONDS       end the run after this long in all (default: no limit)\n"
    "  --idle-timeout SECONDS  end the run when the server says nothing for this long (default 120)\n"
    "                          (0 means no limit for either)\n"
    "\n"
    "Exit codes: 0 built (or updated, or already up to date), 1 build or update failed,\n"
    "2 build refused, 3 login rejected, 4 connection failed or lost, no answer in time,\n"
    "5 no project to build (MainProject not listed, or none set with -A),\n"
    "64 usage error: bad option, no server or login set, or no project named (the projects are listed).\n";

constexpr int DefaultIdleSeconds = 120;
constexpr int MaxTimeoutSeconds = 1000000;

void PrintTo(FILE* stream, const QString& text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Event lines go to standard output; notices to standard error, and failures to both. The run's
// outcome is kept and said in words at the end; nothing waits for a user.
class ConsoleUi : public ClientUi, public EventSink
{
public:
    explicit ConsoleUi(const ClientConfig& config) : m_config(config) {}

    int ExitCode() const { return m_nExitCode; }
    bool Finished() const { return m_bFinished; }

    void ShowMessage(const QString& text, const QString& title, Icon /*icon*/) override
    {
        const QString line = title.isEmpty() ? text : title + QLatin1String(": ") + text;
        PrintTo(stderr, line);
        // Most failures are event lines already (just before or just after the box); the others
        // are said on standard output too, once.
        if (line != m_strLastLine || m_bLastWasBox) {
            PrintLine(EventLog::TimeText(), line);
            m_bLastWasBox = true;
        }
    }
    bool AskLogin(const QString& note, QString& /*login*/, QString& /*password*/) override
    {
        PrintTo(stderr, note);
        return false;
    }
    void ProjectsChanged(const QStringList& projects, int /*selected*/) override { m_projects = projects; }
    void OpenAddress(const QString& address) override
    {
        PrintTo(stderr, QStringLiteral("A newer client is offered at: %1").arg(address));
    }
    void EndProgram(int exitCode) override
    {
        const QString project = QString::fromUtf8(m_config.AutoRunProject);
        Finish(exitCode, exitCode == 0 ? QStringLiteral("Build of %1 succeeded").arg(project)
                                       : QStringLiteral("Build of %1 failed").arg(project));
    }
    void RunStopped(RunOutcome outcome, const QString& detail) override
    {
        Finish(ExitCodeFor(outcome), OutcomeLine(outcome, detail));
    }

    int LineCount() const override { return 0; }
    void RemoveFirstLine() override {}
    void AppendLine(const QString& timeText, const QString& text) override
    {
        const QString line = EventLog::OneLine(text);
        if (!(m_bLastWasBox && line == m_strLastLine))
            PrintLine(timeText, line);
        m_bLastWasBox = false;
    }

    void ShowNotice(const QString& text) override { PrintTo(stderr, text); }

    // The first end decides: a later "Connection closed" must not overwrite it.
    void Finish(int exitCode, const QString& outcome)
    {
        if (m_bFinished)
            return;
        m_bFinished = true;
        m_nExitCode = exitCode;
        m_strOutcome = outcome;
        QCoreApplication::exit(exitCode);
    }

    // The last line of standard output; a failure goes to standard error as well.
    void SayOutcome() const
    {
        if (m_nExitCode == UsageExitCode) {
            PrintTo(stdout, QStringLiteral("Projects you may build:"));
            for (const QString& name : m_projects)
                PrintTo(stdout, QLatin1String("  ") + name);
            PrintTo(stderr,
                    QStringLiteral("RyxClient: name a PROJECT or give -A; projects you may build: %1")
                        .arg(m_projects.isEmpty() ? QStringLiteral("none") : m_projects.join(QLatin1String(", "))));
            std::fputs(Usage, stderr);
        } else if (m_nExitCode != 0) {
            PrintTo(stderr, m_strOutcome);
        }
        PrintTo(stdout, m_strOutcome);
    }

private:
    static QString OutcomeLine(RunOutcome outcome, const QString& detail)
    {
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
        }
        return detail;
    }

    void PrintLine(const QString& timeText, const QString& text)
    {
        m_strLastLine = EventLog::OneLine(text);
        m_bLastWasBox = false;
        PrintTo(stdout, timeText + QLatin1String("  ") + m_strLastLine);
    }

    const ClientConfig& m_config;
    bool m_bFinished = false;
    int m_nExitCode = 0;
    QString m_strOutcome;
    QString m_strLastLine;      // text of the last line on standard output
    bool m_bLastWasBox = false; // that line came from a message box
    QStringList m_projects;
};

int UsageError(const QString& text)
{
    PrintTo(stderr, QStringLiteral("RyxClient: %1").arg(text));
    std::fputs(Usage, stderr);
    return UsageExitCode;
}

// A limit in whole seconds, 0..MaxTimeoutSeconds; -1 when `text` is none.
int ParseSeconds(const QString& text)
{
    bool ok = false;
    const int seconds = text.toInt(&ok, 10);
    if (!ok || seconds < 0 || seconds > MaxTimeoutSeconds || text.startsWith(QLatin1Char('+')))
        return -1;
    return seconds;
}

} // namespace

int RunConsoleClient(const QStringList& args)
{
    bool update = false;
    bool help = false;
    bool version = false;
    int timeoutSeconds = 0;
    int idleSeconds = DefaultIdleSeconds;
    QStringList words;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--console"))
            continue;
        if (arg == QLatin1String("--update")) {
            update = true;
        } else if (arg == QLatin1String("--help")) {
            help = true;
        } else if (arg == QLatin1String("--version")) {
            version = true;
        } else if (arg.startsWith(QLatin1String("--timeout")) || arg.startsWith(QLatin1String("--idle-timeout"))) {
            const qsizetype equals = arg.indexOf(QLatin1Char('='));
            const QString name = equals < 0 ? arg : arg.left(equals);
            if (name != QLatin1String("--timeout") && name != QLatin1String("--idle-timeout"))
                return UsageError(QStringLiteral("unknown option %1").arg(arg));
            if (equals < 0 && i + 1 >= args.size())
                return UsageError(QStringLiteral("%1 needs a number of seconds").arg(name));
            const QString value = equals < 0 ? args[++i] : arg.mid(equals + 1);
            const int seconds = ParseSeconds(value);
            if (seconds < 0)
                return UsageError(QStringLiteral("%1 takes a whole number of seconds from 0 to %2, not \"%3\"")
                                      .arg(name)
                                      .arg(MaxTimeoutSeconds)
                                      .arg(value));
            (name == QLatin1String("--timeout") ? timeoutSeconds : idleSeconds) = seconds;
        } else if (arg.startsWith(QLatin1String("--"))) {
            return UsageError(QStringLiteral("unknown option %1").arg(arg));
        } else {
            words << arg;
        }
    }
    if (help) {
        std::fputs(Usage, stdout);
        PrintTo(stdout, QString::fromLatin1(CommandLineHelp));
        return 0;
    }

    ClientStartup startup;
    const ClientVersion& clientVersion = startup.Version();
    if (version) {
        std::printf("RyxClient %u.%u.%u.%u\n", clientVersion.major, clientVersion.minor, clientVersion.release,
                    clientVersion.build);
        return 0;
    }
    if (words.size() > MaxCommandWords)
        return UsageError(QStringLiteral("at most %1 command-line words are read").arg(MaxCommandWords));

    startup.LoadConfig(words);
    ClientConfig& config = startup.Config();
    // Without a project or -A there is nothing to build: the run only learns the projects.
    const bool listRun = !update && !config.AutoRun;
    if (update || listRun) {
        config.AutoRun = 0;
        config.AutoRunProject[0] = '\0';
    }

    ConsoleUi ui(config);
    ClientFrontEnd frontEnd(config, ui, ui);

    int exitCode = UsageExitCode;
    {
        CClientCore core(config, clientVersion, ui);
        core.SetUpdateRun(update);
        core.SetListRun(listRun);
        core.SetNamedProjectOnly(true);

        QTimer runTimer;
        runTimer.setSingleShot(true);
        QObject::connect(&runTimer, &QTimer::timeout, &core, [&ui, timeoutSeconds] {
            ui.Finish(ExitCodeFor(RunOutcome::ConnectionLost),
                      QStringLiteral("Run stopped after the --timeout of %1 s").arg(timeoutSeconds));
        });
        QTimer idleTimer;
        idleTimer.setSingleShot(true);
        QObject::connect(&idleTimer, &QTimer::timeout, &core, [&ui, idleSeconds] {
            ui.Finish(ExitCodeFor(RunOutcome::ConnectionLost),
                      QStringLiteral("No answer from the server for %1 s").arg(idleSeconds));
        });
        if (idleSeconds > 0)
            QObject::connect(&core, &CClientCore::ServerActivity, &idleTimer, qOverload<>(&QTimer::start));

        bool started = false;
        if (config.Server[0] != '\0' && QByteArray(config.UserLogin).trimmed().isEmpty()) {
            // The server would take an empty login for a user's name; it never gets one.
            exitCode = UsageError(QStringLiteral("no login given: use -uLOGIN or set UserLogin in RyxClient.ini"));
        } else if (update || listRun) {
            started = core.OnConnectServer();
        } else {
            started = core.StartAutoRun();
        }
        if (started) {
            if (timeoutSeconds > 0)
                runTimer.start(std::chrono::seconds(timeoutSeconds));
            if (idleSeconds > 0)
                idleTimer.start(std::chrono::seconds(idleSeconds));
            exitCode = QCoreApplication::exec();
        }
    }
    // Said once the connection is gone, so that nothing follows it.
    if (ui.Finished())
        ui.SayOutcome();
    return exitCode;
}

} // namespace ryx
