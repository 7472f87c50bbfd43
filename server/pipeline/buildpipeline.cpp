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

#include <algorithm>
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

void Event(const QByteArray& text, EventPriority priority = EventPriority::Info)
{
    AddEvent(QString::fromLocal8Bit(text), true, priority);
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

// How a stage ended. Failed and Stopped end the build, wherever they come from.
enum class StageResult
{
    Next,    // the next stage runs; after the last one the build counts as built
    Refused, // not admitted: nothing began, so nothing is ended
    Failed,
    Stopped // the build's stop token was stopped: the server stops, or someone cancelled
};

qint64 Now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// What the stages of one build share.
struct BuildContext
{
    BuildContext(ServerParts& parts, std::shared_ptr<BuildRequest> req, ProcessStop& token)
        : server(parts), shared(std::move(req)), request(*shared), login(request.szLogin), userId(request.nUserId),
          stop(token)
    {
    }

    ServerParts& server;
    const std::shared_ptr<BuildRequest> shared;
    BuildRequest& request;
    const QByteArray login;
    const int userId;
    ProcessStop& stop;
    // Copied under the lock at admission; the live record is found again by Id at the end.
    ProjectInfo project;
    int keepAliveSeconds = ServerConfig::DefaultKeepAliveInterval;
    int logKeep = ServerConfig::DefaultLogKeep;
    int historyKeep = ServerConfig::DefaultHistoryKeep;
    // From the start on.
    std::optional<BuildOutput> output;
    bool outputOpen = false;
    Clock::time_point lastSent = Clock::now();
    // What the compile did on the compile farm.
    FarmCounts farm;
    // Its id is 0 when the build is not recorded.
    BuildRecord record;

    const char* Name() const { return project.Name; }
    // Nothing is sent once the request is detached.
    void Send(const QByteArray& text) { SendChoice(text.constData(), text.constData()); }
    void SendChoice(const char* newerText, const char* olderText)
    {
        if (request.SendChoice(newerText, olderText))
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
    // The record as it stands, written without waiting.
    void Reached(const char* stage)
    {
        record.stage = stage;
        server.records.Write(record, historyKeep);
    }
    // How a command's end ends its stage: a stop counts as one whatever the command says.
    StageResult EndedBy(const ProcessEnd& end)
    {
        if (end.kind == ProcessEnd::Exited)
            record.exitCode = end.code;
        else if (end.kind == ProcessEnd::Signaled)
            record.exitCode = 128 + end.code;
        if (stop.IsStopped())
            return StageResult::Stopped;
        return end.kind == ProcessEnd::Stopped ? StageResult::Stopped : StageResult::Failed;
    }
};

// What a failed build shows of its output, before the message that it failed.
void SendFailureOutput(BuildContext& build)
{
    build.output->SendSummary();
    if (build.request.nNumber > 0)
        build.SendChoice(FormatText(proto::FULLLOG_FMT, build.Name(), build.request.nNumber), nullptr);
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

// Under g_serverLock: `request` holds `live` from now on, with a number and a start time.
void Hold(ServerParts& server, ProjectInfo& live, const std::shared_ptr<BuildRequest>& request)
{
    live.Busy = 1;
    request->nProjectId = live.Id;
    request->nNumber = server.records.NextNumber();
    request->nStarted = Now();
    request->nStartedMs = SteadyMs();
    request->bHolds = true;
    server.metrics.BuildStarted(double(request->nStartedMs - request->nRequestedMs) / 1000.0);
    server.builds.SetHolder(live.Id, request);
}

// Under g_serverLock, at the end of the build holding the project of `projectId` (`live`, null
// when the project is gone): the next queued request holds it and starts, or it is free.
void Release(ServerParts& server, ProjectInfo* live, int projectId)
{
    if (!live) {
        server.builds.ClearHolder(projectId);
        while (const std::shared_ptr<BuildRequest> next = server.builds.TakeNext(projectId))
            next->Send(proto::ERRPRJNAME);
        return;
    }
    if (const std::shared_ptr<BuildRequest> next = server.builds.TakeNext(projectId)) {
        Hold(server, *live, next);
        StartBuildThread(server, next);
        return;
    }
    live->Busy = 0;
    server.builds.ClearHolder(projectId);
}

// The project exists, the user may build it and nobody builds it now: then it is marked busy
// and copied, all under the lock. A request that holds its project already (queued, or admitted
// by "QBUILD") only copies it.
StageResult Admit(BuildContext& build)
{
    ServerConfig& config = build.server.config;
    const char* requested = build.request.szProject;
    std::unique_lock<std::recursive_mutex> lock(config.Lock());
    build.keepAliveSeconds = config.KeepAliveInterval;
    build.historyKeep = config.HistoryKeep;
    build.logKeep = config.LogKeep;
    if (build.request.bHolds) {
        ProjectInfo* held = FindBuiltProject(config, build.request.nProjectId);
        if (!held) {
            Release(build.server, nullptr, build.request.nProjectId);
            lock.unlock();
            Event(FormatText("wrong project name to build :%s", requested));
            build.Send(proto::ERRPRJNAME);
            return StageResult::Refused;
        }
        build.project = *held;
        return StageResult::Next;
    }
    const int index = config.FindProject(requested);
    if (index < 0) {
        lock.unlock();
        Event(FormatText("wrong project name to build :%s", requested), EventPriority::Warning);
        build.Send(proto::ERRPRJNAME);
        return StageResult::Refused;
    }
    ProjectInfo& live = config.Projects[static_cast<size_t>(index)];
    if (config.FindRight(build.userId, live.Id) == 0) {
        const QByteArray name(live.Name);
        lock.unlock();
        build.Send(proto::ERRRIGHTS);
        Event(FormatText("Build denied, %s has no permission on project %s", build.login.constData(), name.constData()),
              EventPriority::Warning);
        return StageResult::Refused;
    }
    if (live.Busy) {
        const QByteArray name(live.Name);
        const std::shared_ptr<BuildRequest> holder = build.server.builds.Holder(live.Id);
        lock.unlock();
        if (holder)
            build.SendChoice(BusyLine(name.constData(), *holder).constData(), nullptr);
        build.Send(proto::ERRBUSY);
        if (holder && EqualsIgnoringCase(holder->szLogin, build.login.constData()))
            Event(FormatText("BUILD denied, project %s is being built by the same user", name.constData()));
        else
            Event(FormatText("BUILD denied, project %s is beeing compiled by someone else", name.constData()));
        return StageResult::Refused;
    }
    Hold(build.server, live, build.shared);
    build.project = live;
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
    if (build.outputOpen)
        build.request.SetLogPath(build.output->FilePath());
    build.Send(FormatText(proto::BUILDSTART_FMT, build.Name()));
    return StageResult::Next;
}

// The record of the build's start, before anything runs: a server killed from here on leaves it.
StageResult BeginRecord(BuildContext& build)
{
    const BuildRequest& request = build.request;
    if (request.nNumber == 0)
        return StageResult::Next;
    BuildRecord& record = build.record;
    record.id = request.nNumber;
    record.project = build.Name();
    record.login = build.login;
    record.peer = request.szPeer;
    record.start = request.nStarted;
    record.logFile = build.outputOpen ? build.output->FilePath() : QString();
    build.Reached("fetch");
    build.SendChoice(FormatText(proto::BUILDNUM_FMT, request.nNumber).constData(), nullptr);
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
            const StageResult ended = build.EndedBy(fetch.end);
            // A detached build's failure leaves no line; a stopped one says so at its end.
            if (!build.request.IsDetached()) {
                const bool say = ended != StageResult::Stopped;
                if (say)
                    SendFailureOutput(build);
                if (fromGit) {
                    if (say) {
                        build.Send(BuildOutput::LogMessage(fetch.failure));
                        build.SendChoice(FormatText(proto::ERRGIT_FMT, fetch.firstError.constData()), proto::ERRVSS);
                    }
                    const QByteArray errors = fetch.errors.join(" | ");
                    Event(BuildOutput::Cut(
                              FormatText("%s: getting sources from git failed, %s", name, errors.constData()),
                              kEventLineMax),
                          EventPriority::Error);
                } else {
                    if (say)
                        build.Send(proto::ERRVSS);
                    const bool coded = fetch.end.kind == ProcessEnd::Exited || result == -1;
                    Event(coded ? FormatText("%s: VSS getting sources failed, error code: %d", name, result)
                                : FormatText("%s: VSS getting sources failed, %s", name, fetch.end.Text().constData()),
                          EventPriority::Error);
                }
            }
            return ended;
        }
        if (fromGit) {
            const QByteArray at =
                FormatText("%s: sources at %s (%s)", name, fetch.commit.constData(), fetch.subject.constData());
            Event(at);
            // A newer client shows the commit of "GETGITOK" itself: the line is for older ones.
            build.SendChoice(nullptr, BuildOutput::LogMessage(at).constData());
            build.record.revision = fetch.commit + ' ' + fetch.subject;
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
    build.Reached("compile");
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
        BuildRecord& record = build.record;
        record.farmJobs = build.farm.jobs;
        record.farmRemote = build.farm.remote;
        record.farmHosts = build.farm.hosts;
        record.farmFailedHosts = build.farm.failedHosts.join(' ');
        record.cacheHits = build.farm.cacheHits;
        record.cacheMisses = build.farm.cacheMisses;
        for (const QByteArray& line : farm.Summary(build.farm))
            tell(line);
    }
    if (!Accepted(project, end)) {
        const StageResult ended = build.EndedBy(end);
        if (!build.request.IsDetached()) {
            if (ended != StageResult::Stopped) {
                SendFailureOutput(build);
                build.Send(proto::ERRBUILD);
            }
            Event(FormatText("%s Build cmd failed, %s", name, EndText(end).constData()), EventPriority::Error);
        }
        return ended;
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
    build.Reached("check");
    unsigned long size = 0;
    QDateTime written;
    if (!GetFileInfo(project.Compiled, &size, &written)) {
        Event(FormatText("Warning: file %s not exist, Build failed !", project.Compiled), EventPriority::Error);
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
    build.Reached("post-build");
    Event("Running post-compile script...");
    build.Send(proto::LOG_POST_BUILD_BEGIN);
    QByteArray commandLine(project.PostProcessCmd);
    commandLine.replace("<<FILE>>", project.Compiled);
    const ProcessEnd end = RunCommand(build, commandLine.constData(), project.OutPath);
    if (end.kind == ProcessEnd::NotStarted && !build.stop.IsStopped()) {
        SendFailureOutput(build);
        build.Send(proto::LOG_POST_BUILD_NOT_STARTED);
        Event("Error executing post-compile script !", EventPriority::Error);
        return StageResult::Failed;
    }
    if (!Accepted(project, end)) {
        const StageResult ended = build.EndedBy(end);
        if (ended != StageResult::Stopped) {
            SendFailureOutput(build);
            build.Send(proto::ERRPBUILD);
        }
        Event(FormatText("Post-compile script of %s failed, %s", build.Name(), EndText(end).constData()),
              EventPriority::Error);
        return ended;
    }
    Event("Post-compile script finished");
    build.Send(proto::LOG_POST_BUILD_FINISHED);
    return StageResult::Next;
}

// Every admitted build ends here, however far its stages went: a stopped one says why, the
// client hears "BUILDEND", the record is completed, a build that passed every stage is recorded
// as the project's last one, and the project goes to the next queued request or is free again.
void Record(BuildContext& build, StageResult ended)
{
    const char* name = build.Name();
    const QByteArray cancelledBy = build.request.CancelledBy();
    BuildRecord& record = build.record;
    if (ended == StageResult::Next) {
        record.result = "built";
        record.stage = "done";
        record.exitCode.reset();
    } else if (ended == StageResult::Stopped) {
        record.result = cancelledBy.isEmpty() ? "stopped" : "cancelled";
        record.cancelledBy = cancelledBy;
        build.Send(cancelledBy.isEmpty() ? FormatText(proto::LOG_SERVER_STOPPING_FMT, name)
                                         : FormatText(proto::LOG_CANCELLED_FMT, name, cancelledBy.constData()));
        build.Send(proto::ERRBUILD);
    } else {
        record.result = "failed";
    }
    // Handed to the database thread before "BUILDEND": a history asked for on that answer is
    // read after this write.
    if (record.id != 0) {
        record.end = Now();
        build.server.records.Write(record, build.historyKeep);
    }
    build.server.metrics.BuildEnded(name, record.result, double(SteadyMs() - build.request.nStartedMs) / 1000.0);
    build.request.End(proto::BUILDEND);
    build.output->Close();
    if (build.outputOpen)
        Event(FormatText("%s: build output in %s", name, QFile::encodeName(build.output->FilePath()).constData()));
    else
        Event(FormatText("%s: build output cannot be written to %sbuilds", name,
                         QFile::encodeName(build.server.context.programFolder).constData()),
              EventPriority::Error);
    if (record.id != 0) {
        Event(FormatText("Build %d of %s: %s%s%s", record.id, name, record.result.constData(),
                         cancelledBy.isEmpty() || ended != StageResult::Stopped ? "" : " by ",
                         ended == StageResult::Stopped ? cancelledBy.constData() : ""));
    }

    const QDateTime now = QDateTime::currentDateTime();
    ServerConfig& config = build.server.config;
    std::lock_guard<std::recursive_mutex> guard(config.Lock());
    ProjectInfo* live = FindBuiltProject(config, build.project.Id);
    if (live && ended == StageResult::Next) {
        std::snprintf(live->LastBuildTime, sizeof live->LastBuildTime, "%d.%02d.%02d %02d:%02d", now.date().year(),
                      now.date().month(), now.date().day(), now.time().hour(), now.time().minute());
        live->LastBuildUser = build.userId;
        config.ConfigModified = true;
    }
    Release(build.server, live, build.project.Id);
}

using Stage = StageResult (*)(BuildContext&);

struct StageStep
{
    Stage run;
    // A stop asked for before the stage ends the build there: stages that run something.
    bool stoppable;
};

// A build runs these in order for as long as each gives Next; Record ends it.
constexpr StageStep kStages[] = {{Admit, false},  {Start, false},      {BeginRecord, false}, {Fetch, true},
                                 {Compile, true}, {CheckOutput, true}, {PostBuild, true}};

} // namespace

namespace {

// The build, counted among the running ones by `registration` from before its thread began.
void RunRegistered(ServerParts& server, const std::shared_ptr<BuildRequest>& request,
                   CBuildRegistry::Registration& registration)
{
    if (!request || !request->HasConnection() || !server.context.running) {
        Event("Error calling Build thread !!!", EventPriority::Error);
        if (request && request->bHolds) {
            std::lock_guard<std::recursive_mutex> guard(server.config.Lock());
            Release(server, FindBuiltProject(server.config, request->nProjectId), request->nProjectId);
        }
        return;
    }
    request->AttachStop(&registration.Stop());
    BuildContext build(server, request, registration.Stop());
    // Each command's group goes into the record as it starts, so that a start after a killed
    // server finds what to end.
    registration.Stop().SetGroupObserver([&build](const ProcessGroupId& group) {
        BuildRecord& record = build.record;
        record.processGroup = group.group;
        record.processStarted = group.leaderStart;
        record.processBoot = group.boot;
        if (group.IsSet())
            build.server.records.Write(record, build.historyKeep);
    });
    StageResult result = StageResult::Next;
    for (const StageStep& stage : kStages) {
        result = stage.stoppable && build.stop.IsStopped() ? StageResult::Stopped : stage.run(build);
        if (result != StageResult::Next)
            break;
    }
    if (result != StageResult::Refused)
        Record(build, result);
    request->AttachStop(nullptr);
}

} // namespace

int RunBuild(ServerParts& server, std::shared_ptr<BuildRequest> request)
{
    CBuildRegistry::Registration registration(server.builds);
    RunRegistered(server, request, registration);
    return 0;
}

void StartBuildThread(ServerParts& server, std::shared_ptr<BuildRequest> request)
{
    // Registered before the thread exists: a stop that comes before the thread runs waits for
    // it instead of freeing what it is about to use.
    auto registration = std::make_unique<CBuildRegistry::Registration>(server.builds);
    try {
        std::thread([&server, request, registration = std::move(registration)]() mutable {
            RunRegistered(server, request, *registration);
            registration.reset();
        }).detach();
    } catch (const std::system_error&) {
        Event("Error calling Build thread !!!", EventPriority::Error);
        if (request && request->bHolds) {
            std::lock_guard<std::recursive_mutex> guard(server.config.Lock());
            Release(server, FindBuiltProject(server.config, request->nProjectId), request->nProjectId);
        }
    }
}

std::shared_ptr<BuildRequest> QueueBuild(ServerParts& server, int index, std::shared_ptr<BuildRequest> request,
                                         BuildReporter* from)
{
    ProjectInfo& live = server.config.Projects[static_cast<size_t>(index)];
    CopyCut(request->szProject, live.Name, sizeof request->szProject);
    if (!live.Busy) {
        Hold(server, live, request);
        StartBuildThread(server, request);
        return request;
    }
    const std::shared_ptr<BuildRequest> holder = server.builds.Holder(live.Id);
    const QByteArray builder = holder ? QByteArray(holder->szLogin) : QByteArrayLiteral("another user");
    if (holder)
        from->SendToRequester(BusyLine(live.Name, *holder).constData());
    std::shared_ptr<BuildRequest> waiting = server.builds.FindQueued(live.Id, request->szLogin);
    int position = 0;
    if (waiting) {
        waiting->AddRequester(from, request->bNewerClient);
        position = server.builds.QueuePosition(waiting.get());
    } else {
        waiting = request;
        position = server.builds.Enqueue(live.Id, request);
    }
    if (position == 0) {
        from->SendToRequester(proto::ERRBUSY);
        return nullptr;
    }
    from->SendToRequester(FormatText(proto::LOG_QUEUED_FMT, live.Name, position, builder.constData()).constData());
    Event(FormatText("BUILD of %s by %s queued at position %d", live.Name, request->szLogin, position));
    return waiting;
}

QByteArray BusyLine(const char* project, const BuildRequest& holder)
{
    const QByteArray since =
        QDateTime::fromSecsSinceEpoch(holder.nStarted).toString(QStringLiteral("HH:mm:ss")).toLatin1();
    return FormatText(proto::LOG_BUILT_BY_FMT, project, holder.szLogin, since.constData(),
                      DurationText(Now() - holder.nStarted).constData());
}

} // namespace ryx
