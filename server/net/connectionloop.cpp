#include "server/net/connectionloop.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ryx {

namespace {

// As Qt's own dispatchers take poll()'s answers for each kind of notifier.
constexpr short ReadEvents = POLLIN | POLLHUP | POLLERR;
constexpr short WriteEvents = POLLOUT | POLLERR;
constexpr short ExceptionEvents = POLLPRI;

short Asked(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return POLLIN;
    case QSocketNotifier::Write:
        return POLLOUT;
    case QSocketNotifier::Exception:
        return POLLPRI;
    }
    return 0;
}

short Answers(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return ReadEvents;
    case QSocketNotifier::Write:
        return WriteEvents;
    case QSocketNotifier::Exception:
        return ExceptionEvents;
    }
    return 0;
}

// A loop that has waited this long without an event is idle: the stack a handler used below the
// loop goes back to the system before the loop waits on.
constexpr int kIdleMs = 500;
// Kept below the loop's own frame for poll() and what it calls.
constexpr std::uintptr_t kStackMargin = 512;

// A login's handlers reach some pages deeper than the loop waits at; each idle connection would
// keep them for good. Everything below the caller's frame is dead once the caller waits.
__attribute__((noinline)) void ReleaseStackBelow()
{
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attr, &low, &size) == 0;
    ::pthread_attr_destroy(&attr);
    if (!known)
        return;
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (here - kStackMargin) & ~(page - 1);
    if (here > kStackMargin && end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

} // namespace

CConnectionLoop::CConnectionLoop() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CConnectionLoop::~CConnectionLoop()
{
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

bool CConnectionLoop::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool wait = flags.testFlag(QEventLoop::WaitForMoreEvents);
    const bool withTimers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool withNotifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    if (m_interrupted.load())
        return false;
    if (wait)
        emit aboutToBlock();

    // A wake-up that comes after the posted events were sent is in the eventfd: poll() returns
    // at once, and the caller's next round sends them.
    std::vector<pollfd> polled{{m_wakeFd, POLLIN, 0}};
    std::vector<QSocketNotifier*> owners;
    if (withNotifiers) {
        polled.reserve(m_notifiers.size() + 1);
        owners.reserve(m_notifiers.size());
        for (QSocketNotifier* notifier : m_notifiers) {
            polled.push_back({int(notifier->socket()), Asked(notifier->type()), 0});
            owners.push_back(notifier);
        }
    }
    const int timeout = !wait || m_interrupted.load() ? 0 : withTimers ? PollTimeout() : -1;
    int ready = 0;
    if (timeout < 0 || timeout > kIdleMs) {
        ready = ::poll(polled.data(), nfds_t(polled.size()), kIdleMs);
        if (ready == 0) {
            ReleaseStackBelow();
            ready = ::poll(polled.data(), nfds_t(polled.size()), withTimers ? PollTimeout() : -1);
        }
    } else {
        ready = ::poll(polled.data(), nfds_t(polled.size()), timeout);
    }

    int handled = 0;
    if (ready > 0) {
        if (polled[0].revents != 0) {
            DrainWakeUps();
            ++handled;
        }
        for (size_t i = 0; i < owners.size(); ++i) {
            const short answer = polled[i + 1].revents;
            QSocketNotifier* notifier = owners[i];
            // One handled before may have ended or disabled it.
            if (answer == 0 || std::find(m_notifiers.begin(), m_notifiers.end(), notifier) == m_notifiers.end())
                continue;
            if (answer & POLLNVAL) {
                // A descriptor closed under its notifier would wake every poll.
                notifier->setEnabled(false);
                continue;
            }
            if (answer & Answers(notifier->type())) {
                QEvent event(QEvent::SockAct);
                QCoreApplication::sendEvent(notifier, &event);
                ++handled;
            }
        }
    }
    if (withTimers)
        handled += ActivateTimers();
    return handled > 0;
}

void CConnectionLoop::registerSocketNotifier(QSocketNotifier* notifier)
{
    if (std::find(m_notifiers.begin(), m_notifiers.end(), notifier) == m_notifiers.end())
        m_notifiers.push_back(notifier);
}

void CConnectionLoop::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    m_notifiers.erase(std::remove(m_notifiers.begin(), m_notifiers.end(), notifier), m_notifiers.end());
}

void CConnectionLoop::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    m_timers.push_back(
        {timerId, interval, timerType, object, Clock::now() + std::chrono::milliseconds(interval), false});
}

bool CConnectionLoop::unregisterTimer(int timerId)
{
    const auto it =
        std::find_if(m_timers.begin(), m_timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
    if (it == m_timers.end())
        return false;
    m_timers.erase(it);
    return true;
}

bool CConnectionLoop::unregisterTimers(QObject* object)
{
    const auto end =
        std::remove_if(m_timers.begin(), m_timers.end(), [object](const Timer& t) { return t.object == object; });
    const bool any = end != m_timers.end();
    m_timers.erase(end, m_timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> CConnectionLoop::registeredTimers(QObject* object) const
{
    QList<TimerInfo> timers;
    for (const Timer& t : m_timers)
        if (t.object == object)
            timers.append(TimerInfo(t.id, int(t.intervalMs), t.type));
    return timers;
}

int CConnectionLoop::remainingTime(int timerId)
{
    const Timer* timer = FindTimer(timerId);
    if (timer == nullptr)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer->due - Clock::now()).count();
    return int(std::max<qint64>(0, left));
}

void CConnectionLoop::wakeUp()
{
    if (m_wakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CConnectionLoop::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

CConnectionLoop::Timer* CConnectionLoop::FindTimer(int timerId)
{
    const auto it =
        std::find_if(m_timers.begin(), m_timers.end(), [timerId](const Timer& t) { return t.id == timerId; });
    return it == m_timers.end() ? nullptr : &*it;
}

int CConnectionLoop::PollTimeout() const
{
    const auto now = Clock::now();
    qint64 soonest = -1;
    for (const Timer& t : m_timers) {
        if (t.running)
            continue;
        const qint64 left = std::max<qint64>(0, std::chrono::ceil<std::chrono::milliseconds>(t.due - now).count());
        soonest = soonest < 0 ? left : std::min(soonest, left);
    }
    return int(std::min<qint64>(soonest, INT32_MAX));
}

int CConnectionLoop::ActivateTimers()
{
    const auto now = Clock::now();
    std::vector<int> due;
    for (const Timer& t : m_timers)
        if (!t.running && t.due <= now)
            due.push_back(t.id);
    int fired = 0;
    // Each due timer once; one killed or restarted by an earlier one's event is found again
    // by its id, or not at all.
    for (const int id : due) {
        Timer* timer = FindTimer(id);
        if (timer == nullptr || timer->running || timer->due > now)
            continue;
        const std::chrono::milliseconds interval(timer->intervalMs);
        timer->due += interval;
        if (timer->due < now)
            timer->due = now + interval;
        timer->running = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->object, &event);
        ++fired;
        if (Timer* after = FindTimer(id))
            after->running = false;
    }
    return fired;
}

void CConnectionLoop::DrainWakeUps()
{
    // Read before the mark is cleared: a wake-up between the two finds the mark set and writes
    // nothing, and the caller's next round sends what it announced before polling again.
    std::uint64_t count = 0;
    while (::read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    m_wakePending.store(false);
}

} // namespace ryx
