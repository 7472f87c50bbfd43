#pragma once
// Failed logins per peer address: after `limit` failures from one address within `window`
// seconds, that address's logins are refused without a password check for `window` seconds.
// One per server runtime (in ServerParts); any thread.

#include <QHash>
#include <QString>

#include <atomic>
#include <condition_variable>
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

    // A password check of `address` about to run while others may still run. The checks under
    // way and the failures in the window together stay below `limit`, so guesses sent at once
    // count before their slow checks end: a check beyond that waits (at most `waitMs`, holding
    // no lock of the caller's) for one to end. False when the address is or becomes refused, or
    // the wait runs out. Each true is followed by one EndCheck. `limit` 0: always true.
    bool BeginCheck(const QString& address, int limit, int window, int waitMs = 30000);
    // The check begun by BeginCheck ended, `failed` or not; as RecordFailure for a failure.
    bool EndCheck(const QString& address, bool failed, int limit, int window);

    int TrackedAddresses() const;
    // Failed logins counted since the start, whatever the limit.
    quint64 TotalFailures() const { return m_nFailures.load(); }

private:
    struct Entry
    {
        std::deque<qint64> failures; // times of the failures within the window, oldest first
        qint64 blockedUntil = 0;     // 0: not refused
        int checking = 0;            // checks begun and not ended
    };
    void Sweep(qint64 now, qint64 windowMs);

    Clock m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_checkEnded;
    QHash<QString, Entry> m_entries;
    std::atomic<quint64> m_nFailures{0};
};

} // namespace ryx
