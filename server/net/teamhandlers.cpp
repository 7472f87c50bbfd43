// The handlers of the newer messages: the announcement, the queued build, the history, the logs,
// following and cancelling a build. Each request but the announcement needs the build right on
// its project; a project without it is answered as one that does not exist.

#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "server/core/serverparts.h"
#include "server/net/handling.h"
#include "server/net/logstream.h"
#include "server/net/serversoc.h"
#include "server/pipeline/buildpipeline.h"

#include <QDateTime>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

namespace ryx {

namespace {

// "12" or "12 rest": the number, and the rest (null without one); false for anything else.
bool SplitNumber(const char* argument, int* number, const char** rest)
{
    // The digits must end at the text's end or at a space. "12" gives 12 and a null rest, "12
    // demo" gives 12 and "demo"; "", " 12" and "12x" are refused. "12 " gives a rest that is empty
    // but not null, which the callers treat as a project name. The rest points into the argument
    // and lives only as long as it does.
    const char* p = argument;
    // isdigit is undefined for a negative char, which a byte above 127 can be, hence the cast.
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (p == argument || (*p != '\0' && *p != ' '))
        return false;
    *number = LeadingInt(argument);
    *rest = *p == ' ' ? p + 1 : nullptr;
    return true;
}

// The ten fields of "HISTREC", separated by tabs.
QByteArray HistoryLine(const BuildRecord& r)
{
    const bool running = r.result == "running";
    // The duration's end: a build from 100 to 160 gives 60 seconds, one still running at 130 gives
    // 30, and one that has no end yet is not running gives 0. The max below keeps a clock that was
    // set back from giving a negative duration.
    const qint64 until = r.end != 0 ? r.end : running ? QDateTime::currentSecsSinceEpoch() : r.start;
    // An unknown end or exit code stays as an empty field, so the later fields keep their places.
    QByteArrayList fields{QByteArray::number(r.id),
                          r.project,
                          r.login,
                          BuildRecord::TimeText(r.start),
                          r.end != 0 ? BuildRecord::TimeText(r.end) : QByteArray(),
                          QByteArray::number(std::max<qint64>(until - r.start, 0)),
                          r.result,
                          r.stage,
                          r.exitCode ? QByteArray::number(*r.exitCode) : QByteArray(),
                          r.revision};
    // A tab inside a value would shift the fields after it, and a newline would break the record's
    // single line.
    for (QByteArray& field : fields) {
        field.replace('\t', ' ');
        field.replace('\n', ' ');
    }
    return BuildRequest::Message(proto::HISTREC, fields.join('\t'));
}

} // namespace

int CServerSoc::BuildableProject(const char* name) const
{
    // The index holds only while the lock is held; a handler that goes on without it copies the
    // name or id out first, as HandleGetLog does.
    const ServerConfig& config = m_server.config;
    const int index = config.FindProject(name);
    if (index < 0 || config.FindRight(m_identity.m_nUserId, config.Projects[size_t(index)].Id) == 0)
        return -1;
    return index;
}

std::shared_ptr<BuildRequest> CServerSoc::NewRequest(const char* project)
{
    auto request = std::make_shared<BuildRequest>();
    // The texts are copied into the request's own arrays and cut to their size, so a build thread
    // can read them without touching this socket.
    CopyCut(request->szProject, project, sizeof request->szProject);
    CopyCut(request->szLogin, m_identity.m_szLogin, sizeof request->szLogin);
    CopyCut(request->szPeer, PeerAddress().toLatin1().constData(), sizeof request->szPeer);
    request->nUserId = m_identity.m_nUserId;
    // Taken as it is now: a later announcement does not change requests already made.
    request->bNewerClient = m_bNewerClient;
    request->SetConnection(this);
    return request;
}

void CServerSoc::Track(const std::shared_ptr<BuildRequest>& request)
{
    // Only weak pointers are kept, so the list keeps no ended build alive; dropping the expired
    // ones here stops it from growing on a long connection.
    std::erase_if(m_pBuildRequests, [](const std::weak_ptr<BuildRequest>& r) { return r.expired(); });
    // The same request may come twice, for example when a client cancels a build it queued itself.
    const bool known = std::any_of(m_pBuildRequests.begin(), m_pBuildRequests.end(),
                                   [&request](const std::weak_ptr<BuildRequest>& r) { return r.lock() == request; });
    if (!known)
        m_pBuildRequests.push_back(request);
}

void CServerSoc::HandleCaps(Handling& handling)
{
    // The answer carries the level agreed on: a client asking for more than CapsLevel is told
    // CapsLevel, and 0 switches the newer messages off again.
    const int level = std::clamp(LeadingInt(handling.argument), 0, proto::CapsLevel);
    m_bNewerClient = level > 0;
    std::snprintf(handling.reply, ReplySize, proto::RYXCAPS_FMT, level);
}

void CServerSoc::HandleQueuedBuild(Handling& handling)
{
    const int index = BuildableProject(handling.argument);
    if (index < 0) {
        CopyCut(handling.reply, proto::ERRPRJNAME, ReplySize);
        return;
    }
    const std::shared_ptr<BuildRequest> waiting = QueueBuild(m_server, index, NewRequest(handling.argument), this);
    if (!waiting)
        return;
    Track(waiting);
    // One timer serves all waiting requests of the connection. Starting it again for a second one
    // would put off the first one's next line. The interval is at least 1 second, as a timer of 0
    // ms would fire without pause.
    if (m_server.builds.QueuePosition(waiting.get()) > 0 && !m_queueTimer.isActive())
        m_queueTimer.start(std::max(m_server.config.KeepAliveInterval, 1) * 1000);
}

void CServerSoc::SayQueuePositions()
{
    bool waiting = false;
    for (const std::weak_ptr<BuildRequest>& weak : m_pBuildRequests) {
        // The shared pointer keeps the request alive while its position is asked for and its
        // project name is read.
        const std::shared_ptr<BuildRequest> request = weak.lock();
        const int position = request ? m_server.builds.QueuePosition(request.get()) : 0;
        if (position == 0)
            continue;
        waiting = true;
        SendToRequester(FormatText(proto::LOG_STILL_QUEUED_FMT, request->szProject, position).constData());
    }
    // The timer ends itself once nothing waits; HandleQueuedBuild starts it for the next queued
    // request.
    if (!waiting)
        m_queueTimer.stop();
}

void CServerSoc::HandleHistory(Handling& handling)
{
    int limit = 0;
    const char* project = nullptr;
    if (!SplitNumber(handling.argument, &limit, &project)) {
        proto::UnknownCommandReply(handling.reply, ReplySize,
                                   (proto::HISTORY + QByteArray(handling.argument)).constData());
        return;
    }
    // Only names are taken out of the configuration, so the lock can go before the records are
    // read.
    QList<QByteArray> names;
    {
        std::lock_guard lock(m_server.config.Lock());
        // Without a project the history covers each project the user may build; with one, only
        // that project.
        if (project) {
            const int index = BuildableProject(project);
            if (index < 0) {
                CopyCut(handling.reply, proto::ERRPRJNAME, ReplySize);
                return;
            }
            names = {QByteArray(m_server.config.Projects[size_t(index)].Name)};
        } else {
            names = ProjectNamesOf(m_identity.m_nUserId);
        }
    }
    // Without any lock: this waits for the records' thread.
    for (const BuildRecord& record : m_server.records.History(names, limit))
        SendToRequester(HistoryLine(record).constData());
    // Given also when no record was found, so the client can tell an empty history from a missing
    // answer.
    CopyCut(handling.reply, proto::EHISTORY, ReplySize);
}

void CServerSoc::HandleGetLog(Handling& handling)
{
    int number = 0;
    const char* project = nullptr;
    if (!SplitNumber(handling.argument, &number, &project) || !project) {
        proto::UnknownCommandReply(handling.reply, ReplySize,
                                   (proto::GETLOG + QByteArray(handling.argument)).constData());
        return;
    }
    // Copies that stay good after the lock is let go; the lookup of the record and the log stream
    // need no configuration.
    QByteArray name;
    int projectId = 0;
    {
        std::lock_guard lock(m_server.config.Lock());
        const int index = BuildableProject(project);
        if (index < 0) {
            CopyCut(handling.reply, proto::ERRPRJNAME, ReplySize);
            return;
        }
        name = m_server.config.Projects[size_t(index)].Name;
        projectId = m_server.config.Projects[size_t(index)].Id;
    }
    const std::optional<BuildRecord> record = m_server.records.Find(name, number);
    if (!record) {
        SendToRequester(FormatText(proto::ERRLOG_NO_BUILD_FMT, number, name.constData()).constData());
        return;
    }
    // A running build's log goes on until its end.
    std::shared_ptr<BuildRequest> running = m_server.builds.Holder(projectId);
    // The holder is whatever build has the project now. If build 15 runs and the log of 12 is
    // asked for, 12's log is sent without waiting for 15.
    if (running && running->nNumber != record->id)
        running.reset();
    // As a child of this socket, the stream is deleted with it if the connection ends first.
    auto* stream = new CLogStream(*this, CLogStream::Kind::Chunks, record->logFile, running, this);
    if (record->logFile.isEmpty() || !stream->Begin()) {
        delete stream;
        SendToRequester(FormatText(proto::ERRLOG_NOT_KEPT_FMT, record->id, name.constData()).constData());
        return;
    }
    // Deleted from the event loop, not inside the signal, since the stream may still be running
    // its own code when it emits finished.
    connect(stream, &CLogStream::finished, stream, &QObject::deleteLater);
}

std::shared_ptr<BuildRequest> CServerSoc::RunningBuildOf(Handling& handling, QByteArray* name)
{
    const int index = BuildableProject(handling.argument);
    if (index < 0) {
        CopyCut(handling.reply, proto::ERRPRJNAME, ReplySize);
        return nullptr;
    }
    const ProjectInfo& project = m_server.config.Projects[size_t(index)];
    *name = project.Name;
    // The returned pointer keeps the request alive for the caller, even if the build ends
    // meanwhile. The holder may already have ended, so that is checked as well.
    std::shared_ptr<BuildRequest> build = m_server.builds.Holder(project.Id);
    if (!build || build->IsEnded()) {
        SendToRequester(FormatText(proto::ERRNOBUILD_FMT, project.Name).constData());
        return nullptr;
    }
    return build;
}

void CServerSoc::HandleFollow(Handling& handling)
{
    QByteArray name;
    const std::shared_ptr<BuildRequest> build = RunningBuildOf(handling, &name);
    if (!build)
        return;
    // No log file is named here: the lines come from the running build itself.
    auto* stream = new CLogStream(*this, CLogStream::Kind::Lines, {}, build, this);
    if (!stream->Begin()) {
        delete stream;
        SendToRequester(FormatText(proto::ERRNOBUILD_FMT, name.constData()).constData());
        return;
    }
    connect(stream, &CLogStream::finished, stream, &QObject::deleteLater);
    // Before the stream's first line: it sends only from the event loop.
    SendToRequester(FormatText(proto::FOLLOWING_FMT, build->nNumber, name.constData()).constData());
}

void CServerSoc::HandleCancel(Handling& handling)
{
    QByteArray name;
    // The build right is enough to cancel; whether this user started the build is not checked.
    const std::shared_ptr<BuildRequest> build = RunningBuildOf(handling, &name);
    if (!build)
        return;
    // It may have ended meanwhile.
    if (!build->Cancel(m_identity.m_szLogin, this)) {
        SendToRequester(FormatText(proto::ERRNOBUILD_FMT, name.constData()).constData());
        return;
    }
    // Cancel was given this socket, so the request is tracked like one of the connection's own,
    // but only once the cancel was accepted.
    Track(build);
    EventLog::Instance().AddEvent(
        FormatText("%s: build %d is being cancelled by %s", name.constData(), build->nNumber, m_identity.m_szLogin)
            .constData(),
        true);
}

} // namespace ryx
