// The exit code of each way an unattended run can end, against the rule that RyxClient --help,
// its man page and the README state: a wrong mapping names the rule it breaks.
#include "client/core/clientui.h"

#include <QTest>

using namespace ryx;

// Checks ExitCodeFor against a table that pairs twelve RunOutcome values with a number and the
// wording of the rule behind it. Qt Test runs the checking slot once per row, and the rows share
// no state, so their order does not matter. The metatype declaration is needed because a data
// column stores its values as QVariant.
Q_DECLARE_METATYPE(ryx::RunOutcome)

class TestExitCodes : public QObject
{
    Q_OBJECT
private slots:
    void outcomeGivesDocumentedCode_data();
    void outcomeGivesDocumentedCode();
};

void TestExitCodes::outcomeGivesDocumentedCode_data()
{
    QTest::addColumn<RunOutcome>("outcome");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("rule");

    QTest::newRow("build ended without a failure") << RunOutcome::Built << 0 << "0 built";
    QTest::newRow("update run found nothing newer") << RunOutcome::UpToDate << 0 << "0 already up to date";
    QTest::newRow("update run swapped in the new program") << RunOutcome::Updated << 0 << "0 updated";
    QTest::newRow("build ended after a failure") << RunOutcome::BuildFailed << 1 << "1 build failed";
    QTest::newRow("update could not download or swap") << RunOutcome::UpdateFailed << 1 << "1 update failed";
    // Refused and NoSuchBuild both give 2, so a script cannot tell them apart by the code alone.
    // Built, UpToDate, Updated and Answered share 0 in the same way.
    QTest::newRow("no such project, no right or busy")
        << RunOutcome::Refused << 2 << "2 build refused (no such project, no right, busy)";
    QTest::newRow("history, log or cancel answered")
        << RunOutcome::Answered << 0 << "0 the history listed, the log written, the build cancelled";
    QTest::newRow("nothing running, or no such log")
        << RunOutcome::NoSuchBuild << 2 << "2 refused (no such log, no build running)";
    QTest::newRow("login refused and no new login given") << RunOutcome::LoginRejected << 3 << "3 login rejected";
    QTest::newRow("connect failed, connection lost or time limit")
        << RunOutcome::ConnectionLost << 4 << "4 connection failed or lost, no answer in time, --timeout reached";
    QTest::newRow("MainProject not listed or none set with -A")
        << RunOutcome::NoProject << 5 << "5 no project to build (MainProject not listed, or none set with -A)";
    QTest::newRow("neither a project nor -A: the projects are listed")
        << RunOutcome::NotNamed << 64 << "64 usage error: no project named (the projects are listed)";
}

void TestExitCodes::outcomeGivesDocumentedCode()
{
    QFETCH(RunOutcome, outcome);
    QFETCH(int, code);
    QFETCH(QString, rule);
    const int actual = ExitCodeFor(outcome);
    // QVERIFY2 is used so that the failure text can quote the rule. If Refused returned 1, it
    // would read: exit code 1 breaks the rule "2 build refused (no such project, no right, busy)".
    QVERIFY2(actual == code, qPrintable(QStringLiteral("exit code %1 breaks the rule \"%2\"").arg(actual).arg(rule)));
}

QTEST_GUILESS_MAIN(TestExitCodes)
#include "tst_exitcodes.moc"
