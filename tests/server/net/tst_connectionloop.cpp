// CConnectionLoop, the connection threads' event dispatcher, on a thread of its own: calls
// queued from another thread wake it, timers fire on time and stop when killed (also from
// another timer's event), a socket notifier reports its descriptor and is quiet once disabled,
// and quit() ends the thread's loop.

#include "server/net/connectionloop.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

using namespace ryx;

namespace {

constexpr int WaitMs = 10000;

// A thread running CConnectionLoop; `Run` executes a call on it and waits for its end.
class LoopThread
{
public:
    LoopThread()
    {
        m_thread.setEventDispatcher(new CConnectionLoop);
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    ~LoopThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    QObject* Context() { return &m_context; }
    QThread& Thread() { return m_thread; }
    template <class F> bool Run(F&& call)
    {
        return QMetaObject::invokeMethod(&m_context, std::forward<F>(call), Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    QObject m_context;
};

} // namespace

class TestConnectionLoop : public QObject
{
    Q_OBJECT

private slots:
    void isTheThreadsDispatcher()
    {
        LoopThread loop;
        bool ours = false;
        QVERIFY(loop.Run([&] { ours = qobject_cast<CConnectionLoop*>(QAbstractEventDispatcher::instance()) != nullptr; }));
        QVERIFY(ours);
    }

    // Each queued call wakes the loop where it waits, however many come and from where.
    void queuedCallsFromAnotherThreadRun()
    {
        LoopThread loop;
        std::atomic<int> ran{0};
        for (int i = 0; i < 1000; ++i)
            QMetaObject::invokeMethod(loop.Context(), [&ran] { ++ran; }, Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 1000, WaitMs);
        // One more after the loop went back to waiting.
        QMetaObject::invokeMethod(loop.Context(), [&ran] { ++ran; }, Qt::QueuedConnection);
        QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 1001, WaitMs);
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
        std::atomic<int> fired{0};
        std::atomic<qint64> firstMs{-1};
        QTimer* timer = nullptr;
        QElapsedTimer clock;
        QVERIFY(loop.Run([&] {
            timer = new QTimer(loop.Context());
            timer->setSingleShot(singleShot);
            timer->setInterval(intervalMs);
            QObject::connect(timer, &QTimer::timeout, timer, [&] {
                if (fired++ == 0)
                    firstMs = clock.elapsed();
                if (fired.load() == wanted && !singleShot)
                    timer->stop();
            });
            clock.start();
            timer->start();
        }));
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), wanted, WaitMs);
        // Not before its time.
        QVERIFY2(firstMs.load() >= intervalMs, qPrintable(QString::number(firstMs.load())));
        // Stopped (or single): the loop holds no timer of it any more, so nothing fires after it.
        bool active = true;
        qsizetype registered = -1;
        QVERIFY(loop.Run([&] {
            active = timer->isActive();
            registered = QAbstractEventDispatcher::instance()->registeredTimers(timer).size();
        }));
        QVERIFY(!active);
        QCOMPARE(registered, qsizetype(0));
        QCOMPARE(fired.load(), wanted);
    }

    // Two timers due together: the first one's event stops the second, which then never fires,
    // and starts and stops itself again; its remaining time is known while it runs.
    void timerKilledByAnotherDoesNotFire()
    {
        LoopThread loop;
        std::atomic<int> firstFired{0}, secondFired{0};
        int remaining = -2;
        QTimer* first = nullptr;
        QTimer* second = nullptr;
        QVERIFY(loop.Run([&] {
            first = new QTimer(loop.Context());
            second = new QTimer(loop.Context());
            for (QTimer* t : {first, second}) {
                t->setSingleShot(true);
                t->setInterval(50);
            }
            QObject::connect(first, &QTimer::timeout, first, [&] {
                ++firstFired;
                second->stop();
                first->start();
                first->stop();
            });
            QObject::connect(second, &QTimer::timeout, second, [&] { ++secondFired; });
            first->start();
            second->start();
            remaining = first->remainingTime();
        }));
        QVERIFY2(remaining > 0 && remaining <= 50, qPrintable(QString::number(remaining)));
        QTRY_COMPARE_WITH_TIMEOUT(firstFired.load(), 1, WaitMs);
        qsizetype registered = -1;
        QVERIFY(loop.Run([&] {
            registered = QAbstractEventDispatcher::instance()->registeredTimers(first).size() +
                         QAbstractEventDispatcher::instance()->registeredTimers(second).size();
        }));
        QCOMPARE(registered, qsizetype(0));
        QCOMPARE(secondFired.load(), 0);
        QCOMPARE(firstFired.load(), 1);
    }

    void socketNotifierReportsAndIsQuietWhenDisabled()
    {
        int pair[2] = {-1, -1};
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        LoopThread loop;
        std::atomic<int> reads{0};
        QSocketNotifier* notifier = nullptr;
        QVERIFY(loop.Run([&] {
            notifier = new QSocketNotifier(pair[0], QSocketNotifier::Read, loop.Context());
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&] {
                char byte = 0;
                if (::read(pair[0], &byte, 1) == 1)
                    ++reads;
            });
        }));
        QCOMPARE(::write(pair[1], "a", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 1, WaitMs);
        QCOMPARE(::write(pair[1], "b", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 2, WaitMs);
        QVERIFY(loop.Run([&] { notifier->setEnabled(false); }));
        QCOMPARE(::write(pair[1], "c", 1), ssize_t(1));
        // A round trip through the loop after the byte is there: the disabled notifier said nothing.
        QVERIFY(loop.Run([] {}));
        QVERIFY(loop.Run([] {}));
        QCOMPARE(reads.load(), 2);
        QVERIFY(loop.Run([&] { notifier->setEnabled(true); }));
        QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 3, WaitMs);
        QVERIFY(loop.Run([&] { delete notifier; }));
        ::close(pair[0]);
        ::close(pair[1]);
    }

    void quitEndsTheLoop()
    {
        LoopThread loop;
        QVERIFY(loop.Run([] {}));
        loop.Thread().quit();
        QVERIFY(loop.Thread().wait(WaitMs));
    }
};

QTEST_GUILESS_MAIN(TestConnectionLoop)
#include "tst_connectionloop.moc"
