#pragma once
// CConnectionLoop: the event dispatcher of a connection thread. One poll() over the thread's
// socket notifiers and a wake-up eventfd, its timers in a short list. Qt's default dispatcher
// runs a GLib main context on every thread, whose loop and per-thread slice caches cost about a
// third of an idle connection's memory and kept most of it after the connection ended
// (bench/README.md); a connection thread needs none of GLib. A loop idle for a moment gives the
// stack pages its handlers used below it back to the system before it waits on.

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <vector>

class QSocketNotifier;

namespace ryx {

class CConnectionLoop final : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    CConnectionLoop();
    ~CConnectionLoop() override;

    // The dispatcher's thread, as Qt calls them.
    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    // Any thread.
    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer
    {
        int id;
        qint64 intervalMs;
        Qt::TimerType type;
        QObject* object;
        Clock::time_point due;
        bool running; // its event is being sent: a nested loop does not send it again
    };

    Timer* FindTimer(int timerId);
    // Milliseconds until the first timer is due (0: one is due), -1 without timers.
    int PollTimeout() const;
    int ActivateTimers();
    void DrainWakeUps();

    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false}; // a wake-up written and not read yet
    std::atomic<bool> m_interrupted{false};
    std::vector<QSocketNotifier*> m_notifiers;
    std::vector<Timer> m_timers;
};

} // namespace ryx
