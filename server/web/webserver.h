#pragma once
// The team's web page and its JSON under /api/, on Qt's HTTP server module: the projects a user
// may build with their last result and whether they build, a project's history, a build's log
// read from a byte offset (followed while it runs), a build started or cancelled, and /metrics.
// Logins are the server's own accounts, checked as the TCP logins are (the same verifiers, the
// same failed-login counts). Main thread: it runs on the runtime's event loop.

#include "server/core/buildrequest.h"
#include "server/web/webaccess.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrlQuery>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QIODevice;
class QTcpSocket;

namespace ryx {

struct ServerParts;
struct WebAnswer;
class CWebListener;

// A whole log to send: the bytes it has now (a running build writes on), and its file name.
struct LogDownload
{
    std::unique_ptr<QIODevice> device;
    QByteArray fileName;
};

// One request as the handlers read it, copied out of the module's request.
struct WebCall
{
    QHttpServerRequest::Method method = QHttpServerRequest::Method::Unknown;
    QString path;
    QUrlQuery query;
    QByteArray body;
    QByteArray contentType;
    QByteArray token;         // X-Ryx-Token
    QByteArray origin;        // Origin: sent by browsers, never by a script's own client
    QByteArray cookie;        // the session cookie's value
    QByteArray authorization; // Authorization
    QHostAddress client;      // behind trusted proxies, the client they name
    bool tls = false;         // over TLS, here or to a trusted proxy (X-Forwarded-Proto)
};

// Who a request comes from once checked.
struct WebCaller
{
    int userId = 0;
    QByteArray login;
    std::optional<WebSession> session; // none: HTTP Basic
};

class CWebServer : public QAbstractHttpServer
{
    Q_OBJECT
public:
    static constexpr char CookieName[] = "ryx_session";
    static constexpr char TokenHeader[] = "x-ryx-token";
    // The most of a log one answer carries; the page asks again from where it ended.
    static constexpr qint64 LogChunkBytes = 256 * 1024;

    explicit CWebServer(ServerParts& parts, QObject* parent = nullptr);
    // Lets go of the builds it started: they run on without it.
    ~CWebServer() override;

    // The Prometheus text of /metrics; without one there is no /metrics.
    void SetMetrics(std::function<QByteArray()> metrics) { m_metrics = std::move(metrics); }
    // Listens on `address`:`port` (0: any free port), with `tls` when given. False with the reason.
    bool Start(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls, QString* error);
    quint16 Port() const;
    CWebSessions& Sessions() { return m_sessions; }
    // Null before Start.
    CWebListener* Listener() { return m_pListener; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    using Responder = std::shared_ptr<WebAnswer>;
    using Then = std::function<void(std::optional<WebCaller>)>;

    WebCall ReadCall(const QHttpServerRequest& request, QTcpSocket* socket) const;
    void Dispatch(const WebCall& call, const Responder& responder);
    // Serves the first waiting request of a connection's line (a RequestLine).
    void ServeNext(QObject* line);
    // The caller of `call` from its session or its HTTP Basic login; `then` gets none when
    // neither holds (a Basic login's password is checked off this thread, `then` comes later).
    void Authenticate(const WebCall& call, const Then& then);
    // The password check of a login as the TCP login does it: refused at once while the address
    // is refused, counted when wrong. `then` gets the user's Id, 0 when refused. The checks of
    // one address run one after another, so that guesses sent at once are counted before the
    // next is checked and cannot outrun the failed-login limit.
    void CheckPassword(const QHostAddress& client, const QByteArray& login, const QByteArray& password,
                       const std::function<void(int)>& then);
    // Starts the first waiting check of `peer`, or answers it at once while `peer` is refused.
    void RunNextCheck(const QString& peer);
    // The login of user `userId` as the configuration spells it; empty when there is no such
    // user. Sessions and builds carry this one, not the case a caller typed.
    QByteArray LoginOf(int userId) const;
    // The user still exists under the session's login and is enabled: after a reload the Id may
    // be another person's.
    bool UserActive(int userId, const QByteArray& login) const;

    QHttpServerResponse Login(bool tls, int userId, const QByteArray& login);
    QHttpServerResponse Session(const WebCaller& caller) const;
    QHttpServerResponse Logout(const WebCaller& caller);
    QHttpServerResponse Projects(const WebCaller& caller);
    QHttpServerResponse History(const WebCall& call, const WebCaller& caller);
    // A build's log from an offset; `download` given: the whole log, which it takes to be sent
    // as the socket takes it (an error answer leaves it empty).
    QHttpServerResponse Log(const WebCall& call, const WebCaller& caller, LogDownload* download = nullptr);
    QHttpServerResponse Build(const WebCall& call, const WebCaller& caller);
    QHttpServerResponse Cancel(const WebCall& call, const WebCaller& caller);
    QHttpServerResponse Metrics(const std::optional<WebCaller>& caller, bool open) const;

    // Under the lock: the index of project `name` when `userId` may build it, else -1.
    int BuildableProject(int userId, const QByteArray& name) const;
    // The projects `userId` may build, in the configuration's order. Caller holds the lock.
    QList<QByteArray> ProjectNamesOf(int userId) const;

    // Receives what a build started here tells its requester; the page reads the log instead.
    class Reporter : public BuildReporter
    {
    public:
        bool SendToRequester(const char*) override { return true; }
    };

    ServerParts& m_parts;
    CWebListener* m_pListener = nullptr;
    CWebSessions m_sessions;
    Reporter m_reporter;
    std::vector<std::weak_ptr<BuildRequest>> m_requests;
    // A password check waiting for the one before it from the same address.
    struct PendingCheck
    {
        QByteArray login;
        QByteArray password; // wiped once checked
        std::function<void(int)> then;
    };
    QHash<QString, std::deque<PendingCheck>> m_checks;
    std::function<QByteArray()> m_metrics;
};

// Every answer's headers: the page's own scripts only, no frames, no guessed types.
void AddPageHeaders(QHttpServerResponse& response);

} // namespace ryx
