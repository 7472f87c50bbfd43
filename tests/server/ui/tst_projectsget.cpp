// The Projects page's "Get" with the stand-in SourceSafe client, off the interface thread.

#include "server/ui/configsheet.h"
#include "server/ui/pageprojects.h"
#include "support/gitrepo.h"
#include "support/sourcesafe.h"
#include "uitestsupport.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

using namespace ryx;

// Presses the Get button of the projects page in a real configuration sheet and judges the result
// from the fetched files, the message boxes and the text of labelGetResult. Each test makes its
// fixtures first, fills the form, attaches a spy to JobFinished and only then clicks; the wait on
// that spy runs the event loop while the job is under way. The SourceSafe tests take login and
// password from the global Config(), the git test needs a local repository with one commit. The
// functions ending in _data supply rows, and the function of the same name runs once for each row.
class TestProjectsGet : public QObject
{
    Q_OBJECT

private slots:
    void getFetchesIntoTheSourceFolder_data();
    void getFetchesIntoTheSourceFolder();
    void getFailureShownInTheSheet();
    void getFromGit_data();
    void getFromGit();
};

void TestProjectsGet::getFetchesIntoTheSourceFolder_data()
{
    QTest::addColumn<QString>("database"); // the combo entry chosen
    QTest::addColumn<QString>("vssName");
    QTest::addColumn<QString>("fetched");
    QTest::newRow("the default entry: SourceSafe's default database") << "(default)"
                                                                      << "Dev/App"
                                                                      << "inc/hello.h";
    QTest::newRow("a database from the registry") << "Second"
                                                  << "Other"
                                                  << "other.txt";
}

void TestProjectsGet::getFetchesIntoTheSourceFolder()
{
    QFETCH(QString, database);
    QFETCH(QString, vssName);
    QFETCH(QString, fetched);
    // Declared before the sheet, so it is destroyed after it: the sheet never outlives the folder
    // and the settings it works with.
    GuiFixture fixture;
    test::SourceSafeFixture vss;
    QVERIFY(vss.Create());
    CopyText(Config().VssLogin, "builder");
    CopyText(Config().VssPassword, "secret");
    const QString work = fixture.dir.filePath(QStringLiteral("fetched"));
    CRyxConfigSheet sheet(QStringLiteral("RYX Server Configuration"), nullptr, Config(), CRyxConfigSheet::PageProjects);
    sheet.show();
    CRyxCfgPageProjects* page = sheet.ProjectsPage();
    auto* combo = Child<QComboBox>(page, "comboVssDb");
    // findText gives -1 for an entry that is not in the list, and that index empties the combo.
    // The compare below then stops the test before it fetches from some other database.
    combo->setCurrentIndex(combo->findText(database));
    QCOMPARE(combo->currentText(), database);
    Child<QLineEdit>(page, "editVssName")->setText(vssName);
    Child<QLineEdit>(page, "editOutPath")->setText(work);
    // Must exist before the click, as a spy records only what is emitted after it was attached.
    QSignalSpy finished(page, &CRyxCfgPageProjects::JobFinished);
    Click(page, "btnGet");
    // Checked before the event loop runs again: the click has returned with the job still under
    // way, so the window is not held up by the fetch.
    QVERIFY(page->IsBusy());
    QVERIFY(finished.wait(20000));
    // The path below the project is kept: for Dev/App the file is expected at fetched/inc/hello.h,
    // not directly in the target folder.
    QVERIFY2(QFile::exists(work + QLatin1Char('/') + fetched), qPrintable(fetched));
    QVERIFY(fixture.boxes.isEmpty());
    // The outcome is in the sheet, not only in the event list behind it.
    auto* result = Child<QLabel>(page, "labelGetResult");
    QVERIFY(result->isVisible());
    QCOMPARE(result->text(), QStringLiteral("Sources of $/%1 fetched into %2").arg(vssName, work));
}

// A path SourceSafe does not know: ss fails and the sheet says so, with ss's own words.
void TestProjectsGet::getFailureShownInTheSheet()
{
    GuiFixture fixture;
    test::SourceSafeFixture vss;
    QVERIFY(vss.Create());
    CopyText(Config().VssLogin, "builder");
    CopyText(Config().VssPassword, "secret");
    CRyxConfigSheet sheet(QStringLiteral("RYX Server Configuration"), nullptr, Config(), CRyxConfigSheet::PageProjects);
    sheet.show();
    CRyxCfgPageProjects* page = sheet.ProjectsPage();
    // The database combo is left as the sheet set it; only the project path is wrong here.
    Child<QLineEdit>(page, "editVssName")->setText(QStringLiteral("No/Such/Project"));
    Child<QLineEdit>(page, "editOutPath")->setText(fixture.dir.filePath(QStringLiteral("fetched")));
    QSignalSpy finished(page, &CRyxCfgPageProjects::JobFinished);
    Click(page, "btnGet");
    // The progress text is set by the click itself; no event has been processed since, so a later
    // update could not satisfy this check.
    QCOMPARE(Child<QLabel>(page, "labelGetResult")->text(), QStringLiteral("Getting sources of $/No/Such/Project ..."));
    QVERIFY(finished.wait(20000));
    const QString shown = Child<QLabel>(page, "labelGetResult")->text();
    // Only the start is compared, because the exit code and the words after it come from the
    // client.
    QVERIFY2(shown.startsWith(QStringLiteral("Getting sources from VSS failed: exit code ")), qPrintable(shown));
}

void TestProjectsGet::getFromGit_data()
{
    QTest::addColumn<bool>("goodUrl");
    QTest::newRow("the form's repository is cloned") << true;
    QTest::newRow("a repository that does not exist: a box says why") << false;
}

// With a git address in the form, Get clones it as a build would, without SourceSafe.
void TestProjectsGet::getFromGit()
{
    QFETCH(bool, goodUrl);
    GuiFixture fixture;
    test::GitRemote remote;
    QVERIFY(remote.Create());
    // Commit returns an empty value on failure. The subject "First" is looked for again in the
    // result text at the end.
    QVERIFY(!remote.Commit({{QStringLiteral("main.c"), "int main(void) { return 0; }\n"}}, "First").isEmpty());
    const QString work = fixture.dir.filePath(QStringLiteral("clone"));
    CRyxConfigSheet sheet(QStringLiteral("RYX Server Configuration"), nullptr, Config(), CRyxConfigSheet::PageProjects);
    sheet.show();
    CRyxCfgPageProjects* page = sheet.ProjectsPage();
    // Leaves the git address as the only source in the form.
    Child<QLineEdit>(page, "editVssName")->clear();
    Child<QLineEdit>(page, "editGitUrl")->setText(goodUrl ? remote.Url() : remote.Path(QStringLiteral("missing.git")));
    Child<QLineEdit>(page, "editOutPath")->setText(work);
    QSignalSpy finished(page, &CRyxCfgPageProjects::JobFinished);
    // Announced before the click and only for the bad address, since the good row must end without
    // a box.
    if (!goodUrl)
        fixture.ExpectBoxes();
    Click(page, "btnGet");
    QVERIFY(finished.wait(30000));
    // One check for both rows: the file has to be there after a good clone and has to be absent
    // after a failed one.
    QCOMPARE(QFile::exists(work + QStringLiteral("/main.c")), goodUrl);
    QCOMPARE(fixture.boxes.size(), goodUrl ? 0 : 1);
    const QString shown = Child<QLabel>(page, "labelGetResult")->text();
    // The revision between the two fixed parts differs from run to run, so only the ends are
    // compared. On failure the sheet and the box must carry the same text.
    if (goodUrl)
        QVERIFY2(shown.startsWith(QStringLiteral("Sources at ")) && shown.endsWith(QStringLiteral(" (First)")),
                 qPrintable(shown));
    else
        QCOMPARE(shown, fixture.boxes[0]);
}

QTEST_MAIN(TestProjectsGet)
#include "tst_projectsget.moc"
