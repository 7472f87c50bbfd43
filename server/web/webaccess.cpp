/*
 * Keeps the logged-in web sessions and reads from a request's headers who sent it. A login makes a
 * session by Create, later requests find it by the cookie's value, and both measure its end with
 * m_clock, so an expired session goes at its next Find or at the next Create. The free functions
 * keep no state: a list from ParseAddressList is what IsTrustedProxy and ClientAddress compare
 * with.
 */
#include "server/web/webaccess.h"

#include <sodium.h>

#include <chrono>

namespace ryx {

namespace {

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

CWebSessions::CWebSessions(Clock clock) : m_clock(clock ? std::move(clock) : Clock(SteadyMs)) {}

WebSession CWebSessions::Create(int userId, const QByteArray& login, int minutes)
{
    const qint64 now = m_clock();
    Sweep(now);
    // Expired sessions are already swept, so this drops a live one: that with the earliest end.
    if (m_sessions.size() >= MaxSessions) {
        auto oldest = m_sessions.begin();
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            if (it->expiresMs < oldest->expiresMs)
                oldest = it;
        m_sessions.erase(oldest);
    }
    WebSession session;
    session.id = RandomToken();
    session.token = RandomToken();
    session.userId = userId;
    session.login = login;
    // 30 minutes add 1800000 ms. Widened first: as an int the product would overflow from 35792
    // minutes on.
    session.expiresMs = now + qint64(minutes) * 60000;
    m_sessions.insert(session.id, session);
    return session;
}

std::optional<WebSession> CWebSessions::Find(const QByteArray& id)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return std::nullopt;
    // A session ends at the very millisecond of expiresMs, and being found does not extend it.
    if (it->expiresMs <= m_clock()) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    return *it;
}

void CWebSessions::Remove(const QByteArray& id)
{
    m_sessions.remove(id);
}

void CWebSessions::Sweep(qint64 now)
{
    m_sessions.removeIf([now](const QHash<QByteArray, WebSession>::iterator it) { return it->expiresMs <= now; });
}

QByteArray RandomToken()
{
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes give 44 characters with one '=' of padding, so 43 here.
    const QByteArray token = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    sodium_memzero(bytes, sizeof bytes);
    return token;
}

bool SameToken(const QByteArray& a, const QByteArray& b)
{
    // Two empty tokens do not match, so a missing one never passes. sodium_memcmp needs equal
    // lengths.
    return !a.isEmpty() && a.size() == b.size() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QList<QHostAddress> ParseAddressList(const QByteArray& text)
{
    QList<QHostAddress> addresses;
    QByteArray spaced = text;
    spaced.replace(',', ' ');
    for (const QByteArray& word : spaced.simplified().split(' ')) {
        QHostAddress address;
        if (!word.isEmpty() && address.setAddress(QString::fromLatin1(word)))
            addresses.append(address);
    }
    return addresses;
}

bool IsTrustedProxy(const QHostAddress& peer, const QList<QHostAddress>& trusted)
{
    for (const QHostAddress& t : trusted)
        if (t.isEqual(peer, QHostAddress::TolerantConversion))
            return true;
    return false;
}

// Say A and B are trusted and A is the peer: with "X, C, B" the walk skips B and returns C. X is
// not read, as a sender can write what it likes at the left. If all hops are trusted, the leftmost
// is returned.
QHostAddress ClientAddress(const QHostAddress& peer, const QByteArray& forwardedFor, const QList<QHostAddress>& trusted)
{
    if (forwardedFor.isEmpty() || !IsTrustedProxy(peer, trusted))
        return peer;
    const QList<QByteArray> hops = forwardedFor.split(',');
    QHostAddress client = peer;
    for (qsizetype i = hops.size() - 1; i >= 0; --i) {
        QHostAddress hop;
        if (!hop.setAddress(QString::fromLatin1(hops[i].trimmed())))
            return client;
        client = hop;
        if (!IsTrustedProxy(hop, trusted))
            return hop;
    }
    return client;
}

QByteArray CookieValue(const QByteArray& cookieHeader, const QByteArray& name)
{
    for (const QByteArray& part : cookieHeader.split(';')) {
        const QByteArray pair = part.trimmed();
        const qsizetype equals = pair.indexOf('=');
        // Split at the first '=' only: a value may hold more of them.
        if (equals > 0 && pair.left(equals) == name)
            return pair.mid(equals + 1);
    }
    return {};
}

bool ParseBasic(const QByteArray& authorization, QByteArray* login, QByteArray* password)
{
    const QByteArray value = authorization.trimmed();
    if (value.size() < 6 || value.left(6).toLower() != "basic ")
        return false;
    const auto decoded =
        QByteArray::fromBase64Encoding(value.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    const QByteArray& pair = decoded.decoded;
    const qsizetype colon = pair.indexOf(':');
    // An empty login is refused; the password may be empty or hold colons: "a:b:c" gives "a" and
    // "b:c".
    if (colon <= 0)
        return false;
    *login = pair.left(colon);
    *password = pair.mid(colon + 1);
    return true;
}

} // namespace ryx
