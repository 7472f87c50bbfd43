// The store's targets and the settings file path of a program wherever it runs from.

#include "common/settings/settingsstore.h"
#include "settingsfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>

using namespace ryx;
using namespace settingstest;

namespace {

// Run with this argument, the test program prints its settings file paths and ends.
const char kPrintPaths[] = "--print-ini-paths";

// Runs in the child process before any QCoreApplication exists, so MakeIniPath has to find the
// program without Qt's application object.
int PrintPaths()
{
    char own[260];
    char named[260];
    const int ownLength = MakeIniPath(own, nullptr);
    const int namedLength = MakeIniPath(named, "RyxClient");
    // Path, length, path, length, one per line: makeIniPathFromProgramFolder() picks them by
    // index, so the order has to match there.
    std::printf("%s\n%d\n%s\n%d\n", own, ownLength, named, namedLength);
    return 0;
}

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void makeIniPathInProcess();
    void makeIniPathFromProgramFolder_data();
    void makeIniPathFromProgramFolder();
    void targets();
};

// The expected name is fixed as TestSettingsStore.ini, so the test depends on the name its
// executable is built with. Null and an empty name both stand for the program's own name.
void TestSettingsStore::makeIniPathInProcess()
{
    const QString folder = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    char path[260];
    const QByteArray own = Local(folder + QStringLiteral("/TestSettingsStore.ini"));
    QCOMPARE(MakeIniPath(path, nullptr), int(own.size()));
    QCOMPARE(QByteArray(path), own);
    QCOMPARE(MakeIniPath(path, ""), int(own.size()));
    QCOMPARE(QByteArray(path), own);
    const QByteArray named = Local(folder + QStringLiteral("/RyxClient.ini"));
    QCOMPARE(MakeIniPath(path, "RyxClient"), int(named.size()));
    QCOMPARE(QByteArray(path), named);
    // Without a buffer the result is length 0, even with a valid name.
    QCOMPARE(MakeIniPath(nullptr, "RyxClient"), 0);
}

void TestSettingsStore::makeIniPathFromProgramFolder_data()
{
    QTest::addColumn<QString>("programName");
    QTest::addColumn<bool>("throughLink");
    QTest::addColumn<QString>("iniName");

    QTest::newRow("copy named as the server")
        << QStringLiteral("RyxServer") << false << QStringLiteral("RyxServer.ini");
    // Everything from the dot on counts as an extension, so ".Server" is replaced by ".ini".
    QTest::newRow("name with a dot loses its extension")
        << QStringLiteral("Ryx.Server") << false << QStringLiteral("Ryx.ini");
    // The link is called "link" and lies elsewhere, yet folder and name have to come from the
    // program it leads to.
    QTest::newRow("started through a symlink in another folder")
        << QStringLiteral("RyxServer") << true << QStringLiteral("RyxServer.ini");
}

void TestSettingsStore::makeIniPathFromProgramFolder()
{
    QFETCH(QString, programName);
    QFETCH(bool, throughLink);
    QFETCH(QString, iniName);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The temporary folder may itself be reached through a link. The child reports resolved paths,
    // so the expected one is resolved too.
    const QString folder = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/program");
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString program = folder + QLatin1Char('/') + programName;
    // The test program copies itself under the wanted name; QFile::copy keeps the permissions, so
    // the copy can be started.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), program));
    QString started = program;
    if (throughLink) {
        started = elsewhere + QStringLiteral("/link");
        QVERIFY(QFile::link(program, started));
    }

    QProcess process;
    process.setWorkingDirectory(elsewhere); // never the current folder
    process.start(started, {QString::fromLatin1(kPrintPaths)});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    // Protects the indexing up to lines[3]. The output's final line break adds an empty fifth
    // element.
    QVERIFY(lines.size() >= 4);
    const QByteArray own = Local(folder + QLatin1Char('/') + iniName);
    const QByteArray named = Local(folder + QStringLiteral("/RyxClient.ini"));
    QCOMPARE(lines[0], own);
    QCOMPARE(lines[1].toInt(), int(own.size()));
    // A given name replaces only the file name; the folder is still the program's.
    QCOMPARE(lines[2], named);
    QCOMPARE(lines[3].toInt(), int(named.size()));
}

// Takes one store from no target, Mode 0, to a settings file, Mode 2, and back to 0 through a
// failed registry open.
void TestSettingsStore::targets()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = Local(dir.filePath(QStringLiteral("a.ini")));

    SettingsStore store;
    QCOMPARE(store.Mode(), 0);
    QCOMPARE(store.BeginUpdate(), 0); // nothing to batch without a settings file
    QCOMPARE(store.SetIniFile(path.constData()), 1);
    QCOMPARE(store.Mode(), 2);
    QCOMPARE(store.WriteInt("S", "n", -7), 1);
    QCOMPARE(ReadFile(QString::fromLocal8Bit(path)), QByteArray("[S]\nn=-7\n"));

    // A failed registry open leaves the store unopened.
    SettingsStore::SetRegistryFile(dir.filePath(QStringLiteral("registry.ini")));
    // The store had a working settings file until here. The failed open drops that target too, so
    // the write below returns 0 and does not land in a.ini.
    QCOMPARE(store.OpenRegistryKey("Microsoft", HKEY_LOCAL_MACHINE, 0), 0);
    QCOMPARE(store.Mode(), 0);
    QCOMPARE(store.WriteInt("S", "n", 1), 0);
    QCOMPARE(store.Status(), 100);
    // The registry file is set through a static call and not on one store, so it is reset before
    // the temporary folder goes away.
    SettingsStore::SetRegistryFile(QString());
}

// Written out in place of a QTEST macro, because the print argument has to be handled before
// qExec, which would reject it as an unknown option.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], kPrintPaths) == 0)
        return PrintPaths();
    QCoreApplication app(argc, argv);
    TestSettingsStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settingsstore.moc"
