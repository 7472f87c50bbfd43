// A settings file as an administrator writes it: the store's writes change only their own lines,
// and what was edited by hand meanwhile is read.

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

// One WriteString call of a table row. Section and key are unowned pointers, so what they point at
// must outlive the table, as string literals do; the value owns its bytes because some rows build
// it at run time.
struct Write
{
    const char* section;
    const char* key;
    QByteArray value;
};

} // namespace

// Makes the list known to Qt's meta-type system so that it can be a column of a test table; the
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<Write>)

class TestHandEdits : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row; replacing the pointer also
    // deletes the previous folder, so no row sees another's hand.ini.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void writesKeepTheRest_data();
    void writesKeepTheRest();
    void reads_data();
    void reads();
    void handEditIsRead();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("hand.ini")); }

    std::unique_ptr<QTemporaryDir> m_dir; // a fresh folder for each test
};

void TestHandEdits::writesKeepTheRest_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<Write>>("writes");
    QTest::addColumn<QByteArray>("saved");

    QTest::newRow("comment under a header, blanks around =, keyless section")
        << QByteArray("[A]\n; note\nx = 1\n\n[B]\n") << QList<Write>{{"A", "y", "2"}}
        << QByteArray("[A]\n; note\nx = 1\ny=2\n\n[B]\n");
    // The second [A] already holds a z, yet the write adds z=4 behind the last key of the first
    // one and leaves z=3 alone.
    QTest::newRow("repeated section: the first takes the key, the second stays")
        << QByteArray("[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n") << QList<Write>{{"A", "z", "4"}}
        << QByteArray("[A]\nx=1\nz=4\n[B]\ny=2\n[A]\nz=3\n");
    QTest::newRow("keys before the first header stay before it")
        << QByteArray("; top\ntop=1\n[A]\nx=1\n") << QList<Write>{{"A", "x", "2"}}
        << QByteArray("; top\ntop=1\n[A]\nx=2\n");
    // The rewritten line ends in a bare LF, while the untouched lines keep CR LF.
    QTest::newRow("CR LF of the other lines kept")
        << QByteArray("[A]\r\nx=1\r\ny=1\r\n") << QList<Write>{{"A", "y", "2"}} << QByteArray("[A]\r\nx=1\r\ny=2\n");
    // The write to A must find the section despite the blanks in its brackets, and the new line
    // goes behind the indented key.
    QTest::newRow("header with blanks and text after the bracket kept")
        << QByteArray("  [ A ] trailing\n\tkey\t=  v a l  \n") << QList<Write>{{"A", "n", "1"}}
        << QByteArray("  [ A ] trailing\n\tkey\t=  v a l  \nn=1\n");
    QTest::newRow("new key before the blank line and comment of the next section")
        << QByteArray("[A]\nx=1\n\n; about B\n[B]\ny=2\n") << QList<Write>{{"A", "z", "3"}}
        << QByteArray("[A]\nx=1\nz=3\n\n; about B\n[B]\ny=2\n");
    QTest::newRow("section followed only by keyless sections")
        << QByteArray("[A]\nx=1\n[B]\n[C]\n") << QList<Write>{{"A", "z", "3"}}
        << QByteArray("[A]\nx=1\nz=3\n[B]\n[C]\n");
    // Names match without regard to ASCII case: PORT changes the value of Port, and server finds
    // the same section, where NewKey is added as spelled in the call.
    QTest::newRow("names keep the case first written")
        << QByteArray("[Server]\nPort=1\n") << QList<Write>{{"SERVER", "PORT", "2"}, {"server", "NewKey", "n"}}
        << QByteArray("[Server]\nPort=2\nNewKey=n\n");
    const QByteArray longValue(600, 'v');
    QTest::newRow("600-character value kept and written whole")
        << QByteArray("[A]\nx=" + longValue + "\n") << QList<Write>{{"A", "y", longValue}}
        << QByteArray("[A]\nx=" + longValue + "\ny=" + longValue + "\n");
    const QByteArray longLine = "# " + QByteArray(1500, 'a');
    QTest::newRow("line of 1502 characters stays one line")
        << QByteArray(longLine + "\n[A]\nx=1\n") << QList<Write>{{"A", "x", "2"}}
        << QByteArray(longLine + "\n[A]\nx=2\n");
    QTest::newRow("line with nothing before its = kept")
        << QByteArray("[A]\na=1\n=orphan\nx=2\n") << QList<Write>{{"A", "x", "3"}}
        << QByteArray("[A]\na=1\n=orphan\nx=3\n");
}

void TestHandEdits::writesKeepTheRest()
{
    QFETCH(QByteArray, input);
    QFETCH(QList<Write>, writes);
    QFETCH(QByteArray, saved);
    QVERIFY(WriteFile(path(), input));
    // Records the operator notices raised while the store opens and writes the file; the test
    // expects none.
    RecordingNotice recorder;
    SetOperatorNotice(&recorder);
    {
        // The store is destroyed at the end of this block, so the file and the notices are checked
        // after anything its destructor does.
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
        for (const Write& w : writes)
            QCOMPARE(store.WriteString(w.section, w.key, w.value.constData()), 1);
    }
    SetOperatorNotice(nullptr);
    QCOMPARE(ReadFile(path()), saved);
    QCOMPARE(recorder.Texts(), QStringList{});
}

void TestHandEdits::reads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value"); // null: not found

    // 70 characters. The second row looks up the first 63 of them, which would succeed if names
    // were cut to that length.
    const QByteArray longKey = QByteArray(63, 'k') + "1234567";
    QTest::newRow("70-character key by its whole name")
        << QByteArray("[A]\n" + longKey + "=after\n") << QByteArray("A") << longKey << QByteArray("after");
    QTest::newRow("... and not by its first 63 characters")
        << QByteArray("[A]\n" + longKey + "=after\n") << QByteArray("A") << longKey.left(63) << QByteArray();
    // The file's name starts with C3 A9 and the one looked up with C3 89, the lower and upper case
    // of one accented letter. Case is ignored for ASCII letters only, so the key is not found.
    QTest::newRow("UTF-8 names differ by more than ASCII case")
        << QByteArray("[A]\n\xc3\xa9t\xc3\xa9=1\n") << QByteArray("A") << QByteArray("\xc3\x89t\xc3\xa9")
        << QByteArray();
    QTest::newRow("a key after a line with nothing before its =")
        << QByteArray("[A]\na=1\n=orphan\nx=2\n") << QByteArray("A") << QByteArray("x") << QByteArray("2");
    QTest::newRow("600-character value whole") << QByteArray("[A]\nx=" + QByteArray(600, 'v') + "\n") << QByteArray("A")
                                               << QByteArray("x") << QByteArray(600, 'v');
}

void TestHandEdits::reads()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QVERIFY(WriteFile(path(), file));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    char buffer[1024];
    store.GetString(buffer, section.constData(), key.constData(), sizeof buffer, "missing");
    // A null value in the table stands for a key that is not found, as distinct from an empty
    // value; GetString then has to deliver its default text.
    QCOMPARE(QByteArray(buffer), value.isNull() ? QByteArray("missing") : value);
}

// A store that lives on while the administrator edits the file sees the edit, and its next write
// keeps it.
void TestHandEdits::handEditIsRead()
{
    QVERIFY(WriteFile(path(), "[A]\nx=1\n"));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(path()).constData()), 1);
    QCOMPARE(store.GetInt("A", "x", 0), 1);
    // The file is replaced while the store stays open, and SetIniFile is not called again, so
    // reading 22 next shows that the store noticed the change.
    QVERIFY(WriteFile(path(), "; by hand\n[A]\nx = 22\nkept=yes\n"));
    QCOMPARE(store.GetInt("A", "x", 0), 22);
    // The new key goes behind kept=yes, the last key of the edited section; a write based on the
    // content first read would lose the comment, the 22 and kept.
    QCOMPARE(store.WriteInt("A", "y", 3), 1);
    QCOMPARE(ReadFile(path()), QByteArray("; by hand\n[A]\nx = 22\nkept=yes\ny=3\n"));
}

QTEST_GUILESS_MAIN(TestHandEdits)
#include "tst_handedits.moc"
