// The build records as the client reads them from "HISTREC" and shows them: what is taken as
// a record and what is not, and the durations in the server's words.
#include "client/core/buildhistory.h"
#include "common/util/text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace ryx;

// Qt Test runs records and durations once for each row added by the slot of the same name ending
// in _data.
class TestBuildHistory : public QObject
{
    Q_OBJECT
private slots:
    void records_data();
    void records();
    void durations_data();
    void durations();
};

// An argument has ten fields split by tabs; the fifth is the end, the ninth the exit code and the
// tenth the revision. Either of the last two may be empty, as in the running build.
void TestBuildHistory::records_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QString>("exitCode"); // "null" when none

    QTest::newRow("a failed git build") << QByteArray("13\tHello\tanna\t2026-12-18T21:10:05+00:00\t"
                                                      "2026-12-18T21:12:08+00:00\t123\tfailed\tcompile\t2\t"
                                                      "3f2a1b7 Fix the parser")
                                        << true << "3f2a1b7 Fix the parser"
                                        << "2";
    QTest::newRow("a running SourceSafe build")
        << QByteArray("14\tHello\tbob\t2026-12-18T21:20:00+00:00\t\t75\trunning\tcompile\t\t") << true << QString()
        << "null";
    // The times are plain "s" and "e" here and the record is still taken, so parsing must not
    // insist on real dates.
    QTest::newRow("ended by a signal") << QByteArray("15\tHello\tbob\ts\te\t9\tstopped\tcompile\t137\t") << true
                                       << QString() << "137";
    // Split at each tab this would be eleven pieces; the tenth field has to take all that remains.
    QTest::newRow("a tab in the subject stays in the revision")
        << QByteArray("16\tHello\tanna\ts\te\t1\tbuilt\tdone\t\tabc1234 one\ttwo") << true << "abc1234 one\ttwo"
        << "null";
    QTest::newRow("nine fields") << QByteArray("13\tHello\tanna\ts\te\t1\tbuilt\tdone\t") << false << QString()
                                 << QString();
    QTest::newRow("blanks, not tabs") << QByteArray("13 Hello anna s e 1 built done  ") << false << QString()
                                      << QString();
    // This row and the next two have the full ten fields, so the bad number alone must cause the
    // refusal.
    QTest::newRow("a number that is none")
        << QByteArray("x13\tHello\tanna\ts\te\t1\tbuilt\tdone\t\t") << false << QString() << QString();
    QTest::newRow("seconds that are none")
        << QByteArray("13\tHello\tanna\ts\te\tlong\tbuilt\tdone\t\t") << false << QString() << QString();
    QTest::newRow("an exit code that is none")
        << QByteArray("13\tHello\tanna\ts\te\t1\tfailed\tcompile\tSIGKILL\t") << false << QString() << QString();
}

void TestBuildHistory::records()
{
    QFETCH(QByteArray, argument);
    QFETCH(bool, taken);
    BuildRecord record;
    // No row carries the id -1, so finding it unchanged shows that a refused argument did not
    // touch the id.
    record.id = -1;
    QCOMPARE(ParseBuildRecord(argument, record), taken);
    if (!taken) {
        QCOMPARE(record.id, -1); // a refused record leaves nothing half-read
        return;
    }
    QTEST(record.revision, "revision");
    // As a script reads it.
    const QJsonObject object = QJsonDocument::fromJson(HistoryJson({record})).array().at(0).toObject();
    // The key must be present with a JSON null when there is no exit code: a missing key is
    // undefined, not null, and would come out as "0".
    const QJsonValue code = object.value("exit_code");
    QTEST(code.isNull() ? QString("null") : QString::number(code.toInteger()), "exitCode");
    // A build still running has an empty end, which must turn into null and not into an empty
    // string.
    QCOMPARE(object.value("end").isNull(), record.end.isEmpty());
    QCOMPARE(object.value("id").toInteger(), record.id);
}

// The rows sit on both sides of the changes of unit at 60 and 3600 seconds. From an hour on the
// seconds are dropped, not rounded: 3725 is 3600 + 2 * 60 + 5 and gives "1 h 2 min".
void TestBuildHistory::durations_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 s";
    QTest::newRow("under a minute") << qint64(45) << "45 s";
    QTest::newRow("a minute") << qint64(60) << "1 min 0 s";
    QTest::newRow("minutes and seconds") << qint64(123) << "2 min 3 s";
    QTest::newRow("just under an hour") << qint64(3599) << "59 min 59 s";
    QTest::newRow("an hour") << qint64(3600) << "1 h 0 min";
    QTest::newRow("hours and minutes, the seconds left out") << qint64(3725) << "1 h 2 min";
}

void TestBuildHistory::durations()
{
    QFETCH(qint64, seconds);
    QTEST(QString::fromLatin1(DurationText(seconds)), "text");
}

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestBuildHistory)
#include "tst_buildhistory.moc"
