// The build records on real SQLite files: how builds.db is made, what a record keeps, the records
// a killed server leaves, a damaged file, and how many are kept.

#include "support/files.h"
#include "support/processes.h"
#include "support/recorders.h"
#include "support/toolskip.h"

#include "common/util/processrunner.h"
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

// Sets only what is known when a build starts. The rest keeps BuildRecord's defaults, which read
// back as result "running", end 0 and no exit code.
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
    // Stays empty when the file cannot be opened or queried, so a failed probe cannot pass for
    // "wal".
    QString mode;
    {
        // The inner block destroys the database handle and the query before removeDatabase, which
        // Qt requires: a connection still in use at that point would be reported and its queries
        // would stop working. The name "probe" keeps it apart from the default connection.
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

// Each test works in a temporary folder of its own, so numbering starts afresh and no test depends
// on another. A restart of the server is played by closing a CBuildRecords, or letting it go out
// of scope, and opening the same folder again.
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
        // The mask drops the file type bits. Owner-only access has to be asked for: a file made
        // with mode 0644, SQLite's default, would be readable by everyone.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Write-ahead logging is a lasting property of the database file, so a separate connection
        // still sees it after this one is closed.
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
        // The second argument of Write is how many records to keep for the project; 10 is more
        // than this test writes, so nothing is dropped.
        records.Write(Running(first, "Alpha", 1000), 10);
        BuildRecord failed = Running(records.NextNumber(), "Alpha", 1100);
        // Stored while running and again below once finished. Both writes carry number 2, so the
        // second has to replace the first.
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
        // The exit code is optional, so a build without one, as checked for record 1 below,
        // differs from a build that ended with 0.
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

        // The limit counts over all the projects together: of the records 3 (Beta), 2 and 1
        // (Alpha), a limit of 2 leaves 3 and 2. A limit of 0, as above, returns them all.
        const QList<BuildRecord> both = records.History({"Alpha", "Beta"}, 2);
        QCOMPARE(both.size(), 2);
        QCOMPARE(both[0].id, 3);
        QCOMPARE(both[1].id, 2);
        // Number 0 asks for the project's newest record, which works because real numbers start at
        // 1.
        QCOMPARE(records.Find("Alpha", 0)->id, 2);
        QCOMPARE(records.Find("Alpha", 1)->start, qint64(1000));
        // Record 3 exists but belongs to Beta; a number is only found together with its own
        // project.
        QVERIFY(!records.Find("Alpha", 3));

        // The numbers go on after a restart.
        records.Close();
        // With the file closed there is no number to give, and 0 says so. After reopening, the
        // highest stored number, 3, leads to 4.
        QCOMPARE(records.NextNumber(), 0);
        QVERIFY(records.Open(dir.path()));
        QCOMPARE(records.NextNumber(), 4);
    }

    void runningLeftByKilledServerIsStopped()
    {
        QTemporaryDir dir;
        const QString log = dir.filePath("builds/Alpha/run.log");
        QVERIFY(WriteFile(log, "Build of Alpha\n"));
        // Sets the log's modification time to a known value. It has to follow WriteFile, as
        // writing would set the time to now.
        struct utimbuf times = {5000, 5000};
        QCOMPARE(::utime(QFile::encodeName(log).constData(), &times), 0);
        {
            // The records go out of scope while both builds are still marked as running, which is
            // the state a killed server leaves in the file.
            CBuildRecords records;
            QVERIFY(records.Open(dir.path()));
            BuildRecord left = Running(records.NextNumber(), "Alpha", 4000);
            left.logFile = log;
            records.Write(left, 10);
            BuildRecord noLog = Running(records.NextNumber(), "Alpha", 4500);
            records.Write(noLog, 10);
        }
        // Set up before Open, because it is Open that turns the left records into stopped ones and
        // logs their number.
        ScopedSink sink;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path()));
        const QList<BuildRecord> history = records.History({"Alpha"}, 0);
        QCOMPARE(history.size(), 2);
        for (const BuildRecord& r : history)
            QCOMPARE(r.result, QByteArray("stopped"));
        // Ended when its log was last written; without a log, when it began.
        QCOMPARE(history[1].end, qint64(5000));
        // History is newest first, so index 0 is record 2, without a log, and its end equals its
        // start, 4500. Index 1 is record 1, which began at 4000 and ended at 5000, the time of its
        // log.
        QCOMPARE(history[0].end, qint64(4500));
        // Waits with the event loop running, since the line need not have arrived when Open
        // returns.
        QTRY_VERIFY(
            sink.lines.contains("2 build(s) left running by the last run of the server are recorded as stopped"));
    }

    // The groups named by records left running are ended only by an open that is asked to (the
    // holder of the folder's lock), and only where they are still the recorded ones.
    void leftGroupsEndedWhenAsked_data()
    {
        QTest::addColumn<bool>("endLeftGroups");
        QTest::newRow("asked") << true;
        QTest::newRow("not asked") << false;
    }
    void leftGroupsEndedWhenAsked()
    {
        QFETCH(bool, endLeftGroups);
        QTemporaryDir dir;
        // Two real process groups that would sleep for far longer than the test takes, so a group
        // that is gone was ended by Open.
        LooseGroup ours({"sleep", "300"});
        LooseGroup reused({"sleep", "300"});
        QVERIFY(ours.Group() > 0 && reused.Group() > 0);
        // A group number alone can be given out again, so a group is identified by its number, its
        // leader's start time and the boot it was started in.
        const ProcessGroupId oursId = ProcessGroupId::Of(ours.Group());
        const ProcessGroupId reusedId = ProcessGroupId::Of(reused.Group());
        QVERIFY(oursId.IsSet() && reusedId.IsSet());
        {
            CBuildRecords records;
            QVERIFY(records.Open(dir.path()));
            BuildRecord a = Running(records.NextNumber(), "Alpha", 4000);
            a.processGroup = oursId.group;
            a.processStarted = oursId.leaderStart;
            a.processBoot = oursId.boot;
            records.Write(a, 10);
            // Recorded with an earlier start: the number is another process's now.
            BuildRecord b = Running(records.NextNumber(), "Beta", 4000);
            b.processGroup = reusedId.group;
            // Only the start time differs, by one; number and boot match a living group. The test
            // therefore fails if Open goes by the number alone.
            b.processStarted = reusedId.leaderStart - 1;
            b.processBoot = reusedId.boot;
            records.Write(b, 10);
            // What a record keeps of its group.
            const std::optional<BuildRecord> kept = records.Find("Alpha", 1);
            QVERIFY(kept);
            QCOMPARE(kept->processGroup, oursId.group);
            QCOMPARE(kept->processStarted, oursId.leaderStart);
            QCOMPARE(kept->processBoot, oursId.boot);
        }
        ScopedSink sink;
        CBuildRecords records;
        QVERIFY(records.Open(dir.path(), endLeftGroups));
        // Checked without waiting, so Open has to return only after the group has ended. In the
        // "not asked" row the group must still be alive.
        QCOMPARE(GroupAlive(ours.Group()), !endLeftGroups);
        QVERIFY(GroupAlive(reused.Group()));
        // The records become stopped in both rows, whether or not their processes were ended.
        for (const BuildRecord& r : records.History({"Alpha", "Beta"}, 0))
            QCOMPARE(r.result, QByteArray("stopped"));
        const QString ended = QStringLiteral("Build 1 of Alpha: the processes the last run of the server left "
                                             "(group %1) were ended by SIGTERM")
                                  .arg(ours.Group());
        const QString leftAlone =
            QStringLiteral("Build 2 of Beta: group %1 is no longer the one its command ran in, left alone")
                .arg(reused.Group());
        QTRY_VERIFY(
            sink.lines.contains("2 build(s) left running by the last run of the server are recorded as stopped"));
        // By now the line with the count has arrived, so these two are checked at once. Without
        // being asked, Open neither ends a group nor reports on one.
        QCOMPARE(sink.lines.contains(ended), endLeftGroups);
        QCOMPARE(sink.lines.contains(leftAlone), endLeftGroups);
    }

    // A file written before the records kept the group's start time and boot gains the columns.
    void olderFileGainsColumns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("builds.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            // The table has process_group but no columns for the group's start time and boot, so
            // the existing file has to be extended and its rows kept.
            QVERIFY(query.exec("CREATE TABLE builds (id INTEGER PRIMARY KEY, project TEXT NOT NULL, login TEXT NOT "
                               "NULL, peer TEXT NOT NULL DEFAULT '', started INTEGER NOT NULL, ended INTEGER, stage "
                               "TEXT NOT NULL, result TEXT NOT NULL, exit_code INTEGER, revision TEXT NOT NULL "
                               "DEFAULT '', log_file TEXT NOT NULL DEFAULT '', cancelled_by TEXT NOT NULL DEFAULT '', "
                               "process_group INTEGER, farm_jobs INTEGER NOT NULL DEFAULT 0, farm_remote INTEGER NOT "
                               "NULL DEFAULT 0, farm_hosts INTEGER NOT NULL DEFAULT 0, farm_failed_hosts TEXT NOT "
                               "NULL DEFAULT '', cache_hits INTEGER NOT NULL DEFAULT 0, cache_misses INTEGER NOT "
                               "NULL DEFAULT 0)"));
            // The group number is higher than any process id Linux gives out, so opening with the
            // request to end left groups cannot hit a real process.
            QVERIFY(query.exec("INSERT INTO builds (id, project, login, started, stage, result, process_group) "
                               "VALUES (7, 'Alpha', 'anna', 4000, 'compile', 'running', 999999999)"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("older"));
        CBuildRecords records;
        QVERIFY(records.Open(dir.path(), true));
        QCOMPARE(records.Find("Alpha", 7)->result, QByteArray("stopped"));
        // The old row counts for the numbering: 7 is the highest number stored, so 8 is next.
        QCOMPARE(records.NextNumber(), 8);
        BuildRecord next = Running(8, "Alpha", 5000);
        next.processGroup = 1234;
        next.processStarted = 5678;
        next.processBoot = "boot";
        records.Write(next, 10);
        // Values read back from the added columns show that they are used for writing and reading,
        // and not merely that the file opens.
        QCOMPARE(records.Find("Alpha", 8)->processStarted, qint64(5678));
        QCOMPARE(records.Find("Alpha", 8)->processBoot, QByteArray("boot"));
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
            // Filled with one letter, so the header that every SQLite database begins with is
            // missing.
            QVERIFY(WriteFile(path, QByteArray(20000, 'x')));
        } else {
            {
                CBuildRecords records;
                QVERIFY(records.Open(dir.path()));
                // The 400 revisions of 100 bytes alone make 40,000 bytes, well above the three
                // pages checked for below. The limit of 1000 keeps every record.
                for (int i = 0; i < 400; ++i) {
                    BuildRecord r = Running(records.NextNumber(), "Alpha", 1000 + i);
                    r.revision = QByteArray(100, 'r');
                    records.Write(r, 1000);
                }
            }
            // The records are closed by now, and closing the last connection brings the
            // write-ahead log into the main file, so the size and the overwritten bytes are those
            // of the real data.
            QFile file(path);
            QVERIFY(file.size() > 3 * 4096);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Skips the first 4096 bytes, so the header stays intact and the file still passes for
            // a database; the damage shows only when its content is read.
            QVERIFY(file.seek(4096));
            QVERIFY(file.write(QByteArray(4096, '\xff')) == 4096);
        }
        // Read after the QFILE above has gone out of scope and flushed its write, and before Open,
        // so it is the exact content the moved file must have.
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
        // One line covers the whole move, even when three files were renamed.
        QTRY_COMPARE(sink.lines.filter("cannot be used").size(), 1);
        const QString line = sink.lines.filter("cannot be used").first();
        // The text in the brackets is left open, as the reason differs between the two rows; only
        // the old path and the new name are fixed.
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
            // The projects take turns, so Alpha gets the odd numbers 1 to 11 and Beta the even
            // ones 2 to 12. Each write gives the limit for its own project only.
            records.Write(Running(records.NextNumber(), "Alpha", 100 + i), 3);
            records.Write(Running(records.NextNumber(), "Beta", 100 + i), 5);
        }
        QList<int> alpha;
        for (const BuildRecord& r : records.History({"Alpha"}, 0))
            alpha << r.id;
        // Of Alpha's six records the newest three remain. Beta still has five, so Alpha's smaller
        // limit does not touch the other project's records.
        QCOMPARE(alpha, QList<int>({11, 9, 7}));
        QCOMPARE(records.History({"Beta"}, 0).size(), 5);
    }
};

QTEST_GUILESS_MAIN(TestBuildRecords)
#include "tst_buildrecords.moc"
