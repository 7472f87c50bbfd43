// RyxClient.ini: load, save all, save main project, field cuts and the protected password.
#include "client/core/clientconfig.h"
#include "common/util/utils.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ryx;

// Runs LoadClientConfig, SaveClientConfig and SaveMainProject on a real settings file and checks
// both the loaded fields and the bytes on disk. init gives each test function and each data row a
// new folder, and m_path ties WriteFile, ReadFile and the configs made by Fresh to the one file in
// it. A usual test writes text, loads it, saves, and then loads into a second Fresh config, so the
// values compared can only have come from the file. The raw text is searched where a load would
// hide the difference: key order, foreign keys, or a password left readable.
class TestClientConfig : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void missingFileGivesDefaults();
    void saveAndLoadRoundTrip();
    void loadedValues_data();
    void loadedValues();
    void plainPasswordIsStoredProtectedAtNextSave();
    void saveMainProjectWritesThatKeyAlone();
    void saveKeepsOtherSectionsAndKeys();
    void tlsKeysAreReadButNeverWritten();
    void savedFileIsOwnerOnly_data();
    void savedFileIsOwnerOnly();

private:
    void WriteFile(const QByteArray& text);
    QByteArray ReadFile() const;
    ClientConfig Fresh() const;

    // Owns the folder on disk. Assigning a new one in init deletes the previous folder with its
    // contents, so no row sees a file left by an earlier one.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Kept in the file system's encoding because SettingsFile is a char array; the QFile helpers
    // decode it again.
    QByteArray m_path;
};

// Qt Test calls this before every test function and every data row. It only names the file and
// does not create it, which missingFileGivesDefaults relies on.
void TestClientConfig::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_path = QFile::encodeName(m_dir->filePath("RyxClient.ini"));
}

// Replaces the whole file. The QFile destructor flushes and closes it, so the text is on disk
// before the code under test opens it. A failed QVERIFY returns from this helper, not from the
// calling test.
void TestClientConfig::WriteFile(const QByteArray& text)
{
    QFile file(QFile::decodeName(m_path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

QByteArray TestClientConfig::ReadFile() const
{
    QFile file(QFile::decodeName(m_path));
    // A file that cannot be opened reads as empty, which would satisfy a bare !contains check; the
    // tests therefore pair such checks with one that needs real content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns default settings that differ only in pointing at the test's file, so nothing carries
// over from a config used earlier in the same test.
ClientConfig TestClientConfig::Fresh() const
{
    ClientConfig config;
    CopyCut(config.SettingsFile, m_path.constData(), sizeof config.SettingsFile);
    return config;
}

void TestClientConfig::missingFileGivesDefaults()
{
    ClientConfig config = Fresh();
    // Without these stale values the test would pass even if a load with no file left the struct
    // alone, since a new ClientConfig may already hold the defaults.
    CopyCut(config.Server, "stale", sizeof config.Server);
    config.Port = 5;
    LoadClientConfig(config);
    QCOMPARE(QByteArray(config.Server), QByteArray());
    QCOMPARE(config.Port, 27072);
    QCOMPARE(config.WriteLog, 0);
    QCOMPARE(config.AutoUpdate, 0);
    QCOMPARE(QByteArray(config.UserLogin), QByteArray());
    QCOMPARE(QByteArray(config.UserPassword), QByteArray());
    QCOMPARE(QByteArray(config.MainProject), QByteArray());
}

void TestClientConfig::saveAndLoadRoundTrip()
{
    ClientConfig config = Fresh();
    CopyCut(config.Server, "build.example.org", sizeof config.Server);
    config.Port = 27100;
    config.AutoUpdate = 1;
    config.WriteLog = 1;
    CopyCut(config.UserLogin, "anna", sizeof config.UserLogin);
    CopyCut(config.UserPassword, "s3cret pass", sizeof config.UserPassword);
    CopyCut(config.MainProject, "My Proj", sizeof config.MainProject);
    SaveClientConfig(config);

    const QByteArray text = ReadFile();
    // Searching for the part before the blank finds the password even if the writer quoted or
    // escaped the rest.
    QVERIFY(!text.contains("s3cret"));
    const QList<QByteArray> keys{
        "Server=", "Port=", "WriteLog=", "AutoUpdate=", "UserLogin=", "UserPassword=", "MainProject="};
    // last walks forward through the file from the section header. Each key must be found after
    // the one before it, so a wrong order fails, and so does a missing key, whose index is -1. The
    // leading line feed accepts a key only at the start of a line.
    qsizetype last = text.indexOf("[Client]");
    QVERIFY(last >= 0);
    for (const QByteArray& key : keys) {
        const qsizetype at = text.indexOf("\n" + key);
        QVERIFY2(at > last, key.constData());
        last = at;
    }
    QVERIFY(text.contains("\nPort=27100"));
    QVERIFY(text.contains("\nAutoUpdate=1"));

    ClientConfig back = Fresh();
    LoadClientConfig(back);
    QCOMPARE(QByteArray(back.Server), QByteArray("build.example.org"));
    QCOMPARE(back.Port, 27100);
    QCOMPARE(back.AutoUpdate, 1);
    QCOMPARE(back.WriteLog, 1);
    QCOMPARE(QByteArray(back.UserLogin), QByteArray("anna"));
    QCOMPARE(QByteArray(back.UserPassword), QByteArray("s3cret pass"));
    QCOMPARE(QByteArray(back.MainProject), QByteArray("My Proj"));
}

void TestClientConfig::loadedValues_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("writeLog");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("mainProject");

    // 160 characters are longer than each of the three text fields tested with it, which keep 100,
    // 39 and 55.
    const QByteArray longText(160, 'z');
    QTest::newRow("port 0 gives the default")
        << QByteArray("Port=0\n") << 27072 << 0 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("negative port gives the default")
        << QByteArray("Port=-5\n") << 27072 << 0 << QByteArray() << QByteArray() << QByteArray();
    // Shows that the default is not a lower limit for small ports: 80 is kept, while 0 and -5
    // become 27072.
    QTest::newRow("port 80 stays") << QByteArray("Port=80\n") << 80 << 0 << QByteArray() << QByteArray()
                                   << QByteArray();
    QTest::newRow("non-numeric port gives the default")
        << QByteArray("Port=abc\n") << 27072 << 0 << QByteArray() << QByteArray() << QByteArray();
    // A flag is reduced to 0 or 1 while loading, so the 7 is already gone from the struct before
    // anything is saved.
    QTest::newRow("WriteLog 7 reads as 1")
        << QByteArray("WriteLog=7\n") << 27072 << 1 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("long texts are cut to their fields")
        << QByteArray("Server=" + longText + "\nUserLogin=" + longText + "\nMainProject=" + longText + "\n") << 27072
        << 0 << longText.left(100) << longText.left(39) << longText.left(55);
}

void TestClientConfig::loadedValues()
{
    QFETCH(QByteArray, lines);
    // The section header is added here, so a row holds only its key lines.
    WriteFile("[Client]\n" + lines);
    ClientConfig config = Fresh();
    LoadClientConfig(config);
    QTEST(config.Port, "port");
    QTEST(config.WriteLog, "writeLog");
    QTEST(QByteArray(config.Server), "server");
    QTEST(QByteArray(config.UserLogin), "login");
    QTEST(QByteArray(config.MainProject), "mainProject");

    // Flags are written back as 0 or 1.
    SaveClientConfig(config);
    // The line is expected in every row, so the key must be written even when the loaded file had
    // none. The row with WriteLog=7 must now hold WriteLog=1.
    QVERIFY(ReadFile().contains(config.WriteLog ? "\nWriteLog=1" : "\nWriteLog=0"));
}

void TestClientConfig::plainPasswordIsStoredProtectedAtNextSave()
{
    WriteFile("[Client]\nServer=h\nUserPassword=oldplain\n");
    ClientConfig config = Fresh();
    LoadClientConfig(config);
    // A load must accept a password that was typed into the file by hand, without the protected
    // form.
    QCOMPARE(QByteArray(config.UserPassword), QByteArray("oldplain"));

    SaveClientConfig(config);
    QVERIFY(!ReadFile().contains("oldplain"));
    // The second load proves that the password was transformed and can be read back, not merely
    // dropped from the file.
    ClientConfig back = Fresh();
    LoadClientConfig(back);
    QCOMPARE(QByteArray(back.UserPassword), QByteArray("oldplain"));
}

void TestClientConfig::saveMainProjectWritesThatKeyAlone()
{
    WriteFile("[Client]\nServer=file.host\nPort=2000\nUserLogin=fileuser\nMainProject=Old\n");
    ClientConfig config = Fresh();
    // The file and the struct are made to differ in server, port and login, so writing more than
    // the main project would show up below as a changed value.
    LoadClientConfig(config);
    // The command line changed these for the run only.
    CopyCut(config.Server, "cmdline.host", sizeof config.Server);
    config.Port = 3000;
    CopyCut(config.UserLogin, "cmduser", sizeof config.UserLogin);
    CopyCut(config.MainProject, "Picked", sizeof config.MainProject);
    SaveMainProject(config);

    ClientConfig back = Fresh();
    LoadClientConfig(back);
    QCOMPARE(QByteArray(back.MainProject), QByteArray("Picked"));
    QCOMPARE(QByteArray(back.Server), QByteArray("file.host"));
    QCOMPARE(back.Port, 2000);
    QCOMPARE(QByteArray(back.UserLogin), QByteArray("fileuser"));
    // The file had no such key, and a full save would add one, as saveAndLoadRoundTrip shows.
    QVERIFY(!ReadFile().contains("UserPassword"));
}

void TestClientConfig::saveKeepsOtherSectionsAndKeys()
{
    // Covers two kinds of foreign text: a whole section ahead of [Client], and an unknown key
    // among the client's own.
    WriteFile("[Other]\nKeep=yes\n[Client]\nExtra=1\nServer=x\n");
    ClientConfig config = Fresh();
    LoadClientConfig(config);
    SaveClientConfig(config);
    const QByteArray text = ReadFile();
    QVERIFY(text.contains("[Other]"));
    QVERIFY(text.contains("Keep=yes"));
    QVERIFY(text.contains("Extra=1"));
}

void TestClientConfig::tlsKeysAreReadButNeverWritten()
{
    // 32 bytes make 64 hex digits, and 31 colons bring the text to 95 characters. With capitals,
    // colons and outer blanks in the file, the load must still give the bare lower-case digits.
    const QByteArray pin = QByteArray(32, '\xab').toHex(':').toUpper();
    const QByteArray file = "[Client]\nTls=1\nTlsCaFile=/etc/ryx/ca.pem\nTlsFingerprint= " + pin + " \n";
    WriteFile(file);
    ClientConfig config = Fresh();
    LoadClientConfig(config);
    QCOMPARE(config.Tls, 1);
    QCOMPARE(QByteArray(config.TlsCaFile), QByteArray("/etc/ryx/ca.pem"));
    QCOMPARE(QByteArray(config.TlsFingerprint), QByteArray(32, '\xab').toHex());

    // Changed for the run (--tls and its options): the file keeps what the administrator set.
    config.Tls = 0;
    CopyCut(config.TlsCaFile, "/tmp/other.pem", sizeof config.TlsCaFile);
    SaveClientConfig(config);
    SaveMainProject(config);
    const QByteArray text = ReadFile();
    // The original text must survive byte for byte, blanks included; keys added by the saves may
    // only follow it.
    QVERIFY2(text.startsWith(file), text.constData());
    // Each of the three TLS keys holds the word once, so a fourth hit would mean that a save had
    // appended one.
    QCOMPARE(text.count("Tls"), 3);
}

// The two flags give four rows, pairing a new and an existing file with each of the two save
// functions.
void TestClientConfig::savedFileIsOwnerOnly_data()
{
    QTest::addColumn<bool>("existing"); // a file open to all before the save
    QTest::addColumn<bool>("wholeConfig");
    QTest::newRow("new file, save all") << false << true;
    QTest::newRow("file open to all, save all") << true << true;
    QTest::newRow("new file, main project") << false << false;
    QTest::newRow("file open to all, main project") << true << false;
}

void TestClientConfig::savedFileIsOwnerOnly()
{
    QFETCH(bool, existing);
    QFETCH(bool, wholeConfig);
    const QString path = QFile::decodeName(m_path);
    if (existing) {
        WriteFile("[Client]\nServer=x\n");
        // Opens the file to everybody first, so a save that restricts only the files it creates
        // itself would fail here.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    }
    ClientConfig config = Fresh();
    LoadClientConfig(config);
    CopyCut(config.UserPassword, "stored-secret", sizeof config.UserPassword);
    CopyCut(config.MainProject, "Picked", sizeof config.MainProject);
    if (wholeConfig)
        SaveClientConfig(config);
    else
        SaveMainProject(config);
    // On Unix QFile::permissions also reports bits for the current user, which would upset a plain
    // comparison. The mask keeps only owner, group and others.
    const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                   QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                   QFile::ExeOther;
    QCOMPARE(QFile::permissions(path) & all, QFile::ReadOwner | QFile::WriteOwner);
    // The mode alone could be right on a file that never received the new text.
    QVERIFY(ReadFile().contains("MainProject=Picked"));
}

QTEST_GUILESS_MAIN(TestClientConfig)
#include "tst_clientconfig.moc"
