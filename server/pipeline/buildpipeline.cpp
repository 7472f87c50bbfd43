#include "server/pipeline/buildpipeline.h"

#include "common/util/eventlog.h"
#include "common/util/processrunner.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "server/pipeline/buildoutput.h"
#include "server/core/serverparts.h"
#include "server/pipeline/sourcefetch.h"
#include "server/core/buildrequest.h"

#include <QDateTime>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace ryx {

namespace {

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

} // namespace

int RunBuild(ServerParts& server, std::shared_ptr<BuildRequest> request)
{
    CBuildRegistry::Registration registration(server.builds);
    if (!request || !request->HasConnection() || !server.context.running) {
        Event("Error calling Build thread !!!");
        return 0;
    }
    BuildRequest& req = *request;
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastSent = Clock::now();
    auto send = [&req, &lastSent](const QByteArray& text) {
        if (req.Send(text.constData()))
            lastSent = Clock::now();
    };
    const QByteArray login(req.szLogin);
    const int userId = req.nUserId;

    ServerConfig& config = server.config;
    ProjectInfo project;
    int keepAliveSeconds = ServerConfig::DefaultKeepAliveInterval;
    {
        std::unique_lock<std::recursive_mutex> lock(config.Lock());
        const int index = config.FindProject(req.szProject);
        if (index < 0) {
            lock.unlock();
            Event(FormatText("wrong project name to build :%s", req.szProject));
            send("ERRPRJNAME");
            return 0;
        }
        ProjectInfo& live = config.Projects[static_cast<size_t>(index)];
        if (config.FindRight(userId, live.Id) == 0) {
            const QByteArray name(live.Name);
            lock.unlock();
            send("ERRRIGHTS");
            Event(FormatText("Build denied, %s has no permission on project %s", login.constData(), name.constData()));
            return 0;
        }
        if (live.Busy) {
            const QByteArray name(live.Name);
            lock.unlock();
            send("ERRBUSY");
            Event(FormatText("BUILD denied, project %s is beeing compiled by someone else", name.constData()));
            return 0;
        }
        live.Busy = 1;
        project = live;
        keepAliveSeconds = config.KeepAliveInterval;
    }
    const char* name = project.Name;
    ProcessStop& stop = registration.Stop();

    BuildOutput output(name, project.SendOutput, send);
    const bool outputOpen = output.Open(
        server.context.programFolder,
        FormatText(
            "Build of %s by %s, %s", name, login.constData(),
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1().constData()));

    // Runs one command of the build with its output captured; a quiet client hears that the
    // build is alive every keepAliveSeconds.
    auto runCommand = [&](const char* commandLine, const char* startFolder) {
        output.Command(commandLine);
        const Clock::time_point started = Clock::now();
        ProcessRun run;
        run.commandLine = commandLine;
        run.startFolder = startFolder;
        run.stop = &stop;
        run.onLine = [&output](const QByteArray& line) { output.Line(line); };
        run.tickMs = 250;
        run.onTick = [&] {
            const Clock::time_point now = Clock::now();
            if (now - lastSent < std::chrono::seconds(keepAliveSeconds))
                return;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
            send(FormatText("LOG %s: still building, %d s", name, static_cast<int>(seconds)));
        };
        const ProcessEnd end = RunProcessGroup(run);
        output.End(end);
        return end;
    };
    auto accepted = [&project](const ProcessEnd& end) {
        return end.Succeeded() || (project.IgnoreExitCode != 0 && end.kind == ProcessEnd::Exited);
    };
    // "Error code: N" for exit codes and failures to start; the way it ended otherwise.
    auto endText = [](const ProcessEnd& end) {
        if (end.kind == ProcessEnd::Exited || end.kind == ProcessEnd::NotStarted)
            return FormatText("Error code: %d", end.kind == ProcessEnd::Exited ? end.code : -1);
        return end.Text();
    };

    send(FormatText("BUILDSTART %s", name));

    int result = 0;
    const bool fromGit = project.GitUrl[0] != '\0';
    if (fromGit || project.VssName[0] != '\0') {
        FetchOutput fetch;
        fetch.stop = &stop;
        fetch.notice = server.notice;
        fetch.onCommand = [&output](const QByteArray& commandLine) { output.Command(commandLine); };
        fetch.onLine = [&output](const QByteArray& line) { output.Line(line); };
        fetch.onEnd = [&output](const ProcessEnd& end) { output.End(end); };
        result = FetchProjectSources(config, project, &fetch);
        if (result != 0 && !req.IsDetached()) {
            output.SendTail();
            if (fromGit) {
                send(BuildOutput::LogMessage(fetch.failure));
                send("ERRVSS");
                Event(FormatText("%s: getting sources from git failed, %s", name, fetch.failure.constData()));
            } else {
                send("ERRVSS");
                const bool coded = fetch.end.kind == ProcessEnd::Exited || result == -1;
                Event(coded ? FormatText("%s: VSS getting sources failed, error code: %d", name, result)
                            : FormatText("%s: VSS getting sources failed, %s", name, fetch.end.Text().constData()));
            }
        } else if (result == 0 && fromGit) {
            const QByteArray at = FormatText("%s: sources at %s (%s)", name, fetch.commit.constData(),
                                             fetch.subject.constData());
            Event(at);
            send(BuildOutput::LogMessage(at));
        }
    }

    if (result == 0) {
        send("GETVSSOK");
        if (project.CompileCmd[0] != '\0') {
            send(FormatText("LOG %s: Building begin...", name));
            // An old output must not pass for a new one.
            if (project.Compiled[0] != '\0')
                QFile::remove(QFile::decodeName(project.Compiled));
            const char* startFolder = project.CompileDir[0] != '\0' ? project.CompileDir : project.OutPath;
            const ProcessEnd end = runCommand(project.CompileCmd, startFolder);
            if (!accepted(end)) {
                result = -1;
                if (!req.IsDetached()) {
                    output.SendTail();
                    send("ERRBUILD");
                    Event(FormatText("%s Build cmd failed, %s", name, endText(end).constData()));
                }
            } else {
                Event(FormatText("Building %s finished, user:%s", name, login.constData()));
                if (project.Compiled[0] != '\0') {
                    unsigned long size = 0;
                    QDateTime written;
                    if (GetFileInfo(project.Compiled, &size, &written)) {
                        const QDateTime t = written.toLocalTime();
                        send(FormatText("LOG Builded file %s : size=%lu, time: %02d.%02d.%d %02d:%02d:%02d",
                                        project.Compiled, size, t.date().day(), t.date().month(), t.date().year(),
                                        t.time().hour(), t.time().minute(), t.time().second()));
                    } else {
                        Event(FormatText("Warning: file %s not exist, Build failed !", project.Compiled));
                        output.SendTail();
                        send(FormatText("ALRT Warning: file %s not exist, Build failed !", project.Compiled));
                        result = 1;
                    }
                }
            }
        }
        if (result == 0 && project.PostProcessCmd[0] != '\0') {
            Event("Running post-compile script...");
            send("LOG Running post-compile script...");
            QByteArray commandLine(project.PostProcessCmd);
            commandLine.replace("<<FILE>>", project.Compiled);
            const ProcessEnd end = runCommand(commandLine.constData(), project.OutPath);
            if (end.kind == ProcessEnd::NotStarted) {
                result = -1;
                output.SendTail();
                send("LOG Error executing post-compile script !");
                Event("Error executing post-compile script !");
            } else if (!accepted(end)) {
                result = 2;
                output.SendTail();
                send("ERRPBUILD");
                Event(FormatText("Post-compile script of %s failed, %s", name, endText(end).constData()));
            } else {
                Event("Post-compile script finished");
                send("LOG Post-compile script finished");
            }
        }
    }

    send("BUILDEND");
    output.Close();
    if (outputOpen)
        Event(FormatText("%s: build output in %s", name, QFile::encodeName(output.FilePath()).constData()));
    else
        Event(FormatText("%s: build output cannot be written to %sbuilds", name,
                         QFile::encodeName(server.context.programFolder).constData()));

    {
        const QDateTime now = QDateTime::currentDateTime();
        std::lock_guard<std::recursive_mutex> guard(config.Lock());
        if (ProjectInfo* live = FindBuiltProject(config, project.Id)) {
            if (result == 0) {
                std::snprintf(live->LastBuildTime, sizeof live->LastBuildTime, "%d.%02d.%02d %02d:%02d",
                              now.date().year(), now.date().month(), now.date().day(), now.time().hour(),
                              now.time().minute());
                live->LastBuildUser = userId;
                config.ConfigModified = true;
            }
            live->Busy = 0;
        }
    }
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
