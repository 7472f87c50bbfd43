#include "client/core/console.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "client/core/clientversion.h"
#include "client/core/commandline.h"
#include "common/util/eventlog.h"
#include "common/util/notice.h"

#include <QCoreApplication>

#include <cstdio>

namespace ryx {

namespace {

constexpr char Usage[] = "Usage: RyxClient --console [-A] [-uLOGIN] [-pPASSWORD] [-saSERVER] [-spPORT] [PROJECT]\n"
                         "       RyxClient --console --update [-uLOGIN] [-pPASSWORD] [-saSERVER] [-spPORT]\n"
                         "       RyxClient --help | --version\n"
                         "\n"
                         "Builds one project on the RYX server without windows (the preselected one unless PROJECT is\n"
                         "given), or with --update fetches a newer client from the server and puts it in place.\n"
                         "Settings not given come from RyxClient.ini beside the program.\n"
                         "\n"
                         "Exit codes: 0 built (or updated, or already up to date), 1 build or update failed,\n"
                         "2 build refused, 3 login rejected, 4 connection failed or lost, 5 no project to build,\n"
                         "64 usage error or no server set.\n";

void PrintTo(FILE* stream, const QString& text)
{
    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Notices go to standard error at once, event lines to standard output; nothing waits.
class ConsoleUi : public ClientUi, public EventSink, public OperatorNotice
{
public:
    int ExitCode() const { return m_nExitCode; }

    void ShowMessage(const QString& text, const QString& title, Icon /*icon*/) override
    {
        PrintTo(stderr, title.isEmpty() ? text : title + QLatin1String(": ") + text);
    }
    bool AskLogin(const QString& note, QString& /*login*/, QString& /*password*/) override
    {
        PrintTo(stderr, note);
        return false;
    }
    void ProjectsChanged(const QStringList& /*projects*/, int /*selected*/) override {}
    void OpenAddress(const QString& address) override
    {
        PrintTo(stderr, QStringLiteral("A newer client is offered at: %1").arg(address));
    }
    void EndProgram(int exitCode) override { Finish(exitCode); }
    void RunStopped(RunOutcome outcome) override { Finish(ExitCodeFor(outcome)); }

    int LineCount() const override { return 0; }
    void RemoveFirstLine() override {}
    void AppendLine(const QString& timeText, const QString& text) override
    {
        PrintTo(stdout, timeText + QLatin1String("  ") + EventLog::OneLine(text));
    }

    void ShowNotice(const QString& text, bool /*wait*/) override { PrintTo(stderr, text); }

private:
    // The first end decides: a later "Connection closed" must not overwrite it.
    void Finish(int exitCode)
    {
        if (m_bFinished)
            return;
        m_bFinished = true;
        m_nExitCode = exitCode;
        QCoreApplication::exit(exitCode);
    }

    bool m_bFinished = false;
    int m_nExitCode = 0;
};

int UsageError(const QString& text)
{
    PrintTo(stderr, QStringLiteral("RyxClient: %1").arg(text));
    std::fputs(Usage, stderr);
    return UsageExitCode;
}

} // namespace

int RunConsoleClient(const QStringList& args)
{
    bool update = false;
    bool help = false;
    bool version = false;
    QStringList words;
    for (const QString& arg : args) {
        if (arg == QLatin1String("--console"))
            continue;
        if (arg == QLatin1String("--update"))
            update = true;
        else if (arg == QLatin1String("--help"))
            help = true;
        else if (arg == QLatin1String("--version"))
            version = true;
        else if (arg.startsWith(QLatin1String("--")))
            return UsageError(QStringLiteral("unknown option %1").arg(arg));
        else
            words << arg;
    }
    if (help) {
        std::fputs(Usage, stdout);
        PrintTo(stdout, QString::fromLatin1(CommandLineHelp));
        return 0;
    }

    ClientVersion& clientVersion = TheClientVersion();
    ReadClientVersion(clientVersion);
    if (version) {
        std::printf("RyxClient %u.%u.%u.%u\n", clientVersion.major, clientVersion.minor, clientVersion.release,
                    clientVersion.build);
        return 0;
    }
    if (words.size() > MaxCommandWords)
        return UsageError(QStringLiteral("at most %1 command-line words are read").arg(MaxCommandWords));

    ClientConfig& config = TheClientConfig();
    InitClientPaths(config);
    LoadClientConfig(config);
    ParseClientCommandLine(config, JoinCommandLine(words).constData());
    // Without windows there is nothing but the unattended run.
    config.AutoRun = update ? 0 : 1;
    if (update)
        config.AutoRunProject[0] = '\0';

    ConsoleUi ui;
    EventLog& log = EventLog::Instance();
    log.SetProgramFolder(QString::fromUtf8(config.ProgramFolder));
    log.SetWriteLogProvider([&config] { return config.WriteLog != 0; });
    log.SetSink(&ui);
    SetOperatorNotice(&ui);

    int exitCode = UsageExitCode;
    {
        CClientCore core(config, clientVersion, ui);
        core.SetUpdateRun(update);
        if (update ? core.OnConnectServer() : core.StartAutoRun())
            exitCode = QCoreApplication::exec();
    }
    SetOperatorNotice(nullptr);
    log.SetSink(nullptr);
    log.CloseLogFile();
    return exitCode;
}

} // namespace ryx
