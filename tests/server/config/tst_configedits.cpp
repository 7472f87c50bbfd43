/*
 * Tests the editing session over a live server configuration: ids for new entries, grants and
 * their removal, copy-back, password hashing, and a save and reload. Before each test or data row
 * a shared live configuration is refilled, and most tests then build a session on it together with
 * a lock. Changes go into the session's working lists and reach the live lists through Apply, so
 * expectations before that call concern the session and those after it the live side. Deletions
 * take a position in the list, while rights and build results are tied to ids. The cases with an
 * ini path also write to a temporary directory, which must outlive the save and the load.
 */
#include "server/config/configedits.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <climits>
#include <future>

using namespace ryx;

namespace {

// The name is cut to fit its fixed array, because qstrncpy stops one byte short of the size and
// always terminates.
ProjectInfo Project(int id, const char* name)
{
    ProjectInfo p;
    p.Id = id;
    qstrncpy(p.Name, name, sizeof p.Name);
    return p;
}

// The password is stored exactly as passed, so the caller decides whether the record holds a
// verifier or plain text. Tests need both forms.
UserInfo User(int id, const char* login, const QByteArray& password)
{
    UserInfo u;
    u.Id = id;
    qstrncpy(u.Login, login, sizeof u.Login);
    u.Password = password;
    return u;
}

// Rights written as "user-project=permission", blank-separated, in list order.
std::vector<RightInfo> ParseRights(const QByteArray& text)
{
    // Splitting empty text still yields one empty item. Skipping it makes "" an empty list instead
    // of one holding a 0-0=0 entry.
    std::vector<RightInfo> rights;
    for (const QByteArray& item : text.split(' ')) {
        if (item.isEmpty())
            continue;
        // The first dash separates the two ids, so a negative user id can't be written in this
        // notation. For "100-200=1" dash is 3 and eq is 7: left(3) gives 100, mid(4, 3) gives 200
        // and mid(8) gives 1.
        const qsizetype dash = item.indexOf('-');
        const qsizetype eq = item.indexOf('=');
        rights.push_back(
            {item.left(dash).toInt(), item.mid(dash + 1, eq - dash - 1).toInt(), item.mid(eq + 1).toInt()});
    }
    return rights;
}

// Writes the notation that ParseRights reads, keeping list order, repeated pairs and zero
// permissions. Comparing the texts therefore checks order and explicit zeros as well as the grants
// themselves.
QByteArray RightsText(const std::vector<RightInfo>& rights)
{
    QByteArrayList items;
    for (const RightInfo& r : rights)
        items << QByteArray::number(r.UserId) + '-' + QByteArray::number(r.ProjectId) + '=' +
                     QByteArray::number(r.Permission);
    return items.join(' ');
}

QList<int> ProjectIds(const std::vector<ProjectInfo>& projects)
{
    QList<int> ids;
    for (const ProjectInfo& p : projects)
        ids << p.Id;
    return ids;
}

// Everything of a project that is stored, for comparing records.
QByteArray Stored(const ProjectInfo& p)
{
    // Busy is left out, so a project marked as building still compares equal after a reload. The
    // build user counts only when there is a build time; without one it is compared as 0 whatever
    // the field holds.
    return QByteArrayList({QByteArray::number(p.Id), p.Name, p.VssName, p.OutPath, p.CompileCmd, p.CompileDir,
                           p.Compiled, p.PostProcessCmd, p.VssDb, p.LastBuildTime,
                           p.LastBuildTime[0] ? QByteArray::number(p.LastBuildUser) : QByteArray("0")})
        .join('|');
}

// Verifiers carry their own salt, so two hashes of one password differ and can't be compared as
// text. The library's check returns 0 on a match. It needs a terminated verifier, which QByteArray
// provides, while the password goes by length and may be empty.
bool Verifies(const QByteArray& verifier, const QByteArray& password)
{
    return crypto_pwhash_str_verify(verifier.constData(), password.constData(),
                                    static_cast<unsigned long long>(password.size())) == 0;
}

} // namespace

class TestConfigEdits : public QObject
{
    Q_OBJECT

private:
    // Projects 100 App and 200 Tools, users 100 anna and 200 bob, every pair granted.
    ServerConfig m_live;

    // The object is shared by all tests, so it is cleared before it is filled. The first user gets
    // a verifier and the second plain text, which puts both stored password forms in front of
    // every test. The row in common() that changes nothing also relies on ConfigModified being
    // false afterwards.
    void FillLive()
    {
        m_live.Clear();
        m_live.Projects = {Project(100, "App"), Project(200, "Tools")};
        m_live.Users = {User(100, "anna", ServerConfig::HashPassword("old")), User(200, "bob", "pw")};
        m_live.Rights = ParseRights("100-100=1 100-200=1 200-100=1 200-200=1");
    }

private slots:
    // Qt Test runs this once before the first init(), and that order matters because FillLive
    // hashes a password. sodium_init returns 1 when the library is already set up, so only a
    // negative result is a failure.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }
    // Runs before each test function and again for each data row, so no row sees the edits of the
    // one before.
    void init() { FillLive(); }

    // The rows expect 100 while no id reaches 100, and otherwise the highest id plus 100, wherever
    // it stands in the list: 150 and 300 give 400. When that sum would exceed the int range, the
    // lowest free id from 100 up is expected, so 100, 101 and INT_MAX give 102.
    void nextId_data()
    {
        QTest::addColumn<QList<int>>("ids");
        QTest::addColumn<int>("next");
        QTest::newRow("empty list") << QList<int>{} << 100;
        QTest::newRow("all below 100") << QList<int>{1, 50, 99} << 100;
        QTest::newRow("exactly 100") << QList<int>{100} << 200;
        QTest::newRow("100 and 150") << QList<int>{100, 150} << 200;
        QTest::newRow("150 and 300") << QList<int>{150, 300} << 400;
        QTest::newRow("300 before 150") << QList<int>{300, 150} << 400;
        QTest::newRow("one above 100") << QList<int>{250} << 350;
        QTest::newRow("gaps") << QList<int>{100, 400, 200} << 500;
        QTest::newRow("below then above") << QList<int>{99, 100, 201} << 301;
        QTest::newRow("negative ids") << QList<int>{-5, -300} << 100;
        QTest::newRow("at the top of the range") << QList<int>{INT_MAX - 50} << 100;
        QTest::newRow("at the top, low ids taken") << QList<int>{100, 101, INT_MAX} << 102;
    }
    // The same ids go into a project list, a user list and a list of user edits, since NextId must
    // follow one rule for all three.
    void nextId()
    {
        QFETCH(QList<int>, ids);
        QFETCH(int, next);
        std::vector<ProjectInfo> projects;
        std::vector<UserInfo> users;
        std::vector<UserEdit> edits;
        for (int id : ids) {
            projects.push_back(Project(id, "p"));
            users.push_back(User(id, "u", {}));
            edits.emplace_back(users.back());
        }
        QCOMPARE(NextId(projects), next);
        QCOMPARE(NextId(users), next);
        QCOMPARE(NextId(edits), next);
    }

    void addGivesIdsInSequence()
    {
        // Starting from empty lists shows that projects and users are numbered independently: both
        // sequences begin at 100.
        m_live.Clear();
        ConfigEdits edits(m_live, m_live.Lock());
        QCOMPARE(edits.AddProject(Project(0, "A")), 100);
        QCOMPARE(edits.AddProject(Project(0, "B")), 200);
        UserEdit u(User(0, "anna", {}));
        QCOMPARE(edits.AddUser(u), 100);
        QCOMPARE(edits.AddUser(u), 200);
        // The working list of user edits already counts both additions, so the next id is 300
        // although nothing has been applied.
        QCOMPARE(NextId(edits.OpenUsers()), 300);

        // Deleting the highest id and adding again gives that id once more.
        edits.DeleteProject(1);
        QCOMPARE(edits.AddProject(Project(0, "C")), 200);
        QCOMPARE(ProjectIds(edits.OpenProjects()), QList<int>({100, 200}));
    }

    // An empty name or login is refused with 0, which can't be confused with a given id because
    // those start at 100. The sizes show that a refused entry leaves no trace in the working
    // lists.
    void addRefusesWhatWouldEndTheList()
    {
        ConfigEdits edits(m_live, m_live.Lock());
        QCOMPARE(edits.AddProject(Project(0, "")), 0);
        QCOMPARE(edits.AddUser(UserEdit(User(0, "", {}))), 0);
        QCOMPARE(edits.OpenProjects().size(), size_t(2));
        QCOMPARE(edits.OpenUsers().size(), size_t(2));
    }

    void addedProjectStartsUnbuilt()
    {
        // The form carries an id, a build time, a build user and a busy mark, as if it had been
        // filled from an existing project. The id 7 is ignored in favour of 200 + 100 = 300, the
        // command is kept and the build fields are reset.
        ProjectInfo form = Project(7, "New");
        qstrcpy(form.CompileCmd, "make");
        qstrcpy(form.LastBuildTime, "2020.01.01 00:00");
        form.LastBuildUser = 100;
        form.Busy = 1;
        ConfigEdits edits(m_live, m_live.Lock());
        QCOMPARE(edits.AddProject(form), 300);
        const ProjectInfo& added = edits.OpenProjects().back();
        QCOMPARE(QByteArray(added.CompileCmd), QByteArray("make"));
        QCOMPARE(QByteArray(added.LastBuildTime), QByteArray());
        QCOMPARE(added.LastBuildUser, 0);
        QCOMPARE(added.Busy, 0);
    }

    void setRight_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("user");
        QTest::addColumn<int>("project");
        QTest::addColumn<int>("permission");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("absent pair is appended") << QByteArray("") << 1 << 2 << 1 << QByteArray("1-2=1");
        QTest::newRow("present pair changes in place")
            << QByteArray("1-2=0 3-4=1") << 1 << 2 << 1 << QByteArray("1-2=1 3-4=1");
        // Withdrawing a right stores an explicit 0 and doesn't erase the entry, so the list keeps
        // its length.
        QTest::newRow("zero stays in the list") << QByteArray("1-2=1") << 1 << 2 << 0 << QByteArray("1-2=0");
        QTest::newRow("same user, other project") << QByteArray("1-2=1") << 1 << 3 << 1 << QByteArray("1-2=1 1-3=1");
        QTest::newRow("user and project not swapped")
            << QByteArray("2-1=1") << 1 << 2 << 0 << QByteArray("2-1=1 1-2=0");
        // Only the last of the repeated entries changes; the first keeps its 1. Updating both, or
        // stopping at the first match, would fail this row.
        QTest::newRow("a repeated pair: the last changes")
            << QByteArray("1-2=1 5-5=1 1-2=1") << 1 << 2 << 0 << QByteArray("1-2=1 5-5=1 1-2=0");
    }
    void setRight()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, user);
        QFETCH(int, project);
        QFETCH(int, permission);
        QFETCH(QByteArray, after);
        std::vector<RightInfo> rights = ParseRights(before);
        SetRight(rights, user, project, permission);
        QCOMPARE(RightsText(rights), after);
    }

    void removeRights_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("user");
        QTest::addColumn<QList<int>>("projects");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("every entry of the user, the others in order")
            << QByteArray("1-2=1 2-2=1 1-3=0 3-1=1 1-999=1") << 1 << QList<int>{} << QByteArray("2-2=1 3-1=1");
        QTest::newRow("user without rights") << QByteArray("2-2=1") << 1 << QList<int>{} << QByteArray("2-2=1");
        // User 0 selects the removal by project. With projects 2 and 3 the entries 1-2, 3-2 and
        // 3-3 go, while 2-1 stays because its 2 is a user id.
        QTest::newRow("projects, not users of the same id")
            << QByteArray("1-2=1 2-1=1 3-2=0 3-3=1") << 0 << QList<int>{2, 3} << QByteArray("2-1=1");
    }
    void removeRights()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, user);
        QFETCH(QList<int>, projects);
        QFETCH(QByteArray, after);
        std::vector<RightInfo> rights = ParseRights(before);
        if (user)
            RemoveUserRights(rights, user);
        else
            RemoveProjectRights(rights, std::vector<int>(projects.begin(), projects.end()));
        QCOMPARE(RightsText(rights), after);
    }

    // Rights go by user id and not by walking the project list. The entry for project 999, which
    // no listed project has, would otherwise stay behind and pass to a later user who is given id
    // 100 again.
    void deleteUserTakesAllItsRights()
    {
        SetRight(m_live.Rights, 100, 999, 1); // a project not in the list
        ConfigEdits edits(m_live, m_live.Lock());
        edits.DeleteUser(0);
        QCOMPARE(RightsText(edits.Rights()), QByteArray("200-100=1 200-200=1"));
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(m_live.Users.size(), size_t(1));
        QCOMPARE(m_live.Users[0].Id, 200);
        QCOMPARE(RightsText(m_live.Rights), QByteArray("200-100=1 200-200=1"));
    }

    // The users page may take its copy of the rights before the deletion, after it, or not at all.
    // The three rows expect the same final lists, so the order in which pages are opened must not
    // matter.
    void deletedProjectRightsAreDropped_data()
    {
        QTest::addColumn<QString>("usersPage");
        QTest::newRow("users page never opened") << "never";
        QTest::newRow("users page opened before the delete") << "before";
        QTest::newRow("users page opened after the delete") << "after";
    }
    void deletedProjectRightsAreDropped()
    {
        QFETCH(QString, usersPage);
        m_live.Projects.push_back(Project(300, "Docs"));
        m_live.Rights = ParseRights("100-100=1 100-200=1 100-300=0 200-100=0 200-200=1 200-300=1");
        ConfigEdits edits(m_live, m_live.Lock());
        if (usersPage == "before")
            edits.OpenUsers();
        edits.DeleteProject(1);
        if (usersPage == "after")
            edits.OpenUsers();
        // DeleteProject took position 1, but what is remembered is the id found there, 200. Rights
        // name projects by id, so a position would be of no use when they are dropped.
        QCOMPARE(edits.DeletedProjects(), std::vector<int>{200});
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(ProjectIds(m_live.Projects), QList<int>({100, 300}));
        // Of the six entries only 100-200 and 200-200 are gone. The two with permission 0 belong
        // to remaining projects and must stay, in their old order.
        QCOMPARE(RightsText(m_live.Rights), QByteArray("100-100=1 100-300=0 200-100=0 200-300=1"));
        QVERIFY(m_live.ConfigModified);
    }

    // Deleting project 200 leaves 100 as the highest id, so the next project gets 200 again.
    // Grants to the old project must not carry over to the new one, whether or not the users page
    // was opened.
    void reusedProjectIdStartsWithoutRights_data()
    {
        QTest::addColumn<bool>("grant");
        QTest::newRow("users page never opened") << false;
        QTest::newRow("granted to anna after the add") << true;
    }
    void reusedProjectIdStartsWithoutRights()
    {
        QFETCH(bool, grant);
        ConfigEdits edits(m_live, m_live.Lock());
        if (grant)
            edits.OpenUsers();
        edits.DeleteProject(1);
        QCOMPARE(edits.AddProject(Project(0, "Fresh")), 200);
        if (grant) {
            // The page lists the new project, with no check mark for anyone.
            const auto listed = edits.ListedProjects();
            QCOMPARE(listed.back(), std::make_pair(200, QByteArray("Fresh")));
            QCOMPARE(RightsText(edits.Rights()), QByteArray("100-100=1 200-100=1"));
            // This grant comes after the deletion and names an id that was deleted in the same
            // session. Apply must keep it, so it can't simply drop every right whose project id
            // was deleted at some point.
            SetRight(edits.Rights(), 100, 200, 1);
        }
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(QByteArray(m_live.Projects.back().Name), QByteArray("Fresh"));
        QCOMPARE(m_live.FindRight(100, 200), grant ? 1 : 0);
        QCOMPARE(m_live.FindRight(200, 200), 0);
        // The new grant stands last: the old 100-200 entry was removed and SetRight appended a
        // fresh one, instead of the old one being switched back on.
        QCOMPARE(RightsText(m_live.Rights),
                 grant ? QByteArray("100-100=1 200-100=1 100-200=1") : QByteArray("100-100=1 200-100=1"));
    }

    // The list is taken from the working projects at each call, so an added or renamed project
    // shows up at once. The first call comes before the projects page is opened and must still
    // give the two live projects.
    void listedProjectsFollowTheProjectsPage()
    {
        ConfigEdits edits(m_live, m_live.Lock());
        QCOMPARE(edits.ListedProjects().size(), size_t(2));
        QCOMPARE(edits.ListedProjects()[1], std::make_pair(200, QByteArray("Tools")));
        edits.AddProject(Project(0, "Docs"));
        qstrcpy(edits.OpenProjects()[0].Name, "Renamed");
        const auto listed = edits.ListedProjects();
        QCOMPARE(listed.size(), size_t(3));
        QCOMPARE(listed[0], std::make_pair(100, QByteArray("Renamed")));
        QCOMPARE(listed[2], std::make_pair(300, QByteArray("Docs")));
        QCOMPARE(m_live.Projects.size(), size_t(2)); // nothing reaches the live list before OK
    }

    void buildsDuringTheSheetAreKept()
    {
        // App is being built when the sheet opens; Tools was built once, long ago.
        m_live.Projects[0].Busy = 1;
        qstrcpy(m_live.Projects[1].LastBuildTime, "2020.05.01 10:00");
        m_live.Projects[1].LastBuildUser = 100;
        ConfigEdits edits(m_live, m_live.Lock());
        // This refers to the vector and not to an element, so it stays usable when AddProject
        // makes the vector grow. A reference to working[0] kept across that call could dangle.
        std::vector<ProjectInfo>& working = edits.OpenProjects();

        // Meanwhile, as build threads do: App's build ends, one of Tools starts.
        std::async(std::launch::async, [this] {
            std::lock_guard<std::recursive_mutex> guard(m_live.Lock());
            ProjectInfo& app = m_live.Projects[0];
            qstrcpy(app.LastBuildTime, "2026.12.18 14:40");
            app.LastBuildUser = 200;
            app.Busy = 0;
            m_live.ConfigModified = true;
            m_live.Projects[1].Busy = 1;
        }).get();

        qstrcpy(working[0].Name, "App2");
        qstrcpy(working[0].CompileCmd, "make app");
        qstrcpy(working[1].OutPath, "/tmp/tools");
        working[1].LastBuildUser = 999; // not the page's to change
        QCOMPARE(edits.AddProject(Project(0, "Docs")), 300);
        // Apply has to merge two sources: names, commands and paths come from the working copy,
        // while build time, build user and busy mark come from the live record as it is now.
        // Copying whole records would bring back App's old busy mark and lose its finished build.
        QVERIFY(edits.Apply().Applied);

        QCOMPARE(m_live.Projects.size(), size_t(3));
        const ProjectInfo& app = m_live.Projects[0];
        QCOMPARE(QByteArray(app.Name), QByteArray("App2"));
        QCOMPARE(QByteArray(app.CompileCmd), QByteArray("make app"));
        QCOMPARE(QByteArray(app.LastBuildTime), QByteArray("2026.12.18 14:40"));
        QCOMPARE(app.LastBuildUser, 200);
        QCOMPARE(app.Busy, 0);
        const ProjectInfo& tools = m_live.Projects[1];
        QCOMPARE(QByteArray(tools.OutPath), QByteArray("/tmp/tools"));
        QCOMPARE(QByteArray(tools.LastBuildTime), QByteArray("2020.05.01 10:00"));
        QCOMPARE(tools.LastBuildUser, 100);
        QCOMPARE(tools.Busy, 1);
        const ProjectInfo& docs = m_live.Projects[2];
        QCOMPARE(docs.Id, 300);
        QCOMPARE(QByteArray(docs.LastBuildTime), QByteArray());
        QCOMPARE(docs.Busy, 0);
    }

    // Once the first project is deleted, Tools moves from position 1 to 0. Matching by position
    // would give it App's build time and busy mark.
    void buildFieldsFollowTheIdNotThePosition()
    {
        m_live.Projects[0].Busy = 1;
        qstrcpy(m_live.Projects[0].LastBuildTime, "2026.01.01 01:01");
        qstrcpy(m_live.Projects[1].LastBuildTime, "2026.02.02 02:02");
        m_live.Projects[1].LastBuildUser = 7;
        // Two records sharing an id (an older file): each keeps its own fields.
        m_live.Projects.push_back(Project(5, "Twin1"));
        m_live.Projects.push_back(Project(5, "Twin2"));
        // Only the second twin is busy, so 0 and then 1 are expected. A lookup by id that stops at
        // the first match would give both twins 0.
        m_live.Projects[3].Busy = 1;
        ConfigEdits edits(m_live, m_live.Lock());
        edits.DeleteProject(0);
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(ProjectIds(m_live.Projects), QList<int>({200, 5, 5}));
        QCOMPARE(QByteArray(m_live.Projects[0].LastBuildTime), QByteArray("2026.02.02 02:02"));
        QCOMPARE(m_live.Projects[0].LastBuildUser, 7);
        QCOMPARE(m_live.Projects[0].Busy, 0);
        QCOMPARE(m_live.Projects[1].Busy, 0);
        QCOMPARE(m_live.Projects[2].Busy, 1);
    }

    void common_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("writeLog");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("portChanged");
        QTest::addColumn<bool>("modified");
        QTest::newRow("nothing changed") << 27072 << 0 << QByteArray() << false << false;
        QTest::newRow("port changed") << 8080 << 0 << QByteArray() << true << true;
        // Port 0 is copied back as it was entered and counts as a change like other values; Apply
        // doesn't replace it with a default.
        QTest::newRow("port 0 as typed") << 0 << 0 << QByteArray() << true << true;
        QTest::newRow("other settings only") << 27072 << 1 << QByteArray("http://example.org/c") << false << true;
    }
    void common()
    {
        QFETCH(int, port);
        QFETCH(int, writeLog);
        QFETCH(QByteArray, url);
        QFETCH(bool, portChanged);
        QFETCH(bool, modified);
        const QByteArray rightsBefore = RightsText(m_live.Rights);
        const QByteArray verifierBefore = m_live.Users[0].Password;
        ConfigEdits edits(m_live, m_live.Lock());
        QCOMPARE(edits.Common.Port, 27072);
        // All three fields are assigned in every row, even with the values they already had. The
        // first row therefore shows that ConfigModified depends on comparing values and not on a
        // field having been written.
        edits.Common.Port = port;
        edits.Common.WriteLog = writeLog;
        qstrcpy(edits.Common.ClientUrl, url.constData());
        const CopyBackResult result = edits.Apply();
        QVERIFY(result.Applied);
        // Reported apart from ConfigModified: the last row changes the log setting and the
        // address, which marks the configuration as modified but leaves the port flag false.
        QCOMPARE(result.PortChanged, portChanged);
        QCOMPARE(m_live.ConfigModified, modified);
        QCOMPARE(m_live.Port, port);
        QCOMPARE(m_live.WriteLog, writeLog);
        QCOMPARE(QByteArray(m_live.ClientUrl), url);
        // Pages never opened copy nothing.
        QCOMPARE(ProjectIds(m_live.Projects), QList<int>({100, 200}));
        QCOMPARE(m_live.Users.size(), size_t(2));
        QCOMPARE(m_live.Users[0].Password, verifierBefore);
        QCOMPARE(RightsText(m_live.Rights), rightsBefore);
    }

    // Verifiers are salted, so hashing again would give a different string even for the same
    // password. Equality with the earlier text proves that editing other fields of a user left the
    // password alone.
    void unchangedPasswordsKeepTheirStoredForm()
    {
        const QByteArray verifier = m_live.Users[0].Password;
        ConfigEdits edits(m_live, m_live.Lock());
        std::vector<UserEdit>& users = edits.OpenUsers();
        qstrcpy(users[0].User.Name, "Anna A");
        users[1].User.Enabled = 0;
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(QByteArray(m_live.Users[0].Name), QByteArray("Anna A"));
        QCOMPARE(m_live.Users[0].Password, verifier);
        QCOMPARE(m_live.Users[1].Password, QByteArray("pw")); // an older file's, hashed at the save
        QCOMPARE(m_live.Users[1].Enabled, 0);
    }

    void typedPasswordsBecomeVerifiers()
    {
        const QByteArray annaBefore = m_live.Users[0].Password;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        m_live.SetIniPath(dir.filePath("RyxServer.ini"));
        ConfigEdits edits(m_live, m_live.Lock());
        std::vector<UserEdit>& users = edits.OpenUsers();
        users[0].TypePassword("new secret");
        // A typed text that looks like a verifier is still only a password.
        users[1].TypePassword(annaBefore);
        UserEdit carol(User(0, "carol", {}));
        // Typing an empty text differs from not typing at all. It counts as a typed password, so
        // this user gets a verifier for the empty password and can log in with it below.
        carol.TypePassword(""); // Add with the box left empty
        QCOMPARE(edits.AddUser(carol), 300);
        QVERIFY(edits.Apply().Applied);
        // Apply clears the typed text in the session's own list, so the plain password doesn't
        // linger there and a second Apply has nothing to hash again.
        QVERIFY(!users[0].PasswordTyped());
        QVERIFY(users[0].TypedPassword().isEmpty());

        QCOMPARE(m_live.Users.size(), size_t(3));
        const QByteArray anna = m_live.Users[0].Password;
        QVERIFY(ServerConfig::IsPasswordHash(anna));
        QVERIFY(anna != annaBefore);
        QVERIFY(!anna.contains("new secret"));
        QVERIFY(Verifies(anna, "new secret"));
        QVERIFY(!Verifies(anna, "old"));
        QVERIFY(m_live.Users[1].Password != annaBefore);
        QVERIFY(Verifies(m_live.Users[1].Password, annaBefore));
        QVERIFY(!Verifies(m_live.Users[1].Password, "old"));
        QVERIFY(Verifies(m_live.Users[2].Password, ""));
        QCOMPARE(m_live.AuthenticateUser("anna", "new secret"), 100);
        QCOMPARE(m_live.AuthenticateUser("carol", ""), 300);

        QVERIFY(m_live.SaveServerConfig());
        QFile file(m_live.IniPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray saved = file.readAll();
        QVERIFY(!saved.contains("new secret"));
        // Entries in the file are numbered from 1, so live index 0 appears as "Password 1". The
        // saved text must be the verifier now in memory, which shows that the save didn't hash it
        // a second time.
        QVERIFY(saved.contains("Password 1=" + anna + "\n"));
    }

    void hashingRunsWithoutTheLock()
    {
        // A mutex of the test's own takes the place of the live one, so holding it can't block
        // anything but the session under test.
        std::recursive_mutex lock;
        ConfigEdits edits(m_live, lock);
        edits.OpenUsers()[0].TypePassword("typed");
        std::unique_lock<std::recursive_mutex> held(lock);
        // Hashing runs on another thread because the lock is recursive: on this thread it could be
        // taken again, and the test would pass even if the hashing needed it.
        auto hashed = std::async(std::launch::async, [&] { return edits.HashTypedPasswords(); });
        const std::future_status status = hashed.wait_for(std::chrono::seconds(60));
        // The lock must be released before the checks. A failing QCOMPARE returns at once, and the
        // future from std::async waits for its thread when destroyed. As it is destroyed before
        // the lock holder, a worker waiting for the lock would then never finish.
        held.unlock();
        QCOMPARE(status, std::future_status::ready);
        QVERIFY(hashed.get());
        QVERIFY(Verifies(edits.OpenUsers()[0].User.Password, "typed"));
        QVERIFY(!edits.OpenUsers()[0].PasswordTyped());
        QVERIFY(m_live.Users[0].Password != edits.OpenUsers()[0].User.Password); // not before OK
        QVERIFY(edits.Apply().Applied);
        QCOMPARE(m_live.Users[0].Password, edits.OpenUsers()[0].User.Password);
    }

    void saveAfterCopyBackLoadsTheSameLists()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        m_live.SetIniPath(dir.filePath("RyxServer.ini"));
        qstrcpy(m_live.Projects[1].LastBuildTime, "2026.02.02 02:02");
        m_live.Projects[1].LastBuildUser = 200;
        m_live.Projects[1].Busy = 1;
        ConfigEdits edits(m_live, m_live.Lock());
        edits.Common.Port = 8081;
        ProjectInfo docs = Project(0, "Docs");
        // Quotes here, and the angle brackets and blanks in the next command, are characters that
        // a file format could damage. Both strings must come back from the ini file unchanged.
        qstrcpy(docs.CompileCmd, "sh -c \"make docs\"");
        qstrcpy(docs.PostProcessCmd, "cp <<FILE>> /tmp");
        edits.AddProject(docs);
        qstrcpy(edits.OpenProjects()[1].VssDb, "Main");
        edits.DeleteProject(0);
        UserEdit dora(User(0, "dora", {}));
        qstrcpy(dora.User.Name, "Dora D");
        dora.TypePassword("dora pw");
        // The user is added before the second one is deleted, so the highest id is 200 and the new
        // id is 300. In the reverse order the new user would get 200, the id of the deleted user.
        const int doraId = edits.AddUser(dora);
        SetRight(edits.Rights(), doraId, 300, 1);
        SetRight(edits.Rights(), doraId, 200, 0);
        SetRight(edits.Rights(), 100, 300, 1);
        edits.DeleteUser(1);
        QVERIFY(edits.Apply().Applied);
        QVERIFY(m_live.SaveServerConfig());

        // A fresh object reads the file, so values can't survive merely by staying in memory.
        ServerConfig back;
        back.SetIniPath(m_live.IniPath());
        back.LoadServerConfig();
        QCOMPARE(back.Port, 8081);
        QCOMPARE(back.Projects.size(), m_live.Projects.size());
        for (size_t i = 0; i < back.Projects.size(); ++i)
            QCOMPARE(Stored(back.Projects[i]), Stored(m_live.Projects[i]));
        QCOMPARE(back.Users.size(), m_live.Users.size());
        for (size_t i = 0; i < back.Users.size(); ++i) {
            QCOMPARE(back.Users[i].Id, m_live.Users[i].Id);
            QCOMPARE(QByteArray(back.Users[i].Login), QByteArray(m_live.Users[i].Login));
            QCOMPARE(QByteArray(back.Users[i].Name), QByteArray(m_live.Users[i].Name));
            QCOMPARE(back.Users[i].Enabled, m_live.Users[i].Enabled);
            QCOMPARE(back.Users[i].Password, m_live.Users[i].Password);
        }
        // Rights are compared pair by pair and not as lists, because FindRight gives 0 for a
        // missing pair as well as for a stored 0. The file may thus leave out or reorder such
        // entries without failing the test.
        for (const UserInfo& u : back.Users) {
            for (const ProjectInfo& p : back.Projects)
                QCOMPARE(back.FindRight(u.Id, p.Id), m_live.FindRight(u.Id, p.Id));
        }
        // The loop above would also pass if both sides had lost the right. These last checks name
        // the expected values, and the login shows that the reloaded verifier still matches the
        // typed password.
        QCOMPARE(back.FindRight(doraId, 300), 1);
        QCOMPARE(back.AuthenticateUser("dora", "dora pw"), doraId);
    }
};

// Generates a main() with an application object that needs no display. The moc output is included
// below it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestConfigEdits)
#include "tst_configedits.moc"
