// Protected strings: secret-box values under a per-user key in the (test's own) data folder.

#include "common/settings/protect.h"
#include "common/settings/settingsstore.h"
#include "settingsfixture.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace ryx;
using namespace settingstest;

// Checks that a value protected under the key file comes back unchanged, that one which cannot be
// restored gives the caller's default, and that the key is made once and then reused. initTestCase
// has to redirect the data folder before anything is protected, because the first ProtectString
// creates the key there. init then removes the key and the settings file before each test and data
// row, so each starts without a key. Most checks go through SettingsStore; the key file tests call
// ProtectString and UnprotectString directly.
class TestProtect : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void roundTrip_data();
    void roundTrip();
    void readCutToSize();
    void plainValueAccepted();
    void unrestorableReadsAsDefault_data();
    void unrestorableReadsAsDefault();
    void keyFile();
    void keyCreatedOnceUnderRace();
    void noKeyNoClearText();
    void registryMode();

private:
    QString keyPath() const { return m_data.filePath(QStringLiteral("ryx/protect.key")); }
    QString iniPath() const { return m_files.filePath(QStringLiteral("settings.ini")); }

    // Both folders last for the whole run, so a test that creates anything other than the two
    // files init deletes has to clear it away itself or leave it harmless to later tests.
    QTemporaryDir m_data;
    QTemporaryDir m_files;
};

void TestProtect::initTestCase()
{
    // The key lives in a folder of this test alone, never in the user's data folder.
    QVERIFY(m_data.isValid());
    QVERIFY(m_files.isValid());
    qputenv("XDG_DATA_HOME", Local(m_data.path()));
    // Makes sure that Qt follows the variable on this platform. If initTestCase fails, Qt Test
    // runs none of the test functions, so a key in the user's own folder is left alone.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), m_data.path());
}

void TestProtect::init()
{
    QFile::remove(keyPath());
    QFile::remove(iniPath());
}

void TestProtect::roundTrip_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("password") << QByteArray("s3cret!");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("INI characters") << QByteArray("a=b;c #d [e]");
    QTest::newRow("blanks at both ends") << QByteArray("  padded  ");
    QTest::newRow("UTF-8") << QByteArray("\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c");
    // Base64 turns 400 bytes into 536 characters even before the nonce and the mark are added.
    QTest::newRow("200 characters") << QByteArray(200, 'p');
    // Its protected form is longer than 500 characters, and is read back whole.
    QTest::newRow("400 characters") << QByteArray(400, 'p');
}

void TestProtect::roundTrip()
{
    QFETCH(QByteArray, value);
    {
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
        QCOMPARE(store.WriteProtectedString("Server", "VssPassword", value.constData()), 1);
    }
    const QByteArray file = ReadFile(iniPath());
    QVERIFY(file.startsWith("[Server]\nVssPassword=ryxprot1:"));
    // A search for an empty value would match any file, so that row is left out. Trimming widens
    // the check: "padded" is found even if the blanks around it were dropped on the way to the
    // file.
    if (!value.trimmed().isEmpty())
        QVERIFY2(!file.contains(value.trimmed()), "the value is not in the file in clear");

    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
    char buffer[500];
    QCOMPARE(store.GetProtectedString(buffer, "Server", "VssPassword", sizeof buffer, "dflt"), int(value.size()));
    QCOMPARE(QByteArray(buffer), value);
    // Each write gets its own nonce.
    QVERIFY(ProtectString(value) != ProtectString(value));
}

void TestProtect::readCutToSize()
{
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
    QCOMPARE(store.WriteProtectedString("S", "P", "abcdefgh"), 1);
    char buffer[8];
    // The size limits the restored text, not the longer protected form: 4 leaves room for "abc"
    // and the terminating zero. A missing value cuts the default in the same way, and a null
    // default gives an empty string.
    QCOMPARE(store.GetProtectedString(buffer, "S", "P", 4, nullptr), 3);
    QCOMPARE(QByteArray(buffer), QByteArray("abc"));
    QCOMPARE(store.GetProtectedString(buffer, "S", "Missing", 4, "default"), 3);
    QCOMPARE(QByteArray(buffer), QByteArray("def"));
    QCOMPARE(store.GetProtectedString(buffer, "S", "Missing", sizeof buffer, nullptr), 0);
    QCOMPARE(QByteArray(buffer), QByteArray());
}

void TestProtect::plainValueAccepted()
{
    QVERIFY(WriteFile(iniPath(), "[Server]\nVssPassword=plain old\n"));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
    char buffer[64];
    // A value without the ryxprot1: mark is returned as it stands, so settings stored in clear
    // remain readable.
    QCOMPARE(store.GetProtectedString(buffer, "Server", "VssPassword", sizeof buffer, "dflt"), 9);
    QCOMPARE(QByteArray(buffer), QByteArray("plain old"));
    QVERIFY2(!QFile::exists(keyPath()), "reading a plain value makes no key");
}

void TestProtect::unrestorableReadsAsDefault_data()
{
    QTest::addColumn<QByteArray>("damage"); // what replaces the stored text; empty: another key file

    QTest::newRow("another account's key") << QByteArray();
    QTest::newRow("damaged base64") << QByteArray("ryxprot1:@@@@not base64@@@@");
    QTest::newRow("too short for a nonce") << QByteArray("ryxprot1:AAAA");
    QTest::newRow("mark only") << QByteArray("ryxprot1:");
}

void TestProtect::unrestorableReadsAsDefault()
{
    QFETCH(QByteArray, damage);
    {
        SettingsStore store;
        QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
        QCOMPARE(store.WriteProtectedString("S", "P", "secret"), 1);
    }
    // The value was sealed with the key made by the write above. Replacing that key by another of
    // the right size leaves the stored text intact, so only the check made while opening the box
    // can reject it.
    if (damage.isEmpty())
        QVERIFY(WriteFile(keyPath(), QByteArray(32, '\x5a')));
    else
        QVERIFY(WriteFile(iniPath(), "[S]\nP=" + damage + "\n"));

    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
    char buffer[64];
    QCOMPARE(store.GetProtectedString(buffer, "S", "P", sizeof buffer, "dflt"), 4);
    QCOMPARE(QByteArray(buffer), QByteArray("dflt"));

    // A stored value with a flipped cipher byte does not restore either.
    QByteArray stored = ProtectString("secret");
    QByteArray plain;
    QVERIFY(UnprotectString(stored, &plain));
    QCOMPARE(plain, QByteArray("secret"));
    // The mark ryxprot1: is 9 characters long, and base64 follows it. Flipping the lowest bit of
    // the last byte keeps the length and encoding valid, so the refusal comes from the
    // authentication of the secret box.
    QByteArray raw = QByteArray::fromBase64(stored.mid(9));
    raw[raw.size() - 1] = char(raw[raw.size() - 1] ^ 1);
    QVERIFY(!UnprotectString("ryxprot1:" + raw.toBase64(), &plain));
}

void TestProtect::keyFile()
{
    QVERIFY(!QFile::exists(keyPath()));
    const QByteArray stored = ProtectString("x");
    QVERIFY(IsProtectedString(stored));
    QVERIFY(!IsProtectedString("x"));
    QCOMPARE(ModeOf(keyPath()), 0600);
    QCOMPARE(ModeOf(QFileInfo(keyPath()).path()), 0700);
    const QByteArray key = ReadFile(keyPath());
    QCOMPARE(key.size(), 32);
    QVERIFY(ProtectString("y").size() > 0);
    QCOMPARE(ReadFile(keyPath()), key); // made once, then reused
    QCOMPARE(Entries(QFileInfo(keyPath()).path()), QStringList{QStringLiteral("protect.key")});

    // A key file of the wrong size is not used, and not overwritten.
    QVERIFY(WriteFile(keyPath(), "short"));
    QByteArray plain;
    QVERIFY(!UnprotectString(stored, &plain));
    QVERIFY(ProtectString("z").isEmpty());
    QCOMPARE(ReadFile(keyPath()), QByteArray("short"));
}

// init has removed the key, so the threads can all find it missing and try to create one. Each
// thread writes to its own array slot and is joined before the results are read, so no lock is
// needed. A value sealed with a key that lost the race would fail to restore here.
void TestProtect::keyCreatedOnceUnderRace()
{
    constexpr int kThreads = 8;
    QByteArray results[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&results, i] { results[i] = ProtectString("same"); });
    for (std::thread& t : threads)
        t.join();
    // Every value was made with the one key that stayed.
    for (const QByteArray& stored : results) {
        QByteArray plain;
        QVERIFY(UnprotectString(stored, &plain));
        QCOMPARE(plain, QByteArray("same"));
    }
    QCOMPARE(Entries(QFileInfo(keyPath()).path()), QStringList{QStringLiteral("protect.key")});
}

void TestProtect::noKeyNoClearText()
{
    // A folder where the key file should be: no key can be made or read.
    QVERIFY(QDir().mkpath(keyPath()));
    SettingsStore store;
    QCOMPARE(store.SetIniFile(Local(iniPath()).constData()), 1);
    QCOMPARE(store.WriteProtectedString("S", "P", "secret"), 0);
    QVERIFY(!QFile::exists(iniPath()));
    // The QFile::remove in init cannot delete a folder, so without this line the later tests would
    // have no usable key either. It also means that the unopened store below is refused for being
    // unopened, not for lack of a key.
    QVERIFY(QDir(keyPath()).removeRecursively());

    SettingsStore unopened;
    QCOMPARE(unopened.WriteProtectedString("S", "P", "secret"), 0);
    QCOMPARE(unopened.Status(), 100);
}

void TestProtect::registryMode()
{
    const QString registry = m_files.filePath(QStringLiteral("registry.ini"));
    QVERIFY(WriteFile(registry, "[Software\\Ryx]\nOld=plain\n"));
    // This setting is static and applies to every store in the process, so it is put back at the
    // end. An empty section name in the calls below means the opened key itself, here
    // Software\Ryx.
    SettingsStore::SetRegistryFile(registry);
    SettingsStore store;
    QCOMPARE(store.OpenRegistryKey("Ryx", HKEY_LOCAL_MACHINE, 0), 1);
    QCOMPARE(store.WriteProtectedString("", "Secret", "hidden"), 1);
    char buffer[32];
    QCOMPARE(store.GetProtectedString(buffer, "", "Secret", sizeof buffer, nullptr), 6);
    QCOMPARE(QByteArray(buffer), QByteArray("hidden"));
    QCOMPARE(store.GetProtectedString(buffer, "", "Old", sizeof buffer, nullptr), 5);
    QVERIFY(!ReadFile(registry).contains("hidden"));
    QCOMPARE(store.GetProtectedString(nullptr, "", "Old", sizeof buffer, nullptr), 0);
    QCOMPARE(store.Status(), 122);
    SettingsStore::SetRegistryFile(QString());
}

QTEST_GUILESS_MAIN(TestProtect)
#include "tst_protect.moc"
