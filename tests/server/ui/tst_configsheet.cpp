// The preferences sheet's pages, driven through their real widgets on the offscreen platform.

#include "server/config/serverkeys.h"
#include "server/ui/configsheet.h"
#include "server/ui/keyfield.h"
#include "server/ui/pagecommon.h"
#include "server/ui/pageprojects.h"
#include "server/ui/pageserver.h"
#include "server/ui/pageusers.h"
#include "support/processes.h"
#include "uitestsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>

#include <memory>

using namespace ryx;

namespace {

// Takes a snapshot of the captions in row order, so one QCOMPARE against a QStringList checks
// count, order and text together. An empty list widget gives an empty QStringList.
QStringList Rows(QListWidget* list)
{
    QStringList rows;
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

// Sets the text from code, which Qt does not run through the field's validator. Tests about what a
// user may type therefore send key clicks instead.
void SetText(QWidget* page, const char* name, const QString& text)
{
    Child<QLineEdit>(page, name)->setText(text);
}

// Looks the field up by object name on each call, so it also works after the form has been
// refilled by a selection or an Add.
QString Text(QWidget* page, const char* name)
{
    return Child<QLineEdit>(page, name)->text();
}

} // namespace

// Qt Test runs init() before and cleanup() after each test function, and once per row where a
// _data slot supplies rows. The usual path of a test is to fill Config(), call OpenSheet(), work
// the page's widgets, end with accept() or reject(), and then look at Config() or at the saved ini
// file. Edits stay in the sheet's working copies until OK, so a test that checks Config() has to
// close the sheet first.
class TestConfigSheet : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sheetShowsTreeAndCreatesPagesWhenShown();
    void firstProjectIdsAre100And200();
    void firstUserIdIs100AndTheIdBoxShows200();
    void addSelectsTheNewProjectUpdateChangesOnlyIt();
    void gitFieldsSavedAndShownAgain();
    void gitProjectAddedThroughTheSheetHasNoDatabase_data();
    void gitProjectAddedThroughTheSheetHasNoDatabase();
    void emptyProjectNameRefused();
    void emptyLoginRefused();
    void deletedProjectsRightsGoneAfterOk_data();
    void deletedProjectsRightsGoneAfterOk();
    void usersPageListsTheProjectsPageWorkingList();
    void checkAllThenAddGrantsEveryProject();
    void passwordsTypedAreHashedUntouchedKept();
    void fieldLimits_data();
    void fieldLimits();
    void numbersTakeDigitsOnly();
    void emptyPortKeepsTheSheetOpen();
    void buildNumberArrowsStopAt32767();
    void databaseListFromTheRegistry();
    void selectShowsLastBuildInTheCaption();
    void compileRunOffTheInterfaceThread_data();
    void compileRunOffTheInterfaceThread();
    void postBuildRunReplacesEveryFileMark();
    void choosersFillTheFields();
    void sheetKeepsOneSize();
    void serverPageShowsEveryOtherServerKey();
    void serverKeysRoundTripThroughOk_data();
    void serverKeysRoundTripThroughOk();
    void serverKeysLeftAloneByCancel();
    void projectKeysRoundTripThroughOk();

private:
    // Declared before m_sheet, so that member destruction also takes the sheet down first, in the
    // order cleanup() spells out.
    std::unique_ptr<GuiFixture> m_fixture;
    // The one open sheet. Tests hold raw pointers to its pages and widgets, and these are valid
    // only until the next OpenSheet() or reset().
    std::unique_ptr<CRyxConfigSheet> m_sheet;
    void OpenSheet(int page = CRyxConfigSheet::PageCommon)
    {
        // The new sheet is built before the assignment destroys the old one. After a second
        // OpenSheet() every page or widget pointer taken earlier dangles and must be fetched
        // again, as the round-trip tests do.
        m_sheet =
            std::make_unique<CRyxConfigSheet>(QStringLiteral("RYX Server Configuration"), nullptr, Config(), page);
        m_sheet->show();
    }
    // Selects the page before asking for it, because ProjectsPage() is null until the page has
    // been shown once. The call therefore has a side effect: it also switches the visible page.
    CRyxCfgPageProjects* Projects()
    {
        m_sheet->SelectPage(CRyxConfigSheet::PageProjects);
        return m_sheet->ProjectsPage();
    }
    // Works like Projects(), and coming back to the page also refreshes its permission list from
    // the projects' working list. Some tests call it for that effect alone and drop the result.
    CRyxCfgPageUsers* Users()
    {
        m_sheet->SelectPage(CRyxConfigSheet::PageUsers);
        return m_sheet->UsersPage();
    }
};

void TestConfigSheet::init()
{
    // Each test and each data row gets its own fixture. The tests rely on beginning without
    // projects or users: the first ids are 100 only because the lists are empty.
    m_fixture = std::make_unique<GuiFixture>();
}

void TestConfigSheet::cleanup()
{
    // The sheet goes before the fixture, so that no page is still alive when the surroundings it
    // was opened in are torn down.
    m_sheet.reset();
    m_fixture.reset();
}

void TestConfigSheet::sheetShowsTreeAndCreatesPagesWhenShown()
{
    // Alpha is in the configuration before the sheet opens and Beta is added afterwards. The two
    // times tell a copy taken at opening, which would list Alpha alone, from one taken when the
    // page is shown.
    Config().Projects.push_back(MakeProject(100, "Alpha"));
    OpenSheet();
    QCOMPARE(m_sheet->windowTitle(), QStringLiteral("RYX Server Configuration"));
    auto* tree = Child<QTreeWidget>(m_sheet.get(), "pageTree");
    QCOMPARE(tree->width(), CRyxConfigSheet::TreeWidth);
    QCOMPARE(tree->topLevelItemCount(), 4);
    QStringList captions;
    for (int i = 0; i < 4; ++i) {
        captions << tree->topLevelItem(i)->text(0);
        // The tree is flat: each page is a top-level item, and its index there is the page number
        // that SelectPage() takes in the other tests.
        QCOMPARE(tree->topLevelItem(i)->childCount(), 0);
    }
    QCOMPARE(captions, (QStringList{"Common", "Projects", "Users", "Server"}));
    QCOMPARE(Child<QLabel>(m_sheet.get(), "pageCaption")->text(), QStringLiteral("Common"));
    // No Apply button: OK and Cancel only.
    QCOMPARE(Child<QDialogButtonBox>(m_sheet.get(), "sheetButtons")->buttons().size(), 2);
    // Pages are created on first showing, and the accessors return null until then. Code that
    // works across pages has to cope with a page that was never made.
    QVERIFY(m_sheet->ProjectsPage() == nullptr);
    QVERIFY(m_sheet->UsersPage() == nullptr);

    // The working copy is taken when the page is first shown, not when the sheet opens.
    Config().Projects.push_back(MakeProject(200, "Beta"));
    // Changing the tree's current item is all it takes: the sheet follows the selection, creates
    // the page and changes the caption.
    tree->setCurrentItem(tree->topLevelItem(1));
    QVERIFY(m_sheet->ProjectsPage() != nullptr);
    QCOMPARE(Child<QLabel>(m_sheet.get(), "pageCaption")->text(), QStringLiteral("Projects"));
    QCOMPARE(Rows(Child<QListWidget>(m_sheet->ProjectsPage(), "listProjects")),
             (QStringList{"100: Alpha", "200: Beta"}));
}

// Two Adds on an empty list give the ids 100 and 200. The same ids must come out in the list's
// captions, which read "id: name", and in Config() after OK.
void TestConfigSheet::firstProjectIdsAre100And200()
{
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    SetText(page, "editName", QStringLiteral("First"));
    Click(page, "btnAdd");
    SetText(page, "editName", QStringLiteral("Second"));
    Click(page, "btnAdd");
    QCOMPARE(Rows(Child<QListWidget>(page, "listProjects")), (QStringList{"100: First", "200: Second"}));
    // Add marks the list as changed. A refused Add must leave this flag false, which
    // emptyProjectNameRefused() checks.
    QVERIFY(page->m_bProjectsChanged);
    // No message box may have appeared on the way: an Add that succeeds is silent.
    QVERIFY(m_fixture->boxes.isEmpty());

    // Presses the real OK button, which also proves that it is connected to the dialog's accept().
    // Most other tests call accept() directly.
    m_sheet->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    QCOMPARE(Config().Projects.size(), size_t(2));
    QCOMPARE(Config().Projects[0].Id, 100);
    QCOMPARE(Config().Projects[1].Id, 200);
    QCOMPARE(QByteArray(Config().Projects[1].Name), QByteArray("Second"));
}

// The id box shows the id that the next Add will hand out, not one the user may choose, hence
// read-only. It reads 100 with no users, and once anna has taken 100 it moves on to 200.
void TestConfigSheet::firstUserIdIs100AndTheIdBoxShows200()
{
    OpenSheet();
    CRyxCfgPageUsers* page = Users();
    QCOMPARE(Text(page, "editUserId"), QStringLiteral("100"));
    QVERIFY(Child<QLineEdit>(page, "editUserId")->isReadOnly());
    SetText(page, "editLogin", QStringLiteral("anna"));
    SetText(page, "editUserName", QStringLiteral("Anna Smith"));
    Click(page, "btnAdd");
    QCOMPARE(Rows(Child<QListWidget>(page, "listUsers")), QStringList{"100: anna"});
    QCOMPARE(Text(page, "editUserId"), QStringLiteral("200"));
    // The boxes are emptied for the next user.
    QCOMPARE(Text(page, "editLogin"), QString());
    QCOMPARE(Text(page, "editUserName"), QString());
}

void TestConfigSheet::addSelectsTheNewProjectUpdateChangesOnlyIt()
{
    ProjectInfo a = MakeProject(100, "Alpha");
    // Alpha gets a command of its own, so that an Add or Update that wrote into the wrong record
    // would show up as a changed "make alpha".
    CopyText(a.CompileCmd, "make alpha");
    Config().Projects.push_back(a);
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    auto* list = Child<QListWidget>(page, "listProjects");
    auto* caption = Child<QGroupBox>(page, "groupProject");
    list->setCurrentRow(0);
    QCOMPARE(Text(page, "editCompileCmd"), QStringLiteral("make alpha"));
    QCOMPARE(caption->title(), QStringLiteral("Id: 100"));

    // Add builds the new record from whatever the form holds, even while another project is
    // selected. Alpha was loaded into the form just before, and overwriting the fields must not
    // touch its record.
    SetText(page, "editName", QStringLiteral("Beta"));
    SetText(page, "editCompileCmd", QStringLiteral("make beta"));
    Click(page, "btnAdd");
    // The list and the caption follow the form to the new project.
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(list->selectedItems().size(), 1);
    QCOMPARE(list->selectedItems()[0]->text(), QStringLiteral("200: Beta"));
    QCOMPARE(caption->title(), QStringLiteral("Id: 200"));
    // The index the page keeps has to agree with the list's current row, since Update writes to
    // the selected record. If it still said 0, the Update below would land in Alpha.
    QCOMPARE(page->m_nSelected, 1);

    SetText(page, "editCompileCmd", QStringLiteral("make beta2"));
    Click(page, "btnUpdate");
    QCOMPARE(Rows(list), (QStringList{"100: Alpha", "200: Beta"}));
    // This is a reference to the page's own list, not a copy, so the checks after the second
    // Update see the new contents without fetching it again.
    const std::vector<ProjectInfo>& working = page->Projects();
    QCOMPARE(QByteArray(working[0].Name), QByteArray("Alpha"));
    QCOMPARE(QByteArray(working[0].CompileCmd), QByteArray("make alpha"));
    QCOMPARE(working[1].Id, 200);
    QCOMPARE(QByteArray(working[1].CompileCmd), QByteArray("make beta2"));

    // Update with an empty name changes the rest and keeps name and row.
    SetText(page, "editName", QString());
    SetText(page, "editCompileCmd", QStringLiteral("make again"));
    Click(page, "btnUpdate");
    QCOMPARE(QByteArray(working[1].Name), QByteArray("Beta"));
    QCOMPARE(QByteArray(working[1].CompileCmd), QByteArray("make again"));
    QCOMPARE(list->item(1)->text(), QStringLiteral("200: Beta"));

    // After OK the live list holds both, Alpha as it was.
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    QCOMPARE(Config().Projects.size(), size_t(2));
    QCOMPARE(QByteArray(Config().Projects[0].CompileCmd), QByteArray("make alpha"));
    QCOMPARE(QByteArray(Config().Projects[1].CompileCmd), QByteArray("make again"));
    QVERIFY(m_fixture->boxes.isEmpty());
}

void TestConfigSheet::gitFieldsSavedAndShownAgain()
{
    Config().Projects = {MakeProject(100, "Alpha")};
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    auto* clean = Child<QCheckBox>(page, "checkGitClean");
    SetText(page, "editName", QStringLiteral("Beta"));
    SetText(page, "editGitUrl", QStringLiteral("https://git.example/team/beta.git"));
    SetText(page, "editGitRef", QStringLiteral("release/2.1"));
    clean->setChecked(true);
    Click(page, "btnAdd");
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    {
        // SaveServerConfig() is called with the configuration's lock held. The block ends the lock
        // before the file is read and before another sheet opens.
        std::lock_guard lock(Config().Lock());
        QVERIFY(Config().SaveServerConfig());
    }
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    // The number in a key is the project's place in the list counted from 1, not its id: Beta has
    // id 200 and index 1, so its keys end in 2.
    QVERIFY(saved.contains("GitUrl 2=https://git.example/team/beta.git\n"));
    QVERIFY(saved.contains("GitRef 2=release/2.1\n"));
    QVERIFY(saved.contains("GitClean 2=1\n"));
    // Alpha has no git source: none of its git keys are written.
    QVERIFY(!saved.contains("GitUrl 1="));
    QVERIFY(!saved.contains("GitClean 1="));

    // A new sheet shows them again for Beta and empties them for Alpha.
    OpenSheet();
    // The earlier page and checkbox went with the old sheet, so both are fetched again from the
    // new one.
    page = Projects();
    clean = Child<QCheckBox>(page, "checkGitClean");
    auto* list = Child<QListWidget>(page, "listProjects");
    // Beta is selected before Alpha on purpose. The form is then full when Alpha is loaded, and
    // its empty git fields have to overwrite what Beta left there.
    list->setCurrentRow(1);
    QCOMPARE(Text(page, "editGitUrl"), QStringLiteral("https://git.example/team/beta.git"));
    QCOMPARE(Text(page, "editGitRef"), QStringLiteral("release/2.1"));
    QVERIFY(clean->isChecked());
    list->setCurrentRow(0);
    QCOMPARE(Text(page, "editGitUrl"), QString());
    QCOMPARE(Text(page, "editGitRef"), QString());
    QVERIFY(!clean->isChecked());

    // Update takes them into the selected record; unchecking clears GitClean.
    list->setCurrentRow(1);
    clean->setChecked(false);
    // An emptied ref is stored as empty. Only the project name is treated otherwise: there an
    // empty box on Update keeps the old value.
    SetText(page, "editGitRef", QString());
    Click(page, "btnUpdate");
    QCOMPARE(page->Projects()[1].GitClean, 0);
    QCOMPARE(QByteArray(page->Projects()[1].GitRef), QByteArray());
    QCOMPARE(QByteArray(page->Projects()[1].GitUrl), QByteArray("https://git.example/team/beta.git"));
    QVERIFY(m_fixture->boxes.isEmpty());
}

// The two rows reach the default entry by different ways. In the first the combo has not been
// touched; in the second it held "Main" before, so a database remembered from Calc would end up in
// the new project.
void TestConfigSheet::gitProjectAddedThroughTheSheetHasNoDatabase_data()
{
    QTest::addColumn<bool>("calcShownFirst");
    QTest::newRow("a new sheet: the default entry is chosen") << false;
    QTest::newRow("after Calc of database Main was shown, the default entry taken") << true;
}

// The registry lists a database, which Calc uses; the git project gets the default entry,
// which writes an empty VssDb.
void TestConfigSheet::gitProjectAddedThroughTheSheetHasNoDatabase()
{
    QFETCH(bool, calcShownFirst);
    // The database list comes from this ini file under the SourceSafe key. It has to be there
    // before the sheet opens, since the combo is filled from it.
    QVERIFY(test::WriteFile(m_fixture->dir.filePath("registry.ini"),
                            "[Software\\Microsoft\\SourceSafe\\Databases]\nMain=/srv/vss/main\n"));
    ProjectInfo calc = MakeProject(100, "Calc");
    CopyText(calc.VssDb, "Main");
    CopyText(calc.VssName, "Calc");
    Config().Projects = {calc};
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    auto* combo = Child<QComboBox>(page, "comboVssDb");
    QCOMPARE(combo->currentText(), QStringLiteral("(default)"));
    if (calcShownFirst) {
        Child<QListWidget>(page, "listProjects")->setCurrentRow(0);
        QCOMPARE(combo->currentText(), QStringLiteral("Main"));
        // Picks the entry by its text, so the test does not depend on where the default stands in
        // the list.
        combo->setCurrentIndex(combo->findText(QStringLiteral("(default)")));
    }
    SetText(page, "editName", QStringLiteral("Web"));
    SetText(page, "editGitUrl", QStringLiteral("https://git.example/team/web.git"));
    SetText(page, "editOutPath", QStringLiteral("/srv/work/web"));
    Click(page, "btnAdd");
    // Add selects the new project, which loads its record back into the form. The combo therefore
    // shows what was stored, not just what was picked a moment ago.
    QCOMPARE(combo->currentText(), QStringLiteral("(default)"));
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    {
        std::lock_guard lock(Config().Lock());
        QVERIFY(Config().SaveServerConfig());
    }
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    QVERIFY(saved.contains("GitUrl 2=https://git.example/team/web.git\n"));
    // Calc keeps its database: taking the default entry in the form without pressing Update
    // changes nothing in the project that was shown.
    QVERIFY(saved.contains("VssDb 1=Main\n"));
    // MultilineOption makes ^ and $ match at each line of the file instead of only at its ends.
    // Both a missing "VssDb 2" key and one with nothing after the equals sign count as having no
    // database.
    const QRegularExpressionMatch db =
        QRegularExpression(QStringLiteral("^VssDb 2=(.*)$"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(saved));
    QVERIFY2(!db.hasMatch() || db.captured(1).isEmpty(), qPrintable(db.captured(0)));
    QVERIFY(m_fixture->boxes.isEmpty());
}

void TestConfigSheet::emptyProjectNameRefused()
{
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    SetText(page, "editCompileCmd", QStringLiteral("make"));
    // Announced before the click, because the message box comes up while the click is still being
    // handled.
    m_fixture->ExpectBoxes();
    Click(page, "btnAdd");
    QCOMPARE(m_fixture->boxes, QStringList{"Empty project name !"});
    // A refused Add leaves no trace: no row, no working record and no changed flag. The command
    // typed into the form does not count as a change.
    QCOMPARE(Child<QListWidget>(page, "listProjects")->count(), 0);
    QVERIFY(page->Projects().empty());
    QVERIFY(!page->m_bProjectsChanged);
}

void TestConfigSheet::emptyLoginRefused()
{
    Config().Users.push_back(MakeUser(100, "anna", ServerConfig::HashPassword("pw")));
    OpenSheet();
    CRyxCfgPageUsers* page = Users();
    // Only the user name is filled in. The login is the field that decides, so this is refused
    // although the form is not empty.
    SetText(page, "editUserName", QStringLiteral("Nobody"));
    m_fixture->ExpectBoxes();
    Click(page, "btnAdd");
    QCOMPARE(m_fixture->boxes, QStringList{"Empty Login !"});
    QCOMPARE(page->Users().size(), size_t(1));

    Child<QListWidget>(page, "listUsers")->setCurrentRow(0);
    SetText(page, "editLogin", QString());
    SetText(page, "editUserName", QStringLiteral("Changed"));
    m_fixture->ExpectBoxes();
    Click(page, "btnUpdate");
    // The fixture collects the boxes of the whole test, so the second refusal appears as a second
    // entry after the first.
    QCOMPARE(m_fixture->boxes, (QStringList{"Empty Login !", "Empty Login !"}));
    // A refused Update changes nothing at all, so the new user name is dropped together with the
    // empty login. Projects differ here: an empty name there keeps the old name and still takes
    // the other fields.
    QCOMPARE(QByteArray(page->Users()[0].User.Login), QByteArray("anna"));
    QCOMPARE(QByteArray(page->Users()[0].User.Name), QByteArray());
}

void TestConfigSheet::deletedProjectsRightsGoneAfterOk_data()
{
    QTest::addColumn<int>("usersPage"); // 0 never opened, 1 before the delete, 2 after it
    QTest::newRow("Users page never opened") << 0;
    // In this row the Users page has already listed Beta with its right when Beta is deleted, so
    // it must not bring that right back from what it showed earlier.
    QTest::newRow("Users page opened before the delete") << 1;
    QTest::newRow("Users page opened after the delete") << 2;
}

void TestConfigSheet::deletedProjectsRightsGoneAfterOk()
{
    QFETCH(int, usersPage);
    ServerConfig& config = Config();
    config.Projects = {MakeProject(100, "Alpha"), MakeProject(200, "Beta")};
    config.Users = {MakeUser(100, "anna", "pw")};
    // Each right is user id, project id, permission: anna, who has id 100, may use both Alpha
    // (100) and Beta (200).
    config.Rights = {{100, 100, 1}, {100, 200, 1}};
    OpenSheet();
    if (usersPage == 1)
        Users();
    CRyxCfgPageProjects* page = Projects();
    Child<QListWidget>(page, "listProjects")->setCurrentRow(1);
    Click(page, "btnDelete");
    // With the project deleted nothing is selected, and the caption falls back from "Id: 200" to
    // the plain group title.
    QCOMPARE(Child<QGroupBox>(page, "groupProject")->title(), QStringLiteral("Project"));
    // A new project takes the freed id; it starts without rights.
    SetText(page, "editName", QStringLiteral("Gamma"));
    Click(page, "btnAdd");
    QCOMPARE(Rows(Child<QListWidget>(page, "listProjects")), (QStringList{"100: Alpha", "200: Gamma"}));
    if (usersPage != 0) {
        CRyxCfgPageUsers* users = Users();
        auto* permissions = Child<QListWidget>(users, "listPermissions");
        Child<QListWidget>(users, "listUsers")->setCurrentRow(0);
        QCOMPARE(Rows(permissions), (QStringList{"Alpha", "Gamma"}));
        // Gamma sits in Beta's old place with Beta's old id. A right still kept under 200 would
        // make its box appear checked here.
        QCOMPARE(permissions->item(0)->checkState(), Qt::Checked);
        QCOMPARE(permissions->item(1)->checkState(), Qt::Unchecked);
    }
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    QCOMPARE(config.FindRight(100, 100), 1);
    QCOMPARE(config.FindRight(100, 200), 0);
    // A 0 from FindRight() alone would not tell a missing record from one stored with permission
    // 0. The list is searched to show that nothing for project 200 is left.
    for (const RightInfo& r : config.Rights)
        QVERIFY(r.ProjectId != 200);
}

void TestConfigSheet::usersPageListsTheProjectsPageWorkingList()
{
    Config().Projects = {MakeProject(100, "Alpha")};
    Config().Users = {MakeUser(100, "anna", "pw")};
    Config().Rights = {{100, 100, 1}};
    OpenSheet();
    CRyxCfgPageUsers* users = Users();
    auto* permissions = Child<QListWidget>(users, "listPermissions");
    // The projects are listed before any user is selected, which lets permissions be ticked for a
    // user who is yet to be added.
    QCOMPARE(Rows(permissions), QStringList{"Alpha"});
    Child<QListWidget>(users, "listUsers")->setCurrentRow(0);
    // The box stays empty although anna has a password. An empty box then means "unchanged" on
    // Update.
    QCOMPARE(Child<QLineEdit>(users, "editPassword")->text(), QString());

    CRyxCfgPageProjects* projects = Projects();
    SetText(projects, "editName", QStringLiteral("Beta"));
    Click(projects, "btnAdd");
    // Called for its effect: returning to the page lists Beta, which exists only in the Projects
    // page's working list. Anna stays selected, so her check on Alpha is kept, and the new project
    // starts unchecked.
    Users();
    QCOMPARE(Rows(permissions), (QStringList{"Alpha", "Beta"}));
    QCOMPARE(permissions->item(0)->checkState(), Qt::Checked);
    QCOMPARE(permissions->item(1)->checkState(), Qt::Unchecked);

    // Un-check all and Update records every listed project with 0.
    Click(users, "btnUncheckAll");
    Click(users, "btnUpdate");
    QCOMPARE(users->Users().size(), size_t(1));
    // Counts records rather than granted rights. Beta had no record before, so a total of 2 shows
    // that Update writes an explicit 0 for it as well as turning Alpha's 1 into 0. The rights are
    // read from the sheet's edits, since OK has not been pressed.
    int zeros = 0;
    for (const RightInfo& r : m_sheet->Edits().Rights())
        zeros += r.UserId == 100 && r.Permission == 0 ? 1 : 0;
    QCOMPARE(zeros, 2);
}

void TestConfigSheet::checkAllThenAddGrantsEveryProject()
{
    Config().Projects = {MakeProject(100, "Alpha"), MakeProject(200, "Beta")};
    OpenSheet();
    CRyxCfgPageUsers* page = Users();
    // The boxes are ticked before the user exists. Add gives the user the id 100 and turns each
    // tick into a right under that id, which makes exactly two records.
    Click(page, "btnCheckAll");
    SetText(page, "editLogin", QStringLiteral("bob"));
    Click(page, "btnAdd");
    m_sheet->accept();
    QCOMPARE(Config().FindRight(100, 100), 1);
    QCOMPARE(Config().FindRight(100, 200), 1);
    QCOMPARE(Config().Rights.size(), size_t(2));
    // An empty password box on Add stores the verifier of the empty password.
    QVERIFY(ServerConfig::IsPasswordHash(Config().Users[0].Password));
    QVERIFY(ServerConfig::CheckPassword(Config().Users[0].Password, ""));
}

void TestConfigSheet::passwordsTypedAreHashedUntouchedKept()
{
    const QByteArray annaVerifier = ServerConfig::HashPassword("old");
    // Anna's password is already a verifier while bob's is plain text, so the test covers keeping
    // the one and replacing the other.
    Config().Users = {MakeUser(100, "anna", annaVerifier), MakeUser(200, "bob", "plainpw")};
    OpenSheet();
    CRyxCfgPageUsers* page = Users();
    auto* list = Child<QListWidget>(page, "listUsers");
    list->setCurrentRow(0);
    SetText(page, "editUserName", QStringLiteral("Anna"));
    Click(page, "btnUpdate"); // password box empty: the stored verifier stays
    list->setCurrentRow(1);
    QCOMPARE(Text(page, "editPassword"), QString());
    SetText(page, "editPassword", QStringLiteral("new secret"));
    Click(page, "btnUpdate");
    m_sheet->accept();
    // Compared byte for byte: renaming anna must leave the very same verifier, not one computed
    // anew from the empty box.
    QCOMPARE(Config().Users[0].Password, annaVerifier);
    QCOMPARE(QByteArray(Config().Users[0].Name), QByteArray("Anna"));
    QVERIFY(ServerConfig::IsPasswordHash(Config().Users[1].Password));
    QVERIFY(!Config().Users[1].Password.contains("new secret"));
    // AuthenticateUser() returns the id of the user who matches, so 200 is bob with his new
    // password and 100 is anna with her old one.
    QCOMPARE(Config().AuthenticateUser("bob", "new secret"), 200);
    QCOMPARE(Config().AuthenticateUser("anna", "old"), 100);
}

void TestConfigSheet::fieldLimits_data()
{
    // The page numbers follow the tree: 0 is Common, 1 Projects and 2 Users. The limit is the
    // number of characters the field accepts, and hidden says whether it masks them.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("SourceSafe login") << 0 << "editVssLogin" << 32 << false;
    QTest::newRow("SourceSafe password") << 0 << "editVssPassword" << 32 << true;
    QTest::newRow("client URL") << 0 << "editClientUrl" << 299 << false;
    QTest::newRow("project name") << 1 << "editName" << 31 << false;
    QTest::newRow("SourceSafe path") << 1 << "editVssName" << 128 << false;
    QTest::newRow("git URL") << 1 << "editGitUrl" << 511 << false;
    QTest::newRow("git ref") << 1 << "editGitRef" << 255 << false;
    QTest::newRow("source folder") << 1 << "editOutPath" << 255 << false;
    QTest::newRow("compile command") << 1 << "editCompileCmd" << 255 << false;
    QTest::newRow("compiled module") << 1 << "editCompiled" << 255 << false;
    QTest::newRow("post-build command") << 1 << "editPostProcessCmd" << 255 << false;
    QTest::newRow("login") << 2 << "editLogin" << 19 << false;
    QTest::newRow("user password") << 2 << "editPassword" << 32 << true;
    QTest::newRow("user name") << 2 << "editUserName" << 47 << false;
}

void TestConfigSheet::fieldLimits()
{
    QFETCH(int, page);
    QFETCH(QString, field);
    QFETCH(int, limit);
    QFETCH(bool, hidden);
    OpenSheet(page);
    // The casts give the branches one common type, as the three pages are different classes.
    // Projects() and Users() also select the page, so the field is on show when the keys arrive.
    QWidget* shown = page == 0   ? static_cast<QWidget*>(m_sheet->CommonPage())
                     : page == 1 ? static_cast<QWidget*>(Projects())
                                 : static_cast<QWidget*>(Users());
    // The temporary made by toLatin1() lives until the end of this statement, which is long enough
    // for the lookup by name.
    auto* edit = Child<QLineEdit>(shown, field.toLatin1().constData());
    QVERIFY(edit);
    // A field may open with a value in it, which would use up part of the limit and spoil the
    // count.
    edit->clear();
    // Types five characters too many so that the limit really has to cut: a login with limit 19
    // gets 24 keys and must keep 19.
    QTest::keyClicks(edit, QString(limit + 5, QLatin1Char('x')));
    QCOMPARE(edit->text().size(), limit);
    QCOMPARE(edit->echoMode() == QLineEdit::Password, hidden);
}

void TestConfigSheet::numbersTakeDigitsOnly()
{
    OpenSheet();
    auto* port = Child<QLineEdit>(m_sheet->CommonPage(), "editPort");
    port->clear();
    // The letter, the minus sign and the blank are dropped key by key while the digits around them
    // stay: 2, 7, 0, 7, 2.
    QTest::keyClicks(port, QStringLiteral("2a7-0 72"));
    QCOMPARE(port->text(), QStringLiteral("27072"));
    auto* build = Child<QSpinBox>(m_sheet->CommonPage(), "spinClientBuild");
    // With everything selected, the first digit replaces the old number instead of being inserted
    // into it.
    build->selectAll();
    // The x and the comma are refused, which leaves 4, 0, 0, 0, 0. The comma matters because a
    // pasted or formatted number may carry a thousands separator.
    QTest::keyClicks(build, QStringLiteral("4x0,000"));
    QCOMPARE(build->text(), QStringLiteral("40000")); // past the arrows' range, typed
    m_sheet->accept();
    QCOMPARE(Config().ClientBuild, 40000);
}

void TestConfigSheet::emptyPortKeepsTheSheetOpen()
{
    Config().Port = 5555;
    OpenSheet();
    SetText(m_sheet->CommonPage(), "editPort", QString());
    // A second, valid change is made alongside the empty port. It must not reach Config() either:
    // a field that fails keeps the whole page from being stored.
    SetText(m_sheet->CommonPage(), "editVssLogin", QStringLiteral("changed"));
    m_fixture->ExpectBoxes();
    m_sheet->accept();
    QCOMPARE(m_fixture->boxes, QStringList{"Please enter an integer."});
    QVERIFY(m_sheet->isVisible());
    QCOMPARE(Config().Port, 5555);
    QCOMPARE(QByteArray(Config().VssLogin), QByteArray());
    // Port 0 is stored as typed; the next load makes it 27072.
    SetText(m_sheet->CommonPage(), "editPort", QStringLiteral("0"));
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    QCOMPARE(Config().Port, 0);
    // The sheet reports the change by comparing with the port in use before, here 0 against 5555.
    QVERIFY(m_sheet->Result().PortChanged);
}

void TestConfigSheet::buildNumberArrowsStopAt32767()
{
    Config().ClientBuild = 32766;
    OpenSheet();
    auto* build = Child<QSpinBox>(m_sheet->CommonPage(), "spinClientBuild");
    QCOMPARE(build->value(), 32766);
    // Two steps from 32766: the first reaches 32767 and the second must do nothing. Typing can go
    // further, as numbersTakeDigitsOnly() shows with 40000.
    QTest::keyClick(build, Qt::Key_Up);
    QTest::keyClick(build, Qt::Key_Up);
    QCOMPARE(build->value(), 32767);
    QCOMPARE(build->text(), QStringLiteral("32767")); // no thousands separator
    build->setValue(0);
    // The lower end holds too: a step down from 0 stays at 0.
    QTest::keyClick(build, Qt::Key_Down);
    QCOMPARE(build->value(), 0);
}

void TestConfigSheet::databaseListFromTheRegistry()
{
    OpenSheet();
    auto* combo = Child<QComboBox>(Projects(), "comboVssDb");
    QCOMPARE(combo->count(), 1);
    QCOMPARE(combo->itemText(0), QStringLiteral("(default)"));
    QCOMPARE(combo->currentIndex(), 0);
    // The combo pointer ends with this sheet. A new sheet is needed to see the list change,
    // because the databases are read for the sheet and not watched.
    m_sheet.reset();

    QVERIFY(QFile(m_fixture->dir.filePath("registry.ini")).open(QIODevice::WriteOnly));
    {
        QFile registry(m_fixture->dir.filePath("registry.ini"));
        QVERIFY(registry.open(QIODevice::WriteOnly));
        registry.write("[Software\\Microsoft\\SourceSafe\\Databases]\nMain=/srv/vss/main\nTools=/srv/vss/tools\n");
    }
    ProjectInfo p = MakeProject(100, "Alpha");
    // Written in capitals on purpose, while the registry has "Tools". The page has to find the
    // entry all the same and show the registry's spelling.
    CopyText(p.VssDb, "TOOLS");
    Config().Projects = {p, MakeProject(200, "Beta")};
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    combo = Child<QComboBox>(page, "comboVssDb");
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(0), QStringLiteral("(default)"));
    QCOMPARE(combo->itemText(1), QStringLiteral("Main"));
    QCOMPARE(combo->currentIndex(), 0); // a new project: the default
    auto* list = Child<QListWidget>(page, "listProjects");
    list->setCurrentRow(0);
    QCOMPARE(combo->currentText(), QStringLiteral("Tools")); // matched ignoring case
    list->setCurrentRow(1);
    QCOMPARE(combo->currentIndex(), 0); // no database: the default entry

    // Choosing the default for Alpha empties its VssDb; choosing a database stores its name.
    list->setCurrentRow(0);
    // Selecting Alpha has just loaded "Tools" again, so moving to the first entry is a real change
    // that Update has to store.
    combo->setCurrentIndex(0);
    Click(page, "btnUpdate");
    QCOMPARE(QByteArray(page->Projects()[0].VssDb), QByteArray());
    list->setCurrentRow(1);
    combo->setCurrentIndex(1);
    Click(page, "btnUpdate");
    QCOMPARE(QByteArray(page->Projects()[1].VssDb), QByteArray("Main"));
}

void TestConfigSheet::selectShowsLastBuildInTheCaption()
{
    ProjectInfo built = MakeProject(100, "Alpha");
    CopyText(built.LastBuildTime, "2023.11.07 09:05");
    // The record keeps only the id of the user who built. The caption looks the user up and shows
    // the full name, "Anna Smith", not the login "anna".
    built.LastBuildUser = 300;
    ProjectInfo orphan = MakeProject(200, "Beta");
    CopyText(orphan.LastBuildTime, "2023.11.08 10:00");
    // No user has this id, as after a user is deleted. The caption must then say "N/A" and still
    // show the time.
    orphan.LastBuildUser = 999;
    UserInfo anna = MakeUser(300, "anna", "pw");
    CopyText(anna.Name, "Anna Smith");
    Config().Projects = {built, orphan};
    Config().Users = {anna};
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    auto* list = Child<QListWidget>(page, "listProjects");
    auto* caption = Child<QGroupBox>(page, "groupProject");
    list->setCurrentRow(0);
    QCOMPARE(caption->title(), QStringLiteral("Id: 100, last build: 2023.11.07 09:05 by Anna Smith"));
    list->setCurrentRow(1);
    QCOMPARE(caption->title(), QStringLiteral("Id: 200, last build: 2023.11.08 10:00 by N/A"));
}

void TestConfigSheet::compileRunOffTheInterfaceThread_data()
{
    QTest::addColumn<bool>("produces");
    QTest::newRow("the compiled module appears") << true;
    QTest::newRow("no compiled module") << false;
}

void TestConfigSheet::compileRunOffTheInterfaceThread()
{
    QFETCH(bool, produces);
    RecordingSink sink;
    // The outcome goes to the event log as well as into a box. The recording sink catches those
    // lines for the check near the end.
    EventLog::Instance().SetSink(&sink);
    const QString work = m_fixture->dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    test::Gate gate(m_fixture->dir.filePath(QStringLiteral("go")));
    QVERIFY(gate.Make());
    const QString out = work + QStringLiteral("/out.bin");
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    SetText(page, "editName", QStringLiteral("Alpha"));
    SetText(page, "editOutPath", work);
    // The command waits for the test's go, so the page is seen while it runs.
    SetText(page, "editCompileCmd",
            QStringLiteral("sh -c \"read line < %1; %2\"")
                .arg(m_fixture->dir.filePath(QStringLiteral("go")),
                     produces ? QStringLiteral("printf abc > out.bin") : QStringLiteral("true")));
    SetText(page, "editCompiled", out);
    // The spy is in place before the click, so a job that ends quickly cannot emit the signal
    // unseen.
    QSignalSpy finished(page, &CRyxCfgPageProjects::JobFinished);
    Click(page, "btnRunCompile");
    // While the job runs the form is locked and a wait cursor is set, so nobody can change or add
    // a project under it. All of this must be undone once JobFinished has been emitted.
    QVERIFY(page->IsBusy());
    QVERIFY(!Child<QLineEdit>(page, "editName")->isEnabled());
    QVERIFY(!Child<QPushButton>(page, "btnAdd")->isEnabled());
    QVERIFY(QApplication::overrideCursor() != nullptr);
    // The interface thread keeps running meanwhile.
    QCoreApplication::processEvents();
    QVERIFY(m_fixture->boxes.isEmpty());
    // Called before the gate opens: from then on the command can end and the box can come up at
    // any turn of the event loop.
    m_fixture->ExpectBoxes();
    QVERIFY(gate.Open());
    // wait() runs the event loop, which delivers the result to the interface thread. It returns
    // false after 20 seconds, so a stuck command fails the test instead of hanging it.
    QVERIFY(finished.wait(20000));
    QVERIFY(!page->IsBusy());
    QVERIFY(Child<QLineEdit>(page, "editName")->isEnabled());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QCOMPARE(m_fixture->boxes.size(), 1);
    const QString box = m_fixture->boxes[0];
    // A module that is there is good news; a missing one is a warning.
    QCOMPARE(m_fixture->boxIcons[0], produces ? QMessageBox::Information : QMessageBox::Warning);
    if (produces) {
        QVERIFY2(box.startsWith(QStringLiteral("Builded file %1 : size=3, time: ").arg(out)), qPrintable(box));
        // The file's time must be written day.month.year with a four-digit year and end the
        // message. Only the form is checked, because the moment itself differs with each run.
        QVERIFY(QRegularExpression(QStringLiteral(R"(time: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$)")).match(box).hasMatch());
    } else {
        QCOMPARE(box, QStringLiteral("Hmm, %1 not exist, may be compiling failed !").arg(out));
    }
    // The log line may arrive after the box, so the check is repeated for a while instead of being
    // made once. The text has to be the same in both places.
    QTRY_VERIFY(sink.lines.contains(box));
    // The sink is a local of this test while the log is reached through a shared instance, so the
    // log is told to forget it here.
    EventLog::Instance().SetSink(nullptr);
}

void TestConfigSheet::postBuildRunReplacesEveryFileMark()
{
    const QString work = m_fixture->dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work));
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    SetText(page, "editOutPath", work);
    SetText(page, "editCompiled", QStringLiteral("/out/x.bin"));
    // Both marks must become the compiled module's path. The file /out/x.bin need not exist, since
    // its name is only echoed. The redirection is inside the quotes for sh, and post.txt is
    // relative, so it appears in the source folder.
    SetText(page, "editPostProcessCmd", QStringLiteral("sh -c \"echo <<FILE>> and <<FILE>> > post.txt\""));
    QSignalSpy finished(page, &CRyxCfgPageProjects::JobFinished);
    Click(page, "btnRunPostProcess");
    QVERIFY(finished.wait(20000));
    QCOMPARE(test::ReadFile(work + QStringLiteral("/post.txt")), QByteArray("/out/x.bin and /out/x.bin\n"));
    // Unlike a compile run, a post-build run that goes well shows no box.
    QVERIFY(m_fixture->boxes.isEmpty());
    // Without a command nothing runs.
    SetText(page, "editPostProcessCmd", QString());
    Click(page, "btnRunPostProcess");
    // IsBusy() is asked right after the click without waiting: with an empty command no job may
    // have been started.
    QVERIFY(!page->IsBusy());
}

void TestConfigSheet::choosersFillTheFields()
{
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    // The answers are queued and used up in the order the choosers open, so this list has to match
    // the order of the three clicks below.
    for (const char* path : {"/srv/Work/", "/srv/Start/", "/srv/Work/bin/app"})
        m_fixture->AnswerChooser(QString::fromLatin1(path));
    SetText(page, "editCompiled", QStringLiteral("/srv/old/app"));
    Click(page, "btnChooseOutPath");
    Click(page, "btnChooseCompileDir");
    Click(page, "btnChooseCompiled");
    // The folder choosers are recorded by their titles, while the file chooser is recorded by the
    // path already in the field. This shows that it starts from the current module.
    QCOMPARE(m_fixture->chooserAsked, (QStringList{"Choose output folder", "Choose start folder", "/srv/old/app"}));
    // The trailing slash of the chosen folder is dropped: "/srv/Work/" becomes "/srv/Work".
    QCOMPARE(Text(page, "editOutPath"), QStringLiteral("/srv/Work"));
    QCOMPARE(Text(page, "editCompileDir"), QStringLiteral("/srv/Start"));
    QCOMPARE(Text(page, "editCompiled"), QStringLiteral("/srv/Work/bin/app"));
    // A cancelled chooser changes nothing.
    m_fixture->AnswerChooser(QString());
    Click(page, "btnChooseOutPath");
    QCOMPARE(Text(page, "editOutPath"), QStringLiteral("/srv/Work"));
}

void TestConfigSheet::sheetKeepsOneSize()
{
    OpenSheet();
    // The size is read only once the window is really on show, as the layout may still change it
    // before that.
    QVERIFY(QTest::qWaitForWindowExposed(m_sheet.get()));
    const QSize first = m_sheet->size();
    QVERIFY(m_sheet->ProjectsPage() == nullptr);
    // Visits Projects, Users and Server for the first time, then two pages that exist already.
    // Creating a page must not resize the sheet any more than going back to one.
    for (int page : {1, 2, 3, 0, 1}) {
        m_sheet->SelectPage(page);
        QCoreApplication::processEvents();
        QCOMPARE(m_sheet->size(), first);
    }
    // Room for a Get's outcome, however long, without growing.
    Child<QLineEdit>(Projects(), "editGitUrl")->setText(QString(400, QLatin1Char('x')));
    m_fixture->ExpectBoxes();
    QSignalSpy finished(Projects(), &CRyxCfgPageProjects::JobFinished);
    SetText(Projects(), "editOutPath", m_fixture->dir.filePath(QStringLiteral("clone")));
    Click(Projects(), "btnGet");
    // The outcome is shown by the time JobFinished arrives. The events are then processed once
    // more, so a pending layout change would take effect before the size is compared.
    QVERIFY(finished.wait(30000));
    QCoreApplication::processEvents();
    QCOMPARE(m_sheet->size(), first);
}

void TestConfigSheet::serverPageShowsEveryOtherServerKey()
{
    OpenSheet(CRyxConfigSheet::PageServer);
    CRyxCfgPageServer* page = m_sheet->ServerPage();
    QVERIFY(page != nullptr);
    QCOMPARE(Child<QLabel>(m_sheet.get(), "pageCaption")->text(), QStringLiteral("Server"));
    // Every key of the table has a control on one page or the other, each once.
    for (const BoundKey<ServerConfig>& key : ServerKeys()) {
        const QString name = QString::fromLatin1(key.info.name);
        // These six keys are edited on the Common page. For them Field() has to return null, and
        // for the rest of the table it must not, so a key added to the table without a control
        // fails here.
        const bool common =
            QStringList{"Port", "WriteLog", "VssLogin", "VssPassword", "ClientBuild", "ClientUrl"}.contains(name);
        QCOMPARE(page->Field(key.info.name) != nullptr, !common);
        if (common)
            continue;
        QWidget* control = page->Field(key.info.name)->Control();
        // The object name is "key" followed by the key's name. The other tests find controls by
        // this rule, for example keyCcache on the Projects page.
        QCOMPARE(control->objectName(), "key" + name);
        QCOMPARE(control->toolTip(), QString::fromUtf8(key.info.help));
        // The limits are the table's.
        if (auto* spin = qobject_cast<QSpinBox*>(control)) {
            // The range is widened to take in the default, which may lie outside the limits. With
            // limits of 5 to 60 and a default of 0, the spin box would have to start at 0, or it
            // could not show the default.
            QCOMPARE(spin->maximum(), std::max(key.info.max, key.info.defaultNumber));
            QCOMPARE(spin->minimum(), std::min(key.info.min, key.info.defaultNumber));
        } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            QCOMPARE(edit->maxLength(), key.info.MaxLength());
        } else {
            QVERIFY2(qobject_cast<QCheckBox*>(control) != nullptr, qPrintable(name));
            // What is neither a spin box nor a line edit must be a checkbox, and only a yes-or-no
            // key may use one.
            QCOMPARE(key.info.type, KeyType::Bool);
        }
    }
}

void TestConfigSheet::serverKeysRoundTripThroughOk_data()
{
    QTest::addColumn<QString>("key");
    // The expected line includes the newline, so a value with further characters after it, such as
    // 2500 for 250, does not pass.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("a number") << "FetchTimeout"
                              << "250" << QByteArray("FetchTimeout=250\n");
    QTest::newRow("a limit that may be 0") << "LoginFailLimit"
                                           << "0" << QByteArray("LoginFailLimit=0\n");
    QTest::newRow("a port") << "TlsPort"
                            << "27073" << QByteArray("TlsPort=27073\n");
    QTest::newRow("a text") << "TlsCertificate"
                            << "tls/server.pem" << QByteArray("TlsCertificate=tls/server.pem\n");
    // The host list contains a slash, a comma and a blank. It must go through the field and the
    // file unchanged, without being split or quoted.
    QTest::newRow("the compile farm") << "DistccHosts"
                                      << "build1/8,lzo build2" << QByteArray("DistccHosts=build1/8,lzo build2\n");
    QTest::newRow("the records kept") << "HistoryKeep"
                                      << "200" << QByteArray("HistoryKeep=200\n");
    QTest::newRow("a flag") << "NotifyBuilds"
                            << "1" << QByteArray("NotifyBuilds=1\n");
    // The flag row above asks for 1 and this one for 0, so the checkbox is tested in both states.
    QTest::newRow("minimise to the tray") << "MinToTray"
                                          << "0" << QByteArray("MinToTray=0\n");
}

void TestConfigSheet::serverKeysRoundTripThroughOk()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, line);
    OpenSheet(CRyxConfigSheet::PageServer);
    CKeyField* field = m_sheet->ServerPage()->Field(key.toLatin1().constData());
    QVERIFY(field != nullptr);
    QWidget* control = field->Control();
    if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        spin->selectAll();
        QTest::keyClicks(spin, value);
        QCOMPARE(spin->value(), value.toInt());
    } else if (auto* check = qobject_cast<QCheckBox*>(control)) {
        // Clicks only if the state differs, since a click toggles. The point is near the left edge
        // at half height, where the box itself is drawn. The middle of a wide checkbox can lie
        // beyond its text, where a click has no effect.
        if (check->isChecked() != (value == "1"))
            QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(4, check->height() / 2));
        QCOMPARE(check->isChecked(), value == "1");
    } else {
        auto* edit = qobject_cast<QLineEdit*>(control);
        // The typed text replaces the old value instead of being added to it.
        edit->selectAll();
        QTest::keyClicks(edit, value);
    }
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    {
        std::lock_guard lock(Config().Lock());
        // OK has to leave the configuration marked as modified, not only store the value in
        // memory.
        QVERIFY(Config().ConfigModified);
        QVERIFY(Config().SaveServerConfig());
    }
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    QVERIFY2(saved.contains(line), saved.constData());

    // A new sheet shows the value again.
    OpenSheet(CRyxConfigSheet::PageServer);
    // The field belongs to the new sheet. What it shows has come back from the stored
    // configuration, not from the widget that was typed into.
    field = m_sheet->ServerPage()->Field(key.toLatin1().constData());
    if (field->Info().IsNumber())
        QCOMPARE(field->Number(), value.toInt());
    else
        QCOMPARE(field->Text(), value.toUtf8());
}

void TestConfigSheet::serverKeysLeftAloneByCancel()
{
    const int before = Config().KeepAliveInterval;
    OpenSheet(CRyxConfigSheet::PageServer);
    // Set through the field object and seven away from the old value, so that a change leaking
    // past Cancel could not go unnoticed.
    m_sheet->ServerPage()->Field("KeepAliveInterval")->SetNumber(before + 7);
    m_sheet->reject();
    QCOMPARE(Config().KeepAliveInterval, before);
    // OK with the page never opened leaves the keys as they are.
    Config().FetchTimeout = 77;
    OpenSheet();
    m_sheet->accept();
    QCOMPARE(Config().FetchTimeout, 77);
}

void TestConfigSheet::projectKeysRoundTripThroughOk()
{
    Config().Projects = {MakeProject(100, "Alpha")};
    OpenSheet();
    CRyxCfgPageProjects* page = Projects();
    auto* list = Child<QListWidget>(page, "listProjects");
    list->setCurrentRow(0);
    // The per-project keys sit on the Projects page among the other fields. They take the same
    // way: Update moves them from the form into the selected working record, and OK moves the
    // records into Config().
    Child<QCheckBox>(page, "keyIgnoreExitCode")->setChecked(true);
    Child<QCheckBox>(page, "keyCcache")->setChecked(true);
    auto* sendOutput = Child<QSpinBox>(page, "keySendOutput");
    // The spin box takes its upper limit from the key table, so the test asks the table too and
    // need not be edited when the limit changes.
    QCOMPARE(sendOutput->maximum(), FindServerKey("Projects", "SendOutput")->max);
    sendOutput->setValue(2);
    Child<QSpinBox>(page, "keyDistribute")->setValue(1);
    Click(page, "btnUpdate");
    m_sheet->accept();
    QCOMPARE(m_sheet->result(), int(QDialog::Accepted));
    {
        std::lock_guard lock(Config().Lock());
        QVERIFY(Config().SaveServerConfig());
    }
    const QByteArray saved = test::ReadFile(m_fixture->iniPath);
    // The first number is the project's place in the file and the second the value: "SendOutput
    // 1=2" is the value 2 for the first project.
    for (const char* line : {"IgnoreExitCode 1=1\n", "SendOutput 1=2\n", "Distribute 1=1\n", "Ccache 1=1\n"})
        QVERIFY2(saved.contains(line), line);

    OpenSheet();
    page = Projects();
    // A new sheet starts with no project selected. Selecting the row is what loads the saved
    // values into the controls.
    Child<QListWidget>(page, "listProjects")->setCurrentRow(0);
    QVERIFY(Child<QCheckBox>(page, "keyIgnoreExitCode")->isChecked());
    QCOMPARE(Child<QSpinBox>(page, "keySendOutput")->value(), 2);
    QCOMPARE(Child<QSpinBox>(page, "keyDistribute")->value(), 1);
}

// Supplies main() with an application object, which widgets need before they can be created. The
// moc include below it is required because a class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestConfigSheet)
#include "tst_configsheet.moc"
