#pragma once
// Who a web request comes from and whether it may act: the logged-in sessions of the web page,
// the client's address behind trusted reverse proxies, and the pieces of a request's headers
// the checks read (cookie, HTTP Basic). Main thread only.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>

#include <functional>
#include <optional>

namespace ryx {

struct WebSession
{
    QByteArray id;    // the cookie's value
    QByteArray token; // the request token every state-changing request carries
    int userId = 0;
    QByteArray login;
    qint64 expiresMs = 0; // of the sessions' clock
};

class CWebSessions
{
public:
    // Sessions at once; the oldest goes when a login would pass it.
    static constexpr int MaxSessions = 4096;
    // Milliseconds of a monotonic clock; the steady clock unless a test gives its own.
    using Clock = std::function<qint64()>;
    explicit CWebSessions(Clock clock = {});

    // A new session for `userId` that lasts `minutes`, with fresh random id and token.
    WebSession Create(int userId, const QByteArray& login, int minutes);
    // The live session of cookie value `id`; an expired one is dropped.
    std::optional<WebSession> Find(const QByteArray& id);
    void Remove(const QByteArray& id);
    int Count() const { return int(m_sessions.size()); }

private:
    void Sweep(qint64 now);

    Clock m_clock;
    QHash<QByteArray, WebSession> m_sessions;
};

// 32 random bytes, base64url without padding.
QByteArray RandomToken();
// Equal without a time that depends on where they differ.
bool SameToken(const QByteArray& a, const QByteArray& b);

// The addresses of HttpTrustedProxies: blanks or commas between them; what is no address is
// left out.
QList<QHostAddress> ParseAddressList(const QByteArray& text);
// Whether `peer` is one of `trusted` (an IPv4 address also in its IPv6 form).
bool IsTrustedProxy(const QHostAddress& peer, const QList<QHostAddress>& trusted);
// The client of a request from `peer`: X-Forwarded-For counts only when `peer` is a trusted
// proxy, and then from its right end, skipping the trusted proxies the request passed; the
// first address that is no trusted proxy is the client. A header that cannot be read: `peer`.
QHostAddress ClientAddress(const QHostAddress& peer, const QByteArray& forwardedFor,
                           const QList<QHostAddress>& trusted);

// The value of cookie `name` in a Cookie header; empty when absent.
QByteArray CookieValue(const QByteArray& cookieHeader, const QByteArray& name);
// "Basic base64(login:password)": false when the header is not that.
bool ParseBasic(const QByteArray& authorization, QByteArray* login, QByteArray* password);

} // namespace ryx
