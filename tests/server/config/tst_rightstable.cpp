// The rights as the server holds them: a loaded file's matrix with its zeros implied. The load
// must read what the settings store's engine reads, and the table must answer, count and write
// as the list of every pair that it replaces.

#include "common/settings/profilefile.h"
#include "common/util/text.h"
#include "server/config/configedits.h"
#include "server/config/serverconfig.h"
#include "support/cheapverifier.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <charconv>
#include <tuple>

using namespace ryx;

namespace {

// Checks the loading, editing and saving of rights against two references: the ProfileFile engine
// for file text, and a plain vector with an entry for every pair for RightsTable. Small builders
// make an ini text; CheckLoad writes it, loads it and compares pair by pair, while CheckSave also
// applies changes, saves, and repeats the same edits on the engine. The fixed rows feed these
// helpers one case at a time, and the random test feeds both in turn. The tests share one ini path
// in a temporary directory and truncate it before writing.
const std::vector<int> kUsers{100, 101, 102};
const std::vector<int> kProjects{200, 201, 202};

// Entries are numbered from 1 in the order given, so the argument fixes the order of the loaded
// list. Lists({202, 200, 201}) makes 202 entry 1, named P1.
QByteArray Lists(const std::vector<int>& projects = kProjects)
{
    QByteArray text = "[Projects]\n";
    for (size_t i = 0; i < projects.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        text += "Id " + n + "=" + QByteArray::number(projects[i]) + "\nName " + n + "=P" + n + "\n";
    }
    return text;
}

QByteArray Users(const std::vector<int>& users = kUsers)
{
    // Static, so the verifier is computed once and shared by all users of all files the tests
    // write; the random test alone builds hundreds of them.
    static const QByteArray verifier = test::CheapVerifier("pw");
    QByteArray text = "[Users]\n";
    for (size_t i = 0; i < users.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        text += "Id " + n + "=" + QByteArray::number(users[i]) + "\nLogin " + n + "=u" + n + "\nPassword " + n + "=" +
                verifier + "\n";
    }
    return text;
}

QByteArray Key(int userId, int projectId)
{
    // The plain spelling of a right key, such as 100-200. The engine is asked for these exact
    // bytes, so a line written 0100-200 does not answer for the pair.
    return QByteArray::number(userId) + '-' + QByteArray::number(projectId);
}

using Entry = std::tuple<int, int, int>;

// Takes the table as well as a plain vector. Sorting drops the order but keeps repeated entries,
// so two results compare equal when they hold the same triples the same number of times.
std::vector<Entry> Sorted(const auto& rights)
{
    std::vector<Entry> entries;
    for (const RightInfo& r : rights)
        entries.emplace_back(r.UserId, r.ProjectId, r.Permission);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first entry of each pair with a permission, in list order, as a save writes them.
std::vector<Entry> Granted(const std::vector<RightInfo>& firsts)
{
    std::vector<Entry> entries;
    for (const RightInfo& r : firsts) {
        const bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return std::get<0>(e) == r.UserId && std::get<1>(e) == r.ProjectId;
        });
        // Zeros must still be in the list here. With 300-200 listed as 0 and later as 4, the 0
        // claims the pair and the 4 is passed over; erasing zeros first would let the 4 through.
        if (!seen)
            entries.emplace_back(r.UserId, r.ProjectId, r.Permission);
    }
    std::erase_if(entries, [](const Entry& e) { return std::get<2>(e) == 0; });
    return entries;
}

// The first [Rights] section of `text`, its header line to the next header.
QByteArray RightsSection(const QByteArray& text)
{
    QByteArray section;
    bool in = false;
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // A header is judged after trimming and up to its bracket, so "  [ Rights ] ; granted"
        // counts. Any header after the section has begun ends it, even another one of the same
        // name.
        if (trimmed.startsWith('[')) {
            if (in)
                break;
            in = trimmed.mid(1, trimmed.indexOf(']') - 1).trimmed().toLower() == "rights";
        }
        // Runs after the header test, so the header line itself is part of the result. A text
        // ending in a line break splits into one more, empty piece: "a=1\n" comes back as
        // "a=1\n\n" and "a=1" as "a=1\n", so a missing last line break still shows in a
        // comparison.
        if (in)
            section += line + '\n';
    }
    return section;
}

int FirstIn(const std::vector<RightInfo>& list, int userId, int projectId, bool* found)
{
    // The first match wins. The return value is 0 both for a listed zero and for an absent pair;
    // `found` tells the two apart.
    for (const RightInfo& r : list) {
        if (r.UserId == userId && r.ProjectId == projectId) {
            *found = true;
            return r.Permission;
        }
    }
    *found = false;
    return 0;
}

} // namespace

// The two Check helpers stand outside the private slots because Qt Test runs the slots there as
// tests, and these need arguments.
class TestRightsTable : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The load of `file` against the engine's reading of it.
    void CheckLoad(const QByteArray& file);
    // The save after `changes` of a file ending in `rights` against the engine's edits of it.
    void CheckSave(const QByteArray& rights, const QList<Entry>& changes);

private slots:
    void loadReadsWhatTheEngineReads_data();
    void loadReadsWhatTheEngineReads();
    void editsAgreeWithTheListOfEveryPair_data();
    void editsAgreeWithTheListOfEveryPair();
    void rightsGrantedAfterTheLoadAreWrittenInTheMatrixOrder();
    void saveEditsTheRightLinesAsTheEngine_data();
    void saveEditsTheRightLinesAsTheEngine();
    void randomSectionsAgreeWithTheEngine();
};

void TestRightsTable::loadReadsWhatTheEngineReads_data()
{
    QTest::addColumn<QByteArray>("file");
    // Both lists come first in most rows, so the [Rights] text under test ends the file and its
    // last line may lack a line break.
    const QByteArray lists = Lists() + Users();
    QTest::newRow("plain") << lists + "[Rights]\n100-200=1\n101-201=7\n102-202=1\n";
    // Pair 100-200 appears as 0 and then 1, pair 101-200 as 3 and then 0. Trying both orders shows
    // a reader that takes the last line or the largest value.
    QTest::newRow("the first line of a key counts") << lists + "[Rights]\n100-200=0\n100-200=1\n101-200=3\n101-200=0\n";
    QTest::newRow("other spellings are other keys")
        << lists + "[Rights]\n0100-200=1\n+100-201=1\n100-0202=1\n100 -200=1\n101-200=5\n1e2-200=1\n";
    QTest::newRow("blanks, CR LF and comments")
        << lists + "[Rights]\n 100-200 = 4 \r\n; 101-200=1\n# 101-201=1\n101-201=\t-3\r\n\n  102-202=1";
    // No expected numbers are given: CheckLoad applies LeadingInt to the engine's text, so the
    // loader has to agree with that function, including on 99999999999, which does not fit a
    // 32-bit int.
    QTest::newRow("values that are no plain numbers")
        << lists + "[Rights]\n100-200=abc\n100-201=12abc\n101-200=99999999999\n101-201=\n101-202=+6\n";
    QTest::newRow("pairs outside the lists") << lists + "[Rights]\n100-999=1\n999-200=1\n101-201=1\n";
    QTest::newRow("a second section of the name is not read")
        << lists + "[rights]\n100-200=1\n[Rights]\n101-201=1\n100-200=0\n";
    QTest::newRow("a second section after another one")
        << lists + "[Rights]\n100-200=1\n[Other]\n100-201=1\n[RIGHTS]\n101-201=1\n";
    QTest::newRow("a header with blanks and a comment") << lists + "  [ Rights ] ; granted\n100-201=2\n";
    // The section stands before the users it names, so the load cannot count on knowing the users
    // by the time it meets the rights.
    QTest::newRow("the rights between the lists") << Lists() + "[Rights]\n100-200=1\n102-201=1\n" + Users();
    QTest::newRow("right keys elsewhere are not rights")
        << "100-201=1\n" + lists + "[Other]\n101-201=1\n[Rightsx]\n102-202=1\n[Rights]\n100-200=1\n";
    QTest::newRow("no rights section") << lists;
    QTest::newRow("an empty rights section at the end") << lists + "[Rights]\n";
    QTest::newRow("every pair") << lists +
                                       "[Rights]\n100-200=1\n100-201=1\n100-202=1\n101-200=1\n101-201=1\n101-202=1\n"
                                       "102-200=1\n102-201=1\n102-202=1\n";
}

void TestRightsTable::loadReadsWhatTheEngineReads()
{
    QFETCH(QByteArray, file);
    CheckLoad(file);
}

void TestRightsTable::CheckLoad(const QByteArray& file)
{
    const QString path = m_dir.filePath("RyxServer.ini");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(file);
    // Closed before the load, so that the buffered bytes are in the file when the configuration
    // reads it.
    out.close();
    ServerConfig cfg;
    cfg.SetIniPath(path);
    QString error;
    QVERIFY2(cfg.LoadServerConfig(&error), qPrintable(error));
    // The pairs below are taken from the constants, so both lists must have loaded whole for the
    // comparison to mean anything.
    QCOMPARE(cfg.Users.size(), kUsers.size());
    QCOMPARE(cfg.Projects.size(), kProjects.size());

    // What the engine reads for each pair of the lists, as the load read it before the scan.
    ProfileFile engine;
    // The engine gets the bytes from memory, not from the file, so it depends on nothing the
    // configuration does.
    engine.Parse(file);
    const ProfileFile::SectionKeys keys = engine.Keys("Rights");
    size_t granted = 0;
    for (int u : kUsers) {
        const QHash<int, int> ofUser = cfg.FindRightsOfUser(u);
        for (int p : kProjects) {
            const QByteArray* found = keys.FindLower(Key(u, p));
            // A missing key counts as 0. Any other number is a granted right, negative ones too: a
            // line with -3 adds one to `granted`.
            const int expected = found ? LeadingInt(*found) : 0;
            granted += expected != 0 ? 1 : 0;
            QCOMPARE(cfg.FindRight(u, p), expected);
            QCOMPARE(ofUser.value(p, 0), expected);
        }
    }
    // Project 999 is in no list, so the answer must be 0 even in the row whose file says
    // 100-999=1.
    QCOMPARE(cfg.FindRight(100, 999), 0);
    // One entry for every pair, of which only the granted ones are held.
    QCOMPARE(cfg.Rights.size(), kUsers.size() * kProjects.size());
    // The cast reaches the vector of held entries, past the table's own size(), which counts
    // implied zeros. For the "plain" row this is 3 held against a size of 9.
    QCOMPARE(static_cast<const std::vector<RightInfo>&>(cfg.Rights).size(), granted);
    // Walking the table must yield as many entries as size() claims, implied zeros included.
    QCOMPARE(Sorted(cfg.Rights).size(), cfg.Rights.size());
}

void TestRightsTable::editsAgreeWithTheListOfEveryPair_data()
{
    // Each step: 's' sets (as the sheet does), 'a' adds an entry, 'u' removes a user's entries,
    // 'p' removes a project's, 'c' replaces the lot by a copy. The loaded matrix is kUsers x
    // kProjects with 100-200=1, 101-202=3, 102-201=1.
    QTest::addColumn<QList<Entry>>("steps");
    // Runs parallel to "steps": kinds[i] says how to read steps[i]. Fields a kind does not use are
    // filled with 0, as the project and permission of a 'u' step.
    QTest::addColumn<QList<char>>("kinds");
    QTest::newRow("nothing") << QList<Entry>{} << QList<char>{};
    QTest::newRow("set implied zeros, out of order")
        << QList<Entry>{{102, 200, 1}, {101, 201, 0}, {100, 202, 2}, {101, 200, 1}} << QList<char>{'s', 's', 's', 's'};
    QTest::newRow("revoke and grant again")
        << QList<Entry>{{100, 200, 0}, {101, 202, 0}, {100, 200, 5}} << QList<char>{'s', 's', 's'};
    // The 'a' steps add 300-200 twice, with 1 and then 0, so the last set meets a repeated pair
    // whose user has no row in the matrix.
    QTest::newRow("pairs outside the matrix")
        << QList<Entry>{{300, 200, 1}, {100, 400, 2}, {300, 200, 0}, {300, 200, 4}} << QList<char>{'a', 's', 'a', 's'};
    // Once user 101 is removed, its pairs must be absent, not implied zeros. The later grant of
    // 101-201 must bring back that one pair and not the whole row.
    QTest::newRow("a user removed, then granted again")
        << QList<Entry>{{101, 0, 0}, {101, 201, 1}, {102, 202, 1}} << QList<char>{'u', 's', 's'};
    QTest::newRow("a project removed") << QList<Entry>{{0, 202, 0}, {100, 202, 1}, {102, 201, 0}}
                                       << QList<char>{'p', 's', 's'};
    QTest::newRow("a copy, then edits") << QList<Entry>{{0, 0, 0}, {102, 200, 1}, {0, 200, 0}}
                                        << QList<char>{'c', 's', 'p'};
}

void TestRightsTable::editsAgreeWithTheListOfEveryPair()
{
    QFETCH(QList<Entry>, steps);
    QFETCH(QList<char>, kinds);
    // Guards the kinds[i] access below against a row whose two lists differ in length.
    QCOMPARE(kinds.size(), steps.size());
    const std::vector<RightInfo> granted{{100, 200, 1}, {101, 202, 3}, {102, 201, 1}};
    // The list a load made before: every pair of the lists, 0 where nothing is granted.
    std::vector<RightInfo> list;
    for (int u : kUsers) {
        for (int p : kProjects) {
            bool found = false;
            // Built user by user, projects inside, which is the order the saved lines are compared
            // in. FirstIn gives 0 for pairs not granted; its `found` result is not needed here.
            list.push_back({u, p, FirstIn(granted, u, p, &found)});
        }
    }
    RightsTable table = RightsTable::Matrix(kUsers, kProjects, granted);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const auto [u, p, v] = steps[i];
        switch (kinds[i]) {
        case 's':
            // Both structures go through the overloads of the same free functions, so each step
            // differs in nothing but the container.
            SetRight(list, u, p, v);
            SetRight(table, u, p, v);
            break;
        case 'a':
            list.push_back({u, p, v});
            table.push_back({u, p, v});
            break;
        case 'u':
            RemoveUserRights(list, u);
            RemoveUserRights(table, u);
            break;
        case 'p':
            RemoveProjectRights(list, {p});
            // Each 'p' step names a loaded project, so there is something to remove and the table
            // must report true.
            QVERIFY(RemoveProjectRights(table, {p}));
            break;
        case 'c': {
            // The original is emptied before the copy is assigned back, so a copy that still
            // leaned on the original's data would show in the later steps.
            const RightsTable copy = table;
            table = RightsTable();
            table = copy;
            break;
        }
        }
    }
    std::vector<int> users = kUsers, projects = kProjects;
    // User 300 and project 400 lie outside the matrix, so the 16 pairs asked include ones without
    // a row, without a column and without both.
    users.push_back(300);
    projects.push_back(400);
    for (int u : users) {
        const QHash<int, int> ofUser = table.OfUser(u);
        for (int p : projects) {
            bool inList = false;
            const int expected = FirstIn(list, u, p, &inList);
            // Starts at -1, a value no step uses, so the comparison below fails unless Has writes
            // the permission, 0 for an absent pair included.
            int permission = -1;
            QCOMPARE(table.Find(u, p), expected);
            QCOMPARE(table.Has(u, p, &permission), inList);
            QCOMPARE(permission, expected);
            QCOMPARE(ofUser.value(p, 0), expected);
        }
    }
    QCOMPARE(table.size(), list.size());
    QCOMPARE(Sorted(table), Sorted(list));
    // A save writes the granted pairs in the list's order.
    QCOMPARE(Granted(table.FirstEntries()), Granted(list));
}

void TestRightsTable::rightsGrantedAfterTheLoadAreWrittenInTheMatrixOrder()
{
    // New right lines go after the section's last key line in the order of the list of every
    // pair (the lists' order, not the ids'), whatever order they were granted in: the file is
    // the same as before the matrix.
    const QString path = m_dir.filePath("RyxServer.ini");
    // Neither list is in id order, so lines sorted by id and lines in list order would differ.
    const QByteArray head = "[Server]\nPort=27072\n" + Lists({202, 200, 201}) + Users({102, 100, 101});
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(head + "[Rights]\n101-201=1\n102-202=1\n; kept\n");
    out.close();
    ServerConfig cfg;
    cfg.SetIniPath(path);
    QVERIFY(cfg.LoadServerConfig());
    // A first save without changes sets the baseline. Whatever a save does to the other sections
    // is then in `before` already, and the second comparison shows just the effect of the grants.
    QVERIFY(cfg.SaveServerConfig());
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray before = saved.readAll();
    saved.close();
    QVERIFY(before.endsWith("[Rights]\n101-201=1\n102-202=1\n; kept\n"));

    // The order of these calls differs from the expected lines: in list order user 102 comes first
    // with 102-200, then user 100 with project 202 before 201. 101-201 is revoked, so its line
    // goes, and the new lines follow 102-202, ahead of the comment.
    SetRight(cfg.Rights, 100, 201, 2);
    SetRight(cfg.Rights, 101, 201, 0);
    SetRight(cfg.Rights, 100, 202, 1);
    SetRight(cfg.Rights, 102, 200, 1);
    QVERIFY(cfg.SaveServerConfig());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray after = saved.readAll();
    QCOMPARE(after.left(after.indexOf("[Rights]")), before.left(before.indexOf("[Rights]")));
    QCOMPARE(after.mid(after.indexOf("[Rights]")),
             QByteArray("[Rights]\n102-202=1\n102-200=1\n100-202=1\n100-201=2\n; kept\n"));
}

void TestRightsTable::saveEditsTheRightLinesAsTheEngine_data()
{
    // The [Rights] part of the file, and the sheet's changes after the load.
    QTest::addColumn<QByteArray>("rights");
    QTest::addColumn<QList<Entry>>("changes");
    // Even without a change the engine's edits drop two lines: 101-202=0 grants nothing, and
    // 0100-201 names pair 100-201, which loaded as 0 because its plain key is missing.
    QTest::newRow("nothing changed") << QByteArray("[Rights]\n; granted\n 100-200 = 1 \r\n0100-201=1\n\n101-202=0\n\n")
                                     << QList<Entry>{};
    // 100-200 and 0100-200 both parse as the revoked pair and go. +100-200 stays, because a
    // leading plus makes it no right key.
    QTest::newRow("a revoked pair's lines go in every spelling")
        << QByteArray("[Rights]\n100-200=1\n0100-200=1\n+100-200=3\n100-201=1\n; end\n") << QList<Entry>{{100, 200, 0}};
    // The changes come as 101-201, then 100-202, but the lines are due in matrix order, 100-202
    // first.
    QTest::newRow("grants come after the last key line")
        << QByteArray("[Rights]\n100-200=1\n; comment\n\n") << QList<Entry>{{101, 201, 1}, {100, 202, 2}};
    QTest::newRow("grants into a section of comments")
        << QByteArray("[Rights]\n; none yet\n\n\n") << QList<Entry>{{100, 200, 1}};
    QTest::newRow("grants after the last key line, another key's")
        << QByteArray("[Rights]\nnote=kept\n100-200=1\n\n") << QList<Entry>{{100, 200, 0}, {101, 201, 1}};
    QTest::newRow("grants into a header at the end without a line break")
        << QByteArray("[Rights]") << QList<Entry>{{102, 202, 1}};
    // 101-201 is set to the 2 it already has, so the line with its two blanks has no reason to
    // change.
    QTest::newRow("a changed value keeps the key as written")
        << QByteArray("[Rights]\n 100-200 = 1 \r\n101-201 =  2\r\n") << QList<Entry>{{100, 200, 5}, {101, 201, 2}};
    QTest::newRow("the first of repeated lines takes the value")
        << QByteArray("[Rights]\n100-200=1\n100-200=1\n") << QList<Entry>{{100, 200, 5}};
    QTest::newRow("no section: a grant adds one at the end")
        << QByteArray("[Other]\nx=1\n") << QList<Entry>{{101, 200, 1}};
    // The load reads the first section, so 100-201 starts as not granted and its line in the later
    // section must survive the save.
    QTest::newRow("a second section of the name is left alone")
        << QByteArray("[rights]\n100-200=1\n[Other]\nx=1\n[Rights]\n100-201=1\n101-200=1\n")
        << QList<Entry>{{101, 200, 1}, {100, 200, 0}};
    QTest::newRow("the last line without its line break")
        << QByteArray("[Rights]\n100-200=1\n101-201=1") << QList<Entry>{{101, 201, 0}, {102, 200, 1}};
}

void TestRightsTable::saveEditsTheRightLinesAsTheEngine()
{
    QFETCH(QByteArray, rights);
    QFETCH(QList<Entry>, changes);
    CheckSave(rights, changes);
}

void TestRightsTable::CheckSave(const QByteArray& rights, const QList<Entry>& changes)
{
    const QByteArray original = "[Server]\nPort=27072\n" + Lists() + Users() + rights;
    const QString path = m_dir.filePath("RyxServer.ini");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(original);
    out.close();
    ServerConfig cfg;
    cfg.SetIniPath(path);
    QVERIFY(cfg.LoadServerConfig());
    for (const auto& [u, p, v] : changes)
        SetRight(cfg.Rights, u, p, v);
    QVERIFY(cfg.SaveServerConfig());

    // The engine's own edits of the same file: the lines of pairs not granted go, then each
    // granted pair is set in the order of the list of every pair.
    ProfileFile engine;
    engine.Parse(original);
    // A right key is two decimal numbers (leading zeros allowed, no sign but a minus) and a dash.
    engine.RemoveKeysIf("Rights", [&](const QByteArray& key) {
        const char* end = key.constData() + key.size();
        int u = 0;
        int p = 0;
        const auto user = std::from_chars(key.constData(), end, u);
        // A key such as "note" fails the parse and one such as "100" ends before the dash; both
        // are kept. The test for the end comes before the dereference.
        if (user.ec != std::errc() || user.ptr == end || *user.ptr != '-')
            return false;
        const auto project = std::from_chars(user.ptr + 1, end, p);
        // The project number must reach the end of the key, so "100-200 x" is no right key and
        // stays. Lines of pairs outside the lists go unless a change granted them.
        return project.ec == std::errc() && project.ptr == end && cfg.FindRight(u, p) == 0;
    });
    // The list of every pair: the matrix row by row, then the pairs the changes added.
    std::vector<std::pair<int, int>> pairs;
    for (int u : kUsers) {
        for (int p : kProjects)
            pairs.emplace_back(u, p);
    }
    for (const auto& [u, p, v] : changes) {
        // Pairs outside the matrix are added once, at their first change, so repeated changes do
        // not move a line.
        if (std::find(pairs.begin(), pairs.end(), std::pair(u, p)) == pairs.end())
            pairs.emplace_back(u, p);
    }
    for (const auto& [u, p] : pairs) {
        const QByteArray value = QByteArray::number(cfg.FindRight(u, p));
        const QByteArray* now = engine.Find("Rights", Key(u, p));
        // Compared as text, not as numbers: if "7x" loads as 7, the line is rewritten to 7. An
        // equal text is left alone, which keeps the line's own spacing.
        if (value != "0" && (!now || *now != value))
            engine.Set("Rights", Key(u, p), value);
    }
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray text = saved.readAll();
    QCOMPARE(RightsSection(text), RightsSection(engine.Serialize()));
    QCOMPARE(text.endsWith(RightsSection(text)), engine.Serialize().endsWith(RightsSection(engine.Serialize())));

    // A fresh load of the saved file must give the same rights. Pairs outside the lists are not
    // asked, since a load answers 0 for project 999 whatever the changes granted.
    ServerConfig back;
    back.SetIniPath(path);
    QVERIFY(back.LoadServerConfig());
    for (int u : kUsers) {
        for (int p : kProjects)
            QCOMPARE(back.FindRight(u, p), cfg.FindRight(u, p));
    }
}

void TestRightsTable::randomSectionsAgreeWithTheEngine()
{
    // Sections made of the lines above in random order and number, each loaded and saved after
    // a few changes; a fixed seed, so that a failure comes back.
    QRandomGenerator random(20270104);
    // bounded(n) yields 0 to n-1, so the list must not be empty. Each pick moves the shared
    // generator on, so an added or removed pick changes the cases that follow.
    const auto pick = [&random](const auto& list) { return list[qsizetype(random.bounded(int(list.size())))]; };
    // 999 is in neither loaded list, so lines and changes also hit pairs outside the matrix.
    const QList<int> users{100, 101, 102, 999};
    const QList<int> projects{200, 201, 202, 999};
    const QByteArrayList values{"0", "1", "2", "-1", " 3 ", "abc", "", "7x"};
    const QByteArrayList spellings{"%1", "0%1", "+%1", " %1\t", "%1 x"};
    const QByteArrayList others{"; comment", "# 100-200=1", "",         " \t",
                                "note=kept", "[Other]",     "[rights]", " [ Rights ] ; again"};
    for (int round = 0; round < 150; ++round) {
        QByteArray rights = random.bounded(8) == 0 ? QByteArray("[Other]\n") : QByteArray("[Rights]\n");
        const int lines = int(random.bounded(12));
        for (int i = 0; i < lines; ++i) {
            QByteArray line = random.bounded(3) == 0
                                  ? pick(others)
                                  : QString::fromLatin1(pick(spellings))
                                            .arg(QString::fromLatin1(Key(pick(users), pick(projects))))
                                            .toLatin1() +
                                        '=' + pick(values);
            rights += line + (random.bounded(4) == 0 ? "\r\n" : "\n");
        }
        // Drops the last line break; after a CR LF line the CR stays. `rights` is not empty here,
        // as it begins with a header line.
        if (random.bounded(4) == 0)
            rights.chop(1);
        QList<Entry> changes;
        for (int i = int(random.bounded(5)); i > 0; --i)
            changes.append({pick(users), pick(projects), int(random.bounded(3))});

        CheckLoad(Lists() + Users() + rights);
        // A failed QVERIFY or QCOMPARE in a helper returns from that helper alone, so the failure
        // has to be asked for here.
        if (!QTest::currentTestFailed())
            CheckSave(rights, changes);
        if (QTest::currentTestFailed()) {
            qWarning("round %d, the section:\n%s", round, rights.constData());
            return;
        }
    }
}

QTEST_GUILESS_MAIN(TestRightsTable)
#include "tst_rightstable.moc"
