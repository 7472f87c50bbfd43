// The web page's server in a real runtime on loopback, asked over HTTP: the headers of every
// answer, logins and sessions, the request token, rights, HTTP Basic, the failed-login limit
// behind proxies, a log followed while its build runs, and the bounds of the connections.

#include "support/cheapverifier.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/recorders.h"
#include "support/toolskip.h"

#include "server/runtime/serverruntime.h"
#include "server/web/webguard.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>

using namespace ryx;
using namespace ryx::test;

namespace {

// Runs a server from a temporary folder, sends it HTTP requests and checks statuses, headers,
// bodies and the lines its event sink records. StartServer writes the configuration and leaves the
// runtime in m_runtime; Call, LogIn and Post then use m_scheme, m_host and m_port and share one
// cookie jar, so a login carries over to later calls. Server and test share a thread, so waits
// must run the event loop. init renews folder, sink and jar, and cleanup waits for builds before
// the shutdown. This bound on a wait is in milliseconds.
constexpr int kWaitMs = 15000;

// What is left of a reply once it is deleted. A status of 0 means that no HTTP answer came, be it
// a timeout or a connection that gave none; tlsPage relies on that.
struct Answer
{
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    // Header names are compared without case, as HTTP asks. The first match wins, and an absent
    // header gives an empty value, the same as a header sent empty.
    QByteArray Header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    // A body that is not a JSON object gives an empty object, so lookups in it yield defaults such
    // as 0 or an empty string instead of failing.
    QJsonObject Object() const { return QJsonDocument::fromJson(body).object(); }
    QJsonArray Array() const { return QJsonDocument::fromJson(body).array(); }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

} // namespace

class TestWebServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void headersOnEveryAnswer_data();
    void headersOnEveryAnswer();
    void loginGivesASessionCookie();
    void sessionsCarryTheConfiguredLogin();
    void stateChangesNeedTheToken_data();
    void stateChangesNeedTheToken();
    void callersSeeOnlyTheirProjects();
    void basicLogins();
    void failedLoginLimitBehindProxies();
    void guessesSentAtOnceAreCountedFirst();
    void proxiedTlsIsBelievedFromTrustedProxiesOnly();
    void logFollowsARunningBuild();
    void cancelEndsARunningBuild();
    void longLogIsSentAsTheSocketTakesIt();
    void oversizedRequestIsRefused();
    void pipelinedAnswersKeepTheirOrder();
    void idleConnectionIsClosed();
    void connectionsAreCapped();
    void startRefusals_data();
    void startRefusals();
    void openAddressWithoutTlsIsWarned();
    void tlsPage();
    void metricsNeedALoginUnlessPublic();

private:
    // The runtime on `extra` [Server] keys; false when it did not start.
    bool StartServer(const QByteArray& extra = {});
    QString Url(const QString& path) const;
    Answer Call(const QByteArray& method, const QString& path, const QByteArray& body = {},
                const Headers& headers = {});
    // Logs in as `login`; the session's request token.
    QByteArray LogIn(const QByteArray& login);
    Answer Post(const QString& path, const QJsonObject& body, const QByteArray& token);
    QString Folder() const { return m_dir->path(); }

    // Members are destroyed in reverse order, so the runtime goes before the sink it reports to
    // and the folder it works in. cleanup resets them in that order too; keep both in step when
    // adding a member the runtime uses.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedSink> m_sink;
    std::unique_ptr<CServerRuntime> m_runtime;
    std::unique_ptr<QNetworkAccessManager> m_http;
    // Cases may change scheme and host to steer Url, as tlsPage and openAddressWithoutTlsIsWarned
    // do. init puts both back, so a case that ends early leaves nothing behind.
    QString m_scheme = QStringLiteral("http");
    QString m_host = QStringLiteral("127.0.0.1");
    quint16 m_port = 0;
};

void TestWebServer::initTestCase()
{
    // One for the whole run: its HTTP thread is not ended while a runtime starts.
    m_http = std::make_unique<QNetworkAccessManager>();
}

// Qt Test calls this before each case and before each row of a table, so rows do not share a
// folder, a log or a login.
void TestWebServer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sink = std::make_unique<ScopedSink>();
    // Each case starts without cookies.
    m_http->setCookieJar(new QNetworkCookieJar(m_http.get()));
    // Connections kept alive from the case before lead to a server that is gone; the next request
    // must open its own.
    m_http->clearConnectionCache();
    m_scheme = QStringLiteral("http");
    m_host = QStringLiteral("127.0.0.1");
}

void TestWebServer::cleanup()
{
    // Lets go of the client's idle connections before the server they lead to is shut down.
    m_http->clearConnectionCache();
    if (m_runtime) {
        // A build thread registers itself only once it runs: the close waits for the builds it
        // knows of, so each build a case started must have taken its turn and let go of its
        // project before the runtime goes.
        QTRY_VERIFY_WITH_TIMEOUT(
            [this] {
                // The ids are those of the three projects StartServer writes; a fourth project
                // needs a higher bound here. A case that starts the Gated project must release or
                // cancel it, or this wait runs out its full time.
                for (int id = 1; id <= 3; ++id)
                    if (m_runtime->Parts().builds.Holder(id))
                        return false;
                return true;
            }(),
            kWaitMs);
        m_runtime->Shutdown();
    }
    // The runtime goes first, as it holds a plain pointer to the sink and has files in the folder.
    m_runtime.reset();
    m_sink.reset();
    m_dir.reset();
}

// Writes RyxServer.ini with three projects and two users, then starts a runtime on it. The text in
// `extra` lands inside the [Server] section, so each key in it must end with a newline, or it
// would run into the [Projects] heading.
bool TestWebServer::StartServer(const QByteArray& extra)
{
    const QByteArray folder = QFile::encodeName(Folder());
    m_port = FreePort();
    const QByteArray release = folder + "/release";
    // The Gated build prints "waiting", then looks every 0.05 s for the file named release. It
    // deletes that file before it prints "released", so one release lets one build through and a
    // queued build waits for its own.
    const QByteArray gated = "sh -c \"echo waiting; while [ ! -e " + release + " ]; do sleep 0.05; done; rm -f " +
                             release + "; echo released\"";
    QByteArray ini = "[Server]\nPort=" + QByteArray::number(FreePort()) + "\nHttpPort=" + QByteArray::number(m_port) +
                     "\n" + extra + "[Projects]\n";
    // The position in this list sets the project's id: Gated is 1, Quick is 2 and Hidden is 3. The
    // rights below and the loop in cleanup depend on these numbers.
    const QList<QPair<QByteArray, QByteArray>> projects{
        {"Gated", gated}, {"Quick", "sh -c \"echo quick done\""}, {"Hidden", "true"}};
    for (int i = 0; i < projects.size(); ++i) {
        // Keys carry their index after a space. For the first project n is " 1=", which gives
        // lines such as "Id 1=1" and "Name 1=Gated".
        const QByteArray n = ' ' + QByteArray::number(i + 1) + '=';
        ini += "Id" + n + QByteArray::number(i + 1) + "\nName" + n + projects[i].first + "\nCompileCmd" + n +
               projects[i].second + "\nOutPath" + n + folder + "\n";
    }
    // Anna (100) is enabled and has rights to projects 1 and 2. Bob (101) has a right to project 3
    // but is disabled, so no login here can reach Hidden. LogIn builds the password as the login
    // followed by "pw", so new users should keep to that pattern.
    ini += "[Users]\nId 1=100\nLogin 1=anna\nPassword 1=" + CheapVerifier("annapw") +
           "\nName 1=Anna\nEnabled 1=1\nId 2=101\nLogin 2=bob\nPassword 2=" + CheapVerifier("bobpw") +
           "\nName 2=Bob\nEnabled 2=0\n[Rights]\n100-1=1\n100-2=1\n101-3=1\n";
    if (m_port == 0 || !WriteFile(m_dir->filePath(QStringLiteral("RyxServer.ini")), ini))
        return false;
    // Folder and sink are set before Start, since Start reads the configuration from the folder
    // and may already log, as the warning in openAddressWithoutTlsIsWarned shows.
    m_runtime = std::make_unique<CServerRuntime>();
    m_runtime->UseFolder(Folder());
    m_runtime->SetEventSink(m_sink.get());
    const StartResult started = m_runtime->Start();
    // Callers see just a false value, so the reason is printed here for the test's output.
    if (!started.Ok())
        qWarning() << started.reason;
    // A runtime that started without its web page is of no use to these cases and counts as not
    // started.
    return started.Ok() && m_runtime->Web() != nullptr;
}

QString TestWebServer::Url(const QString& path) const
{
    // The path goes in last. It may hold percent escapes such as %00, which a later arg() could
    // take for a placeholder.
    return QStringLiteral("%1://%2:%3%4").arg(m_scheme, m_host).arg(m_port).arg(path);
}

// Sends one request and waits for its answer in the event loop, where the server also does its
// part. Cookies from earlier answers go along by way of the shared jar. On a timeout the Answer
// keeps its defaults, so the caller's status check fails rather than hangs.
Answer TestWebServer::Call(const QByteArray& method, const QString& path, const QByteArray& body,
                           const Headers& headers)
{
    QNetworkRequest request{QUrl(Url(path))};
    // A null body means that none was given, and the request then names no content type. An empty
    // but non-null body would still be marked as JSON.
    if (!body.isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = m_http->sendCustomRequest(request, method, body);
    // The certificate made in tlsPage is self-signed, which the client would refuse. This must be
    // said before the event loop runs the handshake.
    if (m_scheme == QLatin1String("https"))
        reply->ignoreSslErrors();
    QSignalSpy finished(reply, &QNetworkReply::finished);
    Answer answer;
    // A reply that has already finished will not signal again, so that is checked before the wait.
    if (reply->isFinished() || finished.wait(kWaitMs)) {
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.headers = reply->rawHeaderPairs();
    }
    // The reply is freed later by the event loop; status, body and headers were copied into the
    // Answer above.
    reply->deleteLater();
    return answer;
}

// Returns an empty token when the login is refused, which callers check with isEmpty. The session
// cookie stays in the shared jar, so later calls are logged in without passing anything on.
QByteArray TestWebServer::LogIn(const QByteArray& login)
{
    const Answer answer =
        Call("POST", QStringLiteral("/api/login"),
             QJsonDocument(QJsonObject{{QStringLiteral("login"), QString::fromLatin1(login)},
                                       {QStringLiteral("password"), QString::fromLatin1(login + "pw")}})
                 .toJson());
    return answer.status == 200 ? answer.Object().value(QStringLiteral("token")).toString().toLatin1() : QByteArray();
}

Answer TestWebServer::Post(const QString& path, const QJsonObject& body, const QByteArray& token)
{
    Headers headers;
    // A null token leaves the header out altogether, which is how a case asks for a request that
    // carries the cookie alone.
    if (!token.isNull())
        headers.append({"X-Ryx-Token", token});
    return Call("POST", path, QJsonDocument(body).toJson(), headers);
}

void TestWebServer::headersOnEveryAnswer_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::newRow("page") << QByteArray("GET") << "/" << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("script") << QByteArray("GET") << "/app.js" << 200 << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("style") << QByteArray("GET") << "/style.css" << 200 << QByteArray("text/css; charset=utf-8");
    QTest::newRow("api without login") << QByteArray("GET") << "/api/projects" << 401 << QByteArray("application/json");
    // The login is checked before the path, so a caller without one cannot learn which API paths
    // exist: the answer is 401 and not 404.
    QTest::newRow("unknown api without login")
        << QByteArray("GET") << "/api/nothing" << 401 << QByteArray("application/json");
    QTest::newRow("page posted to") << QByteArray("POST") << "/" << 405 << QByteArray("application/json");
    // An empty type tells the case below not to look at the content type.
    QTest::newRow("unknown path") << QByteArray("GET") << "/nothing" << 404 << QByteArray();
    QTest::newRow("metrics without login")
        << QByteArray("GET") << "/metrics" << 401 << QByteArray("text/plain; charset=utf-8");
}

void TestWebServer::headersOnEveryAnswer()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QVERIFY(StartServer());
    // Call marks this body as JSON, so the POST row cannot be turned away for its content type and
    // the 405 is due to the method.
    const Answer answer = Call(method, path, method == "POST" ? QByteArray("{}") : QByteArray());
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.Header("Content-Security-Policy"), QByteArray("default-src 'self'"));
    QCOMPARE(answer.Header("X-Frame-Options"), QByteArray("DENY"));
    QCOMPARE(answer.Header("X-Content-Type-Options"), QByteArray("nosniff"));
    if (!type.isEmpty())
        QCOMPARE(answer.Header("Content-Type"), type);
    if (method == "GET" && path == QLatin1String("/"))
        QVERIFY(answer.body.contains("<script src=\"/app.js\""));
}

void TestWebServer::loginGivesASessionCookie()
{
    // 90 minutes is 5400 seconds, the Max-Age looked for in the cookie below.
    QVERIFY(StartServer("HttpSessionMinutes=90\n"));
    // LogIn can send only the right password, so this case has its own helper for wrong and odd
    // ones.
    const auto login = [this](const QString& name, const QString& password) {
        return Call("POST", QStringLiteral("/api/login"),
                    QJsonDocument(QJsonObject{{QStringLiteral("login"), name}, {QStringLiteral("password"), password}})
                        .toJson());
    };
    QCOMPARE(login(QStringLiteral("anna"), QStringLiteral("wrong")).status, 401);
    QVERIFY(m_sink->lines.contains(QStringLiteral("Bad login/password from 127.0.0.1 (web page)")));
    // A disabled account is refused as a wrong password is.
    QCOMPARE(login(QStringLiteral("bob"), QStringLiteral("bobpw")).status, 401);
    // A login and more after a NUL is another login.
    QCOMPARE(login(QStringLiteral("anna") + QChar(0) + QStringLiteral("x"), QStringLiteral("annapw")).status, 401);
    // The refused logins above must not have left a working session in the jar.
    QCOMPARE(Call("GET", QStringLiteral("/api/session")).status, 401);

    const Answer ok = login(QStringLiteral("anna"), QStringLiteral("annapw"));
    QCOMPARE(ok.status, 200);
    const QByteArray cookie = ok.Header("Set-Cookie");
    QVERIFY2(cookie.startsWith("ryx_session="), cookie.constData());
    for (const char* part : {"; HttpOnly", "; SameSite=Strict", "; Path=/", "; Max-Age=5400"})
        QVERIFY2(cookie.contains(part), cookie.constData());
    // Over plain HTTP the cookie must not be marked Secure, or the browser would not send it back
    // and the login would be lost.
    QVERIFY2(!cookie.contains("Secure"), cookie.constData());
    const QByteArray token = ok.Object().value(QStringLiteral("token")).toString().toLatin1();
    QCOMPARE(token.size(), 43);
    // The token travels in the body alone. A browser adds the cookie to a request by itself, so a
    // token inside the cookie would prove nothing about who made the request.
    QVERIFY(!cookie.contains(token));

    const Answer session = Call("GET", QStringLiteral("/api/session"));
    QCOMPARE(session.status, 200);
    QCOMPARE(session.Object().value(QStringLiteral("login")).toString(), QStringLiteral("anna"));
    QCOMPARE(session.Object().value(QStringLiteral("name")).toString(), QStringLiteral("Anna"));
    // A page that is loaded again gets the same token from here, so it can go on without a new
    // login.
    QCOMPARE(session.Object().value(QStringLiteral("token")).toString().toLatin1(), token);

    // The account disabled meanwhile: its session no longer counts.
    {
        // The configuration is shared with the runtime, so it is changed under its lock. The block
        // ends before the next Call, because the server answers on this same thread and may want
        // the lock itself.
        std::lock_guard lock(m_runtime->Lock());
        m_runtime->Config().Users[0].Enabled = 0;
    }
    // The cookie is unchanged, so the refusal shows that the account is looked at on each request
    // and not just at login.
    QCOMPARE(Call("GET", QStringLiteral("/api/projects")).status, 401);
}

void TestWebServer::sessionsCarryTheConfiguredLogin()
{
    QVERIFY(StartServer());
    // Logins ignore case; the session, and the builds it starts, carry the configured spelling.
    const QByteArray basic = "Basic " + QByteArray("Anna:annapw").toBase64();
    QCOMPARE(Call("GET", QStringLiteral("/api/session"), {}, {{"Authorization", basic}})
                 .Object()
                 .value(QStringLiteral("login"))
                 .toString(),
             QStringLiteral("anna"));
    QCOMPARE(Call("POST", QStringLiteral("/api/login"), R"({"login":"ANNA","password":"annapw"})").status, 200);
    QCOMPARE(Call("GET", QStringLiteral("/api/session")).Object().value(QStringLiteral("login")).toString(),
             QStringLiteral("anna"));

    // A reload gives the Id to another login: the session was someone else's and ends.
    {
        std::lock_guard lock(m_runtime->Lock());
        // Users[0] is Anna, the first user StartServer writes. qstrcpy does not check the room it
        // has; "eve" fits because the field already held the longer "anna". The Id stays 100, so
        // the changed login alone must end the session.
        qstrcpy(m_runtime->Config().Users[0].Login, "eve");
    }
    QCOMPARE(Call("GET", QStringLiteral("/api/projects")).status, 401);
}

void TestWebServer::stateChangesNeedTheToken_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("build") << "/api/build";
    QTest::newRow("cancel") << "/api/cancel";
    QTest::newRow("logout") << "/api/logout";
}

void TestWebServer::stateChangesNeedTheToken()
{
    QFETCH(QString, path);
    QVERIFY(StartServer());
    const QByteArray token = LogIn("anna");
    QVERIFY(!token.isEmpty());
    // The same body serves the three paths; logout has no need of a project and still answers 200
    // with it.
    const QJsonObject body{{QStringLiteral("project"), QStringLiteral("Quick")}};
    QCOMPARE(Post(path, body, QByteArray()).status, 403);
    QByteArray other = token;
    // Swaps the first character for one that surely differs: x becomes y, anything else becomes x.
    // The length stays right, so the content alone makes the token wrong.
    other[0] = other[0] == 'x' ? 'y' : 'x';
    QCOMPARE(Post(path, body, other).status, 403);
    // The first 20 of the token's 43 characters: a correct beginning is not enough.
    QCOMPARE(Post(path, body, token.left(20)).status, 403);
    // A form of another site cannot send JSON: anything else is refused before any check.
    QNetworkRequest form{QUrl(Url(path))};
    form.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The right token goes along, so the 415 can come only from the content type.
    form.setRawHeader("X-Ryx-Token", token);
    QNetworkReply* reply = m_http->post(form, QByteArray("project=Quick"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 415);
    reply->deleteLater();
    // Nothing was built, and the session still holds.
    QCOMPARE(Call("GET", QStringLiteral("/api/history")).Array().size(), 0);
    QCOMPARE(Call("GET", QStringLiteral("/api/session")).status, 200);

    const Answer done = Post(path, body, token);
    // The checks differ by path from here on: build is accepted as number 1, cancel finds nothing
    // to end, and logout closes the session.
    if (path.endsWith(QLatin1String("build"))) {
        QCOMPARE(done.status, 202);
        QCOMPARE(done.Object().value(QStringLiteral("build")).toInt(), 1);
    } else if (path.endsWith(QLatin1String("cancel"))) {
        // Taken, but nothing runs.
        QCOMPARE(done.status, 409);
    } else {
        QCOMPARE(done.status, 200);
        QCOMPARE(Call("GET", QStringLiteral("/api/session")).status, 401);
        // The old token with the old cookie value does not come back either.
        QCOMPARE(Post(QStringLiteral("/api/build"), body, token).status, 401);
    }
}

void TestWebServer::callersSeeOnlyTheirProjects()
{
    QVERIFY(StartServer());
    const QByteArray token = LogIn("anna");
    QVERIFY(!token.isEmpty());
    const Answer projects = Call("GET", QStringLiteral("/api/projects"));
    QCOMPARE(projects.status, 200);
    QStringList names;
    for (const QJsonValue& p : projects.Array())
        names << p.toObject().value(QStringLiteral("name")).toString();
    // The third project is left out because Anna has no right to it. The extra parentheses keep
    // the commas in the braces from splitting the macro's arguments.
    QCOMPARE(names, (QStringList{QStringLiteral("Gated"), QStringLiteral("Quick")}));

    // A project without the right is answered as one that does not exist.
    const QJsonObject hidden{{QStringLiteral("project"), QStringLiteral("Hidden")}};
    const QJsonObject missing{{QStringLiteral("project"), QStringLiteral("Missing")}};
    // A permitted name and more after a NUL is another name.
    const QJsonObject cut{{QStringLiteral("project"), QStringLiteral("Quick") + QChar(0) + QStringLiteral("x")}};
    // These three names must get the same 404 on all five paths, so that a caller cannot tell a
    // hidden project from one that does not exist.
    for (const QJsonObject& body : {hidden, missing, cut}) {
        // Encoding turns the NUL in the third name into %00, so it reaches the server as
        // "Quick%00x" instead of ending the name early.
        const QString name =
            QString::fromLatin1(QUrl::toPercentEncoding(body.value(QStringLiteral("project")).toString()));
        QCOMPARE(Post(QStringLiteral("/api/build"), body, token).status, 404);
        QCOMPARE(Post(QStringLiteral("/api/cancel"), body, token).status, 404);
        QCOMPARE(Call("GET", QStringLiteral("/api/history?project=") + name).status, 404);
        QCOMPARE(Call("GET", QStringLiteral("/api/log?project=%1&build=0").arg(name)).status, 404);
        QCOMPARE(Call("GET", QStringLiteral("/api/log/raw?project=%1&build=0").arg(name)).status, 404);
    }
    // No build was recorded either, not even of Quick, whose name the cut one begins with.
    QCOMPARE(Call("GET", QStringLiteral("/api/history")).Array().size(), 0);
}

void TestWebServer::basicLogins()
{
    QVERIFY(StartServer());
    const QByteArray good = "Basic " + QByteArray("anna:annapw").toBase64();
    const QByteArray bad = "Basic " + QByteArray("anna:nope").toBase64();
    QCOMPARE(Call("GET", QStringLiteral("/api/projects"), {}, {{"Authorization", good}}).status, 200);
    QCOMPARE(Call("GET", QStringLiteral("/api/projects"), {}, {{"Authorization", bad}}).status, 401);
    const QByteArray cut = "Basic " + QByteArray("anna\0x:annapw", 14).toBase64();
    QCOMPARE(Call("GET", QStringLiteral("/api/projects"), {}, {{"Authorization", cut}}).status, 401);
    QVERIFY(m_sink->lines.contains(QStringLiteral("Bad login/password from 127.0.0.1 (web page)")));
    // A script's own client sends no Origin; a browser always does, and gets no way round the token.
    const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("project"), QStringLiteral("Quick")}}).toJson();
    // The login is right and the project is allowed, so the Origin header is all that separates
    // this 403 from the 202 below.
    QCOMPARE(Call("POST", QStringLiteral("/api/build"), body,
                  {{"Authorization", good}, {"Origin", "http://elsewhere.example"}})
                 .status,
             403);
    QCOMPARE(Call("POST", QStringLiteral("/api/build"), body, {{"Authorization", good}}).status, 202);
    const Answer session = Call("GET", QStringLiteral("/api/session"), {}, {{"Authorization", good}});
    QCOMPARE(session.Object().value(QStringLiteral("login")).toString(), QStringLiteral("anna"));
    // The token belongs to a session. A Basic login sends its password with the request and is
    // told of none.
    QVERIFY(!session.Object().contains(QStringLiteral("token")));
}

void TestWebServer::failedLoginLimitBehindProxies()
{
    QVERIFY(StartServer("LoginFailLimit=2\nHttpTrustedProxies=127.0.0.1\n"));
    const auto login = [this](const QByteArray& client, const QString& password) {
        return Call("POST", QStringLiteral("/api/login"),
                    QJsonDocument(QJsonObject{{QStringLiteral("login"), QStringLiteral("anna")},
                                              {QStringLiteral("password"), password}})
                        .toJson(),
                    {{"X-Forwarded-For", client}})
            .status;
    };
    // Behind the trusted proxy each client counts on its own.
    QCOMPARE(login("192.0.2.1", QStringLiteral("wrong")), 401);
    // The second failure reaches the limit of 2 and sets off the block, which is logged with the
    // client's address.
    QCOMPARE(login("192.0.2.1", QStringLiteral("wrong")), 401);
    QVERIFY(m_sink->lines.contains(
        QStringLiteral("Too many failed logins from 192.0.2.1: its logins are refused for 60 s")));
    // The password is right this time: a blocked address is refused whatever it sends. The next
    // line shows that another client behind the same proxy is not touched.
    QCOMPARE(login("192.0.2.1", QStringLiteral("annapw")), 401);
    QCOMPARE(login("192.0.2.2", QStringLiteral("annapw")), 200);
    // The same counts as the TCP logins.
    QVERIFY(m_runtime->Parts().logins.IsBlocked(QStringLiteral("192.0.2.1")));
    // The proxy's address must stay free, or one guessing client would lock out everybody behind
    // it.
    QVERIFY(!m_runtime->Parts().logins.IsBlocked(QStringLiteral("127.0.0.1")));

    // Not trusted: the header is the client's own word, and the peer counts.
    {
        std::lock_guard lock(m_runtime->Lock());
        // An empty list trusts no proxy. It is changed in the running server, so the next request
        // must already go by it.
        m_runtime->Config().HttpTrustedProxies[0] = '\0';
    }
    QCOMPARE(login("192.0.2.7", QStringLiteral("wrong")), 401);
    QCOMPARE(login("192.0.2.8", QStringLiteral("wrong")), 401);
    QVERIFY(m_runtime->Parts().logins.IsBlocked(QStringLiteral("127.0.0.1")));
    QCOMPARE(login("192.0.2.3", QStringLiteral("annapw")), 401);
}

// A limit that is looked at only when a request arrives would let a burst through, since no
// failure has been counted yet. Here nine logins arrive together, and just two may be checked.
void TestWebServer::guessesSentAtOnceAreCountedFirst()
{
    QVERIFY(StartServer("LoginFailLimit=2\n"));
    {
        // The server's own cost: each check takes long enough for every guess to arrive first.
        std::lock_guard lock(m_runtime->Lock());
        m_runtime->Config().Users[0].Password = ServerConfig::HashPassword("annapw");
    }
    // Written as raw HTTP because each guess has its own socket. Content-Length is worked out from
    // the body, as the wrong passwords are longer or shorter than the right one.
    const auto request = [](const QByteArray& password) {
        const QByteArray body = R"({"login":"anna","password":")" + password + R"("})";
        return "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    // Many wrong guesses at once, the right one last: all of them come before the first is
    // checked, and none may be checked once the limit is reached.
    std::vector<std::unique_ptr<QTcpSocket>> guesses;
    // The sockets are all connected before the first guess is sent, so the guesses go out in one
    // go. QNetworkAccessManager would hold some back, as it opens just a few connections to one
    // host.
    for (int i = 0; i < 9; ++i) {
        guesses.push_back(std::make_unique<QTcpSocket>());
        guesses.back()->connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(guesses.back()->waitForConnected(kWaitMs));
    }
    // Sockets 0 to 7 send wrong0 to wrong7, and the ninth sends the right password.
    for (size_t i = 0; i < guesses.size(); ++i)
        guesses[i]->write(request(i + 1 < guesses.size() ? "wrong" + QByteArray::number(i) : "annapw"));
    std::vector<QByteArray> answers(guesses.size());
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // readAll takes what has come so far, so the pieces are added up per socket from one
            // try to the next.
            for (size_t i = 0; i < guesses.size(); ++i)
                answers[i] += guesses[i]->readAll();
            // An answer counts as arrived once the blank line after its headers is followed by the
            // start of a JSON body.
            return std::all_of(answers.begin(), answers.end(),
                               [](const QByteArray& a) { return a.contains("\r\n\r\n{"); });
        }(),
        kWaitMs);
    // The ninth password is right, and 401 shows that the limit was looked at again when its turn
    // came.
    QVERIFY2(answers.back().startsWith("HTTP/1.1 401 "), answers.back().constData());
    // With the limit at 2, two of the nine guesses count as failures; the other seven are refused
    // without adding to the log or the total.
    QCOMPARE(m_sink->lines.count(QStringLiteral("Bad login/password from 127.0.0.1 (web page)")), 2);
    QCOMPARE(m_runtime->Parts().logins.TotalFailures(), quint64(2));
}

void TestWebServer::proxiedTlsIsBelievedFromTrustedProxiesOnly()
{
    QVERIFY(StartServer());
    const QByteArray body = R"({"login":"anna","password":"annapw"})";
    const Headers proxied{{"X-Forwarded-For", "192.0.2.5"}, {"X-Forwarded-Proto", "https"}};
    // No proxy is trusted yet, so the claim of https is ignored and the cookie comes without
    // Secure.
    QVERIFY(!Call("POST", QStringLiteral("/api/login"), body, proxied).Header("Set-Cookie").contains("Secure"));
    {
        std::lock_guard lock(m_runtime->Lock());
        qstrcpy(m_runtime->Config().HttpTrustedProxies, "127.0.0.1");
    }
    const QByteArray cookie = Call("POST", QStringLiteral("/api/login"), body, proxied).Header("Set-Cookie");
    QVERIFY2(cookie.contains("; Secure"), cookie.constData());
    // The client came over TLS to the proxy: its Basic login is taken although it is not loopback.
    const QByteArray good = "Basic " + QByteArray("anna:annapw").toBase64();
    QCOMPARE(
        Call("GET", QStringLiteral("/api/projects"), {}, {{"Authorization", good}, {"X-Forwarded-For", "192.0.2.5"}})
            .status,
        401);
    QCOMPARE(Call("GET", QStringLiteral("/api/projects"), {}, proxied + Headers{{"Authorization", good}}).status, 200);
}

// Follows one build from start to end while a second waits for the same project. The release file
// decides when each build goes on, so "running" and "queued" can be checked without a race.
void TestWebServer::logFollowsARunningBuild()
{
    QVERIFY(StartServer());
    const QByteArray token = LogIn("anna");
    QVERIFY(!token.isEmpty());
    const QJsonObject gated{{QStringLiteral("project"), QStringLiteral("Gated")}};
    const Answer started = Post(QStringLiteral("/api/build"), gated, token);
    QCOMPARE(started.status, 202);
    const int number = started.Object().value(QStringLiteral("build")).toInt();
    QCOMPARE(number, 1);
    // A second build of the busy project waits in its queue.
    const Answer queued = Post(QStringLiteral("/api/build"), gated, token);
    QCOMPARE(queued.status, 202);
    QCOMPARE(queued.Object().value(QStringLiteral("queued")).toInt(), 1);

    const QString log = QStringLiteral("/api/log?project=Gated&build=%1&offset=").arg(number);
    QByteArray followed;
    qint64 next = 0;
    bool running = true;
    // Reads one piece from `next` on, adds it and moves on. The server must repeat the offset
    // asked for; otherwise nothing is changed and false is returned, so a new try asks for the
    // same place and no text is lost or doubled.
    const auto read = [&] {
        const Answer a = Call("GET", log + QString::number(next));
        const QJsonObject o = a.Object();
        if (a.status != 200 || o.value(QStringLiteral("offset")).toInteger() != next)
            return false;
        followed += o.value(QStringLiteral("text")).toString().toUtf8();
        next = o.value(QStringLiteral("next")).toInteger();
        running = o.value(QStringLiteral("running")).toBool();
        return true;
    };
    // Each try reads a further piece, so this both waits for the text and collects it.
    QTRY_VERIFY_WITH_TIMEOUT(read() && followed.contains("waiting\n"), kWaitMs);
    QVERIFY(running);
    // While it runs only whole lines come.
    QVERIFY(followed.endsWith('\n'));
    const Answer projects = Call("GET", QStringLiteral("/api/projects"));
    // Gated has id 1 and is the first project in the answer.
    const QJsonObject first = projects.Array().at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("building")).toObject().value(QStringLiteral("build")).toInt(), number);
    QCOMPARE(first.value(QStringLiteral("queued")).toInt(), 1);

    // What is in the file does not matter: the build's shell loop looks only for its existence.
    QVERIFY(WriteFile(m_dir->filePath(QStringLiteral("release")), "go"));
    QTRY_VERIFY_WITH_TIMEOUT(read() && !running && followed.contains("released\n"), kWaitMs);
    // One more read after the end must still be answered, and it takes in anything the last piece
    // left over.
    QVERIFY(read());
    const Answer whole = Call("GET", QStringLiteral("/api/log/raw?project=Gated&build=%1").arg(number));
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.Header("Content-Disposition"), QByteArray("attachment; filename=\"Gated-1.log\""));
    // The pieces put together must equal the whole file byte for byte, so a gap or a repeat
    // between two reads would show here.
    QCOMPARE(followed, whole.body);
    // A number past an int names no build, not one cut from it.
    for (const QString& path : {QStringLiteral("/api/log"), QStringLiteral("/api/log/raw")})
        QCOMPARE(Call("GET", path + QStringLiteral("?project=Gated&build=%1").arg(number + (qint64(1) << 32))).status,
                 404);

    // The last lines: from a line's beginning within the tail.
    const Answer tail = Call("GET", QStringLiteral("/api/log?project=Gated&build=%1&tail=20").arg(number));
    const QByteArray tailText = tail.Object().value(QStringLiteral("text")).toString().toUtf8();
    // The last 20 bytes begin in the middle of a line, and that partial line is left out, so fewer
    // than 20 come back.
    QVERIFY2(whole.body.endsWith(tailText) && tailText.size() < 20 && !tailText.isEmpty(),
             (tailText + " of " + whole.body).constData());
    // The byte just before the tail must be a newline, which proves that the tail starts at the
    // beginning of a line.
    QCOMPARE(whole.body.at(whole.body.size() - tailText.size() - 1), '\n');

    // The queued build runs next (released again), and the history has both.
    QTRY_VERIFY_WITH_TIMEOUT(Call("GET", QStringLiteral("/api/projects"))
                                     .Array()
                                     .at(0)
                                     .toObject()
                                     .value(QStringLiteral("building"))
                                     .toObject()
                                     .value(QStringLiteral("build"))
                                     .toInt() == 2,
                             kWaitMs);
    // The first build deleted its release file, so the second is held until this one is written.
    QVERIFY(WriteFile(m_dir->filePath(QStringLiteral("release")), "go"));
    QTRY_COMPARE_WITH_TIMEOUT(
        Call("GET", QStringLiteral("/api/history?project=Gated")).Array().at(0).toObject().value("result").toString(),
        QStringLiteral("built"), kWaitMs);
    // The newest build comes first, so index 0 is build 2 and index 1 is build 1.
    const QJsonArray history = Call("GET", QStringLiteral("/api/history?project=Gated")).Array();
    QCOMPARE(history.size(), 2);
    QCOMPARE(history.at(1).toObject().value(QStringLiteral("build")).toInt(), 1);
    QCOMPARE(history.at(1).toObject().value(QStringLiteral("login")).toString(), QStringLiteral("anna"));
    QCOMPARE(history.at(1).toObject().value(QStringLiteral("result")).toString(), QStringLiteral("built"));
    const QJsonObject last = Call("GET", QStringLiteral("/api/projects")).Array().at(0).toObject();
    QCOMPARE(last.value(QStringLiteral("lastBuildUser")).toString(), QStringLiteral("anna"));
    QVERIFY(!last.value(QStringLiteral("lastBuildTime")).toString().isEmpty());
    // With nothing running the key is left out altogether, not sent as null or empty.
    QVERIFY(!last.contains(QStringLiteral("building")));
}

// Replaces a finished build's log with a very large one, asks for it and at first does not read.
// The server must neither load the whole log into its send buffer nor mix up the request that
// follows.
void TestWebServer::longLogIsSentAsTheSocketTakesIt()
{
    QVERIFY(StartServer());
    const QByteArray basic = "Basic " + QByteArray("anna:annapw").toBase64();
    QCOMPARE(Call("POST", QStringLiteral("/api/build"), R"({"project":"Quick"})", {{"Authorization", basic}}).status,
             202);
    // The build must have ended before its log is replaced, or it could still write to the file.
    // An end time in the history shows that.
    QTRY_VERIFY_WITH_TIMEOUT(!Call("GET", QStringLiteral("/api/history?project=Quick"), {}, {{"Authorization", basic}})
                                  .Array()
                                  .at(0)
                                  .toObject()
                                  .value(QStringLiteral("end"))
                                  .toString()
                                  .isEmpty(),
                             kWaitMs);
    const QFileInfoList logs =
        QDir(m_dir->filePath(QStringLiteral("builds/Quick"))).entryInfoList({QStringLiteral("*.log")}, QDir::Files);
    // The log's name is not assumed: one build ran, so the folder must hold exactly one log.
    QCOMPARE(logs.size(), 1);
    // Far more than the socket buffers of loopback take.
    const QByteArray log(32 * 1024 * 1024, 'x');
    QVERIFY(WriteFile(logs.front().filePath(), log));

    QTcpSocket socket;
    // With room for one byte, Qt stops taking data from the system. The system's buffers then fill
    // up, and the rest has to wait on the server's side.
    socket.setReadBufferSize(1);
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(kWaitMs));
    // Two requests go out at once on this connection. The second is cheap to answer, but its 404
    // must wait until the whole log has gone.
    socket.write("GET /api/log/raw?project=Quick&build=1 HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic +
                 "\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    // While this side reads nothing, the server holds a bounded part of the log, not all of it.
    const auto waiting = [this] {
        // Looks at the server's own sockets, which are children of the listener, and gives the
        // largest number of bytes still waiting to be written.
        qint64 most = 0;
        for (const QTcpSocket* s : m_runtime->Web()->Listener()->findChildren<QTcpSocket*>())
            most = std::max(most, s->bytesToWrite());
        return most;
    };
    // Bytes waiting means that the system takes no more for now, so the bound below is measured
    // while the sending is held up.
    QTRY_VERIFY_WITH_TIMEOUT(waiting() > 0, kWaitMs);
    // At most 1 MiB of the 32 MiB log may sit in memory.
    QVERIFY2(waiting() <= 1024 * 1024, QByteArray::number(waiting()).constData());

    // A size of 0 lifts the limit, so the client starts to read and the server can go on sending.
    socket.setReadBufferSize(0);
    QByteArray got;
    // The comma expression first adds what has come and then tests it. The end is reached when
    // there are two status lines and the data ends with a blank line, that is, with the headers of
    // a 404 that has no body. The log holds nothing but x, so it cannot be taken for either.
    QTRY_VERIFY_WITH_TIMEOUT((got += socket.readAll(), got.endsWith("\r\n\r\n") && got.count("HTTP/1.1 ") >= 2),
                             kWaitMs);
    const qsizetype body = got.indexOf("\r\n\r\n") + 4;
    QVERIFY(got.left(body).contains("Content-Length: " + QByteArray::number(log.size()) + "\r\n"));
    QVERIFY(got.mid(body, log.size()) == log);
    // The second answer must begin right after the log's last byte.
    QVERIFY(got.mid(body + log.size()).startsWith("HTTP/1.1 404 "));
}

void TestWebServer::cancelEndsARunningBuild()
{
    QVERIFY(StartServer());
    const QByteArray token = LogIn("anna");
    const QJsonObject gated{{QStringLiteral("project"), QStringLiteral("Gated")}};
    QCOMPARE(Post(QStringLiteral("/api/build"), gated, token).status, 202);
    // A 202 says only that the build was accepted. Its first output shows that the command really
    // runs, so the cancel meets a live process.
    QTRY_VERIFY_WITH_TIMEOUT(Call("GET", QStringLiteral("/api/log?project=Gated&build=1"))
                                 .Object()
                                 .value(QStringLiteral("text"))
                                 .toString()
                                 .contains(QStringLiteral("waiting")),
                             kWaitMs);
    const Answer cancelled = Post(QStringLiteral("/api/cancel"), gated, token);
    QCOMPARE(cancelled.status, 202);
    // The value is the number of the build being ended, not a count of builds.
    QCOMPARE(cancelled.Object().value(QStringLiteral("cancelled")).toInt(), 1);
    // The release file is not written in this case, so the build can end only through the cancel.
    // That takes a moment after the answer, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(Call("GET", QStringLiteral("/api/history?project=Gated"))
                                  .Array()
                                  .at(0)
                                  .toObject()
                                  .value(QStringLiteral("result"))
                                  .toString(),
                              QStringLiteral("cancelled"), kWaitMs);
    const QJsonObject record = Call("GET", QStringLiteral("/api/history?project=Gated")).Array().at(0).toObject();
    QCOMPARE(record.value(QStringLiteral("cancelledBy")).toString(), QStringLiteral("anna"));
    QVERIFY(m_sink->lines.contains(QStringLiteral("Gated: build 1 is being cancelled by anna (web page)")));
    // Nothing is running any more, so a second cancel is refused with 409.
    QCOMPARE(Post(QStringLiteral("/api/cancel"), gated, token).status, 409);
}

void TestWebServer::oversizedRequestIsRefused()
{
    QVERIFY(StartServer());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(kWaitMs));
    // The body alone is as long as a whole request may be, so together with its headers the
    // request is over the bound.
    const QByteArray body(CWebListener::MaxRequestBytes, 'x');
    socket.write("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray reply;
    // Collects the answer while waiting for the server to close: after a refusal for size the
    // connection is not kept.
    QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState), kWaitMs);
    // Takes the bytes that came in between the last read and the close.
    reply += socket.readAll();
    QVERIFY2(reply.startsWith("HTTP/1.1 413 "), reply.constData());

    // Within the bound, one connection carries one request after another.
    QTcpSocket kept;
    kept.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(kept.waitForConnected(kWaitMs));
    for (int i = 0; i < 3; ++i) {
        // Each request carries 30000 bytes of padding. If the bound counted the connection as a
        // whole, the three would add up to over 90000 bytes.
        kept.write("GET /api/projects HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(30000, 'p') + "\r\n\r\n");
        QByteArray got;
        // This text is in the 401's body, so the answer is in before the next request is written.
        QTRY_VERIFY_WITH_TIMEOUT((got += kept.readAll(), got.contains("login needed")), kWaitMs);
        QVERIFY(got.startsWith("HTTP/1.1 401 "));
    }
}

void TestWebServer::pipelinedAnswersKeepTheirOrder()
{
    QVERIFY(StartServer());
    {
        // The server's own cost: the Basic login's answer comes long after the others could.
        std::lock_guard lock(m_runtime->Lock());
        m_runtime->Config().Users[0].Password = ServerConfig::HashPassword("annapw");
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(socket.waitForConnected(kWaitMs));
    // Three requests in one write: a slow login to be answered with 200, an unknown path with 404
    // and a call without login with 401. The statuses differ so that their order can be read off.
    socket.write("GET /api/session HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                 QByteArray("anna:annapw").toBase64() +
                 "\r\n\r\n"
                 "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                 "GET /api/projects HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    // The last answer has a JSON body, so the three are complete once the third status line is
    // there and the data ends with a closing brace.
    QTRY_VERIFY_WITH_TIMEOUT((got += socket.readAll(), got.count("HTTP/1.1 ") == 3 && got.endsWith("}")), kWaitMs);
    QList<QByteArray> statuses;
    // The status starts 9 characters after the match, behind "HTTP/1.1 ", and is 3 digits long.
    for (qsizetype at = got.indexOf("HTTP/1.1 "); at >= 0; at = got.indexOf("HTTP/1.1 ", at + 1))
        statuses << got.mid(at + 9, 3);
    QCOMPARE(statuses, (QList<QByteArray>{"200", "404", "401"}));
}

void TestWebServer::idleConnectionIsClosed()
{
    QVERIFY(StartServer());
    // Shortened before the socket connects, so that the case need not sit through the usual idle
    // time.
    m_runtime->Web()->Listener()->SetIdleMs(300);
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(idle.waitForConnected(kWaitMs));
    // A request begun but never ended is idle too.
    idle.write("GET /api/projects HTTP/1.1\r\nHost: x\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(idle.state(), QAbstractSocket::UnconnectedState, kWaitMs);
}

void TestWebServer::connectionsAreCapped()
{
    QVERIFY(StartServer());
    std::vector<std::unique_ptr<QTcpSocket>> open;
    // A few at a time, within the listen backlog: the server runs on this thread.
    while (int(open.size()) < CWebListener::MaxConnections) {
        // Up to 32 connections are begun at once, and the wait below then runs the event loop so
        // that the server accepts them. Opening them all first would overfill the queue, since
        // nothing is accepted meanwhile.
        for (int i = 0; i < 32 && int(open.size()) < CWebListener::MaxConnections; ++i) {
            open.push_back(std::make_unique<QTcpSocket>());
            open.back()->connectToHost(QHostAddress::LocalHost, m_port);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_runtime->Web()->Listener()->OpenConnections(), int(open.size()), kWaitMs);
    }
    // None of the connections within the cap may have been dropped while the others were opened.
    for (const auto& socket : open)
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    // The one beyond the cap is closed by the server. The system may complete the connect first,
    // so the final state is what counts.
    QTcpSocket over;
    over.connectToHost(QHostAddress::LocalHost, m_port);
    QTRY_COMPARE_WITH_TIMEOUT(over.state(), QAbstractSocket::UnconnectedState, kWaitMs);
    // One goes, and there is room again.
    open.front()->abort();
    open.erase(open.begin());
    // The server learns of the closed socket in the event loop, so the count falls a little later.
    QTRY_COMPARE_WITH_TIMEOUT(m_runtime->Web()->Listener()->OpenConnections(), CWebListener::MaxConnections - 1,
                              kWaitMs);
    // This call needs a new connection and takes the freed place. The 401 is a proper answer from
    // the server, which is all that matters here.
    QCOMPARE(Call("GET", QStringLiteral("/api/projects")).status, 401);
}

// %PORT% and %TAKEN% stand for port numbers known only at run time; startRefusals fills them in.
void TestWebServer::startRefusals_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<int>("stage");
    QTest::addColumn<QString>("reason");
    QTest::newRow("address not an address")
        << QByteArray("HttpPort=%PORT%\nHttpAddress=build-host\n") << int(StartResult::ConfigRefused)
        << "HttpAddress=build-host is not an IP address";
    QTest::newRow("port out of range") << QByteArray("HttpPort=70000\n") << int(StartResult::ConfigRefused)
                                       << "HttpPort=70000 is not a port number";
    QTest::newRow("TLS without a certificate")
        << QByteArray("HttpPort=%PORT%\nHttpTls=1\n") << int(StartResult::ConfigRefused)
        << "HttpTls needs TlsCertificate (a PEM file)";
    // The expected reason stops after the colon, because the system's own error text follows and
    // can differ. The case therefore looks for it as a part of the reason.
    QTest::newRow("port taken") << QByteArray("HttpPort=%TAKEN%\n") << int(StartResult::ListenFailed)
                                << "cannot listen on HTTP port %TAKEN%: ";
}

void TestWebServer::startRefusals()
{
    QFETCH(QByteArray, keys);
    QFETCH(int, stage);
    QFETCH(QString, reason);
    // Stays open to the end of the case, so the port in %TAKEN% is in use when the server tries to
    // listen on it.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const QByteArray taken = QByteArray::number(holder.serverPort());
    keys.replace("%PORT%", QByteArray::number(FreePort())).replace("%TAKEN%", taken);
    reason.replace(QLatin1String("%TAKEN%"), QString::fromLatin1(taken));
    QVERIFY(WriteFile(m_dir->filePath(QStringLiteral("RyxServer.ini")),
                      "[Server]\nPort=" + QByteArray::number(FreePort()) + "\n" + keys));
    // StartServer reports just success or failure, while this case needs the stage and the reason,
    // so it sets up the runtime itself.
    m_runtime = std::make_unique<CServerRuntime>();
    m_runtime->UseFolder(Folder());
    RecordingNotice notice;
    m_runtime->SetNotice(&notice);
    const StartResult result = m_runtime->Start();
    QCOMPARE(int(result.stage), stage);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    QCOMPARE(m_runtime->Web(), nullptr);
    // Before the notice target goes.
    m_runtime->Shutdown();
    // Leaves m_runtime empty, so cleanup has no builds to wait for and no second shutdown to do.
    m_runtime.reset();
}

void TestWebServer::openAddressWithoutTlsIsWarned()
{
    QVERIFY(StartServer("HttpAddress=0.0.0.0\n"));
    QVERIFY(m_sink->lines.contains(QStringLiteral(
        "The web page listens on 0.0.0.0 without HttpTls=1: passwords would cross the network in clear")));
    // A password in clear from another machine is not taken, even a right one.
    QString outside;
    // Takes the last IPv4 address that is not loopback. A connection to it stays on this machine,
    // but the server sees a peer that is not loopback.
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            outside = a.toString();
    if (outside.isEmpty())
        QSKIP("no address of this machine but loopback");
    // Url now leads to the outside address; init sets the loopback address again for the next
    // case.
    m_host = outside;
    const QByteArray good = "Basic " + QByteArray("anna:annapw").toBase64();
    QCOMPARE(Call("GET", QStringLiteral("/api/projects"), {}, {{"Authorization", good}}).status, 401);
    // The refusal is for the way the password came, not for the password, so it must not be logged
    // as a bad login.
    QVERIFY(!m_sink->lines.contains(QStringLiteral("Bad login/password from %1 (web page)").arg(outside)));
}

void TestWebServer::tlsPage()
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        RYX_SKIP_MISSING_TOOL("openssl, to make the server's certificate");
    QProcess openssl;
    // The files land in the server's folder, so the plain names cert.pem and key.pem in the
    // configuration find them.
    openssl.setWorkingDirectory(Folder());
    // Error output goes into the same stream as normal output, so readAll below shows why openssl
    // failed.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=localhost"});
    QVERIFY(openssl.waitForFinished(kWaitMs));
    QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
    QVERIFY(StartServer("HttpTls=1\nTlsCertificate=cert.pem\nTlsKey=key.pem\n"));
    // Plain HTTP on the TLS port gets nothing.
    QCOMPARE(Call("GET", QStringLiteral("/api/projects")).status, 0);
    // From here Call uses TLS and accepts the self-signed certificate.
    m_scheme = QStringLiteral("https");
    const Answer ok = Call("POST", QStringLiteral("/api/login"), R"({"login":"anna","password":"annapw"})");
    QCOMPARE(ok.status, 200);
    QVERIFY2(ok.Header("Set-Cookie").contains("; Secure"), ok.Header("Set-Cookie").constData());
    // The Secure cookie is sent back over https, so the session holds.
    QCOMPARE(Call("GET", QStringLiteral("/api/projects")).status, 200);
}

void TestWebServer::metricsNeedALoginUnlessPublic()
{
    QVERIFY(StartServer());
    const Answer refused = Call("GET", QStringLiteral("/metrics"));
    QCOMPARE(refused.status, 401);
    // This header makes a client such as a browser or a metrics collector send a Basic login.
    QVERIFY(refused.Header("WWW-Authenticate").startsWith("Basic realm="));
    QCOMPARE(
        Call("GET", QStringLiteral("/metrics"), {}, {{"Authorization", "Basic " + QByteArray("anna:x").toBase64()}})
            .status,
        401);
    const Answer basic = Call("GET", QStringLiteral("/metrics"), {},
                              {{"Authorization", "Basic " + QByteArray("anna:annapw").toBase64()}});
    QCOMPARE(basic.status, 200);
    QCOMPARE(basic.Header("Content-Type"), QByteArray("text/plain; version=0.0.4; charset=utf-8"));
    // The failed Basic login just now is counted.
    QVERIFY2(basic.body.contains("\nryx_login_failures_total 1\n"), basic.body.constData());
    const QByteArray token = LogIn("anna");
    // A session cookie opens the metrics as well as a Basic login does, and stops doing so after
    // the logout below.
    QCOMPARE(Call("GET", QStringLiteral("/metrics")).status, 200);
    QCOMPARE(Post(QStringLiteral("/api/logout"), {}, token).status, 200);
    QCOMPARE(Call("GET", QStringLiteral("/metrics")).status, 401);
    {
        std::lock_guard lock(m_runtime->Lock());
        // Switched on in the running server. The jar holds no valid session by now, so the 200
        // below is due to this setting.
        m_runtime->Config().MetricsPublic = 1;
    }
    const Answer open = Call("GET", QStringLiteral("/metrics"));
    QCOMPARE(open.status, 200);
    QVERIFY(open.body.contains("ryx_start_time_seconds"));
}

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
