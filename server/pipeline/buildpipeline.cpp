#include "server/pipeline/buildpipeline.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/processrunner.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "server/core/buildrequest.h"
#include "server/core/serverparts.h"
#include "server/pipeline/buildoutput.h"
#include "server/pipeline/compilefarm.h"
#include "server/pipeline/sourcefetch.h"

#include <QDateTime>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace ryx {

namespace {

using Clock = std::chrono::steady_clock;

// The longest event line a build writes.
constexpr qsizetype kEventLineMax = 539;

void Event(const QByteArray& text)
{
    AddEvent(QString::fromLocal8Bit(text), true);
}

// The live record of a build's project, found again by Id: the preferences may have replaced
// the list meanwhile. Among records sharing an Id, the one this build marked busy comes first.
ProjectInfo* FindBuiltProject(ServerConfig& config, int id)
{
    ProjectInfo* first = nullptr;
    for (ProjectInfo& p : config.Projects) {
        if (p.Id != id)
            continue;
        if (p.Busy)
            return &p;
        if (!first)
            first = &p;
    }
    return first;
}

// How a stage ended. Failed and Stopped end the build unrecorded, wherever they come from.
enum class StageResult
{
    Next,    // the next stage runs; after the last one the build counts as built
    Refused, // not admitted: nothing began, so nothing is ended
    Failed,
    Stopped // a command was ended through the build's stop token
};

// What the stages of one build share.
struct BuildContext
{
    BuildContext(ServerParts& parts, BuildRequest& req, ProcessStop& token)
        : server(parts), request(req), login(req.szLogin), userId(req.nUserId), stop(token)
    {
    }

    ServerParts& server;
    BuildRequest& request;
    const QByteArray login;
    const int userId;
    ProcessStop& stop;
    // Copied under the lock at admission; the live record is found again by Id at the end.
    ProjectInfo project;
    int keepAliveSeconds = ServerConfig::DefaultKeepAliveInterval;
    int logKeep = ServerConfig::DefaultLogKeep;
    // From the start on.
    std::optional<BuildOutput> output;
    bool outputOpen = false;
    Clock::time_point lastSent = Clock::now();
    // What the compile did on the compile farm.
    FarmCounts farm;

    const char* Name() const { return project.Name; }
    // Nothing is sent once the request is detached.
    void Send(const QByteArray& text)
    {
        if (request.Send(text.constData()))
            lastSent = Clock::now();
    }
    void SendChoice(const QByteArray& newerText, const char* olderText)
    {
        if (request.SendChoice(BuildOutput::Cut(newerText, CConnectSoc::MaxBody).constData(), olderText))
            lastSent = Clock::now();
    }
    void SendOutputLine(const QByteArray& line)
    {
        if (request.SendOutputLine(line.constData()))
            lastSent = Clock::now();
    }
};

// What a failed build shows of its output, before the message that it failed.
void SendFailureOutput(BuildContext& build)
{
    build.output->SendSummary();
    if (build.request.nRecordNumber > 0)
        build.SendChoice(FormatText(proto::FULLLOG_FMT, build.Name(), build.request.nRecordNumber), nullptr);
}

StageResult EndedBy(const ProcessEnd& end)
{
    return end.kind == ProcessEnd::Stopped ? StageResult::Stopped : StageResult::Failed;
}

bool Accepted(const ProjectInfo& project, const ProcessEnd& end)
{
    return end.Succeeded() || (project.IgnoreExitCode != 0 && end.kind == ProcessEnd::Exited);
}

// "Error code: N" for exit codes and failures to start; the way it ended otherwise.
QByteArray EndText(const ProcessEnd& end)
{
    if (end.kind == ProcessEnd::Exited || end.kind == ProcessEnd::NotStarted)
        return FormatText("Error code: %d", end.kind == ProcessEnd::Exited ? end.code : -1);
    return end.Text();
}

// Runs one command of the build with its output captured; a quiet client hears that the build
// is alive every keepAliveSeconds.
ProcessEnd RunCommand(BuildContext& build, const char* commandLine, const char* startFolder,
                      const CompileFarm* farm = nullptr)
{
    BuildOutput& output = *build.output;
    output.Step();
    output.Command(commandLine);
    const Clock::time_point started = Clock::now();
    ProcessRun run;
    run.commandLine = commandLine;
    run.startFolder = startFolder;
    run.stop = &build.stop;
    if (farm) {
        for (const QByteArray& variable : farm->Variables())
            output.Line(variable);
        run.arguments = farm->Arguments();
        run.environment = farm->Environment();
    }
    run.onLine = [&output](const QByteArray& line) { output.Line(line); };
    run.onDrained = [&output] { output.Flush(); };
    run.tickMs = 250;
    run.onTick = [&build, started] {
        const Clock::time_point now = Clock::now();
        if (now - build.lastSent < std::chrono::seconds(build.keepAliveSeconds))
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
        build.Send(FormatText(proto::LOG_STILL_BUILDING_FMT, build.Name(), static_cast<int>(seconds)));
    };
    const ProcessEnd end = RunProcessGroup(run);
    output.End(end);
    return end;
}

// The project exists, the user may build it and nobody builds it now: then it is marked busy
// and copied, all under the lock.
StageResult Admit(BuildContext& build)
{
    ServerConfig& config = build.server.config;
    const char* requested = build.request.szProject;
    std::unique_lock<std::recursive_mutex> lock(config.Lock());
    const int index = config.FindProject(requested);
    if (index < 0) {
        lock.unlock();
        Event(FormatText("wrong project name to build :%s", requested));
        build.Send(proto::ERRPRJNAME);
        return StageResult::Refused;
    }
    ProjectInfo& live = config.Projects[static_cast<size_t>(index)];
    if (config.FindRight(build.userId, live.Id) == 0) {
        const QByteArray name(live.Name);
        lock.unlock();
        build.Send(proto::ERRRIGHTS);
        Event(
            FormatText("Build denied, %s has no permission on project %s", build.login.constData(), name.constData()));
        return StageResult::Refused;
    }
    if (live.Busy) {
        const QByteArray name(live.Name);
        lock.unlock();
        build.Send(proto::ERRBUSY);
        Event(FormatText("BUILD denied, project %s is beeing compiled by someone else", name.constData()));
        return StageResult::Refused;
    }
    live.Busy = 1;
    build.project = live;
    build.keepAliveSeconds = config.KeepAliveInterval;
    build.logKeep = config.LogKeep;
    return StageResult::Next;
}

StageResult Start(BuildContext& build)
{
    build.output.emplace(
        build.Name(), build.project.SendOutput, [&build](const QByteArray& line) { build.SendOutputLine(line); },
        [&build](const QByteArray& notice) { build.Send(notice); });
    build.outputOpen = build.output->Open(
        build.server.context.programFolder,
        FormatText("Build of %s by %s, %s", build.Name(), build.login.constData(),
                   QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1().constData()),
        build.logKeep);
    build.Send(FormatText(proto::BUILDSTART_FMT, build.Name()));
    return StageResult::Next;
}

StageResult Fetch(BuildContext& build)
{
    const ProjectInfo& project = build.project;
    const char* name = build.Name();
    const bool fromGit = project.GitUrl[0] != '\0';
    if (fromGit || project.VssName[0] != '\0') {
        BuildOutput& output = *build.output;
        output.Step();
        FetchOutput fetch;
        fetch.stop = &build.stop;
        fetch.notice = build.server.notice;
        fetch.onCommand = [&output](const QByteArray& commandLine) { output.Command(commandLine); };
        fetch.onLine = [&output](const QByteArray& line) { output.Line(line); };
        fetch.onDrained = [&output] { output.Flush(); };
        fetch.onEnd = [&output](const ProcessEnd& end) { output.End(end); };
        const int result = FetchProjectSources(build.server.config, project, &fetch);
        if (result != 0) {
            // A detached build's failure leaves no line.
            if (!build.request.IsDetached()) {
                SendFailureOutput(build);
                if (fromGit) {
                    build.Send(BuildOutput::LogMessage(fetch.failure));
                    build.SendChoice(FormatText(proto::ERRGIT_FMT, fetch.firstError.constData()), proto::ERRVSS);
                    const QByteArray errors = fetch.errors.join(" | ");
                    Event(BuildOutput::Cut(
                        FormatText("%s: getting sources from git failed, %s", name, errors.constData()),
                        kEventLineMax));
                } else {
                    build.Send(proto::ERRVSS);
                    const bool coded = fetch.end.kind == ProcessEnd::Exited || result == -1;
                    Event(coded ? FormatText("%s: VSS getting sources failed, error code: %d", name, result)
                                : FormatText("%s: VSS getting sources failed, %s", name, fetch.end.Text().constData()));
                }
            }
            return EndedBy(fetch.end);
        }
        if (fromGit) {
            const QByteArray at =
                FormatText("%s: sources at %s (%s)", name, fetch.commit.constData(), fetch.subject.constData());
            Event(at);
            build.Send(BuildOutput::LogMessage(at));
            build.SendChoice(FormatText(proto::GETGITOK_FMT, fetch.commit.constData(), fetch.subject.constData()),
                             proto::GETVSSOK);
            return StageResult::Next;
        }
    }
    // Also when there was nothing to fetch.
    build.Send(proto::GETVSSOK);
    return StageResult::Next;
}

StageResult Compile(BuildContext& build)
{
    const ProjectInfo& project = build.project;
    if (project.CompileCmd[0] == '\0')
        return StageResult::Next;
    const char* name = build.Name();
    build.Send(FormatText(proto::LOG_BUILDING_BEGIN_FMT, name));
    // An old output must not pass for a new one.
    if (project.Compiled[0] != '\0')
        QFile::remove(QFile::decodeName(project.Compiled));
    const char* startFolder = project.CompileDir[0] != '\0' ? project.CompileDir : project.OutPath;
    FarmSettings settings{{}, project.Distribute, project.Ccache};
    {
        std::lock_guard<std::recursive_mutex> guard(build.server.config.Lock());
        settings.hosts = build.server.config.DistccHosts;
    }
    const QString buildLog = build.output->FilePath();
    CompileFarm farm(settings, build.outputOpen ? buildLog.left(buildLog.size() - 4) : QString());
    farm.Prepare(project.CompileCmd, QFile::decodeName(startFolder));
    const auto tell = [&build, name](const QByteArray& text) {
        const QByteArray line = FormatText("%s: %s", name, text.constData());
        Event(line);
        build.Send(BuildOutput::LogMessage(line));
    };
    for (const QByteArray& warning : farm.Warnings())
        tell(warning);
    const ProcessEnd end = RunCommand(build, farm.CommandLine().constData(), startFolder, &farm);
    if (end.kind != ProcessEnd::Stopped && end.kind != ProcessEnd::NotStarted) {
        build.farm = farm.Count();
        for (const QByteArray& line : farm.Summary(build.farm))
            tell(line);
    }
    if (!Accepted(project, end)) {
        if (!build.request.IsDetached()) {
            SendFailureOutput(build);
            build.Send(proto::ERRBUILD);
            Event(FormatText("%s Build cmd failed, %s", name, EndText(end).constData()));
        }
        return EndedBy(end);
    }
    Event(FormatText("Building %s finished, user:%s", name, build.login.constData()));
    return StageResult::Next;
}

// Only a compile that ran is checked for its output.
StageResult CheckOutput(BuildContext& build)
{
    const ProjectInfo& project = build.project;
    if (project.CompileCmd[0] == '\0' || project.Compiled[0] == '\0')
        return StageResult::Next;
    unsigned long size = 0;
    QDateTime written;
    if (!GetFileInfo(project.Compiled, &size, &written)) {
        Event(FormatText("Warning: file %s not exist, Build failed !", project.Compiled));
        SendFailureOutput(build);
        build.Send(FormatText(proto::ALRT_FILE_MISSING_FMT, project.Compiled));
        return StageResult::Failed;
    }
    const QDateTime t = written.toLocalTime();
    build.Send(FormatText(proto::LOG_BUILT_FILE_FMT, project.Compiled, size, t.date().day(), t.date().month(),
                          t.date().year(), t.time().hour(), t.time().minute(), t.time().second()));
    return StageResult::Next;
}

StageResult PostBuild(BuildContext& build)
{
    const ProjectInfo& project = build.project;
    if (project.PostProcessCmd[0] == '\0')
        return StageResult::Next;
    Event("Running post-compile script...");
    build.Send(proto::LOG_POST_BUILD_BEGIN);
    QByteArray commandLine(project.PostProcessCmd);
    commandLine.replace("<<FILE>>", project.Compiled);
    const ProcessEnd end = RunCommand(build, commandLine.constData(), project.OutPath);
    if (end.kind == ProcessEnd::NotStarted) {
        SendFailureOutput(build);
        build.Send(proto::LOG_POST_BUILD_NOT_STARTED);
        Event("Error executing post-compile script !");
        return StageResult::Failed;
    }
    if (!Accepted(project, end)) {
        SendFailureOutput(build);
        build.Send(proto::ERRPBUILD);
        Event(FormatText("Post-compile script of %s failed, %s", build.Name(), EndText(end).constData()));
        return EndedBy(end);
    }
    Event("Post-compile script finished");
    build.Send(proto::LOG_POST_BUILD_FINISHED);
    return StageResult::Next;
}

// Every admitted build ends here, however far its stages went: the client hears "BUILDEND", a
// build that passed every stage is recorded, and the project is free again.
void Record(BuildContext& build, StageResult ended)
{
    const char* name = build.Name();
    build.Send(proto::BUILDEND);
    build.output->Close();
    if (build.outputOpen)
        Event(FormatText("%s: build output in %s", name, QFile::encodeName(build.output->FilePath()).constData()));
    else
        Event(FormatText("%s: build output cannot be written to %sbuilds", name,
                         QFile::encodeName(build.server.context.programFolder).constData()));

    const QDateTime now = QDateTime::currentDateTime();
    ServerConfig& config = build.server.config;
    std::lock_guard<std::recursive_mutex> guard(config.Lock());
    if (ProjectInfo* live = FindBuiltProject(config, build.project.Id)) {
        if (ended == StageResult::Next) {
            std::snprintf(live->LastBuildTime, sizeof live->LastBuildTime, "%d.%02d.%02d %02d:%02d", now.date().year(),
                          now.date().month(), now.date().day(), now.time().hour(), now.time().minute());
            live->LastBuildUser = build.userId;
            config.ConfigModified = true;
        }
        live->Busy = 0;
    }
}

using Stage = StageResult (*)(BuildContext&);

// A build runs these in order for as long as each gives Next; Record ends it.
constexpr Stage kStages[] = {Admit, Start, Fetch, Compile, CheckOutput, PostBuild};

} // namespace

int RunBuild(ServerParts& server, std::shared_ptr<BuildRequest> request)
{
    CBuildRegistry::Registration registration(server.builds);
    if (!request || !request->HasConnection() || !server.context.running) {
        Event("Error calling Build thread !!!");
        return 0;
    }
    BuildContext build(server, *request, registration.Stop());
    StageResult result = StageResult::Next;
    for (Stage stage : kStages) {
        result = stage(build);
        if (result != StageResult::Next)
            break;
    }
    if (result != StageResult::Refused)
        Record(build, result);
    return 0;
}

void StartBuildThread(ServerParts& server, std::shared_ptr<BuildRequest> request)
{
    try {
        std::thread(RunBuild, std::ref(server), std::move(request)).detach();
    } catch (const std::system_error&) {
        Event("Error calling Build thread !!!");
    }
}

} // namespace ryx
