/*
 * Checks how a version record is found among the bytes of a file and copied into a VersionInfo.
 * The table tests write a temporary file, read it into a preset VersionInfo and compare all
 * fields, so a wrong value and an unwanted change both show. Other tests ask the running program
 * about itself, or start a separate probe program and compare the line it prints.
 */
#include "common/util/versioninfo.h"
#include "support/versionrecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace ryx;
using namespace ryx::test;

namespace {

const QString kProbe = QStringLiteral(RYX_PROBE_PATH);

// FileVersion stays 1,2,3,5 and so differs from the default product version in its last number,
// which reveals a mix-up of the two.
QByteArray StandardRecord(const QByteArray& product = "1,2,3,4")
{
    return VersionRecord("ProductVersion=" + product +
                         "\nFileVersion=1,2,3,5\nProductName=Ryx Probe\nFileName=probe\n");
}

QByteArray Junk(int size)
{
    QByteArray junk(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        junk[i] = static_cast<char>((i * 131 + 7) % 251);
    return junk;
}

// These values occur in none of the records, so a field that still holds one was not written by
// the reader.
VersionInfo Preset()
{
    VersionInfo info;
    info.stringValue = QStringLiteral("old string");
    info.fileVersion = QStringLiteral("9,9,9,9");
    info.productVersion = QStringLiteral("8,8,8,8");
    info.numbers[0] = 8;
    return info;
}

// A failing QCOMPARE leaves this function but not the test that called it. The test is marked as
// failed and still runs on.
void CompareInfo(const VersionInfo& got, const VersionInfo& expected)
{
    QCOMPARE(got.stringValue, expected.stringValue);
    QCOMPARE(got.fileVersion, expected.fileVersion);
    QCOMPARE(got.productVersion, expected.productVersion);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(got.numbers[i], expected.numbers[i]);
}

} // namespace

class TestVersionInfo : public QObject
{
    Q_OBJECT

private slots:
    void readsTheRecord_data();
    void readsTheRecord();
    void fileWithoutRecordLeavesInfo_data();
    void fileWithoutRecordLeavesInfo();
    void ownRecordOfAProgram();
    void ownFileOfAProgramWithoutRecord();
    void programPathResolvesSymlinks();
};

void TestVersionInfo::readsTheRecord_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("stringValue");
    QTest::addColumn<QString>("productVersion");
    QTest::addColumn<QList<int>>("numbers");
    const QList<int> standard{1, 2, 3, 4};
    QTest::newRow("record amid binary data")
        << Junk(5000) + StandardRecord() + Junk(300) << QByteArray("ProductName") << "Ryx Probe"
        << "1,2,3,4" << standard;
    QTest::newRow("record deep in a large file")
        << Junk(8 * 1024 * 1024) + StandardRecord() << QByteArray("FileName") << "probe"
        << "1,2,3,4" << standard;
    QTest::newRow("whole file is the record") << StandardRecord() << QByteArray("ProductName") << "Ryx Probe"
                                              << "1,2,3,4" << standard;
    QTest::newRow("no string asked for") << StandardRecord() << QByteArray() << "old string"
                                         << "1,2,3,4" << standard;
    // An unknown name leaves the string as it was, while the versions are read all the same.
    QTest::newRow("unknown string name") << StandardRecord() << QByteArray("CompanyName") << "old string"
                                         << "1,2,3,4" << standard;
    // Missing numbers become 0, in the text as well: "2,5" is reported as "2,5,0,0".
    QTest::newRow("short version text") << StandardRecord("2,5") << QByteArray() << "old string"
                                        << "2,5,0,0" << QList<int>{2, 5, 0, 0};
    QTest::newRow("large build number") << StandardRecord("1,0,0,65535") << QByteArray() << "old string"
                                        << "1,0,0,65535" << QList<int>{1, 0, 0, 65535};
    QTest::newRow("first of two records")
        << StandardRecord() + Junk(100) + StandardRecord("7,7,7,7") << QByteArray() << "old string"
        << "1,2,3,4" << standard;
    // The first start marker has no end of its own before the next start, so its 6,6,6,6 must be
    // dropped in favour of the complete record. The marker is joined at run time from pieces,
    // which keeps it from standing whole in this program, whose own file is searched in
    // ownFileOfAProgramWithoutRecord().
    QTest::newRow("broken start close before a real record")
        << QByteArray(1, '\x7f') + "RYX" + "VERSION" + '\x01' + "ProductVersion=6,6,6,6\n" + StandardRecord()
        << QByteArray() << "old string"
        << "1,2,3,4" << standard;
    QTest::newRow("broken start before a real record")
        << QByteArray(1, '\x7f') + "RYX" + "VERSION" + '\x01' + Junk(6000) + StandardRecord() << QByteArray()
        << "old string"
        << "1,2,3,4" << standard;
}

void TestVersionInfo::readsTheRecord()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, name);
    QFETCH(QString, stringValue);
    QFETCH(QString, productVersion);
    QFETCH(QList<int>, numbers);
    QTemporaryDir dir;
    QFile file(dir.filePath("program"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes out the buffered content; the reader opens the file by its path and would
    // otherwise miss it.
    file.close();

    VersionInfo info = Preset();
    // A null name, as opposed to an empty one, stands for "no string asked for", and then both
    // string arguments are null.
    ReadVersionInfo(info, QFile::encodeName(file.fileName()).constData(), name.isNull() ? nullptr : "040904b0",
                    name.isNull() ? nullptr : name.constData());
    VersionInfo expected;
    expected.stringValue = stringValue;
    expected.fileVersion = QStringLiteral("1,2,3,5");
    expected.productVersion = productVersion;
    for (int i = 0; i < 4; ++i)
        expected.numbers[i] = numbers[i];
    CompareInfo(info, expected);
}

void TestVersionInfo::fileWithoutRecordLeavesInfo_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("create");
    QTest::newRow("binary data only") << Junk(20000) << true;
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("missing file") << QByteArray() << false;
    // The field behind the marker is readable, but without an end marker nothing of it may reach
    // the info.
    QTest::newRow("start marker without an end")
        << Junk(100) + QByteArray(1, '\x7f') + "RYX" + "VERSION" + '\x01' + "ProductVersion=1,2,3,4\n"
        << true;
    QTest::newRow("end marker only") << QByteArray(1, '\x7f') + "RYX" + "VERSION" + "END" << true;
}

void TestVersionInfo::fileWithoutRecordLeavesInfo()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, create);
    QTemporaryDir dir;
    const QString path = dir.filePath("plain");
    if (create) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    VersionInfo info = Preset();
    ReadVersionInfo(info, QFile::encodeName(path).constData(), "040904b0", "ProductName");
    CompareInfo(info, Preset());

    // The second read passes no names and starts from an untouched VersionInfo, which must keep
    // its default values.
    VersionInfo fresh;
    ReadVersionInfo(fresh, QFile::encodeName(path).constData(), nullptr, nullptr);
    CompareInfo(fresh, VersionInfo());
}

void TestVersionInfo::ownRecordOfAProgram()
{
    QProcess probe;
    probe.start(kProbe, {QStringLiteral("version")});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    // The probe prints five parts separated by '|', the last being its own path. The quotes in the
    // product name must come through unchanged, and the path is compared with links resolved.
    const QString expected =
        QStringLiteral("1,2,3,4|1,2,3,4|Ryx \"Probe\"|1.2.3.4|") + QFileInfo(kProbe).canonicalFilePath();
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), expected);
}

void TestVersionInfo::ownFileOfAProgramWithoutRecord()
{
    // This test program embeds no record, and the reader's own code must not look like one.
    VersionInfo info = Preset();
    ReadOwnVersionInfo(info, "040904b0", "ProductName");
    CompareInfo(info, Preset());
}

void TestVersionInfo::programPathResolvesSymlinks()
{
    QCOMPARE(ProgramPath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    // The folder ends with a slash, so a file name can be appended directly.
    QCOMPARE(ProgramFolder(), QFileInfo(ProgramPath()).path() + QLatin1Char('/'));

    QTemporaryDir dir;
    const QString link = dir.filePath("linked-probe");
    QVERIFY(QFile::link(kProbe, link));
    QProcess probe;
    probe.start(link, {QStringLiteral("version")});
    QVERIFY(probe.waitForFinished(30000));
    const QString output = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    // section() without an end takes everything from the fifth part on, so a path that contains
    // '|' stays whole. Although started through the link, the probe must report the real file.
    QCOMPARE(output.section(QLatin1Char('|'), 4), QFileInfo(kProbe).canonicalFilePath());
}

QTEST_GUILESS_MAIN(TestVersionInfo)
#include "tst_versioninfo.moc"
