// The answers of /api/ and /metrics, for a caller already checked: each project a caller names
// must be one it may build, and one it may not is answered as one that does not exist.

#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "server/core/serverparts.h"
#include "server/net/peeraddress.h"
#include "server/pipeline/buildpipeline.h"
#include "server/web/webserver.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>
#include <mutex>

namespace ryx {

namespace {

using Status = QHttpServerResponse::StatusCode;

QHttpServerResponse Error(Status status, const QString& text)
{
    return QHttpServerResponse(QJsonObject{{QStringLiteral("error"), text}}, status);
}

QHttpServerResponse NoProject()
{
    return Error(Status::NotFound, QStringLiteral("no such project"));
}

QString Text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

// An end of 0 means the build still runs: end is sent as empty text and seconds count up to now.
// Start 1000 and end 1090 give 90; with no end and the clock at 1030, 30. A clock behind the start
// gives 0. The log entry tells only whether a log file is named, not whether it still exists.
QJsonObject RecordJson(const BuildRecord& r)
{
    QJsonObject o{{QStringLiteral("build"), r.id},
                  {QStringLiteral("project"), Text(r.project)},
                  {QStringLiteral("login"), Text(r.login)},
                  {QStringLiteral("start"), Text(BuildRecord::TimeText(r.start))},
                  {QStringLiteral("end"), r.end != 0 ? Text(BuildRecord::TimeText(r.end)) : QString()},
                  {QStringLiteral("seconds"),
                   qint64(std::max<qint64>((r.end != 0 ? r.end : QDateTime::currentSecsSinceEpoch()) - r.start, 0))},
                  {QStringLiteral("result"), Text(r.result)},
                  {QStringLiteral("stage"), Text(r.stage)},
                  {QStringLiteral("revision"), Text(r.revision)},
                  {QStringLiteral("log"), !r.logFile.isEmpty()}};
    if (r.exitCode)
        o.insert(QStringLiteral("exitCode"), *r.exitCode);
    if (!r.cancelledBy.isEmpty())
        o.insert(QStringLiteral("cancelledBy"), Text(r.cancelledBy));
    return o;
}

// A POST names the project in its JSON body, other methods in the query. A body that is no JSON
// object, or has no text under project, ends as an empty name: BuildableProject refuses that,
// while History takes it for all projects of the caller.
QByteArray ProjectOf(const WebCall& call)
{
    if (call.method == QHttpServerRequest::Method::Post)
        return QJsonDocument::fromJson(call.body).object().value(QStringLiteral("project")).toString().toUtf8();
    return call.query.queryItemValue(QStringLiteral("project"), QUrl::FullyDecoded).toUtf8();
}

// A number of the query; `fallback` when absent or no number.
qint64 QueryNumber(const WebCall& call, const char* name, qint64 fallback)
{
    bool ok = false;
    // Text that is no number, or a number beyond 64 bits, clears ok, so limit=abc gives History
    // its 100.
    const qint64 n = call.query.queryItemValue(QLatin1String(name)).toLongLong(&ok);
    return ok ? n : fallback;
}

// A file name of letters, digits, '.', '-' and '_' only.
QByteArray SafeFileName(const QByteArray& name)
{
    // Each other byte becomes one '_': "My Tool" gives "My_Tool".
    QByteArray safe = name;
    for (char& c : safe)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    return safe;
}

// The bytes a file has when opened, read as they are asked for: the answer's length holds
// while a running build writes on, and a long log is never all in memory.
class FileSlice : public QIODevice
{
public:
    explicit FileSlice(const QString& path) : m_file(path) {}
    // The size is taken once, after the file is open, and readData keeps to it. A file that cannot
    // be opened leaves the slice closed.
    bool open(OpenMode mode) override
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return false;
        m_size = m_file.size();
        return QIODevice::open(mode);
    }
    qint64 size() const override { return m_size; }
    // Both positions must move together: the base class counts for its reader, while readData
    // measures what is left by m_file.
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file.seek(pos); }

protected:
    // Stops at m_size even if the file has grown: a log of 1000 bytes when opened and 1500 now
    // still gives 1000. At the end it returns 0.
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 left = m_size - m_file.pos();
        return left <= 0 ? 0 : m_file.read(data, std::min(maxSize, left));
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile m_file;
    qint64 m_size = 0;
};

} // namespace

// Index into config.Projects, or -1 when the name is empty, unknown or without a right for this
// user. Callers hold the configuration's lock from before this call until they are done with the
// index, as a change of the list could make it mean another project.
int CWebServer::BuildableProject(int userId, const QByteArray& name) const
{
    const ServerConfig& config = m_parts.config;
    // The configuration's names are C strings: "Tool\0x" would be taken for "Tool".
    if (name.isEmpty() || name.contains('\0'))
        return -1;
    const int index = config.FindProject(name.constData());
    if (index < 0 || config.FindRight(userId, config.Projects[size_t(index)].Id) == 0)
        return -1;
    return index;
}

// Needs the configuration's lock held, like BuildableProject. A project missing from the rights
// counts as 0 and is left out. The names are copies, so History can use them after the lock is
// released.
QList<QByteArray> CWebServer::ProjectNamesOf(int userId) const
{
    const ServerConfig& config = m_parts.config;
    const QHash<int, int> rights = config.FindRightsOfUser(userId);
    QList<QByteArray> names;
    for (const ProjectInfo& project : config.Projects)
        if (rights.value(project.Id, 0) != 0)
            names.append(QByteArray(project.Name));
    return names;
}

// Lifetime and name are copied under the lock, and the session is made after it. The id goes out
// only in the cookie, which scripts of the page cannot read; the token goes out in the body, for
// the page to send back.
QHttpServerResponse CWebServer::Login(bool tls, int userId, const QByteArray& login)
{
    int minutes = ServerConfig::DefaultHttpSessionMinutes;
    QByteArray name;
    {
        std::lock_guard lock(m_parts.config.Lock());
        minutes = m_parts.config.HttpSessionMinutes;
        name = m_parts.config.GetUserFullName(userId);
    }
    const WebSession session = m_sessions.Create(userId, login, minutes);
    AddEvent(QStringLiteral("%1 - user authorized (web page)").arg(Text(login)), true);
    QHttpServerResponse response(QJsonObject{{QStringLiteral("login"), Text(login)},
                                             {QStringLiteral("name"), Text(name)},
                                             {QStringLiteral("token"), Text(session.token)}});
    // Max-Age is the session's lifetime in seconds, 30 minutes giving 1800, so browser and
    // m_sessions drop it at about the same time.
    QByteArray cookie = QByteArray(CookieName) + '=' + session.id +
                        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + QByteArray::number(qint64(minutes) * 60);
    // Only over TLS: a browser may refuse a Secure cookie that comes by plain HTTP, and the login
    // would not hold.
    if (tls)
        cookie += "; Secure";
    response.setHeader("Set-Cookie", cookie);
    return response;
}

// Lets a page loaded anew get its token again, since it cannot read the cookie. A caller without a
// session gets login and name only.
QHttpServerResponse CWebServer::Session(const WebCaller& caller) const
{
    QByteArray name;
    {
        std::lock_guard lock(m_parts.config.Lock());
        name = m_parts.config.GetUserFullName(caller.userId);
    }
    QJsonObject o{{QStringLiteral("login"), Text(caller.login)}, {QStringLiteral("name"), Text(name)}};
    if (caller.session)
        o.insert(QStringLiteral("token"), Text(caller.session->token));
    return QHttpServerResponse(o);
}

QHttpServerResponse CWebServer::Logout(const WebCaller& caller)
{
    if (caller.session)
        m_sessions.Remove(caller.session->id);
    QHttpServerResponse response(QJsonObject{{QStringLiteral("loggedOut"), true}});
    // Same name and path as in Login, or the browser would keep the old cookie; Max-Age=0 makes it
    // delete that one.
    response.setHeader("Set-Cookie", QByteArray(CookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return response;
}

// Works in two passes: under the configuration's lock it gathers what configuration and build
// queue know of each project the caller may build, then adds the last record to each row. The name
// is copied beside the JSON for the second pass, when the project list may have changed.
QHttpServerResponse CWebServer::Projects(const WebCaller& caller)
{
    struct Row
    {
        QJsonObject json;
        QByteArray name;
    };
    QList<Row> rows;
    {
        const ServerConfig& config = m_parts.config;
        std::lock_guard lock(config.Lock());
        const QHash<int, int> rights = config.FindRightsOfUser(caller.userId);
        for (const ProjectInfo& p : config.Projects) {
            if (rights.value(p.Id, 0) == 0)
                continue;
            QJsonObject o{{QStringLiteral("name"), Text(p.Name)},
                          {QStringLiteral("lastBuildTime"), Text(p.LastBuildTime)}};
            if (p.LastBuildUser != 0)
                for (const UserInfo& u : config.Users)
                    if (u.Id == p.LastBuildUser)
                        o.insert(QStringLiteral("lastBuildUser"), Text(u.Login));
            const std::shared_ptr<BuildRequest> holder = m_parts.builds.Holder(p.Id);
            if (holder && !holder->IsEnded())
                o.insert(QStringLiteral("building"),
                         QJsonObject{{QStringLiteral("build"), holder->nNumber},
                                     {QStringLiteral("login"), Text(holder->szLogin)},
                                     {QStringLiteral("since"), Text(BuildRecord::TimeText(holder->nStarted))}});
            // Looked up with the caller's login, so the place is that of its own request, not of
            // others waiting for the project.
            if (const auto queued = m_parts.builds.FindQueued(p.Id, caller.login.constData()))
                o.insert(QStringLiteral("queued"), m_parts.builds.QueuePosition(queued.get()));
            rows.append({o, QByteArray(p.Name)});
        }
    }
    // Without the lock: these wait for the records' thread.
    QJsonArray list;
    for (Row& row : rows) {
        if (const std::optional<BuildRecord> last = m_parts.records.Find(row.name, 0))
            row.json.insert(QStringLiteral("last"), RecordJson(*last));
        list.append(row.json);
    }
    return QHttpServerResponse(list);
}

// One project when the request names it, else all the caller may build. Rights are checked and
// names copied under the lock; the records are read after it.
QHttpServerResponse CWebServer::History(const WebCall& call, const WebCaller& caller)
{
    const QByteArray project = ProjectOf(call);
    // Clamped before the cast, so any 64-bit number fits: 0 gives 1, 50000 gives 10000.
    const int limit = int(std::clamp<qint64>(QueryNumber(call, "limit", 100), 1, 10000));
    QList<QByteArray> names;
    {
        std::lock_guard lock(m_parts.config.Lock());
        if (!project.isEmpty()) {
            const int index = BuildableProject(caller.userId, project);
            if (index < 0)
                return NoProject();
            names = {QByteArray(m_parts.config.Projects[size_t(index)].Name)};
        } else {
            names = ProjectNamesOf(caller.userId);
        }
    }
    QJsonArray list;
    if (!names.isEmpty())
        for (const BuildRecord& record : m_parts.records.History(names, limit))
            list.append(RecordJson(record));
    return QHttpServerResponse(list);
}

// With download null it answers one piece of the log as JSON, at most LogChunkBytes, and the
// reader comes back with next as its offset. With download set, *download gets the open device and
// a file name, and the returned Ok has no body; on an error *download is left as it was.
QHttpServerResponse CWebServer::Log(const WebCall& call, const WebCaller& caller, LogDownload* download)
{
    const bool whole = download != nullptr;
    const QByteArray project = ProjectOf(call);
    QByteArray name;
    int projectId = 0;
    {
        std::lock_guard lock(m_parts.config.Lock());
        const int index = BuildableProject(caller.userId, project);
        if (index < 0)
            return NoProject();
        name = m_parts.config.Projects[size_t(index)].Name;
        projectId = m_parts.config.Projects[size_t(index)].Id;
    }
    const qint64 asked = QueryNumber(call, "build", 0);
    // Not cut to an int: 4294967297 is no other name of build 1.
    if (asked < 0 || asked > std::numeric_limits<int>::max())
        return Error(Status::NotFound, QStringLiteral("no such build"));
    const int number = int(asked);
    // Whether it runs is asked before its record is read: a build ends by completing its record
    // first, so one seen ended is read complete, and one that ends meanwhile is only asked again.
    const std::shared_ptr<BuildRequest> holder = m_parts.builds.Holder(projectId);
    const bool holderRuns = holder && !holder->IsEnded();
    const std::optional<BuildRecord> record = m_parts.records.Find(name, number);
    // Without a record there is no file to send, so a download gets 404. A running build asked for
    // by its number gets an empty piece with next 0, and the reader can ask again.
    if (!record) {
        // Just started: its record is on its way to the database.
        if (!whole && holderRuns && number != 0 && holder->nNumber == number)
            return QHttpServerResponse(QJsonObject{{QStringLiteral("project"), Text(name)},
                                                   {QStringLiteral("build"), number},
                                                   {QStringLiteral("offset"), 0},
                                                   {QStringLiteral("next"), 0},
                                                   {QStringLiteral("size"), 0},
                                                   {QStringLiteral("running"), true},
                                                   {QStringLiteral("result"), QStringLiteral("running")},
                                                   {QStringLiteral("text"), QString()}});
        return Error(Status::NotFound, QStringLiteral("no such build"));
    }
    if (whole) {
        auto slice = std::make_unique<FileSlice>(record->logFile);
        if (record->logFile.isEmpty() || !slice->open(QIODevice::ReadOnly))
            return Error(Status::NotFound, QStringLiteral("the log of this build is not kept"));
        download->device = std::move(slice);
        download->fileName = SafeFileName(name) + '-' + QByteArray::number(record->id) + ".log";
        return QHttpServerResponse(Status::Ok);
    }
    QFile file(record->logFile);
    if (record->logFile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return Error(Status::NotFound, QStringLiteral("the log of this build is not kept"));
    // True only for the very build that holds the project; an older record counts as finished even
    // while a new build runs.
    const bool running = holderRuns && holder->nNumber == record->id;
    const qint64 size = file.size();
    // An offset past the end is cut to size and gives empty text, not an error.
    qint64 start = std::clamp<qint64>(QueryNumber(call, "offset", 0), 0, size);
    const qint64 tail = QueryNumber(call, "tail", -1);
    // tail takes precedence over offset. A file no longer than tail skips this and keeps the start
    // set above, 0 unless an offset was given.
    if (tail >= 0 && size - tail > 0) {
        // The last lines: from the first line that begins within the tail (a longer line: its end).
        start = size - tail;
        // Reads from one byte before the tail, so a tail that begins right at a line start finds
        // the newline at index 0 and keeps that line. With size 100 and tail 30, start is 70 and
        // the read begins at 69; a newline at index 5 is byte 74, so start becomes 75.
        file.seek(start - 1);
        const QByteArray before = file.read(std::min<qint64>(tail + 1, LogChunkBytes));
        const qsizetype newline = before.indexOf('\n');
        start = newline < 0 ? start : start + newline;
    }
    file.seek(start);
    QByteArray text = file.read(std::min<qint64>(size - start, LogChunkBytes));
    // While the build writes, only whole lines: the next answer starts at a line's beginning.
    if (running || text.size() == LogChunkBytes) {
        // A full chunk may end in mid-line or inside a UTF-8 character; cutting after the last
        // newline avoids both. In a finished log, a full chunk without a newline goes out as it
        // is.
        const qsizetype lastNewline = text.lastIndexOf('\n');
        if (lastNewline >= 0)
            text.truncate(lastNewline + 1);
        else if (running)
            text.clear();
    }
    return QHttpServerResponse(QJsonObject{{QStringLiteral("project"), Text(name)},
                                           {QStringLiteral("build"), record->id},
                                           {QStringLiteral("offset"), start},
                                           {QStringLiteral("next"), start + text.size()},
                                           {QStringLiteral("size"), size},
                                           {QStringLiteral("running"), running},
                                           {QStringLiteral("result"), Text(record->result)},
                                           {QStringLiteral("text"), Text(text)}});
}

// Answers 202 without waiting for the build's end, with either the place in the queue or the
// build's number. The right is checked and the request queued under one hold of the lock, so the
// index still means the same project.
QHttpServerResponse CWebServer::Build(const WebCall& call, const WebCaller& caller)
{
    const QByteArray project = ProjectOf(call);
    auto request = std::make_shared<BuildRequest>();
    CopyCut(request->szLogin, caller.login.constData(), sizeof request->szLogin);
    CopyCut(request->szPeer, PeerAddressText(call.client).toLatin1().constData(), sizeof request->szPeer);
    request->nUserId = caller.userId;
    request->bNewerClient = true;
    request->SetConnection(&m_reporter);
    std::shared_ptr<BuildRequest> waiting;
    QByteArray name;
    {
        std::lock_guard lock(m_parts.config.Lock());
        const int index = BuildableProject(caller.userId, project);
        if (index < 0)
            return NoProject();
        name = m_parts.config.Projects[size_t(index)].Name;
        CopyCut(request->szProject, name.constData(), sizeof request->szProject);
        waiting = QueueBuild(m_parts, index, request, &m_reporter);
    }
    if (!waiting)
        return Error(Status::ServiceUnavailable, QStringLiteral("the server is stopping"));
    // m_requests holds weak pointers and so keeps no request alive; those gone are cleared at each
    // new build, which keeps the list from growing without end.
    std::erase_if(m_requests, [](const std::weak_ptr<BuildRequest>& r) { return r.expired(); });
    m_requests.push_back(waiting);
    AddEvent(QStringLiteral("BUILD of %1 asked for by %2 on the web page").arg(Text(name), Text(caller.login)), true);
    const int position = m_parts.builds.QueuePosition(waiting.get());
    if (position > 0)
        return QHttpServerResponse(
            QJsonObject{{QStringLiteral("project"), Text(name)}, {QStringLiteral("queued"), position}},
            Status::Accepted);
    return QHttpServerResponse(
        QJsonObject{{QStringLiteral("project"), Text(name)}, {QStringLiteral("build"), waiting->nNumber}},
        Status::Accepted);
}

// The lock covers only the search for the project and its holder; the shared pointer keeps the
// request valid for Cancel after it. The answer is 202, as the build may still be stopping.
QHttpServerResponse CWebServer::Cancel(const WebCall& call, const WebCaller& caller)
{
    const QByteArray project = ProjectOf(call);
    std::shared_ptr<BuildRequest> build;
    QByteArray name;
    {
        std::lock_guard lock(m_parts.config.Lock());
        const int index = BuildableProject(caller.userId, project);
        if (index < 0)
            return NoProject();
        const ProjectInfo& p = m_parts.config.Projects[size_t(index)];
        name = p.Name;
        build = m_parts.builds.Holder(p.Id);
    }
    if (!build || !build->Cancel(caller.login, nullptr))
        return Error(Status::Conflict, QStringLiteral("no build of %1 runs").arg(Text(name)));
    AddEvent(QStringLiteral("%1: build %2 is being cancelled by %3 (web page)")
                 .arg(Text(name))
                 .arg(build->nNumber)
                 .arg(Text(caller.login)),
             true);
    return QHttpServerResponse(
        QJsonObject{{QStringLiteral("project"), Text(name)}, {QStringLiteral("cancelled"), build->nNumber}},
        Status::Accepted);
}

// Answers anyone when open is set, else only a checked caller. The refusal carries a Basic
// challenge, which tells the client to send login and password.
QHttpServerResponse CWebServer::Metrics(const std::optional<WebCaller>& caller, bool open) const
{
    if (!open && !caller) {
        QHttpServerResponse response(QByteArrayLiteral("text/plain; charset=utf-8"),
                                     QByteArrayLiteral("login needed\n"), Status::Unauthorized);
        response.setHeader("WWW-Authenticate", "Basic realm=\"RyxServer\", charset=\"UTF-8\"");
        return response;
    }
    return QHttpServerResponse(QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"), m_metrics());
}

} // namespace ryx
