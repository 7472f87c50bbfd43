// CConnectionLoop, the connection threads' event dispatcher, on a thread of its own: calls
// queued from another thread wake it, timers fire on time and stop when killed (also from
// another timer's event), a socket notifier reports its descriptor and is quiet once disabled,
// and quit() ends the thread's loop. Everything the loop's thread does is queued by name and
// reported through atomics, so that ThreadSanitizer sees every order it relies on.

#include "server/net/connectionloop.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ryx;

namespace {

constexpr int WaitMs = 10000;

// Stack used deep below the loop, as a login's handlers use it; where it lay goes to `low` and
// `high`. Not instrumented: AddressSanitizer would put the array on a stack of its own.
__attribute__((noinline, no_sanitize_address)) void UseDeepStack(std::atomic<std::uintptr_t>& low,
                                                                 std::atomic<std::uintptr_t>& high)
{
    volatile char deep[64 * 1024];
    for (size_t i = 0; i < sizeof deep; i += 512)
        deep[i] = char(i);
    low = reinterpret_cast<std::uintptr_t>(&deep[0]);
    high = reinterpret_cast<std::uintptr_t>(&deep[sizeof deep - 1]) + 1;
}

// Resident pages of [begin, end), both page-aligned; -1 when the kernel does not say.
int ResidentPages(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t page)
{
    std::vector<unsigned char> pages((end - begin) / page);
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0)
        return -1;
    int resident = 0;
    for (unsigned char p : pages)
        resident += p & 1;
    return resident;
}

// Lives on the loop's thread; each method runs there, queued by name.
class Worker : public QObject
{
    Q_OBJECT
public:
    std::atomic<int> calls{0};
    std::atomic<bool> oursDispatcher{false};
    std::atomic<int> fired{0}, secondFired{0};
    std::atomic<qint64> firstMs{-1};
    std::atomic<int> remaining{-2};
    std::atomic<int> registered{-1};
    std::atomic<bool> active{true};
    std::atomic<int> reads{0};
    std::atomic<std::uintptr_t> deepLow{0}, deepHigh{0};

    Q_INVOKABLE void Count() { ++calls; }
    Q_INVOKABLE void GoDeep() { UseDeepStack(deepLow, deepHigh); }
    Q_INVOKABLE void CheckDispatcher()
    {
        oursDispatcher = qobject_cast<CConnectionLoop*>(QAbstractEventDispatcher::instance()) != nullptr;
    }
    Q_INVOKABLE void StartTimer(bool singleShot, int intervalMs, int wanted)
    {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(singleShot);
        m_timer->setInterval(intervalMs);
        connect(m_timer, &QTimer::timeout, this, [this, singleShot, wanted] {
            if (fired++ == 0)
                firstMs = m_clock.elapsed();
            if (fired.load() == wanted && !singleShot)
                m_timer->stop();
        });
        m_clock.start();
        m_timer->start();
    }
    // Two single-shot timers due together; the first one's event stops the second and starts
    // and stops itself again.
    Q_INVOKABLE void StartTwoTimers()
    {
        m_timer = new QTimer(this);
        m_second = new QTimer(this);
        for (QTimer* t : {m_timer, m_second}) {
            t->setSingleShot(true);
            t->setInterval(50);
        }
        connect(m_timer, &QTimer::timeout, this, [this] {
            ++fired;
            m_second->stop();
            m_timer->start();
            m_timer->stop();
        });
        connect(m_second, &QTimer::timeout, this, [this] { ++secondFired; });
        m_timer->start();
        m_second->start();
        remaining = m_timer->remainingTime();
    }
    Q_INVOKABLE void ReadTimers()
    {
        QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
        int count = int(loop->registeredTimers(m_timer).size());
        if (m_second)
            count += int(loop->registeredTimers(m_second).size());
        registered = count;
        active = m_timer->isActive();
    }
    Q_INVOKABLE void Watch(int fd)
    {
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this, fd] {
            char byte = 0;
            if (::read(fd, &byte, 1) == 1)
                ++reads;
        });
    }
    Q_INVOKABLE void EnableWatch(bool on) { m_notifier->setEnabled(on); }
    Q_INVOKABLE void EndWatch()
    {
        delete m_notifier;
        m_notifier = nullptr;
    }
    // Timers and notifiers end on their own thread.
    Q_INVOKABLE void Clear()
    {
        qDeleteAll(findChildren<QObject*>(Qt::FindDirectChildrenOnly));
        m_timer = m_second = nullptr;
        m_notifier = nullptr;
    }

private:
    QTimer* m_timer = nullptr;
    QTimer* m_second = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QElapsedTimer m_clock;
};

// A thread running CConnectionLoop with a Worker on it.
class LoopThread
{
public:
    LoopThread()
    {
        m_thread.setEventDispatcher(new CConnectionLoop);
        worker.moveToThread(&m_thread);
        m_thread.start();
    }
    ~LoopThread()
    {
        if (m_thread.isRunning())
            Run("Clear");
        m_thread.quit();
        m_thread.wait();
    }
    // Runs `method` on the loop's thread and waits for its end.
    bool Run(const char* method) { return QMetaObject::invokeMethod(&worker, method, Qt::BlockingQueuedConnection); }
    // The same with arguments: queued (Qt copies them), then waited for behind a call without.
    template <class... Args> bool Run(const char* method, Args... args)
    {
        return QMetaObject::invokeMethod(&worker, method, Qt::QueuedConnection, args...) && Run("Count");
    }
    QThread& Thread() { return m_thread; }

    Worker worker;

private:
    QThread m_thread;
};

} // namespace

class TestConnectionLoop : public QObject
{
    Q_OBJECT

private slots:
    void isTheThreadsDispatcher()
    {
        LoopThread loop;
        QVERIFY(loop.Run("CheckDispatcher"));
        QVERIFY(loop.worker.oursDispatcher.load());
    }

    // Each queued call wakes the loop where it waits, however many come.
    void queuedCallsFromAnotherThreadRun()
    {
        LoopThread loop;
        for (int i = 0; i < 1000; ++i)
            QMetaObject::invokeMethod(&loop.worker, "Count", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.calls.load(), 1000, WaitMs);
        // One more after the loop went back to waiting.
        QMetaObject::invokeMethod(&loop.worker, "Count", Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.calls.load(), 1001, WaitMs);
    }

    void timers_data()
    {
        QTest::addColumn<bool>("singleShot");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("wanted");
        QTest::newRow("single shot") << true << 30 << 1;
        QTest::newRow("repeating") << false << 20 << 5;
        QTest::newRow("zero interval, repeating") << false << 0 << 50;
    }
    void timers()
    {
        QFETCH(bool, singleShot);
        QFETCH(int, intervalMs);
        QFETCH(int, wanted);
        LoopThread loop;
        QVERIFY(loop.Run("StartTimer", Q_ARG(bool, singleShot), Q_ARG(int, intervalMs), Q_ARG(int, wanted)));
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.fired.load(), wanted, WaitMs);
        // Not before its time.
        QVERIFY2(loop.worker.firstMs.load() >= intervalMs, qPrintable(QString::number(loop.worker.firstMs.load())));
        // Stopped (or single): the loop holds no timer of it any more, so nothing fires after it.
        QVERIFY(loop.Run("ReadTimers"));
        QVERIFY(!loop.worker.active.load());
        QCOMPARE(loop.worker.registered.load(), 0);
        QCOMPARE(loop.worker.fired.load(), wanted);
    }

    // The timer stopped by the other one's event never fires; the remaining time of a running
    // timer is known.
    void timerStoppedByAnotherDoesNotFire()
    {
        LoopThread loop;
        QVERIFY(loop.Run("StartTwoTimers"));
        const int remaining = loop.worker.remaining.load();
        QVERIFY2(remaining > 0 && remaining <= 50, qPrintable(QString::number(remaining)));
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.fired.load(), 1, WaitMs);
        QVERIFY(loop.Run("ReadTimers"));
        QCOMPARE(loop.worker.registered.load(), 0);
        QCOMPARE(loop.worker.secondFired.load(), 0);
        QCOMPARE(loop.worker.fired.load(), 1);
    }

    void socketNotifierReportsAndIsQuietWhenDisabled()
    {
        int pair[2] = {-1, -1};
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        LoopThread loop;
        QVERIFY(loop.Run("Watch", Q_ARG(int, pair[0])));
        QCOMPARE(::write(pair[1], "a", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.reads.load(), 1, WaitMs);
        QCOMPARE(::write(pair[1], "b", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.reads.load(), 2, WaitMs);
        QVERIFY(loop.Run("EnableWatch", Q_ARG(bool, false)));
        QCOMPARE(::write(pair[1], "c", 1), ssize_t(1));
        // Two rounds through the loop while the byte waits: the disabled notifier said nothing.
        QVERIFY(loop.Run("Count"));
        QVERIFY(loop.Run("Count"));
        QCOMPARE(loop.worker.reads.load(), 2);
        QVERIFY(loop.Run("EnableWatch", Q_ARG(bool, true)));
        QTRY_COMPARE_WITH_TIMEOUT(loop.worker.reads.load(), 3, WaitMs);
        QVERIFY(loop.Run("EndWatch"));
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // An idle connection keeps only the stack its loop waits in: the pages a handler used below
    // it go back to the system, and the loop runs on as before.
    void idleLoopGivesBackTheStackBelowIt()
    {
        LoopThread loop;
        QVERIFY(loop.Run("GoDeep"));
        const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        // The top of the array lies a few frames below the loop; what is checked lies well below.
        const std::uintptr_t begin = (loop.worker.deepLow.load() + page - 1) & ~(page - 1);
        const std::uintptr_t end = (loop.worker.deepHigh.load() - 8 * 1024) & ~(page - 1);
        QVERIFY(end >= begin + 8 * page);
        QTRY_COMPARE_WITH_TIMEOUT(ResidentPages(begin, end, page), 0, WaitMs);
        QVERIFY(loop.Run("Count"));
        QCOMPARE(loop.worker.calls.load(), 1);
        QVERIFY(loop.Run("GoDeep"));
        QVERIFY(loop.Run("Count"));
        QCOMPARE(loop.worker.calls.load(), 2);
    }

    void quitEndsTheLoop()
    {
        LoopThread loop;
        QVERIFY(loop.Run("Count"));
        loop.Thread().quit();
        QVERIFY(loop.Thread().wait(WaitMs));
    }
};

QTEST_GUILESS_MAIN(TestConnectionLoop)
#include "tst_connectionloop.moc"
