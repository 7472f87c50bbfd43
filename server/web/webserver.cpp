/*
 * Answers the web page's HTTP requests: its static files, the metrics and the JSON requests under
 * /api/. handleRequest turns a request into a WebCall and puts it in its connection's line;
 * ServeNext hands the first one to Dispatch, which answers at once or after Authenticate or
 * CheckPassword calls back. An answer's done callback takes the request out of the line and starts
 * the next, so each path must answer once or the connection stalls. Password hashes run on the
 * thread pool, one at a time per client address, while config fields are read under the config's
 * lock and used after it is released.
 */
#include "server/web/webserver.h"

#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "server/core/serverparts.h"
#include "server/net/peeraddress.h"
#include "server/web/webguard.h"

#include <QFile>
#include <QFutureWatcher>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QtConcurrent/QtConcurrentRun>

#include <sodium.h>

#include <mutex>

namespace ryx {

namespace {

struct PageFile
{
    const char* path;
    const char* resource;
    const char* type;
};

// Dispatch compares these paths whole, with case, and serves them before any login, so nothing
// listed here may hold private data. A new file of the page needs both a resource and a row.
constexpr PageFile kPageFiles[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/web/style.css", "text/css; charset=utf-8"},
};

// The body is one JSON object, such as {"error": "login needed"}. The page headers are not set
// here, as Answer adds them to what it sends.
QHttpServerResponse Error(QHttpServerResponse::StatusCode status, const QString& text)
{
    return QHttpServerResponse(QJsonObject{{QStringLiteral("error"), text}}, status);
}

} // namespace

// The answer still owed to one request; its connection may end before the answer is ready.
struct WebAnswer
{
    // Becomes null when the socket is destroyed, so it has to be tested before the responder is
    // used: a password check can end long after its connection.
    QPointer<QTcpSocket> socket;
    QHttpServerResponder responder;
    // Once answered: the connection's next request may go on.
    std::function<void()> done;
};

namespace {

// The requests of one connection not answered yet, the first one being served: answers go out
// in the order of the requests even when one waits for a password check (pipelining). A child
// of its socket.
class RequestLine : public QObject
{
public:
    // The class has no Q_OBJECT, so findChild's type test accepts any QObject child. The name
    // alone picks out the line, and no other child of the socket may carry it.
    static constexpr char Name[] = "ryx-web-line";
    // Requests sent ahead on one connection; one more ends it.
    static constexpr size_t MaxWaiting = 32;

    explicit RequestLine(QTcpSocket* socket) : QObject(socket) { setObjectName(QLatin1String(Name)); }
    // Creates the line at the connection's first request; later requests find the same one. The
    // socket owns it, and requests still waiting go with it.
    static RequestLine* Of(QTcpSocket* socket)
    {
        auto* line = socket->findChild<RequestLine*>(QLatin1String(Name), Qt::FindDirectChildrenOnly);
        return line ? line : new RequestLine(socket);
    }

    // The front entry stays here while it is being served and leaves only through its done
    // callback. The size therefore counts it too: with 32 entries one is being served and 31 wait.
    std::deque<std::pair<WebCall, std::shared_ptr<WebAnswer>>> waiting;
};

// Gives the one answer a request gets. The response is written before done runs, so its bytes are
// in the socket ahead of those of the next request. done is taken out first and thus cannot
// advance the line twice.
void Answer(const std::shared_ptr<WebAnswer>& answer, QHttpServerResponse response)
{
    if (answer->socket) {
        AddPageHeaders(response);
        response.write(std::move(answer->responder));
    }
    if (const std::function<void()> done = std::exchange(answer->done, {}))
        done();
}

// Sends a whole log as the socket takes it: a bounded part of it waits in the socket's buffer,
// never the whole. The connection's next answer waits for its end. A child of the socket.
class DownloadPump : public QObject
{
public:
    static constexpr qint64 ChunkBytes = 64 * 1024;
    // Pump adds a chunk whenever less than this is waiting, so the socket's count can pass it by
    // almost one chunk: 256 KiB less one byte plus 64 KiB stays just under 320 KiB.
    static constexpr qint64 AheadBytes = 256 * 1024;

    // The answer's socket must still be there, since it becomes the parent and the source of the
    // signal. The pump owns the device, so the file closes with it if the connection ends halfway.
    DownloadPump(const std::shared_ptr<WebAnswer>& answer, std::unique_ptr<QIODevice> device,
                 std::function<void()> done)
        : QObject(answer->socket.data()), m_answer(answer), m_device(std::move(device)), m_done(std::move(done))
    {
        connect(answer->socket.data(), &QTcpSocket::bytesWritten, this, &DownloadPump::Pump);
    }
    // Runs once from AnswerDownload and then each time the socket has written something, topping
    // its buffer up again. Nothing blocks: between two calls the event loop serves the other
    // connections.
    void Pump()
    {
        QTcpSocket* socket = m_answer->socket.data();
        while (socket && socket->bytesToWrite() < AheadBytes && !m_device->atEnd()) {
            const QByteArray chunk = m_device->read(ChunkBytes);
            if (chunk.isEmpty()) {
                // The file lost bytes it had: the length sent cannot be kept.
                socket->abort();
                // done stays uncalled, because the line it would advance ends with this
                // connection.
                return;
            }
            m_answer->responder.writeBody(chunk);
        }
        // With data left, the next bytesWritten goes on from here. An empty log is at its end on
        // the first call and falls through to the finish.
        if (!socket || !m_device->atEnd())
            return;
        // deleteLater acts only when control is back in the event loop, and the buffered rest
        // still raises bytesWritten until then. Without the disconnect those signals would enter
        // Pump again after the end.
        disconnect(socket, nullptr, this, nullptr);
        deleteLater();
        // The last bytes may still be in the socket's buffer. The next answer can start all the
        // same, since it is appended behind them.
        if (const std::function<void()> done = std::exchange(m_done, {}))
            done();
    }

private:
    std::shared_ptr<WebAnswer> m_answer;
    std::unique_ptr<QIODevice> m_device;
    std::function<void()> m_done;
};

void AnswerDownload(const std::shared_ptr<WebAnswer>& answer, LogDownload download)
{
    // Taken from the answer here because sending the head does not finish the request: the pump
    // calls it after the last chunk.
    std::function<void()> done = std::exchange(answer->done, {});
    if (!answer->socket) {
        if (done)
            done();
        return;
    }
    // Never sent; it only lets AddPageHeaders supply the values copied below. The names in that
    // loop must match the ones set there, or a header added to the pages will be absent from
    // downloads.
    QHttpServerResponse head(QHttpServerResponse::StatusCode::Ok);
    AddPageHeaders(head);
    QHttpServerResponder& responder = answer->responder;
    responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
    for (const char* name :
         {"Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "Referrer-Policy", "Cache-Control"})
        responder.writeHeader(name, head.headers(name).value(0));
    responder.writeHeader("Content-Type", "text/plain; charset=utf-8");
    responder.writeHeader("Content-Disposition", "attachment; filename=\"" + download.fileName + '"');
    responder.writeHeader("Content-Length", QByteArray::number(download.device->size()));
    // The first body write also ends the header block. For an empty log Pump writes no chunk, so
    // without this call the client would wait for the end of the headers.
    responder.writeBody(QByteArray());
    auto* pump = new DownloadPump(answer, std::move(download.device), std::move(done));
    pump->Pump();
}

bool IsPost(const WebCall& call)
{
    return call.method == QHttpServerRequest::Method::Post;
}

} // namespace

// Applied by Answer, AnswerDownload and missingHandler. setHeader replaces an earlier value, so a
// response passed twice gets no duplicates. The content policy lets the page load from this server
// only and blocks inline scripts and styles.
void AddPageHeaders(QHttpServerResponse& response)
{
    response.setHeader("Content-Security-Policy", "default-src 'self'");
    response.setHeader("X-Frame-Options", "DENY");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("Cache-Control", "no-store");
}

CWebServer::CWebServer(ServerParts& parts, QObject* parent) : QAbstractHttpServer(parent), m_parts(parts) {}

// A build request held elsewhere can outlive this object, while m_reporter is a member and dies
// with it. Those still alive are detached first; for the others lock() gives null.
CWebServer::~CWebServer()
{
    for (const std::weak_ptr<BuildRequest>& weak : m_requests)
        if (const std::shared_ptr<BuildRequest> request = weak.lock())
            request->Detach(&m_reporter);
}

// Writes `error` only on failure, where it must not be null. m_pListener is set only on success,
// so a failed first start leaves Port() at 0.
bool CWebServer::Start(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls,
                       QString* error)
{
    auto* listener = new CWebListener(this);
    if (tls)
        listener->SetTls(*tls);
    if (!listener->listen(address, port)) {
        *error = listener->errorString();
        delete listener;
        return false;
    }
    // bind() expects a server that already listens. No connection slips through in between, since
    // accepting needs the event loop.
    bind(listener);
    m_pListener = listener;
    return true;
}

// The port really in use: after a Start with port 0 it is the one the system chose.
quint16 CWebServer::Port() const
{
    return m_pListener ? m_pListener->serverPort() : 0;
}

// Copies what the handlers need out of the request, because an answer may be made long after the
// module has dropped it.
WebCall CWebServer::ReadCall(const QHttpServerRequest& request, QTcpSocket* socket) const
{
    WebCall call;
    call.method = request.method();
    call.path = request.url().path();
    call.query = request.query();
    call.body = request.body();
    QByteArray forwardedFor;
    QByteArray forwardedProto;
    for (const auto& [name, value] : request.headers()) {
        const QByteArray key = name.toLower();
        // Names are compared in lower case, so TokenHeader must be lower case as well. When a
        // header is repeated the last value counts, except that the first cookie found stays and
        // X-Forwarded-For values are joined: "a" and then "b" give "a,b". Of X-Forwarded-Proto
        // only the last item counts: "http, https" gives "https".
        if (key == "content-type")
            call.contentType = value.trimmed().toLower();
        else if (key == TokenHeader)
            call.token = value.trimmed();
        else if (key == "origin")
            call.origin = value;
        else if (key == "cookie" && call.cookie.isEmpty())
            call.cookie = CookieValue(value, CookieName);
        else if (key == "authorization")
            call.authorization = value;
        else if (key == "x-forwarded-for")
            forwardedFor = forwardedFor.isEmpty() ? value : forwardedFor + ',' + value;
        else if (key == "x-forwarded-proto")
            forwardedProto = value.split(',').last().trimmed().toLower();
    }
    QList<QHostAddress> trusted;
    {
        std::lock_guard lock(m_parts.config.Lock());
        trusted = ParseAddressList(m_parts.config.HttpTrustedProxies);
    }
    const QHostAddress peer = socket ? socket->peerAddress() : request.remoteAddress();
    // This address selects the queue and the failure count in CheckPassword, and decides in
    // Authenticate whether a password may come without TLS.
    call.client = ClientAddress(peer, forwardedFor, trusted);
    // Without a trusted peer the forwarded header changes nothing: a client that connects directly
    // and sends "X-Forwarded-Proto: https" still counts as plain.
    const auto* tls = qobject_cast<const QSslSocket*>(socket);
    // A trusted proxy that took the request over TLS says so.
    call.tls = (tls && tls->isEncrypted()) || (forwardedProto == "https" && IsTrustedProxy(peer, trusted));
    return call;
}

// Returns true on every path, also after an abort, which tells the module that the request is
// taken and needs no other handler.
bool CWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    CWebListener::RequestComplete(socket);
    auto answer = std::make_shared<WebAnswer>(WebAnswer{socket, makeResponder(request, socket), {}});
    WebCall call = ReadCall(request, socket);
    // Without a socket there is no line to keep, and done stays empty.
    if (!socket) {
        Dispatch(call, answer);
        return true;
    }
    RequestLine* line = RequestLine::Of(socket);
    if (line->waiting.size() >= RequestLine::MaxWaiting) {
        socket->abort();
        return true;
    }
    line->waiting.emplace_back(std::move(call), std::move(answer));
    // A size of 1 means that nothing was being served, so this request starts now. Otherwise the
    // done callback of the one ahead gets to it.
    if (line->waiting.size() == 1)
        ServeNext(line);
    return true;
}

// The line must not be empty, and `object` must be a RequestLine: the cast does not check it.
void CWebServer::ServeNext(QObject* object)
{
    auto* line = static_cast<RequestLine*>(object);
    // Copies: an answer given at once takes the request out of the line.
    const WebCall call = line->waiting.front().first;
    const std::shared_ptr<WebAnswer> answer = line->waiting.front().second;
    // Holds the line weakly, as the connection may end first, and does not hold the answer, which
    // would then keep itself alive. With A, B and C in line, A's answer pops A and queues the
    // serving of B.
    answer->done = [this, line = QPointer<RequestLine>(line)] {
        if (!line)
            return;
        line->waiting.pop_front();
        if (line->waiting.empty())
            return;
        // Queued: a long line of quick answers does not nest.
        QMetaObject::invokeMethod(
            this,
            [this, line] {
                // Tested again because the connection can end between the queueing and this call.
                if (line && !line->waiting.empty())
                    ServeNext(line);
            },
            Qt::QueuedConnection);
    };
    Dispatch(call, answer);
}

// Writes its response without Answer, so it has to add the page headers itself.
void CWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponse response(QHttpServerResponse::StatusCode::NotFound);
    AddPageHeaders(response);
    response.write(makeResponder(request, socket));
}

// The order of the tests matters. Static files and public metrics need no login, /api/login comes
// before Authenticate because its caller has no session yet, and everything after that requires a
// caller.
void CWebServer::Dispatch(const WebCall& call, const Responder& responder)
{
    using Status = QHttpServerResponse::StatusCode;
    const bool get = call.method == QHttpServerRequest::Method::Get;
    for (const PageFile& page : kPageFiles) {
        if (call.path != QLatin1String(page.path))
            continue;
        if (!get)
            return Answer(responder, Error(Status::MethodNotAllowed, QStringLiteral("GET only")));
        QFile file(QString::fromLatin1(page.resource));
        if (!file.open(QIODevice::ReadOnly))
            return Answer(responder, QHttpServerResponse(Status::NotFound));
        return Answer(responder, QHttpServerResponse(QByteArray(page.type), file.readAll()));
    }
    // With no m_metrics the path falls through to the 404 below, as it does not start with /api/.
    if (call.path == QLatin1String("/metrics") && m_metrics) {
        if (!get)
            return Answer(responder, Error(Status::MethodNotAllowed, QStringLiteral("GET only")));
        bool open = false;
        {
            std::lock_guard lock(m_parts.config.Lock());
            open = m_parts.config.MetricsPublic != 0;
        }
        if (open)
            return Answer(responder, Metrics(std::nullopt, true));
        // Metrics is called even when nobody was authenticated, with an empty caller; the /api/
        // requests further down are refused before their handler runs.
        return Authenticate(
            call, [this, responder](std::optional<WebCaller> caller) { Answer(responder, Metrics(caller, false)); });
    }
    if (!call.path.startsWith(QLatin1String("/api/")))
        return Answer(responder, QHttpServerResponse(Status::NotFound));

    // Bodies are JSON: a form of another site cannot send one without asking first.
    if (IsPost(call) && !call.contentType.startsWith("application/json"))
        return Answer(responder, Error(Status::UnsupportedMediaType, QStringLiteral("JSON bodies only")));

    if (call.path == QLatin1String("/api/login")) {
        if (!IsPost(call))
            return Answer(responder, Error(Status::MethodNotAllowed, QStringLiteral("POST only")));
        // A body that is not a JSON object gives an empty object here, hence an empty login and a
        // 400 answer.
        const QJsonObject body = QJsonDocument::fromJson(call.body).object();
        const QByteArray login = body.value(QStringLiteral("login")).toString().toUtf8();
        QByteArray password = body.value(QStringLiteral("password")).toString().toUtf8();
        if (login.isEmpty())
            return Answer(responder, Error(Status::BadRequest, QStringLiteral("login and password needed")));
        // The accounts' logins are C strings: "anna\0x" would be taken for "anna".
        if (login.contains('\0'))
            return Answer(responder, Error(Status::Unauthorized, QStringLiteral("login refused")));
        // The body, with its password, is not kept for the answer.
        CheckPassword(call.client, login, password, [this, tls = call.tls, responder](int userId) {
            if (userId == 0)
                return Answer(responder, Error(Status::Unauthorized, QStringLiteral("login refused")));
            Answer(responder, Login(tls, userId, LoginOf(userId)));
        });
        // data() detaches when the bytes are shared, so this wipes the local copy and leaves the
        // queued check its password. The check's own copy is wiped after use.
        sodium_memzero(password.data(), size_t(password.size()));
        return;
    }

    // What the handlers read, without the credentials.
    WebCall kept = call;
    kept.authorization.clear();
    // The lambda's `call` is the stripped copy, while Authenticate itself reads the full one. The
    // copy is needed because the password check can finish after this function has returned.
    Authenticate(call, [this, call = std::move(kept), responder](std::optional<WebCaller> caller) {
        if (!caller)
            return Answer(responder, Error(Status::Unauthorized, QStringLiteral("login needed")));
        const QString& path = call.path;
        const bool post = IsPost(call);
        if (post) {
            // The session's token, or a script's Basic login: a browser's request always
            // carries an Origin, a script's own client none.
            const bool allowed =
                caller->session ? SameToken(call.token, caller->session->token) : call.origin.isEmpty();
            if (!allowed)
                return Answer(responder, Error(Status::Forbidden, QStringLiteral("request token missing or wrong")));
            if (path == QLatin1String("/api/logout"))
                return Answer(responder, Logout(*caller));
            if (path == QLatin1String("/api/build"))
                return Answer(responder, Build(call, *caller));
            if (path == QLatin1String("/api/cancel"))
                return Answer(responder, Cancel(call, *caller));
        } else if (call.method == QHttpServerRequest::Method::Get) {
            if (path == QLatin1String("/api/session"))
                return Answer(responder, Session(*caller));
            if (path == QLatin1String("/api/projects"))
                return Answer(responder, Projects(*caller));
            if (path == QLatin1String("/api/history"))
                return Answer(responder, History(call, *caller));
            if (path == QLatin1String("/api/log"))
                return Answer(responder, Log(call, *caller));
            if (path == QLatin1String("/api/log/raw")) {
                // Log sets the device when there is a file to send. Without one, the response it
                // returned is the answer.
                LogDownload download;
                QHttpServerResponse response = Log(call, *caller, &download);
                if (!download.device)
                    return Answer(responder, std::move(response));
                return AnswerDownload(responder, std::move(download));
            }
        }
        // Also reached by a known path with the wrong method: GET /api/build gives 404, not the
        // 405 of the static files.
        Answer(responder, Error(Status::NotFound, QStringLiteral("no such request")));
    });
}

// Calls `then` once, either before returning or after a password check. A cookie with no session
// behind it falls through to the Basic login, but a session whose account is no longer active is
// removed and refused at once.
void CWebServer::Authenticate(const WebCall& call, const Then& then)
{
    if (!call.cookie.isEmpty()) {
        if (std::optional<WebSession> session = m_sessions.Find(call.cookie)) {
            if (!UserActive(session->userId, session->login)) {
                m_sessions.Remove(session->id);
                return then(std::nullopt);
            }
            // The session goes along so that Dispatch knows to ask a POST for its token; a Basic
            // caller has none.
            return then(WebCaller{session->userId, session->login, session});
        }
    }
    QByteArray login;
    QByteArray password;
    if (call.authorization.isEmpty() || !ParseBasic(call.authorization, &login, &password) || login.contains('\0'))
        return then(std::nullopt);
    // A password in clear over the network is not taken.
    if (!call.tls && !call.client.isLoopback()) {
        sodium_memzero(password.data(), size_t(password.size()));
        return then(std::nullopt);
    }
    CheckPassword(call.client, login, password, [this, then](int userId) {
        if (userId == 0)
            return then(std::nullopt);
        then(WebCaller{userId, LoginOf(userId), std::nullopt});
    });
    sodium_memzero(password.data(), size_t(password.size()));
}

// Checks of one address run one after the other, so that each failure is recorded before the next
// guess starts. If ten arrive together and the third failure blocks the address, the other seven
// are refused without a hash. The front entry stays queued while it is checked, so a size of 1
// means that none was running.
void CWebServer::CheckPassword(const QHostAddress& client, const QByteArray& login, const QByteArray& password,
                               const std::function<void(int)>& then)
{
    const QString peer = PeerAddressText(client);
    std::deque<PendingCheck>& queue = m_checks[peer];
    queue.push_back(PendingCheck{login, password, then});
    if (queue.size() == 1)
        RunNextCheck(peer);
}

void CWebServer::RunNextCheck(const QString& peer)
{
    ServerConfig& config = m_parts.config;
    for (;;) {
        // Looked up anew in each round, because the callback run in the last one may have changed
        // the map.
        const auto it = m_checks.find(peer);
        if (it == m_checks.end())
            return;
        if (it->empty()) {
            // Drops the empty queue, so that the map does not grow by one entry for every address
            // ever seen.
            m_checks.erase(it);
            return;
        }
        PendingCheck& check = it->front();
        std::vector<LoginCandidate> candidates;
        bool blocked = false;
        {
            // Both reads share one lock, and the candidates are collected here so that the slow
            // hash can run without it. A fail limit of 0 or less turns the refusal off.
            std::lock_guard lock(config.Lock());
            // Refused without a check: a storm of guesses costs no hashing.
            blocked = config.LoginFailLimit > 0 && m_parts.logins.IsBlocked(peer);
            if (!blocked)
                candidates = config.FindLoginCandidates(check.login.constData());
        }
        if (blocked) {
            sodium_memzero(check.password.data(), size_t(check.password.size()));
            const std::function<void(int)> then = std::move(check.then);
            // Popped before the callback, which was moved out because popping destroys the entry.
            // The callback must not start a check for the same address directly: this loop would
            // then start it a second time. ServeNext's queued call keeps to that.
            it->pop_front();
            then(0);
            continue;
        }
        auto* watcher = new QFutureWatcher<int>(this);
        // Connected before setFuture, so that a check that ends quickly is not missed. The slot
        // runs in this object's thread, where the queues may be touched without a lock.
        connect(watcher, &QFutureWatcher<int>::finished, this, [this, watcher, peer] {
            watcher->deleteLater();
            const int id = watcher->result();
            if (id == 0) {
                int limit = 0;
                int window = 0;
                {
                    // The limits are read when the check ends, so a setting changed meanwhile
                    // already counts. They are copied so that the lock is free again before the
                    // events are added.
                    std::lock_guard lock(m_parts.config.Lock());
                    limit = m_parts.config.LoginFailLimit;
                    window = m_parts.config.LoginFailWindow;
                }
                AddEvent(QStringLiteral("Bad login/password from %1 (web page)").arg(peer), true,
                         EventPriority::Warning);
                if (m_parts.logins.RecordFailure(peer, limit, window))
                    AddEvent(QStringLiteral("Too many failed logins from %1: its logins are refused for %2 s")
                                 .arg(peer)
                                 .arg(window),
                             true, EventPriority::Warning);
            }
            std::function<void(int)> then;
            // The front entry is the one just checked, as new ones join at the back. It leaves the
            // queue before its callback runs, and RunNextCheck then starts the next or drops the
            // empty queue.
            if (const auto it = m_checks.find(peer); it != m_checks.end() && !it->empty()) {
                then = std::move(it->front().then);
                it->pop_front();
            }
            if (then)
                then(id);
            RunNextCheck(peer);
        });
        // The hash is slow by design: the page's other requests go on meanwhile.
        // Moved, not copied: the one copy left is wiped once checked.
        watcher->setFuture(
            QtConcurrent::run([candidates = std::move(candidates), secret = std::move(check.password)]() mutable {
                const int id = ServerConfig::VerifyCandidates(candidates, secret.constData());
                sodium_memzero(secret.data(), size_t(secret.size()));
                return id;
            }));
        return;
    }
}

// Returns a copy, valid after the lock is released, or an empty array if the account was removed
// while its password was being checked.
QByteArray CWebServer::LoginOf(int userId) const
{
    std::lock_guard lock(m_parts.config.Lock());
    for (const UserInfo& user : m_parts.config.Users)
        if (user.Id == userId)
            return QByteArray(user.Login);
    return {};
}

// The login is compared as well as the id, so renaming an account ends its sessions at their next
// request. Case does not matter: "Anna" still matches "anna".
bool CWebServer::UserActive(int userId, const QByteArray& login) const
{
    std::lock_guard lock(m_parts.config.Lock());
    for (const UserInfo& user : m_parts.config.Users)
        if (user.Id == userId)
            return user.Enabled != 0 && qstricmp(user.Login, login.constData()) == 0;
    return false;
}

} // namespace ryx
