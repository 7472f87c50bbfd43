// Registry mode on the stand-in file: key paths as sections, strings and dwords as values.

#include "common/settings/settingsstore.h"
#include "settingsfixture.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace ryx;
using namespace settingstest;

namespace {

// Tests the registry mode of SettingsStore, where an INI-like file takes the place of the
// registry: section names are full key paths and a dword: prefix marks numbers. init writes the
// sample file anew before each test or data row and points the stores at it through a static
// setting, which cleanup clears. A store opens a key with OpenRegistryKey or in its constructor,
// and the section argument of later calls names a subkey below it. The tests read, enumerate and
// write values, and pin the results and status codes for keys, values or files that are absent.
const QByteArray kLongName = QByteArray(64, 'N');

// Nearly every test depends on these entries and their order. Software\Microsoft has no section of
// its own and exists only as the parent of others, Broken has no valid hex digits, and the comment
// on top lets writes check that it survives. kLongName must be defined earlier in the file, since
// globals of one file are initialised in order.
const QByteArray kRegistry = "; stand-in for HKEY_LOCAL_MACHINE\n"
                             "[Software\\Microsoft\\SourceSafe]\n"
                             "SCCServerPath=C:\\VSS\\win32\\SSSCC.DLL\n"
                             "Counter=dword:0000002a\n"
                             "Negative=dword:ffffffff\n"
                             "Short=abc\n"
                             "Broken=dword:xyz\n"
                             "[Software\\Microsoft\\SourceSafe\\Databases]\n"
                             "Main=C:\\VSS\\Main\n"
                             "Second Db=D:\\VSS\\Second\n"
                             "Count=dword:00000002\n"
                             "[Software\\Long]\n" +
                             kLongName + "=x\n";

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    // Qt Test calls this even after a failed test, so the static path never stays set for the next
    // one.
    void cleanup() { SettingsStore::SetRegistryFile(QString()); }

    void openRegistryKey_data();
    void openRegistryKey();
    void openingConstructor_data();
    void openingConstructor();
    void getString_data();
    void getString();
    void getInt_data();
    void getInt();
    void enumValue();
    void enumValueData();
    void writes();
    void unopenedStore();
    void noRegistryFile();

private:
    QString registryPath() const { return m_dir.filePath(QStringLiteral("registry.ini")); }

    QTemporaryDir m_dir;
};

void TestRegistry::init()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(WriteFile(registryPath(), kRegistry));
    SettingsStore::SetRegistryFile(registryPath());
}

void TestRegistry::openRegistryKey_data()
{
    QTest::addColumn<QByteArray>("subKey");
    QTest::addColumn<int>("rootIndex");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("mode");

    // Microsoft opens because section paths continue below it after a backslash. Micro matches the
    // same paths as plain text but ends inside a name, so it is refused. In all rows that fail,
    // the mode stays 0.
    QTest::newRow("key above a section") << QByteArray("Microsoft") << 0 << 1 << 0 << 1;
    QTest::newRow("key of a section") << QByteArray("Microsoft\\SourceSafe") << 0 << 1 << 0 << 1;
    QTest::newRow("names without regard to case") << QByteArray("MICROSOFT\\sourcesafe") << 0 << 1 << 0 << 1;
    QTest::newRow("trailing backslash") << QByteArray("Microsoft\\") << 0 << 1 << 0 << 1;
    QTest::newRow("missing key") << QByteArray("Borland") << 0 << 0 << 0 << 0;
    QTest::newRow("prefix of a name is not a key") << QByteArray("Micro") << 0 << 0 << 0 << 0;
    QTest::newRow("other root name") << QByteArray("Microsoft") << 1 << 0 << 0 << 0;
    QTest::newRow("empty subkey") << QByteArray("") << 0 << 0 << 103 << 0;
    QTest::newRow("root index 4") << QByteArray("Microsoft") << 4 << 0 << 101 << 0;
    QTest::newRow("negative root index") << QByteArray("Microsoft") << -1 << 0 << 101 << 0;
    // The subkey alone is 10 + 120 = 130 characters. The result is the same as for a missing key,
    // with no status of its own.
    QTest::newRow("path longer than 127 characters")
        << QByteArray("Microsoft\\" + QByteArray(120, 'x')) << 0 << 0 << 0 << 0;
}

void TestRegistry::openRegistryKey()
{
    QFETCH(QByteArray, subKey);
    QFETCH(int, rootIndex);
    QFETCH(int, result);
    QFETCH(int, status);
    QFETCH(int, mode);
    SettingsStore store;
    QCOMPARE(store.OpenRegistryKey(subKey.constData(), HKEY_LOCAL_MACHINE, rootIndex), result);
    QCOMPARE(store.Status(), status);
    QCOMPARE(store.Mode(), mode);
}

void TestRegistry::openingConstructor_data()
{
    QTest::addColumn<QByteArray>("subKey");
    QTest::addColumn<int>("rootIndex");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("firstValue"); // null: no value to enumerate

    QTest::newRow("databases key") << QByteArray("Microsoft\\SourceSafe\\Databases") << 0 << 0 << QByteArray("Main");
    QTest::newRow("missing key: result code 2") << QByteArray("Microsoft\\Nope") << 0 << 2 << QByteArray();
    QTest::newRow("root index outside the table") << QByteArray("Microsoft") << 7 << 101 << QByteArray();
}

// Unlike OpenRegistryKey, the constructor sets registry mode even when the key cannot be opened,
// and reports the failure through Status() alone. Reads on such a store still work and give the
// default: "dflt" has 4 characters, while C:\VSS\Main has 11.
void TestRegistry::openingConstructor()
{
    QFETCH(QByteArray, subKey);
    QFETCH(int, rootIndex);
    QFETCH(int, status);
    QFETCH(QByteArray, firstValue);
    SettingsStore store(HKEY_LOCAL_MACHINE, rootIndex, subKey.constData(), KEY_READ);
    QCOMPARE(store.Mode(), 1); // whether or not the key opened
    QCOMPARE(store.Status(), status);
    // Zeroed so that the comparison below sees an empty name when EnumValue fails.
    char name[64] = {};
    QCOMPARE(store.EnumValue(0, name, nullptr, nullptr), firstValue.isNull() ? 0 : 1);
    QCOMPARE(QByteArray(name), firstValue.isNull() ? QByteArray() : firstValue);
    char text[32];
    QCOMPARE(store.GetString(text, "", "Main", sizeof text, "dflt"), firstValue.isNull() ? 4 : 11);
}

void TestRegistry::getString_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("text");

    const QByteArray ms = "Microsoft";
    const QByteArray path = "C:\\VSS\\win32\\SSSCC.DLL"; // 22 characters
    QTest::newRow("ss.exe folder as the source retrieval reads it")
        << ms << QByteArray("SourceSafe") << QByteArray("SCCServerPath") << 260 << path;
    QTest::newRow("database folder") << QByteArray("Microsoft\\SourceSafe") << QByteArray("Databases")
                                     << QByteArray("Main") << 190 << QByteArray("C:\\VSS\\Main");
    QTest::newRow("empty section reads the open key")
        << QByteArray("Microsoft\\SourceSafe") << QByteArray("") << QByteArray("Short") << 16 << QByteArray("abc");
    QTest::newRow("value names without regard to case")
        << ms << QByteArray("sourcesafe") << QByteArray("sccserverpath") << 260 << path;
    // The path has 22 characters and needs 23 bytes with its zero. One byte less gives the default
    // rather than a shortened path, unlike document mode, which cuts the stored value to fit.
    QTest::newRow("fits with its terminating zero")
        << ms << QByteArray("SourceSafe") << QByteArray("SCCServerPath") << 23 << path;
    QTest::newRow("one byte short: the default stays")
        << ms << QByteArray("SourceSafe") << QByteArray("SCCServerPath") << 22 << QByteArray("dflt");
    QTest::newRow("a dword is not a string")
        << ms << QByteArray("SourceSafe") << QByteArray("Counter") << 64 << QByteArray("dflt");
    QTest::newRow("missing value") << ms << QByteArray("SourceSafe") << QByteArray("Nope") << 64 << QByteArray("dflt");
    QTest::newRow("missing subkey") << ms << QByteArray("Borland") << QByteArray("Main") << 64 << QByteArray("dflt");
    // The default itself is still cut to the given size, as the last row shows. A size of 0 is
    // replaced by 128, which is below the 300 bytes of the buffer in getString.
    QTest::newRow("size 0 means 128") << ms << QByteArray("SourceSafe") << QByteArray("SCCServerPath") << 0 << path;
    QTest::newRow("default cut to size-1")
        << ms << QByteArray("SourceSafe") << QByteArray("Nope") << 3 << QByteArray("df");
}

void TestRegistry::getString()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, name);
    QFETCH(int, size);
    QFETCH(QByteArray, text);
    SettingsStore store;
    QCOMPARE(store.OpenRegistryKey(key.constData(), HKEY_LOCAL_MACHINE, 0), 1);
    char buffer[300];
    QCOMPARE(store.GetString(buffer, section.constData(), name.constData(), size, "dflt"), int(text.size()));
    QCOMPARE(QByteArray(buffer), text);
}

void TestRegistry::getInt_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("value");

    QTest::newRow("dword") << QByteArray("Counter") << 42;
    QTest::newRow("dword with the high bit") << QByteArray("Negative") << -1;
    // The bytes of "abc" with its zero are 61 62 63 00, which read as a little-endian number give
    // 0x00636261. A string too long for this conversion gives the default, as the next row shows.
    QTest::newRow("short string: its first 32 bits") << QByteArray("Short") << 0x00636261;
    QTest::newRow("string over 8 bytes") << QByteArray("SCCServerPath") << -5;
    QTest::newRow("malformed dword") << QByteArray("Broken") << -5;
    QTest::newRow("missing value") << QByteArray("Nope") << -5;
}

void TestRegistry::getInt()
{
    QFETCH(QByteArray, name);
    QFETCH(int, value);
    SettingsStore store;
    QCOMPARE(store.OpenRegistryKey("Microsoft", HKEY_LOCAL_MACHINE, 0), 1);
    QCOMPARE(store.GetInt("SourceSafe", name.constData(), -5), value);
    // -5 stands for the default and is no value in the file. GetBool returns it unchanged, while
    // each number actually read here is non-zero and becomes 1, including -1.
    QCOMPARE(store.GetBool("SourceSafe", name.constData(), -5), value == -5 ? -5 : 1);
}

void TestRegistry::enumValue()
{
    SettingsStore store(HKEY_LOCAL_MACHINE, 0, "Microsoft\\SourceSafe\\Databases", KEY_READ);
    QStringList names;
    // EnumValue is given no size for the name, so callers have to provide the 64 bytes it counts
    // on.
    char name[64];
    // Indexes follow the order in the file. The loop ends at the first 0, and the status then
    // tells a normal end of the list from a failure.
    for (int i = 0; store.EnumValue(i, name, nullptr, nullptr); ++i)
        names << QString::fromUtf8(name);
    QCOMPARE(names, (QStringList{"Main", "Second Db", "Count"}));
    QCOMPARE(store.Status(), int(RegistryNoMoreItems));
    QCOMPARE(store.EnumValue(-1, name, nullptr, nullptr), 0);

    SettingsStore above(HKEY_LOCAL_MACHINE, 0, "Microsoft", KEY_READ);
    QCOMPARE(above.Status(), 0);
    QCOMPARE(above.EnumValue(0, name, nullptr, nullptr), 0); // values live in the subkeys

    // The only value name under this key has 64 characters, so with its terminating zero it does
    // not fit the name buffer. The call fails instead of returning a cut name.
    SettingsStore longNames(HKEY_LOCAL_MACHINE, 0, "Long", KEY_READ);
    QCOMPARE(longNames.EnumValue(0, name, nullptr, nullptr), 0);
    QCOMPARE(longNames.Status(), int(RegistryMoreData));

    SettingsStore file;
    QCOMPARE(file.SetIniFile(Local(registryPath()).constData()), 1);
    QCOMPARE(file.EnumValue(0, name, nullptr, nullptr), 0); // not in registry mode
}

void TestRegistry::enumValueData()
{
    SettingsStore store(HKEY_LOCAL_MACHINE, 0, "Microsoft\\SourceSafe\\Databases", KEY_READ);
    char name[64];
    char data[32];
    // The length works both ways: it holds the buffer size before the call and the size of the
    // value after it, so it is set again before each call. For a string the count includes the
    // zero, 11 + 1 = 12 for C:\VSS\Main.
    unsigned long length = sizeof data;
    QCOMPARE(store.EnumValue(0, name, data, &length), 1);
    QCOMPARE(length, 12ul); // with its terminating zero
    QCOMPARE(QByteArray(data, int(length)), QByteArray("C:\\VSS\\Main\0", 12));

    length = sizeof data;
    QCOMPARE(store.EnumValue(2, name, data, &length), 1);
    QCOMPARE(length, 4ul);
    // A dword is delivered as four bytes with the lowest first, not as the text after dword: in
    // the file.
    QCOMPARE(QByteArray(data, 4), QByteArray("\x02\x00\x00\x00", 4));

    // Too small a buffer fails the call but still reports the 12 bytes needed, so a caller can
    // retry with enough room.
    length = 5;
    QCOMPARE(store.EnumValue(0, name, data, &length), 0);
    QCOMPARE(store.Status(), int(RegistryMoreData));
    QCOMPARE(length, 12ul);

    // With no data buffer the call only asks for the size, and a length of 0 is no error.
    // D:\VSS\Second has 13 characters, 14 bytes with the zero.
    length = 0;
    QCOMPARE(store.EnumValue(1, name, nullptr, &length), 1);
    QCOMPARE(length, 14ul);
}

void TestRegistry::writes()
{
    {
        SettingsStore store;
        QCOMPARE(store.OpenRegistryKey("Microsoft\\SourceSafe", HKEY_LOCAL_MACHINE, 0), 1);
        QCOMPARE(store.WriteString("Databases", "Third", "E:\\VSS"), 1);
        QCOMPARE(store.WriteInt("", "Counter", 0x1234), 1);
        QCOMPARE(store.WriteInt("", "Fresh", -2), 1);
        // An absent subkey is not created, and the call still succeeds.
        QCOMPARE(store.WriteString("Absent", "x", "y"), 1);
        QCOMPARE(store.GetInt("", "Counter", 0), 0x1234);
        QCOMPARE(store.GetInt("", "Fresh", 0), -2);
        char text[32];
        QCOMPARE(store.GetString(text, "Databases", "Third", sizeof text, nullptr), 6);
        QCOMPARE(QByteArray(text), QByteArray("E:\\VSS"));
    }
    const QByteArray file = ReadFile(registryPath());
    // Numbers are stored as eight lowercase hex digits, so -2 becomes fffffffe and reads back as
    // -2. A new value goes to the end of its section, which is why Third follows Count.
    QVERIFY(file.contains("Counter=dword:00001234\n"));
    QVERIFY(file.contains("Fresh=dword:fffffffe\n"));
    QVERIFY(file.contains("Count=dword:00000002\nThird=E:\\VSS\n"));
    QVERIFY(!file.contains("Absent"));
    QVERIFY(file.startsWith("; stand-in for HKEY_LOCAL_MACHINE\n"));

    // Writes through a store whose key did not open are refused with 100, whether OpenRegistryKey
    // or the constructor was used. The constructor case matters because that store is in registry
    // mode all the same. The final comparison with the earlier copy shows that neither attempt
    // changed the file.
    SettingsStore failed;
    QCOMPARE(failed.OpenRegistryKey("Nope", HKEY_LOCAL_MACHINE, 0), 0);
    QCOMPARE(failed.WriteString("", "x", "y"), 0);
    QCOMPARE(failed.Status(), 100);

    SettingsStore missing(HKEY_LOCAL_MACHINE, 0, "Nope", KEY_ALL_ACCESS);
    QCOMPARE(missing.WriteInt("", "x", 1), 0);
    QCOMPARE(missing.Status(), 100);
    QCOMPARE(ReadFile(registryPath()), file);
}

// A store with nothing opened answers reads with the default and leaves the status at 0, so a
// caller cannot tell this from a missing value. Writes do report it, with 100, and a null buffer
// gives 122.
void TestRegistry::unopenedStore()
{
    SettingsStore store;
    QCOMPARE(store.Mode(), 0);
    QCOMPARE(store.Status(), 0);
    char text[16];
    QCOMPARE(store.GetString(text, "A", "b", sizeof text, "dflt"), 4);
    QCOMPARE(QByteArray(text), QByteArray("dflt"));
    QCOMPARE(store.GetString(nullptr, "A", "b", sizeof text, "dflt"), 0);
    QCOMPARE(store.Status(), 122);
    QCOMPARE(store.GetInt("A", "b", 3), 3);
    QCOMPARE(store.WriteString("A", "b", "c"), 0);
    QCOMPARE(store.Status(), 100);
    QCOMPARE(store.WriteInt("A", "b", 1), 0);
    QCOMPARE(store.Status(), 100);
    QCOMPARE(store.EnumValue(0, text, nullptr, nullptr), 0);
    QCOMPARE(store.DeleteIniFile(), 0);
}

// A missing file behaves like a registry without the key: opening fails, reads give the default,
// and a write is refused rather than creating the file.
void TestRegistry::noRegistryFile()
{
    QVERIFY(QFile::remove(registryPath()));
    SettingsStore store;
    QCOMPARE(store.OpenRegistryKey("Microsoft", HKEY_LOCAL_MACHINE, 0), 0);
    SettingsStore opened(HKEY_LOCAL_MACHINE, 0, "Microsoft", KEY_READ);
    QCOMPARE(opened.Status(), int(RegistryNotFound));
    char text[16];
    QCOMPARE(opened.GetString(text, "SourceSafe", "SCCServerPath", sizeof text, nullptr), 0);
    QCOMPARE(opened.WriteString("SourceSafe", "x", "y"), 0);
    QVERIFY(!QFile::exists(registryPath()));

    // The default place is the program folder.
    SettingsStore::SetRegistryFile(QString());
    QCOMPARE(SettingsStore::RegistryFile(),
             QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath() + QStringLiteral("/registry.ini"));
}

// RegistryFile's default needs the path of the program, which Qt provides only once an application
// object exists. This main creates a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
