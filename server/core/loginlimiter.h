#pragma once
// Failed logins per peer address: after `limit` failures from one address within `window`
// seconds, that address's logins are refused without a password check for `window` seconds.
// One per server runtime (in ServerParts); any thread.

#include <QHash>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace ryx {

class CLoginLimiter
{
public:
    static constexpr int DefaultLimit = 5;
    static constexpr int DefaultWindow = 60;
    // Addresses remembered before the expired ones are swept out.
    static constexpr int SweepAbove = 1024;

    // Milliseconds of a monotonic clock; the steady clock unless a test gives its own.
    using Clock = std::function<qint64()>;
    explicit CLoginLimiter(Clock clock = {});

    // True while `address` is refused.
    bool IsBlocked(const QString& address);
    // Counts one failed login. True when this failure starts the refusal (limit reached);
    // `limit` 0 never refuses.
    bool RecordFailure(const QString& address, int limit, int window);

    int TrackedAddresses() const;
    // Failed logins counted since the start, whatever the limit.
    quint64 TotalFailures() const { return m_nFailures.load(); }

private:
    struct Entry
    {
        std::deque<qint64> failures; // times of the failures within the window, oldest first
        qint64 blockedUntil = 0;     // 0: not refused
    };
    void Sweep(qint64 now, qint64 windowMs);

    Clock m_clock;
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
    std::atomic<quint64> m_nFailures{0};
};

} // namespace ryx
