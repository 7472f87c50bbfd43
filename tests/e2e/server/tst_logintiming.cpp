// A plain password in RyxServer.ini is replaced by its verifier at start, in the file and in
// memory: a wrong password for a real login then takes as long as any password for an unknown
// login, so the answer's timing does not tell which logins exist. This is the one test that
// compares times, because the fault it guards against is a timing leak: medians of alternated
// attempts, and a bound far from the 100-fold gap of a plain comparison.

#include "support/files.h"
#include "support/frames.h"
#include "support/serverprocess.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <vector>

using namespace ryx::test;

namespace {

constexpr int Attempts = 11;

// The milliseconds from "PASSW" to its "ERRAUTH" on a connection that has its "WPASS !".
double RefusedLogin(FramedClient& client, const QByteArray& login)
{
    client.Send("LOGIN " + login);
    if (client.Next() != "WPASS !")
        return -1;
    QElapsedTimer timer;
    timer.start();
    client.Send("PASSW wrong password");
    if (client.Next() != "ERRAUTH")
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

class TestLoginTiming : public QObject
{
    Q_OBJECT

private slots:
    void realAndUnknownLoginsTakeAlike();
};

void TestLoginTiming::realAndUnknownLoginsTakeAlike()
{
    ServerProcess server(QStringLiteral(RYX_SERVER_BIN));
    QVERIFY(server.Ready());
    // The limiter would refuse the attempts without a check, which is fast for both.
    QVERIFY(server.WriteSettings(
        "LoginFailLimit=0\n[Users]\nId 1=1\nLogin 1=anna\nPassword 1=secret\nName 1=Anna\nEnabled 1=1\n"));
    QVERIFY(server.Start());
    QVERIFY2(server.WaitForOutput("are replaced by their verifiers"), server.Output().constData());
    const QByteArray file = ReadFile(server.SettingsPath());
    QVERIFY2(file.contains("Password 1=$argon2id$") && !file.contains("Password 1=secret"), file.constData());

    FramedClient known;
    FramedClient unknown;
    QVERIFY(known.Connect(server.Port()));
    QVERIFY(unknown.Connect(server.Port()));
    // The first of each may pay for more than the check (the unknown login's stand-in verifier).
    QVERIFY(RefusedLogin(known, "anna") >= 0);
    QVERIFY(RefusedLogin(unknown, "nobody") >= 0);
    std::vector<double> knownTimes;
    std::vector<double> unknownTimes;
    for (int i = 0; i < Attempts; ++i) {
        knownTimes.push_back(RefusedLogin(known, "anna"));
        unknownTimes.push_back(RefusedLogin(unknown, "nobody"));
        QVERIFY(knownTimes.back() >= 0 && unknownTimes.back() >= 0);
    }
    const double knownMedian = Median(knownTimes);
    const double unknownMedian = Median(unknownTimes);
    const QByteArray figures = QByteArray::number(knownMedian, 'f', 2) + " ms for a real login, " +
                               QByteArray::number(unknownMedian, 'f', 2) + " ms for an unknown one";
    qInfo("%s", figures.constData());
    QVERIFY2(knownMedian <= 2 * unknownMedian && unknownMedian <= 2 * knownMedian, figures.constData());

    // The verifier in memory is the one of the password: it still logs in.
    FramedClient anna;
    QVERIFY(anna.LogIn(server.Port(), "anna", "secret"));
}

QTEST_GUILESS_MAIN(TestLoginTiming)
#include "tst_logintiming.moc"
