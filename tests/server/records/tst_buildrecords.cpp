// The build records on real SQLite files: how builds.db is made, what a record keeps, the records
// a killed server leaves, a damaged file, and how many are kept.

#include "support/files.h"
#include "support/recorders.h"
#include "support/toolskip.h"

#include "server/records/buildrecords.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <utime.h>

using namespace ryx;
using namespace ryx::test;

namespace {

BuildRecord Running(int id, const QByteArray& project, qint64 start)
{
    BuildRecord r;
    r.id = id;
    r.project = project;
    r.login = "anna";
    r.peer = "127.0.0.1";
    r.start = start;
    return r;
}

// What another reader of the file sees: the journal mode.
QString JournalMode(const QString& path)
{
    QString mode;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("PRAGMA journal_mode")) && query.next())
                mode = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return mode;
}

} // namespace

class TestBuildRecords : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
            RYX_SKIP_MISSING_TOOL("the Qt SQLite driver (libqt6sql6-sqlite)");
    }

    void createdPrivatelyWithWal()
    {
        QTemporaryDir dir;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        QCOMPARE(records.Path(), dir.filePath("builds.db"));
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(records.Path()).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        records.Close();
        QCOMPARE(JournalMode(dir.filePath("builds.db")), QString("wal"));
    }

    void writtenAndReadNewestFirst()
    {
        QTemporaryDir dir;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        const int first = records.NextNumber();
        QCOMPARE(first, 1);
        records.Write(Running(first, "Alpha", 1000), 10);
        BuildRecord failed = Running(records.NextNumber(), "Alpha", 1100);
        records.Write(failed, 10);
        failed.end = 1160;
        failed.stage = "compile";
        failed.result = "failed";
        failed.exitCode = 2;
        failed.revision = "abc1234 Fix the build";
        failed.logFile = dir.filePath("builds/Alpha/x.log");
        failed.farmJobs = 16;
        failed.farmRemote = 14;
        failed.farmHosts = 2;
        failed.farmFailedHosts = "127.0.0.1:3633";
        failed.cacheHits = 120;
        failed.cacheMisses = 3;
        records.Write(failed, 10);
        records.Write(Running(records.NextNumber(), "Beta", 1200), 10);

        // Newest first, of the projects asked for only; a record written twice is one record.
        const QList<BuildRecord> alpha = records.History({"Alpha"}, 0);
        QCOMPARE(alpha.size(), 2);
        QCOMPARE(alpha[0].id, 2);
        QCOMPARE(alpha[0].result, QByteArray("failed"));
        QCOMPARE(alpha[0].stage, QByteArray("compile"));
        QCOMPARE(alpha[0].exitCode, std::optional<int>(2));
        QCOMPARE(alpha[0].revision, QByteArray("abc1234 Fix the build"));
        QCOMPARE(alpha[0].end, qint64(1160));
        QCOMPARE(alpha[0].logFile, failed.logFile);
        // What the compile farm did stays with the record.
        QCOMPARE(alpha[0].farmJobs, 16);
        QCOMPARE(alpha[0].farmRemote, 14);
        QCOMPARE(alpha[0].farmHosts, 2);
        QCOMPARE(alpha[0].farmFailedHosts, QByteArray("127.0.0.1:3633"));
        QCOMPARE(alpha[0].cacheHits, 120);
        QCOMPARE(alpha[0].cacheMisses, 3);
        QCOMPARE(alpha[1].farmJobs, 0);
        QCOMPARE(alpha[1].id, 1);
        QCOMPARE(alpha[1].result, QByteArray("running"));
        QCOMPARE(alpha[1].end, qint64(0));
        QVERIFY(!alpha[1].exitCode);
        QCOMPARE(alpha[1].peer, QByteArray("127.0.0.1"));

        const QList<BuildRecord> both = records.History({"Alpha", "Beta"}, 2);
        QCOMPARE(both.size(), 2);
        QCOMPARE(both[0].id, 3);
        QCOMPARE(both[1].id, 2);
        QCOMPARE(records.Find("Alpha", 0)->id, 2);
        QCOMPARE(records.Find("Alpha", 1)->start, qint64(1000));
        QVERIFY(!records.Find("Alpha", 3));

        // The numbers go on after a restart.
        records.Close();
        QCOMPARE(records.NextNumber(), 0);
        QVERIFY(records.Open(dir.path()));
        QCOMPARE(records.NextNumber(), 4);
    }

    void runningLeftByKilledServerIsStopped()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("builds/Alpha/run.log");
        QVERIFY(WriteFile(log, "Build of Alpha\n"));
        struct utimbuf times = {5000, 5000};
        QCOMPARE(::utime(QFile::encodeName(log).constData(), &times), 0);
        {
            CBuildRecords records;
            QVERIFY(records.Open(dir.path()));
            BuildRecord left = Running(records.NextNumber(), "Alpha", 4000);
            left.logFile = log;
            records.Write(left, 10);
            BuildRecord noLog = Running(records.NextNumber(), "Alpha", 4500);
            records.Write(noLog, 10);
        }
        ScopedSink sink;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        const QList<BuildRecord> history = records.History({"Alpha"}, 0);
        QCOMPARE(history.size(), 2);
        for (const BuildRecord& r : history)
            QCOMPARE(r.result, QByteArray("stopped"));
        // Ended when its log was last written; without a log, when it began.
        QCOMPARE(history[1].end, qint64(5000));
        QCOMPARE(history[0].end, qint64(4500));
        QTRY_VERIFY(
            sink.lines.contains("2 build(s) left running by the last run of the server are recorded as stopped"));
    }

    void damagedFileIsMovedAside_data()
    {
        QTest::addColumn<bool>("garbage");
        QTest::newRow("not a database") << true;
        QTest::newRow("a database with a page overwritten") << false;
    }
    void damagedFileIsMovedAside()
    {
        QFETCH(bool, garbage);
        QTemporaryDir dir;
        const QString path = dir.filePath("builds.db");
        if (garbage) {
            QVERIFY(WriteFile(path, QByteArray(20000, 'x')));
        } else {
            {
                CBuildRecords records;
                QVERIFY(records.Open(dir.path()));
                for (int i = 0; i < 400; ++i) {
                    BuildRecord r = Running(records.NextNumber(), "Alpha", 1000 + i);
                    r.revision = QByteArray(100, 'r');
                    records.Write(r, 1000);
                }
            }
            QFile file(path);
            QVERIFY(file.size() > 3 * 4096);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(4096));
            QVERIFY(file.write(QByteArray(4096, '\xff')) == 4096);
        }
        const QByteArray damaged = ReadFile(path);
        // A file that is no database is told before SQLite touches it or its companions; a
        // damaged database is open in SQLite when that is found, which closes its journal.
        if (garbage) {
            QVERIFY(WriteFile(path + "-wal", "wal bytes"));
            QVERIFY(WriteFile(path + "-shm", "shm bytes"));
        }

        ScopedSink sink;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        // Renamed, never emptied: the three files as they were, under the name the line gives.
        const QStringList aside = QDir(dir.path()).entryList({"builds.db.damaged-*"}, QDir::Files, QDir::Name);
        QCOMPARE(aside.size(), garbage ? 3 : 1);
        const QString moved = dir.filePath(aside[0]);
        QCOMPARE(ReadFile(moved), damaged);
        if (garbage) {
            QCOMPARE(ReadFile(moved + "-shm"), QByteArray("shm bytes"));
            QCOMPARE(ReadFile(moved + "-wal"), QByteArray("wal bytes"));
        }
        QTRY_COMPARE(sink.lines.filter("cannot be used").size(), 1);
        const QString line = sink.lines.filter("cannot be used").first();
        QVERIFY2(line.startsWith("The build records " + path + " cannot be used (") &&
                     line.endsWith("moved aside as " + moved + ", a new one is started"),
                 qPrintable(line));

        // A fresh file: builds go on being recorded.
        QCOMPARE(records.NextNumber(), 1);
        records.Write(Running(1, "Alpha", 10), 10);
        QCOMPARE(records.History({"Alpha"}, 0).size(), 1);
    }

    void newestKeptPerProject()
    {
        QTemporaryDir dir;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        for (int i = 0; i < 6; ++i) {
            records.Write(Running(records.NextNumber(), "Alpha", 100 + i), 3);
            records.Write(Running(records.NextNumber(), "Beta", 100 + i), 5);
        }
        QList<int> alpha;
        for (const BuildRecord& r : records.History({"Alpha"}, 0))
            alpha << r.id;
        QCOMPARE(alpha, QList<int>({11, 9, 7}));
        QCOMPARE(records.History({"Beta"}, 0).size(), 5);
    }
};

QTEST_GUILESS_MAIN(TestBuildRecords)
#include "tst_buildrecords.moc"
