// The failed-login counts by address, on a clock the test moves: a refusal begins at the limit
// within the window and ends a window later; failures older than the window do not count.

#include "server/core/loginlimiter.h"

#include <QtTest>

#include <future>
#include <thread>

using namespace ryx;

class TestLoginLimiter : public QObject
{
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void sweepsForgottenAddresses();
    void aCheckBeyondTheLimitWaits_data();
    void aCheckBeyondTheLimitWaits();
};

void TestLoginLimiter::refusals_data()
{
    // Steps: "f<seconds>" a failure at that time (a trailing "!" when it must start the refusal),
    // "b<seconds>" / "o<seconds>" refused / not refused at that time; "c<seconds>" / "C<seconds>"
    // a check that may / may not begin at once, "e<seconds>" the end of a begun check that failed (with
    // "!" as for "f"), "s<seconds>" one that succeeded; limit 3, window 60.
    QTest::addColumn<int>("limit");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("limit reached within the window") << 3 << QStringList{"o0", "f0", "f10", "o20", "f20!", "b20"};
    QTest::newRow("refusal ends a window after it began")
        << 3 << QStringList{"f0", "f1", "f2!", "b61", "o62", "f62", "f63", "o64"};
    QTest::newRow("failures older than the window do not count")
        << 3 << QStringList{"f0", "f30", "f60", "o60", "f89!", "b89"};
    QTest::newRow("failures while refused start nothing new") << 3 << QStringList{"f0", "f0", "f0!", "f5", "b10"};
    QTest::newRow("limit 1") << 1 << QStringList{"f0!", "b59", "o60"};
    QTest::newRow("limit 0 never refuses") << 0 << QStringList{"f0", "f0", "f0", "f0", "o0"};
    QTest::newRow("guesses at once count before their checks end")
        << 3 << QStringList{"c0", "c0", "c0", "C0", "C1", "e2", "e2", "e2!", "b2", "C3"};
    QTest::newRow("an ended check frees its place")
        << 3 << QStringList{"f0", "c0", "c0", "C0", "s1", "c1", "C1", "e2", "C2", "e2!", "b2"};
    QTest::newRow("checks under way when the refusal begins")
        << 3 << QStringList{"c0", "f0", "f0", "f0!", "e1", "b1", "C1", "c61", "s62", "o62"};
    QTest::newRow("limit 0 checks at once") << 0 << QStringList{"c0", "c0", "c0", "c0", "e0", "e0", "s0", "o0"};
}

void TestLoginLimiter::refusals()
{
    QFETCH(int, limit);
    QFETCH(QStringList, steps);
    qint64 now = 0;
    CLoginLimiter limiter([&now] { return now; });
    const QString address = QStringLiteral("192.0.2.7");
    const QString bystander = QStringLiteral("192.0.2.8");
    for (const QString& step : std::as_const(steps)) {
        QString seconds = step.mid(1);
        const bool starts = seconds.endsWith(QLatin1Char('!'));
        if (starts)
            seconds.chop(1);
        now = seconds.toLongLong() * 1000;
        switch (step.at(0).toLatin1()) {
        case 'f':
            QVERIFY2(limiter.RecordFailure(address, limit, 60) == starts, qPrintable(step));
            break;
        case 'b':
            QVERIFY2(limiter.IsBlocked(address), qPrintable(step));
            break;
        case 'c':
        case 'C':
            QVERIFY2(limiter.BeginCheck(address, limit, 60, 0) == (step.at(0) == QLatin1Char('c')), qPrintable(step));
            break;
        case 'e':
        case 's':
            QVERIFY2(limiter.EndCheck(address, step.at(0) == QLatin1Char('e'), limit, 60) == starts, qPrintable(step));
            break;
        default:
            QVERIFY2(!limiter.IsBlocked(address), qPrintable(step));
        }
        QVERIFY(!limiter.IsBlocked(bystander));
    }
}

void TestLoginLimiter::sweepsForgottenAddresses()
{
    qint64 now = 0;
    CLoginLimiter limiter([&now] { return now; });
    for (int i = 0; i <= CLoginLimiter::SweepAbove; ++i)
        limiter.RecordFailure(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256), 5, 60);
    limiter.RecordFailure(QStringLiteral("10.9.9.9"), 1, 120); // refused for longer: kept
    now = 61 * 1000;
    limiter.RecordFailure(QStringLiteral("10.9.9.8"), 5, 60);
    // Only the refused address and the newest failure are remembered.
    QCOMPARE(limiter.TrackedAddresses(), 2);
    QVERIFY(limiter.IsBlocked(QStringLiteral("10.9.9.9")));
}

void TestLoginLimiter::aCheckBeyondTheLimitWaits_data()
{
    // Limit 2: one failure and one check under way; a third check waits for that one's end.
    QTest::addColumn<bool>("failed");
    QTest::newRow("it succeeded: the waiting check begins") << false;
    QTest::newRow("it failed and the refusal began: the waiting check is refused") << true;
}

void TestLoginLimiter::aCheckBeyondTheLimitWaits()
{
    QFETCH(bool, failed);
    CLoginLimiter limiter;
    const QString address = QStringLiteral("192.0.2.9");
    QVERIFY(!limiter.RecordFailure(address, 2, 60));
    QVERIFY(limiter.BeginCheck(address, 2, 60, 0));
    QVERIFY(!limiter.BeginCheck(address, 2, 60, 0));
    std::promise<bool> begun;
    std::future<bool> waiter = begun.get_future();
    std::thread third([&] { begun.set_value(limiter.BeginCheck(address, 2, 60, 30000)); });
    // Still waiting: nothing ended.
    QCOMPARE(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    QCOMPARE(limiter.EndCheck(address, failed, 2, 60), failed);
    QCOMPARE(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    third.join();
    QCOMPARE(waiter.get(), !failed);
    QCOMPARE(limiter.IsBlocked(address), failed);
}

QTEST_GUILESS_MAIN(TestLoginLimiter)
#include "tst_loginlimiter.moc"
