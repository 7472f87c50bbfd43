// Settings-file mode: every read asks the file, every write replaces it.

#include "common/settings/profilefile.h"
#include "common/settings/settingsstore.h"
#include "settingsfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace ryx;
using namespace settingstest;

namespace {

// A null key removes the section, a null value the key.
struct Write
{
    // A null or empty section name is refused, as is an empty key, so null has a removing meaning
    // only for the key and the value.
    const char* section;
    const char* key;
    const char* value;
    // The expected return of WriteString. The default of 1 also covers removing a key that is not
    // there; only refused names are listed with 0.
    int result = 1;
};

} // namespace

// Lets a list of writes travel through addColumn and QFETCH as one column. The macro specializes a
// Qt template, so it has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(QList<Write>)

class TestSettingsFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so no row sees
    // the files of the row before it. Assigning the new folder destroys the old QTemporaryDir,
    // which deletes its folder. A failed check here keeps the test function from running.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void replaceIsAtomic();
    void permissions_data();
    void permissions();
    void failedRenameLeavesNoTemporaryFile();
    void staleTemporariesOfDeadWritersRemoved();
    void readOnlyFolderKeepsTheFile();
    void symlinkIsFollowed();
    void seesOtherWriters();
    void batchUpdate();
    void batchDeleteOnly();
    void concurrentStoresLoseNothing();
    void deleteIniFile();

private:
    // Gives the name only. A test that needs the file to exist has to write it first.
    QString path() const { return m_dir->filePath(QStringLiteral("settings.ini")); }

    std::unique_ptr<QTemporaryDir> m_dir; // a fresh folder for each test
};

// All rows read the same file, written in reads(). Each one gives the text expected from GetString
// and the number expected from GetInt for the same key, so the two ways of falling back to a
// default can be compared.
void TestSettingsFile::reads_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    // The size handed to GetString, terminator included: size 4 leaves room for three characters,
    // so "admin user" reads as "adm".
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("defaultValue"); // null: no default
    QTest::addColumn<QByteArray>("text");
    // 55 in this column means that GetInt fell back to its default; 0 means that the key has text
    // which does not start with a number.
    QTest::addColumn<int>("asInt"); // default 55

    QTest::newRow("trimmed value, non-numeric as 0")
        << QByteArray("Server") << QByteArray("Login") << 64 << QByteArray("d") << QByteArray("admin user") << 0;
    QTest::newRow("names without regard to case")
        << QByteArray("SERVER") << QByteArray("port") << 64 << QByteArray() << QByteArray("27072") << 27072;
    QTest::newRow("value cut to size-1") << QByteArray("Server") << QByteArray("Login") << 4 << QByteArray()
                                         << QByteArray("adm") << 0;
    // The file holds 300 characters under this key. A size of 0 is thus neither "no room" nor "no
    // limit": the text is cut to 127.
    QTest::newRow("size 0 reads 127 characters")
        << QByteArray("Server") << QByteArray("Long") << 0 << QByteArray() << QByteArray(127, 'L') << 0;
    QTest::newRow("missing key gives the default")
        << QByteArray("Server") << QByteArray("Nope") << 64 << QByteArray("fallback") << QByteArray("fallback") << 55;
    // Defaults pass through the same trimming at the end and the same cut as the rows here show:
    // "fall  " comes back as "fall", and "fallback" with size 3 as "fa".
    QTest::newRow("default loses trailing blanks")
        << QByteArray("Server") << QByteArray("Nope") << 64 << QByteArray("fall  ") << QByteArray("fall") << 55;
    QTest::newRow("default cut to size-1")
        << QByteArray("Nope") << QByteArray("Port") << 3 << QByteArray("fallback") << QByteArray("fa") << 55;
    QTest::newRow("null default is empty")
        << QByteArray("Nope") << QByteArray("Port") << 64 << QByteArray() << QByteArray("") << 55;
    // An existing key without a value differs by reader: GetString returns the empty text and
    // ignores the default "d", while GetInt finds no number and returns 55.
    QTest::newRow("empty value: empty text, default number")
        << QByteArray("Server") << QByteArray("Empty") << 64 << QByteArray("d") << QByteArray("") << 55;
    // Parsing takes the sign and the digits and stops at the blank, so "-40 units" counts as -40.
    QTest::newRow("negative number") << QByteArray("Server") << QByteArray("Offset") << 64 << QByteArray()
                                     << QByteArray("-40 units") << -40;
    QTest::newRow("first of a repeated key")
        << QByteArray("Server") << QByteArray("Twice") << 64 << QByteArray() << QByteArray("one") << 0;
    // The file ends with a second section, [server], whose name matches "Server" when case is
    // ignored. Its key Later is still not found, because the search ends with the first matching
    // section.
    QTest::newRow("first of a repeated section only")
        << QByteArray("Server") << QByteArray("Later") << 64 << QByteArray("d") << QByteArray("d") << 55;
    QTest::newRow("comment line is no key")
        << QByteArray("Server") << QByteArray("; Hidden") << 64 << QByteArray("d") << QByteArray("d") << 55;
    // The line Top=1 stands above all headers. Asking for it with an empty section name must not
    // reach it.
    QTest::newRow("keys before the first header belong to no section")
        << QByteArray("") << QByteArray("Top") << 64 << QByteArray("d") << QByteArray("d") << 55;
    QTest::newRow("semicolon belongs to the value")
        << QByteArray("Other") << QByteArray("Path") << 64 << QByteArray() << QByteArray("a;b # c") << 0;
}

void TestSettingsFile::reads()
{
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(int, size);
    QFETCH(QByteArray, defaultValue);
    QFETCH(QByteArray, text);
    QFETCH(int, asInt);

    // The header has blanks inside its brackets and the lines end in CRLF. The rows ask for plain
    // "Server" and expect values without the carriage return, so both have to be stripped on
    // reading.
    QVERIFY(WriteFile(path(), "Top=1\r\n[ Server ]\r\nLogin =  admin user \r\nPort=27072\r\nEmpty=\r\n"
                              "Offset=-40 units\r\n; Hidden=1\r\nTwice=one\r\nTwice=two\r\nLong=" +
                                  QByteArray(300, 'L') + "\r\n[Other]\r\nPath=a;b # c\r\n[server]\r\nLater=x\r\n"));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    char buffer[512];
    // With the buffer filled, the text compares equal only if GetString wrote its own terminator,
    // also for an empty result.
    std::memset(buffer, 'X', sizeof buffer);
    // constData() of a null QByteArray points to an empty string, not to null. The null default
    // therefore has to be passed explicitly.
    const int length = store.GetString(buffer, section.constData(), key.constData(), size,
                                       defaultValue.isNull() ? nullptr : defaultValue.constData());
    QCOMPARE(QByteArray(buffer), text);
    // The returned length is that of the text after cutting: 3 for "adm", not the 10 characters in
    // the file.
    QCOMPARE(length, int(text.size()));
    QCOMPARE(store.GetInt(section.constData(), key.constData(), 55), asInt);
    // GetBool turns a number into 0 or 1, so 27072 and -40 both give 1. The default is handed back
    // untouched, which is why 55 comes out as 55.
    QCOMPARE(store.GetBool(section.constData(), key.constData(), 55), asInt == 55 ? 55 : (asInt != 0 ? 1 : 0));
}

// Each row compares the whole file byte for byte, since a write may change only the lines it is
// about: comments, blank lines and the line endings of other lines have to survive. A null output
// means that no file may exist afterwards.
void TestSettingsFile::writes_data()
{
    QTest::addColumn<QByteArray>("input"); // null: no file
    QTest::addColumn<QList<Write>>("writes");
    QTest::addColumn<QByteArray>("output");

    // Mixes CRLF and LF on purpose of the comparison: a writer that unified line endings would
    // change the [A] line and fail the rows that keep it.
    const QByteArray file = "; head\n[A]\r\nx = 1\n# about B\n\n[B]\ny=2\n";
    // Section and key are found without regard to case, and the line keeps the file's spelling:
    // writing "X" gives "x=5". The blanks around the equals sign are not kept.
    QTest::newRow("replaced in place, every other line kept")
        << file << QList<Write>{{"a", "X", "5"}} << QByteArray("; head\n[A]\r\nx=5\n# about B\n\n[B]\ny=2\n");
    // The key goes right after "x = 1" and not at the end of the section, so "# about B" stays
    // next to the header it describes.
    QTest::newRow("new key after the section's last key")
        << file << QList<Write>{{"A", "new", "n"}}
        << QByteArray("; head\n[A]\r\nx = 1\nnew=n\n# about B\n\n[B]\ny=2\n");
    QTest::newRow("new section appended") << file << QList<Write>{{"C", "k", "v"}} << QByteArray(file + "[C]\nk=v\n");
    // The second write has to find the section that the first one created, otherwise [S] would
    // appear twice.
    QTest::newRow("file created") << QByteArray() << QList<Write>{{"S", "k", "v"}, {"S", "j", "w"}}
                                  << QByteArray("[S]\nk=v\nj=w\n");
    QTest::newRow("keyless section gets the key after its comment, before blank lines")
        << QByteArray("[A]\n; about\n\n[B]\n") << QList<Write>{{"A", "k", "v"}}
        << QByteArray("[A]\n; about\nk=v\n\n[B]\n");
    QTest::newRow("null value removes the key")
        << file << QList<Write>{{"A", "x", nullptr}} << QByteArray("; head\n[A]\r\n# about B\n\n[B]\ny=2\n");
    // A section runs from its header to the next header or the end of the file. "# about B" stands
    // above the [B] header, belongs to [A] by that rule and stays.
    QTest::newRow("null key removes the section")
        << file << QList<Write>{{"B", nullptr, nullptr}} << QByteArray("; head\n[A]\r\nx = 1\n# about B\n\n");
    // Succeeds with 1 although nothing was done, and must not create an empty file as a side
    // effect.
    QTest::newRow("removing what is not there writes nothing")
        << QByteArray() << QList<Write>{{"A", "x", nullptr}} << QByteArray();
    // Written whole, this value would add a section [Rights] with a key of its own. Only the part
    // before the first line break is stored, so one write can change no more than one key.
    QTest::newRow("value stops at a line break")
        << QByteArray() << QList<Write>{{"S", "k", "one\r\n[Rights]\n1-1=1"}} << QByteArray("[S]\nk=one\n");
    // "A]" would close the header early, "k=j" would read back as key "k", ";k" as a comment and "
    // [k" as a header once trimmed. Line breaks would split the line. Each write returns 0 and
    // leaves the file as it was.
    QTest::newRow("names that would read back as something else are refused")
        << file << QList<Write>{{"A]", "k", "v", 0},  {"A", "k=j", "v", 0},   {"A", ";k", "v", 0},
                                {"A", " [k", "v", 0}, {"A\n", "k", "v", 0},   {"A", "k\r", "v", 0},
                                {"", "k", "v", 0},    {nullptr, "k", "v", 0}, {"A", "", "v", 0}}
        << file;
    QTest::newRow("long values kept whole")
        << QByteArray() << QList<Write>{{"S", "k", "0123456789012345678901234567890123456789"}}
        << QByteArray("[S]\nk=0123456789012345678901234567890123456789\n");
}

void TestSettingsFile::writes()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<Write>, writes);
    QFETCH(QByteArray, output);
    QFile::remove(path());
    // A null input means that the store starts without a file, which is a different case from an
    // empty one.
    if (!input.isNull())
        QVERIFY(WriteFile(path(), input));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    for (const Write& w : writes)
        QCOMPARE(store.WriteString(w.section, w.key, w.value), w.result);
    // Existence needs its own check, because QByteArray treats null and empty as equal and the
    // comparison of contents could not tell a missing file from an empty one.
    QCOMPARE(QFile::exists(path()), !output.isNull());
    QCOMPARE(ReadFile(path()), output);
}

void TestSettingsFile::replaceIsAtomic()
{
    QVERIFY(WriteFile(path(), "[A]\nold=1\n"));
    // Opened before the writes but read only after them. The open handle stays with the old file,
    // so a rewrite in place would show up in readAll().
    QFile reader(path());
    QVERIFY(reader.open(QIODevice::ReadOnly));

    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    for (int i = 0; i < 20; ++i)
        QCOMPARE(store.WriteInt("A", QByteArray("k" + QByteArray::number(i)).constData(), i), 1);

    // A reader of the old file keeps seeing it whole: the new one took its name by rename.
    QCOMPARE(reader.readAll(), QByteArray("[A]\nold=1\n"));
    QCOMPARE(store.GetInt("A", "k19", -1), 19);
    QCOMPARE(store.GetInt("A", "old", -1), 1);
    // Twenty writes mean twenty replacements; a temporary file left by one of them would appear in
    // this list.
    QCOMPARE(Entries(m_dir->path()), QStringList{QStringLiteral("settings.ini")});
}

void TestSettingsFile::permissions_data()
{
    QTest::addColumn<int>("existing"); // -1: no file
    QTest::addColumn<bool>("ownerOnly");
    QTest::addColumn<int>("expected");

    // The umask can only be read by setting it, so it is set to 0 for a moment and put back at
    // once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    QTest::newRow("server file stays 0600") << 0600 << false << 0600;
    QTest::newRow("0640 stays 0640") << 0640 << false << 0640;
    // Owner-only applies to files the store creates. An existing file's mode wins, even when it is
    // wider.
    QTest::newRow("existing file keeps its mode with owner-only asked") << 0644 << true << 0644;
    // With a umask of 022 this is 0666 & ~022 = 0644.
    QTest::newRow("new file: the umask's default") << -1 << false << int(0666 & ~mask);
    QTest::newRow("new file: owner-only asked") << -1 << true << 0600;
}

void TestSettingsFile::permissions()
{
    QFETCH(int, existing);
    QFETCH(bool, ownerOnly);
    QFETCH(int, expected);
    QFile::remove(path());
    if (existing >= 0) {
        QVERIFY(WriteFile(path(), "[A]\nx=1\n"));
        // The mode is set by chmod because creating a file is subject to the umask, which could
        // remove bits the row asks for.
        QCOMPARE(::chmod(Local(path()).constData(), mode_t(existing)), 0);
    }
    SettingsStore store;
    store.SetOwnerOnly(ownerOnly);
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(store.WriteString("A", "y", "2"), 1);
    QCOMPARE(ModeOf(path()), expected);
    // The first write may create the file, while the second always replaces an existing one. The
    // replacement is a new file, so the mode has to be carried over to it.
    QCOMPARE(store.WriteString("A", "z", "3"), 1);
    QCOMPARE(ModeOf(path()), expected);
}

void TestSettingsFile::failedRenameLeavesNoTemporaryFile()
{
    // A folder in the file's place: the rename fails after the temporary file was written.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("settings.ini")));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    // A regular file cannot be renamed onto a folder, not even by root, so the write reports 0 and
    // has to remove its temporary file.
    QCOMPARE(store.WriteString("A", "x", "1"), 0);
    QCOMPARE(Entries(m_dir->path()), QStringList{QStringLiteral("settings.ini")});
    QVERIFY(QFileInfo(path()).isDir());
}

// A temporary file is removed only if its name, type, lock and age all say that its writer is
// gone. The test sets up one file for each way to fail a condition and expects exactly two
// removals.
void TestSettingsFile::staleTemporariesOfDeadWritersRemoved()
{
    const QDir dir(m_dir->path());
    const auto make = [&](const char* name) { return WriteFileAtomic(dir.filePath(name), "x", false); };
    QVERIFY(WriteFileAtomic(path(), "[A]\nx=1\n", false));
    // Left by writers that died: ours by name, regular files of this account, unlocked.
    QVERIFY(make(".settings.ini.tmp-1f"));
    // Sixteen digits are accepted here, while the names below with none and with seventeen have to
    // stay.
    QVERIFY(make(".settings.ini.tmp-0123456789abcdef"));
    // Not ours: other names, another file's temporaries, a folder, a link, upper-case digits.
    QVERIFY(make(".settings.ini.tmp-"));
    QVERIFY(make(".settings.ini.tmp-12z"));
    QVERIFY(make(".settings.ini.tmp-AB"));
    QVERIFY(make(".settings.ini.tmp-0123456789abcdef0"));
    QVERIFY(make("settings.ini.tmp-1f"));
    QVERIFY(make(".other.ini.tmp-1f"));
    QVERIFY(dir.mkpath(".settings.ini.tmp-2f"));
    QVERIFY(QFile::link(dir.filePath(".other.ini.tmp-1f"), dir.filePath(".settings.ini.tmp-3f")));
    // A live writer's file: still locked.
    QVERIFY(make(".settings.ini.tmp-4f"));
    // flock() belongs to the open file, not to the process. The sweep opens the file anew and
    // meets this lock, so one process can play both sides.
    const int writer =
        ::open(QFile::encodeName(dir.filePath(".settings.ini.tmp-4f")).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(writer >= 0);
    // A failing check returns from the function at once; the guard closes the descriptor, and so
    // drops the lock, on that path too.
    const auto closeWriter = qScopeGuard([writer] { ::close(writer); });
    QCOMPARE(::flock(writer, LOCK_EX), 0);

    struct timespec cut = {};
    ::clock_gettime(CLOCK_REALTIME, &cut);
    // Written after the start: a writer that may still be about to lock it.
    QVERIFY(make(".settings.ini.tmp-5f"));
    // The time is set a minute past the cut, because a file written right after it could carry the
    // same or a slightly earlier stamp, depending on the clock's resolution.
    struct timespec later = cut;
    later.tv_sec += 60;
    const struct timespec times[2] = {later, later};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(dir.filePath(".settings.ini.tmp-5f")).constData(), times, 0), 0);

    const QStringList before = Entries(m_dir->path());
    // Only 1f and the sixteen-digit name go. 4f is locked, 5f is newer than the cut, and the
    // others fail by name or type.
    QCOMPARE(RemoveStaleTemporaries(path(), cut), 2);
    QStringList expected = before;
    expected.removeOne(".settings.ini.tmp-1f");
    expected.removeOne(".settings.ini.tmp-0123456789abcdef");
    QCOMPARE(Entries(m_dir->path()), expected);
    QCOMPARE(ReadFile(path()), QByteArray("[A]\nx=1\n"));

    // Through a link to the file, the temporaries beside the file it leads to.
    QVERIFY(make(".settings.ini.tmp-6f"));
    const QString link = QDir(m_dir->path()).filePath("sub/link.ini");
    QVERIFY(dir.mkpath("sub"));
    QVERIFY(QFile::link(path(), link));
    ::clock_gettime(CLOCK_REALTIME, &cut);
    // The cut was taken again after 6f was written; with the first one 6f would count as too new.
    // 4f is still locked and 5f is still ahead of the new cut, which leaves one. Searching beside
    // the link, in "sub", would find none.
    QCOMPARE(RemoveStaleTemporaries(link, cut), 1);
    QVERIFY(!QFile::exists(dir.filePath(".settings.ini.tmp-6f")));
}

void TestSettingsFile::readOnlyFolderKeepsTheFile()
{
    // Root is not bound by the permission bits, so the write would succeed and the test would
    // prove nothing.
    if (::geteuid() == 0)
        QSKIP("root writes into a read-only folder");
    const QString folder = m_dir->filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/settings.ini");
    QVERIFY(WriteFile(file, "[A]\nx=1\n"));
    // Only the folder is locked; the file itself stays writable. The write has to fail because no
    // new file can be made beside it, and must not fall back to changing the file in place.
    QCOMPARE(::chmod(Local(folder).constData(), 0555), 0);
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(file).constData()), 1);
    QCOMPARE(store.WriteString("A", "x", "2"), 0);
    QCOMPARE(ReadFile(file), QByteArray("[A]\nx=1\n"));
    // The old value still reads after the failed write. The folder then gets its write permission
    // back so that QTemporaryDir can delete its contents.
    QCOMPARE(store.GetInt("A", "x", 0), 1);
    ::chmod(Local(folder).constData(), 0755);
}

void TestSettingsFile::symlinkIsFollowed()
{
    const QString target = m_dir->filePath(QStringLiteral("real/target.ini"));
    QVERIFY(QDir().mkpath(QFileInfo(target).path()));
    QVERIFY(WriteFile(target, "[A]\nx=1\n"));
    QFile::remove(path());
    QVERIFY(QFile::link(target, path()));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(store.WriteInt("A", "x", 2), 1);
    // A rename onto the link's own name would put a regular file there and leave the target with
    // x=1. The path has to be resolved before the replacement.
    QVERIFY(QFileInfo(path()).isSymLink());
    QCOMPARE(ReadFile(target), QByteArray("[A]\nx=2\n"));
    // The target lies in another folder than the link, and no temporary file may remain there
    // either.
    QCOMPARE(Entries(QFileInfo(target).path()), QStringList{QStringLiteral("target.ini")});
    QFile::remove(path());
}

void TestSettingsFile::seesOtherWriters()
{
    QVERIFY(WriteFile(path(), "[A]\nx=1\n"));
    SettingsStore reader;
    QCOMPARE(reader.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(reader.GetInt("A", "x", 0), 1);
    {
        SettingsStore writer;
        QCOMPARE(writer.SetIniFile(Local(path()).constData()), 1);
        QCOMPARE(writer.WriteInt("A", "x", 2), 1);
    }
    QCOMPARE(reader.GetInt("A", "x", 0), 2);
    // An editor that rewrites the file in place.
    QVERIFY(WriteFile(path(), "[A]\nx=300\n"));
    QCOMPARE(reader.GetInt("A", "x", 0), 300);
    QVERIFY(QFile::remove(path()));
    // A file that has vanished is no error for a reader: the default comes back, not the 300 read
    // before.
    QCOMPARE(reader.GetInt("A", "x", 0), 0);
    // A write of this store starts from the file as it is now.
    QVERIFY(WriteFile(path(), "[B]\ny=1\n"));
    // Content remembered from earlier would bring back x=300 or lose [B]. The result has only what
    // is in the file now plus the new key.
    QCOMPARE(reader.WriteInt("A", "x", 4), 1);
    QCOMPARE(ReadFile(path()), QByteArray("[B]\ny=1\n[A]\nx=4\n"));
}

// Between BeginUpdate and CommitUpdate, writes and reads work on pending content while the file on
// disk keeps its old state. The commit then replaces it once.
void TestSettingsFile::batchUpdate()
{
    QVERIFY(WriteFile(path(), "[Server]\nPort=1\n[Projects]\nName1=gone\n"));
    QCOMPARE(::chmod(Local(path()).constData(), 0600), 0);
    {
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
        QCOMPARE(store.BeginUpdate(), 1);
        // Inside a batch this empties the pending content only; the file stays until the commit.
        QCOMPARE(store.DeleteIniFile(), 1);
        // The file still says Port=1. Getting the default 7 shows that the read did not go to the
        // disk.
        QCOMPARE(store.GetInt("Server", "Port", 7), 7); // reads see the pending content
        for (int n = 1; n <= 500; ++n)
            QCOMPARE(store.WriteInt("Projects", QByteArray("Id" + QByteArray::number(n)).constData(), n), 1);
        QCOMPARE(store.WriteInt("Server", "Port", 27072), 1);
        QCOMPARE(store.GetInt("Projects", "Id500", 0), 500);
        QCOMPARE(ReadFile(path()), QByteArray("[Server]\nPort=1\n[Projects]\nName1=gone\n"));
        QCOMPARE(store.CommitUpdate(), 1);

        const QByteArray written = ReadFile(path());
        // Sections follow the order in which the batch wrote them, so [Projects] now precedes
        // [Server], the reverse of the old file.
        QVERIFY(written.startsWith("[Projects]\nId1=1\nId2=2\n"));
        QVERIFY(written.endsWith("Id500=500\n[Server]\nPort=27072\n"));
        QVERIFY(!written.contains("gone"));
        // The batch began by deleting everything, yet the file's mode has to survive into the
        // replacement.
        QCOMPARE(ModeOf(path()), 0600);

        // Left pending, the destructor commits.
        QCOMPARE(store.BeginUpdate(), 1);
        QCOMPARE(store.WriteString("Server", "Extra", "e"), 1);
        QVERIFY(!ReadFile(path()).contains("Extra"));
    }
    // The store went out of scope without CommitUpdate, so only its destructor can have written
    // Extra.
    QVERIFY(ReadFile(path()).endsWith("Port=27072\nExtra=e\n"));
    QCOMPARE(Entries(m_dir->path()), QStringList{QStringLiteral("settings.ini")});
}

void TestSettingsFile::batchDeleteOnly()
{
    QVERIFY(WriteFile(path(), "[A]\nx=1\n"));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(store.BeginUpdate(), 1);
    QCOMPARE(store.DeleteIniFile(), 1);
    QVERIFY(QFile::exists(path()));
    // A batch that deletes and then writes nothing removes the file on commit; it does not leave
    // an empty one.
    QCOMPARE(store.CommitUpdate(), 1);
    QVERIFY(!QFile::exists(path()));
}

// A write reads the file, changes it and replaces it. If two stores read the same state and both
// replaced it, the later one would drop the other's key. All 80 keys surviving shows that the
// whole sequence excludes other writers.
void TestSettingsFile::concurrentStoresLoseNothing()
{
    const QByteArray file = Local(path());
    QFile::remove(path());
    // Each thread has its own store, so nothing in memory coordinates them. Each also has its own
    // failure counter, read only after join(), which needs no locking.
    auto writeKeys = [&file](const char* prefix, int* failures) {
        SettingsStore store;
        store.SetIniFile(file.constData());
        for (int i = 0; i < 40; ++i) {
            const QByteArray key = prefix + QByteArray::number(i);
            if (store.WriteInt("S", key.constData(), i) != 1)
                ++*failures;
        }
    };
    int failuresA = 0;
    int failuresB = 0;
    std::thread a(writeKeys, "a", &failuresA);
    std::thread b(writeKeys, "b", &failuresB);
    a.join();
    b.join();
    QCOMPARE(failuresA + failuresB, 0);
    SettingsStore store;
    QCOMPARE(store.SetIniFile(file.constData()), 1);
    for (int i = 0; i < 40; ++i) {
        // The default is -1 because 0 is a real value here: a lost "a0" would otherwise pass
        // unnoticed.
        QCOMPARE(store.GetInt("S", QByteArray("a" + QByteArray::number(i)).constData(), -1), i);
        QCOMPARE(store.GetInt("S", QByteArray("b" + QByteArray::number(i)).constData(), -1), i);
    }
}

void TestSettingsFile::deleteIniFile()
{
    SettingsStore store;
    QCOMPARE(store.DeleteIniFile(), 0); // no path
    QVERIFY(WriteFile(path(), "[A]\nx=1\n"));
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(store.DeleteIniFile(), 1);
    QVERIFY(!QFile::exists(path()));
    QCOMPARE(store.DeleteIniFile(), 0); // nothing left to delete
    // Deleting the file does not break the store; reads go on and give their defaults.
    QCOMPARE(store.GetInt("A", "x", 5), 5);
}

// Supplies main() with a QCoreApplication and no GUI. The moc include after it is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "tst_settingsfile.moc"
