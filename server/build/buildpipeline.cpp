/*
 * Carries out one build request on a detached thread, sending progress to the client as text
 * replies and writing events to the log. The project is looked up, checked and marked busy under
 * g_serverLock, then copied, so that fetching, compiling and the post-compile script run without
 * the lock. One result value links the stages: only 0 lets the next one start and the build be
 * recorded. A last locked step updates the live record and clears the busy mark.
 */
#include "server/build/buildpipeline.h"

#include "common/util/eventlog.h"
#include "common/util/utils.h"
#include "server/build/sourcefetch.h"
#include "server/config/serverconfig.h"
#include "server/net/buildrequest.h"
#include "server/net/serverlock.h"

#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <system_error>
#include <thread>

namespace ryx {

namespace {

void Event(const QByteArray& text)
{
    AddEvent(QString::fromLocal8Bit(text), true);
}

// Measures the text with a first snprintf, then writes it with a second: "BUILDSTART %s" with
// "abc" gives 14 bytes. The + 1 is the terminator, for which QByteArray keeps room behind its
// data. An encoding error (negative length) gives an empty text.
QByteArray Format(const char* format, auto... args)
{
    const int n = std::snprintf(nullptr, 0, format, args...);
    QByteArray out(n < 0 ? 0 : n, '\0');
    if (n > 0)
        std::snprintf(out.data(), static_cast<size_t>(n) + 1, format, args...);
    return out;
}

// The live record of a build's project, found again by Id: the preferences may have replaced
// the list meanwhile. Among records sharing an Id, the one this build marked busy comes first.
ProjectInfo* FindBuiltProject(ServerConfig& config, int id)
{
    // Stays null when the preferences removed the project during the build; the caller then
    // updates nothing.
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

int RunBuild(std::shared_ptr<BuildRequest> request)
{
    if (!request || !request->HasConnection() || !Server().running) {
        Event("Error calling Build thread !!!");
        return 0;
    }
    BuildRequest& req = *request;
    auto send = [&req](const QByteArray& text) { req.Send(text.constData()); };
    const QByteArray login(req.szLogin);
    const int userId = req.nUserId;

    ServerConfig& config = ServerConfig::Instance();
    ProjectInfo project;
    {
        // A unique_lock, so that each refusal below can release it before replying and logging.
        // The name is copied first, since `live` must not be read without the lock.
        std::unique_lock<std::recursive_mutex> lock(g_serverLock);
        const int index = config.FindProject(req.szProject);
        if (index < 0) {
            lock.unlock();
            Event(Format("wrong project name to build :%s", req.szProject));
            send("ERRPRJNAME");
            return 0;
        }
        ProjectInfo& live = config.Projects[static_cast<size_t>(index)];
        if (config.FindRight(userId, live.Id) == 0) {
            const QByteArray name(live.Name);
            lock.unlock();
            send("ERRRIGHTS");
            Event(Format("Build denied, %s has no permission on project %s", login.constData(), name.constData()));
            return 0;
        }
        if (live.Busy) {
            const QByteArray name(live.Name);
            lock.unlock();
            send("ERRBUSY");
            Event(Format("BUILD denied, project %s is beeing compiled by someone else", name.constData()));
            return 0;
        }
        // Tested and set under one hold of the lock, so of two requests for the same project the
        // second sees it busy.
        live.Busy = 1;
        project = live;
    }
    const char* name = project.Name;

    send(Format("BUILDSTART %s", name));

    int result = 0;
    // Without a VssName the result stays 0, and the client still gets GETVSSOK.
    if (project.VssName[0] != '\0')
        result = FetchProjectSources(project);

    if (result != 0) {
        if (!req.IsDetached()) {
            send("ERRVSS");
            Event(Format("%s: VSS getting sources failed, error code: %d", name, result));
        }
    } else {
        send("GETVSSOK");
        if (project.CompileCmd[0] != '\0') {
            send(Format("LOG %s: Building begin...", name));
            // An old output must not pass for a new one.
            if (project.Compiled[0] != '\0')
                QFile::remove(QFile::decodeName(project.Compiled));
            const char* startFolder = project.CompileDir[0] != '\0' ? project.CompileDir : project.OutPath;
            result = RunProcess(project.CompileCmd, -1, startFolder, nullptr, nullptr);
            // Any other result, say 2, is logged as finished and the output file looked up, but
            // being nonzero it still rules out the post-compile script and the record of the
            // build.
            if (result == -1) {
                if (!req.IsDetached()) {
                    send("ERRBUILD");
                    Event(Format("%s Build cmd failed, Error code: %d", name, -1));
                }
            } else {
                Event(Format("Building %s finished, user:%s", name, login.constData()));
                if (project.Compiled[0] != '\0') {
                    unsigned long size = 0;
                    QDateTime written;
                    if (GetFileInfo(project.Compiled, &size, &written)) {
                        const QDateTime t = written.toLocalTime();
                        send(Format("LOG Builded file %s : size=%lu, time: %02d.%02d.%d %02d:%02d:%02d",
                                    project.Compiled, size, t.date().day(), t.date().month(), t.date().year(),
                                    t.time().hour(), t.time().minute(), t.time().second()));
                    } else {
                        Event(Format("Warning: file %s not exist, Build failed !", project.Compiled));
                        send(Format("ALRT Warning: file %s not exist, Build failed !", project.Compiled));
                        // Turns a command that ended with 0 but left no output file into a failed
                        // build.
                        result = 1;
                    }
                }
            }
        }
        if (result == 0 && project.PostProcessCmd[0] != '\0') {
            Event("Running post-compile script...");
            send("LOG Running post-compile script...");
            QByteArray commandLine(project.PostProcessCmd);
            // Replaces every occurrence; without a Compiled path the placeholder becomes empty.
            commandLine.replace("<<FILE>>", project.Compiled);
            result = RunProcess(commandLine.constData(), -1, project.OutPath, nullptr, nullptr);
            if (result == -1) {
                send("LOG Error executing post-compile script !");
                Event("Error executing post-compile script !");
            } else {
                Event("Post-compile script finished");
                send("LOG Post-compile script finished");
            }
        }
    }

    // Sent after ERRVSS and ERRBUILD too.
    send("BUILDEND");

    {
        const QDateTime now = QDateTime::currentDateTime();
        std::lock_guard<std::recursive_mutex> guard(g_serverLock);
        if (ProjectInfo* live = FindBuiltProject(config, project.Id)) {
            if (result == 0) {
                std::snprintf(live->LastBuildTime, sizeof live->LastBuildTime, "%d.%02d.%02d %02d:%02d",
                              now.date().year(), now.date().month(), now.date().day(), now.time().hour(),
                              now.time().minute());
                live->LastBuildUser = userId;
                config.ConfigModified = true;
            }
            // Cleared whatever the result, else later requests for this project would get ERRBUSY.
            live->Busy = 0;
        }
    }
    return 0;
}

void StartBuildThread(std::shared_ptr<BuildRequest> request)
{
    try {
        // The thread takes over the shared pointer, which keeps the request alive after this
        // function returns.
        std::thread(RunBuild, std::move(request)).detach();
    } catch (const std::system_error&) {
        Event("Error calling Build thread !!!");
    }
}

} // namespace ryx
