// Document mode: the whole file loaded, looked up, changed and written back in one go.

#include "common/settings/settingsstore.h"
#include "common/util/notice.h"
#include "settingsfixture.h"
#include "support/recorders.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace ryx;
using namespace settingstest;
using namespace ryx::test;

namespace {

// Tests the document mode of SettingsStore, where SetIniFile with 1 as its second argument loads a
// whole INI file, writes change the loaded entries, and a save puts them back on disk.
// Table-driven tests pair a _data function, which lists inputs and expected results, with a
// function of the same name that runs once for each row. roundTrip carries the load and write
// tables through a real file, while the lookup, timing and failure tests drive a store directly.
// Each run starts with the empty temporary folder that init creates.
struct Write
{
    const char* section;
    const char* key;
    QByteArray value;
};

} // namespace

// Data columns and QFETCH pass the list of writes through Qt's meta-type system, which has to know
// the type. The macro specialises a Qt template, so it stands at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(QList<Write>)

class TestIniDocument : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row too, not just once for each function. The assignment
    // destroys the previous QTemporaryDir, which deletes its folder and files.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void loadAndSave_data();
    void loadAndSave();
    void lookups_data();
    void lookups();
    void writes_data();
    void writes();
    void reads_data();
    void reads();
    void emptyKeyShowsNotice();
    void trimBlanks_data();
    void trimBlanks();
    void writeBackTiming();
    void failures();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("doc.ini")); }
    QByteArray roundTrip(const QByteArray& input, const QList<Write>& writes = {});

    std::unique_ptr<QTemporaryDir> m_dir; // a fresh folder for each test
};

// Puts the input on disk, loads it, applies the writes in order, saves, and returns the bytes then
// in the file. A null input leaves the file absent, whereas an empty but non-null one would create
// an empty file. A failed step returns a short text in place of the content, so the caller's
// comparison shows which step it was.
QByteArray TestIniDocument::roundTrip(const QByteArray& input, const QList<Write>& writes)
{
    const QString file = path();
    QFile::remove(file);
    if (!input.isNull())
        WriteFile(file, input);
    {
        SettingsStore store;
        if (store.SetIniFile(Local(file).constData(), 1) != 1)
            return "load failed";
        for (const Write& w : writes) {
            if (store.WriteString(w.section, w.key, w.value.constData()) != 1)
                return "write failed";
        }
        if (store.SaveIniFile() != 1)
            return "save failed";
    }
    return ReadFile(file);
}

void TestIniDocument::loadAndSave_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("saved");

    // A save puts a header directly above the first key of its section, so a comment that stood
    // between the two comes out above the header. [B] has no key and gets no header, but the blank
    // line before it is kept.
    QTest::newRow("comment above a header moves, empty section dropped")
        << QByteArray("[A]\n; note\nx = 1\n\n[B]\n") << QByteArray("; note\n[A]\nx=1\n\n");
    QTest::newRow("repeated section keeps its own header")
        << QByteArray("[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n") << QByteArray("[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n");
    QTest::newRow("keys before the first header stay before it")
        << QByteArray("; top\ntop=1\n[A]\nx=1\n") << QByteArray("; top\ntop=1\n[A]\nx=1\n");
    QTest::newRow("CRLF line ends become LF") << QByteArray("[A]\r\nx=1\r\n") << QByteArray("[A]\nx=1\n");
    QTest::newRow("blanks and tabs trimmed, text after the bracket ignored")
        << QByteArray("  [ A ] trailing\n\tkey\t=  v a l  \n") << QByteArray("[A]\nkey=v a l\n");
    QTest::newRow("header without closing bracket")
        << QByteArray("[Open name \nk=v\n") << QByteArray("[Open name]\nk=v\n");
    QTest::newRow("line without equals sign is verbatim and moves above the header")
        << QByteArray("[A]\n   just text\nx=1\n") << QByteArray("   just text\n[A]\nx=1\n");
    QTest::newRow("semicolon and hash inside a value belong to it")
        << QByteArray("[A]\nx=1 ; not a comment # nor this\n") << QByteArray("[A]\nx=1 ; not a comment # nor this\n");
    QTest::newRow("only the first equals sign splits") << QByteArray("[A]\nx=a=b\n") << QByteArray("[A]\nx=a=b\n");
    QTest::newRow("missing last line end") << QByteArray("[A]\nx=1") << QByteArray("[A]\nx=1\n");
    QTest::newRow("missing file is an empty document") << QByteArray() << QByteArray("");

    // The rows for value, key and section name show that overlong text is cut without a load
    // error. The save then writes the shortened form, so the tail is gone from the file.
    const QByteArray longValue(600, 'v');
    QTest::newRow("value cut to 511 characters")
        << QByteArray("[A]\nx=" + longValue + "\n") << QByteArray("[A]\nx=" + longValue.left(511) + "\n");
    const QByteArray longKey = QByteArray(63, 'k') + "1234567";
    QTest::newRow("70-character key keeps its first 63")
        << QByteArray("[A]\n" + longKey + "=v\n") << QByteArray("[A]\n" + longKey.left(63) + "=v\n");
    const QByteArray longName(80, 'n');
    QTest::newRow("section name cut to 67 characters")
        << QByteArray("[" + longName + "]\nk=v\n") << QByteArray("[" + longName.left(67) + "]\nk=v\n");

    // A line of 1502 characters is read as a piece of 1023 and one of 479.
    const QByteArray piece(1021, 'a');
    // The first piece is "# " and 1021 letters, 1023 characters in all, and is then cut to 511 as
    // a stored line. The 479 b's stay below that limit and survive whole, but on a line that no
    // longer begins with a comment mark.
    const QByteArray rest(479, 'b');
    QTest::newRow("long line read in pieces, each a line of its own")
        << QByteArray("# " + piece + rest + "\n[A]\nx=1\n")
        << QByteArray(("# " + piece).left(511) + "\n" + rest + "\n[A]\nx=1\n");
    // Here the first piece takes all the text and only the line end is left to read. That
    // remainder must not turn into an empty line.
    QTest::newRow("line of exactly 1023 characters gains no blank line")
        << QByteArray("# " + piece + "\n[A]\nx=1\n") << QByteArray(("# " + piece).left(511) + "\n[A]\nx=1\n");
}

void TestIniDocument::loadAndSave()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, saved);
    QCOMPARE(roundTrip(input), saved);
}

void TestIniDocument::lookups_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value"); // null: not found

    // Port has a different value in each of its three places, so the result tells which section
    // was searched. The last header equals the first when case is ignored, and Extra stands only
    // under that repeat.
    const QByteArray file = "[Server]\nPort=1\n; c\nName = first\n[Other]\nPort=2\n[server]\nPort=3\nExtra=4\n";
    QTest::newRow("exact names") << file << QByteArray("Server") << QByteArray("Port") << QByteArray("1");
    QTest::newRow("key without regard to case")
        << file << QByteArray("Server") << QByteArray("PORT") << QByteArray("1");
    QTest::newRow("section without regard to case")
        << file << QByteArray("SERVER") << QByteArray("name") << QByteArray("first");
    QTest::newRow("other section's key") << file << QByteArray("Other") << QByteArray("port") << QByteArray("2");
    QTest::newRow("repeated section is never searched")
        << file << QByteArray("Server") << QByteArray("Extra") << QByteArray();
    QTest::newRow("missing section") << file << QByteArray("Nope") << QByteArray("Port") << QByteArray();
    QTest::newRow("missing key") << file << QByteArray("Server") << QByteArray("Nope") << QByteArray();
    QTest::newRow("empty key") << file << QByteArray("Server") << QByteArray("") << QByteArray();
    QTest::newRow("empty section") << file << QByteArray("") << QByteArray("Port") << QByteArray();
    QTest::newRow("keys before the first header are not found")
        << QByteArray("top=1\n[A]\nx=1\n") << QByteArray("") << QByteArray("top") << QByteArray();
    const QByteArray longKey = QByteArray(63, 'k') + "1234567";
    QTest::newRow("70-character key found by its first 63")
        << QByteArray("[A]\n" + longKey + "=after\n") << QByteArray("A") << longKey.left(63) << QByteArray("after");
    QTest::newRow("UTF-8 names differ by more than ASCII case")
        << QByteArray("[A]\n\xc3\xa9t\xc3\xa9=1\n") << QByteArray("A") << QByteArray("\xc3\x89t\xc3\xa9")
        << QByteArray();
}

void TestIniDocument::lookups()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QVERIFY(WriteFile(path(), file));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData(), 1), 1);
    // The position is an index into Values(), or -1 when nothing matches, so its sign is checked
    // before it is used. A null expected value means not found, while an empty one would mean a
    // key with an empty value.
    const int pos = store.GetValuePosition(section.constData(), key.constData());
    if (value.isNull()) {
        QCOMPARE(pos, -1);
    } else {
        QVERIFY(pos >= 0);
        QCOMPARE(QByteArray(store.Values()[size_t(pos)].value), value);
    }
}

void TestIniDocument::writes_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<Write>>("writes");
    QTest::addColumn<QByteArray>("saved");

    // The new key goes in just ahead of the next header, and the blank line and comment already
    // stand before that point. So z=3 lands between the comment and [B], and the comment now reads
    // as part of [A].
    QTest::newRow("new key goes after the comment, before the next header")
        << QByteArray("[A]\nx=1\n\n; about B\n[B]\ny=2\n") << QList<Write>{{"A", "z", "3"}}
        << QByteArray("[A]\nx=1\n\n; about B\nz=3\n[B]\ny=2\n");
    QTest::newRow("section followed only by keyless sections")
        << QByteArray("[A]\nx=1\n[B]\n[C]\n") << QList<Write>{{"A", "z", "3"}} << QByteArray("[A]\nx=1\nz=3\n");
    QTest::newRow("new section appended")
        << QByteArray("[A]\nx=1\n") << QList<Write>{{"New", "k", "v"}} << QByteArray("[A]\nx=1\n[New]\nk=v\n");
    QTest::newRow("keyless section gets its first key")
        << QByteArray("[A]\n[B]\ny=2\n") << QList<Write>{{"a", "k", "v"}} << QByteArray("[A]\nk=v\n[B]\ny=2\n");
    QTest::newRow("names keep the case first stored")
        << QByteArray("[Server]\nPort=1\n") << QList<Write>{{"SERVER", "PORT", "2"}, {"server", "NewKey", "n"}}
        << QByteArray("[Server]\nPort=2\nNewKey=n\n");
    // A written value is limited to 500 characters, fewer than the 511 that loading keeps.
    // Replacing and inserting are tested separately because the limit must hold for both.
    QTest::newRow("rewrite with 600 characters keeps 500")
        << QByteArray("[A]\nx=1\n") << QList<Write>{{"A", "x", QByteArray(600, 'v')}}
        << QByteArray("[A]\nx=" + QByteArray(500, 'v') + "\n");
    QTest::newRow("insert with 600 characters keeps 500")
        << QByteArray() << QList<Write>{{"A", "x", QByteArray(600, 'v')}}
        << QByteArray("[A]\nx=" + QByteArray(500, 'v') + "\n");
    // Without the cut, the next load would take the rest of this value for a [Rights] section with
    // a key of its own.
    QTest::newRow("value stops at a line break")
        << QByteArray() << QList<Write>{{"A", "x", "first\n[Rights]\n1-1=1"}} << QByteArray("[A]\nx=first\n");
    QTest::newRow("into a missing file") << QByteArray()
                                         << QList<Write>{{"S", "a", "1"}, {"T", "b", "2"}, {"S", "c", "3"}}
                                         << QByteArray("[S]\na=1\nc=3\n[T]\nb=2\n");
}

void TestIniDocument::writes()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<Write>, writes);
    QFETCH(QByteArray, saved);
    QCOMPARE(roundTrip(input, writes), saved);
}

// The conversion takes an optional sign and digits and stops at the first other character, so
// -12abc gives -12. A key that is present but has no digits gives 0, not the caller's default.
void TestIniDocument::reads_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<int>("asBool");

    QTest::newRow("plain number") << QByteArray("27072") << 27072 << 1;
    QTest::newRow("sign and trailing text") << QByteArray("-12abc") << -12 << 1;
    QTest::newRow("plus sign") << QByteArray("+7") << 7 << 1;
    QTest::newRow("zero") << QByteArray("0") << 0 << 0;
    QTest::newRow("no digits") << QByteArray("abc") << 0 << 0;
    QTest::newRow("empty value") << QByteArray("") << 0 << 0;
    QTest::newRow("too large stops at the limit") << QByteArray("99999999999") << INT_MAX << 1;
}

void TestIniDocument::reads()
{
    QFETCH(QByteArray, value);
    QFETCH(int, asInt);
    QFETCH(int, asBool);
    QVERIFY(WriteFile(path(), "[A]\nk=" + value + "\n"));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData(), 1), 1);
    // 55 is neither a number in the table nor 0 or 1, so it can come back only as the default.
    // GetBool returns that default unchanged instead of turning it into 1.
    QCOMPARE(store.GetInt("A", "k", 55), asInt);
    QCOMPARE(store.GetBool("A", "k", 55), asBool);
    QCOMPARE(store.GetInt("A", "missing", 55), 55);
    QCOMPARE(store.GetBool("A", "missing", 55), 55);

    // Seven characters and the terminating zero fill this buffer: 99999999999 comes back as
    // 9999999 with a result of 7. The last call passes a size of 4, which cuts the default by the
    // same rule to three characters.
    char text[8];
    QCOMPARE(store.GetString(text, "A", "k", sizeof text, "dflt"), int(qMin(value.size(), qsizetype(7))));
    QCOMPARE(QByteArray(text), value.left(7));
    QCOMPARE(store.GetString(text, "A", "missing", 4, "default"), 3);
    QCOMPARE(QByteArray(text), QByteArray("def"));
}

void TestIniDocument::emptyKeyShowsNotice()
{
    // The line =orphan has nothing before its equals sign, so it becomes an entry with an empty
    // key in the middle of [A]. The notice appears when a search walks past that entry, not while
    // the file is loaded.
    QVERIFY(WriteFile(path(), "[A]\na=1\n=orphan\nx=2\n[B]\ny=3\n"));
    RecordingNotice recorder;
    SetOperatorNotice(&recorder);
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData(), 1), 1);

    QCOMPARE(store.GetInt("A", "a", 0), 1); // found before the empty key
    QCOMPARE(recorder.Texts().size(), 0);
    QCOMPARE(store.GetInt("A", "x", 0), 2); // the walk passes it and goes on
    QCOMPARE(recorder.Texts(), QStringList{QStringLiteral("GetValuePosition - Empty szKey in m_arValues !")});
    QCOMPARE(store.GetInt("B", "y", 0), 3);
    QCOMPARE(recorder.Texts().size(), 1);
    SetOperatorNotice(nullptr);
}

void TestIniDocument::trimBlanks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("trimmed");
    QTest::newRow("blanks and tabs both sides") << QByteArray(" \t a b \t ") << QByteArray("a b");
    QTest::newRow("trailing CR and LF") << QByteArray("x\r\n") << QByteArray("x");
    QTest::newRow("leading CR stays") << QByteArray("\rx") << QByteArray("\rx");
    QTest::newRow("only blanks") << QByteArray(" \t ") << QByteArray("");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void TestIniDocument::trimBlanks()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, trimmed);
    char buffer[32];
    qstrncpy(buffer, text.constData(), sizeof buffer);
    SettingsStore::TrimBlanks(buffer);
    QCOMPARE(QByteArray(buffer), trimmed);
}

// Shows when document mode touches the disk: not after reads alone and not at a write, but on
// changing to another file and on destruction. The second document is never saved explicitly, so
// its content after the block was written as the store went away.
void TestIniDocument::writeBackTiming()
{
    const QString first = path();
    const QString second = m_dir->filePath(QStringLiteral("second.ini"));
    QFile::remove(first);
    QFile::remove(second);
    {
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(first).constData(), 1), 1);
        QCOMPARE(store.GetInt("A", "x", 9), 9);
    }
    QVERIFY2(!QFile::exists(first), "an unchanged document is not written");
    {
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(first).constData(), 1), 1);
        QCOMPARE(store.WriteInt("A", "x", 1), 1);
        QVERIFY2(!QFile::exists(first), "document mode writes at save time only");
        // Taking another file saves the changed document first.
        QCOMPARE(store.SetIniFile(Local(second).constData(), 1), 1);
        QCOMPARE(ReadFile(first), QByteArray("[A]\nx=1\n"));
        QCOMPARE(store.WriteString("B", "y", "2"), 1);
    }
    QCOMPARE(ReadFile(second), QByteArray("[B]\ny=2\n"));
    QCOMPARE(Entries(m_dir->path()), (QStringList{QStringLiteral("doc.ini"), QStringLiteral("second.ini")}));
}

void TestIniDocument::failures()
{
    SettingsStore store;
    QCOMPARE(store.SaveIniFile(), 0);
    QCOMPARE(store.Status(), 124);
    QCOMPARE(store.SetIniFile("", 1), 0);
    QCOMPARE(store.Status(), 101);
    QCOMPARE(store.SaveIniFile(), 0);
    QCOMPARE(store.Status(), 101);

    QCOMPARE(store.SetIniFile(Local(path()).constData(), 0), 1);
    QCOMPARE(store.SaveIniFile(), 0); // document mode is off
    QCOMPARE(store.Status(), 124);

    // A folder that does not exist cannot take the file.
    const QByteArray nowhere = Local(m_dir->filePath(QStringLiteral("missing/doc.ini")));
    // Loading succeeds because a missing file counts as an empty document, and the write only
    // changes memory. The missing folder is noticed at the save, so a successful write does not
    // mean the value can be stored.
    QCOMPARE(store.SetIniFile(nowhere.constData(), 1), 1);
    QCOMPARE(store.WriteString("A", "x", "1"), 1);
    QCOMPARE(store.SaveIniFile(), 0);
    QCOMPARE(store.Status(), 124);
    QCOMPARE(store.SetIniFile(Local(path()).constData(), 0), 1); // drops the unsaveable document

    // Names that would read back as something else are refused.
    QCOMPARE(store.SetIniFile(Local(path()).constData(), 1), 1);
    // A bracket in the section name would end the header early, x=y would split into key x and
    // value y, a leading semicolon would make the line a comment, and a line break would make two
    // lines of it. The size check at the end shows that a refused write leaves no entry behind.
    QCOMPARE(store.WriteString("A]", "x", "1"), 0);
    QCOMPARE(store.WriteString("A", "x=y", "1"), 0);
    QCOMPARE(store.WriteString("A", "; x", "1"), 0);
    QCOMPARE(store.WriteString("A", "x\ny", "1"), 0);
    QCOMPARE(store.WriteString("", "x", "1"), 0);
    QCOMPARE(store.Values().size(), size_t(0));
}

QTEST_GUILESS_MAIN(TestIniDocument)
#include "tst_inidocument.moc"
