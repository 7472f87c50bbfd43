/*
 * Tracks, per address, the times of recent failed logins, the password checks under way and the
 * end of a refusal. A caller takes a slot with BeginCheck before its slow check and gives it back
 * with EndCheck, which passes a failure on to RecordFailure. The failure that reaches the limit
 * replaces the stored times with a refusal. One mutex guards the table and is released while a
 * check waits. Expired entries go when their address is asked about again or when the table
 * outgrows SweepAbove.
 */
#include "server/core/loginlimiter.h"

#include <chrono>

namespace ryx {

namespace {

qint64 SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

CLoginLimiter::CLoginLimiter(Clock clock) : m_clock(clock ? std::move(clock) : Clock(SteadyMs)) {}

bool CLoginLimiter::IsBlocked(const QString& address)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(address);
    if (it == m_entries.end() || it->blockedUntil == 0)
        return false;
    if (m_clock() < it->blockedUntil)
        return true;
    // An entry with checks under way must stay: EndCheck finds its count there.
    if (it->checking > 0)
        it->blockedUntil = 0;
    else
        m_entries.erase(it);
    return false;
}

bool CLoginLimiter::BeginCheck(const QString& address, int limit, int window, int waitMs)
{
    if (limit <= 0)
        return true;
    // One deadline for every round of the loop, so repeated wake-ups don't lengthen the wait. It
    // follows the real clock even when m_clock is a test's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock lock(m_mutex);
    for (;;) {
        const qint64 now = m_clock();
        const qint64 windowMs = qint64(window) * 1000;
        if (m_entries.size() > SweepAbove)
            Sweep(now, windowMs);
        // Looked up anew after each wait: the table may have changed meanwhile.
        Entry& entry = m_entries[address];
        if (entry.blockedUntil != 0) {
            if (now < entry.blockedUntil)
                return false;
            entry.blockedUntil = 0;
        }
        while (!entry.failures.empty() && entry.failures.front() <= now - windowMs)
            entry.failures.pop_front();
        // With limit 5, three failures and two checks fill the table's room, so a sixth guess
        // waits. If one check succeeds, 3 + 1 lets it in; if one fails, 4 + 1 keeps it waiting.
        if (int(entry.failures.size()) + entry.checking < limit) {
            ++entry.checking;
            return true;
        }
        if (m_checkEnded.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
}

bool CLoginLimiter::EndCheck(const QString& address, bool failed, int limit, int window)
{
    if (limit > 0) {
        std::lock_guard lock(m_mutex);
        const auto it = m_entries.find(address);
        if (it != m_entries.end() && it->checking > 0)
            --it->checking;
    }
    // Counted before a waiting check looks again.
    const bool refusalBegins = failed && RecordFailure(address, limit, window);
    // Waiters of different addresses share this condition, so waking just one could pick a waiter
    // this end doesn't help.
    m_checkEnded.notify_all();
    return refusalBegins;
}

bool CLoginLimiter::RecordFailure(const QString& address, int limit, int window)
{
    ++m_nFailures;
    if (limit <= 0)
        return false;
    std::lock_guard lock(m_mutex);
    const qint64 now = m_clock();
    const qint64 windowMs = qint64(window) * 1000;
    // Sweeping comes before the lookup below, as erasing could invalidate a reference into the
    // table.
    if (m_entries.size() > SweepAbove)
        Sweep(now, windowMs);
    Entry& entry = m_entries[address];
    if (entry.blockedUntil != 0)
        return false; // already refused: counted once, when it began
    entry.failures.push_back(now);
    while (!entry.failures.empty() && entry.failures.front() <= now - windowMs)
        entry.failures.pop_front();
    if (int(entry.failures.size()) < limit)
        return false;
    entry.failures.clear();
    entry.blockedUntil = now + windowMs;
    return true;
}

int CLoginLimiter::TrackedAddresses() const
{
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

void CLoginLimiter::Sweep(qint64 now, qint64 windowMs)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const bool refused = it->blockedUntil != 0 && now < it->blockedUntil;
        // The newest failure is last, so it alone tells whether any is still in the window.
        const bool recent = !it->failures.empty() && it->failures.back() > now - windowMs;
        if (refused || recent || it->checking > 0)
            ++it;
        else
            it = m_entries.erase(it);
    }
}

} // namespace ryx
