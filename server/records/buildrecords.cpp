#include "server/records/buildrecords.h"

#include "common/util/eventlog.h"
#include "common/util/processrunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ryx {

namespace {

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS builds ("
    " id INTEGER PRIMARY KEY,"
    " project TEXT NOT NULL,"
    " login TEXT NOT NULL,"
    " peer TEXT NOT NULL DEFAULT '',"
    " started INTEGER NOT NULL,"
    " ended INTEGER,"
    " stage TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " exit_code INTEGER,"
    " revision TEXT NOT NULL DEFAULT '',"
    " log_file TEXT NOT NULL DEFAULT '',"
    " cancelled_by TEXT NOT NULL DEFAULT '',"
    " process_group INTEGER,"
    " farm_jobs INTEGER NOT NULL DEFAULT 0,"
    " farm_remote INTEGER NOT NULL DEFAULT 0,"
    " farm_hosts INTEGER NOT NULL DEFAULT 0,"
    " farm_failed_hosts TEXT NOT NULL DEFAULT '',"
    " cache_hits INTEGER NOT NULL DEFAULT 0,"
    " cache_misses INTEGER NOT NULL DEFAULT 0,"
    " process_started INTEGER,"
    " process_boot TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS builds_by_project ON builds(project, id)",
};

// Columns added after the first files were written: added to an older file at open.
const char* const kAddedColumns[][2] = {
    {"process_started", "process_started INTEGER"},
    {"process_boot", "process_boot TEXT NOT NULL DEFAULT ''"},
};

// How long a left group has between SIGTERM and SIGKILL, as a build's command has.
constexpr int kLeftGroupGraceMs = 5000;

const char kColumns[] = "id, project, login, peer, started, ended, stage, result, exit_code, revision, log_file, "
                        "cancelled_by, process_group, farm_jobs, farm_remote, farm_hosts, farm_failed_hosts, "
                        "cache_hits, cache_misses, process_started, process_boot";

// Never a null text: Qt binds that as NULL.
QString Text(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

QString Bytes(const QByteArray& text)
{
    return Text(QString::fromUtf8(text));
}

BuildRecord ReadRecord(const QSqlQuery& query)
{
    BuildRecord r;
    r.id = query.value(0).toInt();
    r.project = query.value(1).toString().toUtf8();
    r.login = query.value(2).toString().toUtf8();
    r.peer = query.value(3).toString().toUtf8();
    r.start = query.value(4).toLongLong();
    r.end = query.value(5).isNull() ? 0 : query.value(5).toLongLong();
    r.stage = query.value(6).toString().toUtf8();
    r.result = query.value(7).toString().toUtf8();
    if (!query.value(8).isNull())
        r.exitCode = query.value(8).toInt();
    r.revision = query.value(9).toString().toUtf8();
    r.logFile = query.value(10).toString();
    r.cancelledBy = query.value(11).toString().toUtf8();
    r.processGroup = query.value(12).isNull() ? 0 : query.value(12).toLongLong();
    r.farmJobs = query.value(13).toInt();
    r.farmRemote = query.value(14).toInt();
    r.farmHosts = query.value(15).toInt();
    r.farmFailedHosts = query.value(16).toString().toUtf8();
    r.cacheHits = query.value(17).toInt();
    r.cacheMisses = query.value(18).toInt();
    r.processStarted = query.value(19).isNull() ? 0 : query.value(19).toLongLong();
    r.processBoot = query.value(20).toString().toUtf8();
    return r;
}

// Made before Qt opens it, so that the file is never readable by others, not even for a moment.
bool CreatePrivately(const QString& path, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

// Told before SQLite opens it: a file that is no database is moved aside with its -wal and -shm
// exactly as they were.
bool LooksLikeDatabase(const QString& path, QString* reason)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    static const QByteArray magic("SQLite format 3\0", 16);
    if (file.size() == 0 || file.read(magic.size()) == magic)
        return true;
    *reason = QStringLiteral("not a database");
    return false;
}

} // namespace

QByteArray BuildRecord::TimeText(qint64 seconds)
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds);
    const int offset = at.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return at.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")).toLatin1() + (offset < 0 ? '-' : '+') +
           QByteArray::number(minutes / 60).rightJustified(2, '0') + ':' +
           QByteArray::number(minutes % 60).rightJustified(2, '0');
}

// Lives on the database thread; every member runs there.
class CBuildRecords::Worker : public QObject
{
    Q_OBJECT
public:
    Worker(CBuildRecords& records, QString path, bool endLeftGroups)
        : m_records(records), m_path(std::move(path)), m_name(QStringLiteral("ryx-records-%1").arg(quintptr(this))),
          m_bEndLeftGroups(endLeftGroups)
    {
    }

    // The jobs handed over so far, in order.
    Q_INVOKABLE void RunJobs()
    {
        std::deque<Job> jobs;
        {
            std::lock_guard lock(m_records.m_jobsLock);
            jobs.swap(m_records.m_jobs);
        }
        for (Job& job : jobs)
            job(*this);
    }

    // The next free number, or 0 when no database could be had.
    int Open()
    {
        QString reason;
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
            AddEvent(QStringLiteral("Build records are off: the Qt SQLite driver is not installed "
                                    "(libqt6sql6-sqlite)"),
                     true);
            return 0;
        }
        if (OpenFile(&reason))
            return NextFree();
        const QString aside = MoveAside();
        AddEvent(QStringLiteral("The build records %1 cannot be used (%2): %3")
                     .arg(m_path, reason,
                          aside.isEmpty() ? QStringLiteral("the file cannot be moved aside, builds go on unrecorded")
                                          : QStringLiteral("moved aside as %1, a new one is started").arg(aside)),
                 true);
        if (aside.isEmpty())
            return 0;
        if (OpenFile(&reason))
            return NextFree();
        AddEvent(
            QStringLiteral("The build records %1 cannot be created (%2): builds go on unrecorded").arg(m_path, reason),
            true);
        return 0;
    }

    void Close()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (db.isValid())
                db.close();
        }
        if (QSqlDatabase::contains(m_name))
            QSqlDatabase::removeDatabase(m_name);
    }

    void Write(const BuildRecord& r, int keep)
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        QSqlQuery query(db);
        query.prepare(
            QStringLiteral(
                "INSERT INTO builds (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET project = excluded.project, login = "
                "excluded.login, peer = excluded.peer, started = excluded.started, ended = "
                "excluded.ended, stage = excluded.stage, result = excluded.result, exit_code = "
                "excluded.exit_code, revision = excluded.revision, log_file = excluded.log_file, "
                "cancelled_by = excluded.cancelled_by, process_group = excluded.process_group, farm_jobs = "
                "excluded.farm_jobs, farm_remote = excluded.farm_remote, farm_hosts = "
                "excluded.farm_hosts, farm_failed_hosts = excluded.farm_failed_hosts, "
                "cache_hits = excluded.cache_hits, cache_misses = excluded.cache_misses, "
                "process_started = excluded.process_started, process_boot = excluded.process_boot")
                .arg(QLatin1String(kColumns)));
        query.addBindValue(r.id);
        query.addBindValue(Bytes(r.project));
        query.addBindValue(Bytes(r.login));
        query.addBindValue(Bytes(r.peer));
        query.addBindValue(r.start);
        query.addBindValue(r.end != 0 ? QVariant(r.end) : QVariant(QMetaType(QMetaType::LongLong)));
        query.addBindValue(Bytes(r.stage));
        query.addBindValue(Bytes(r.result));
        query.addBindValue(r.exitCode ? QVariant(*r.exitCode) : QVariant(QMetaType(QMetaType::Int)));
        query.addBindValue(Bytes(r.revision));
        query.addBindValue(Text(r.logFile));
        query.addBindValue(Bytes(r.cancelledBy));
        query.addBindValue(r.processGroup != 0 ? QVariant(r.processGroup) : QVariant(QMetaType(QMetaType::LongLong)));
        query.addBindValue(r.farmJobs);
        query.addBindValue(r.farmRemote);
        query.addBindValue(r.farmHosts);
        query.addBindValue(Bytes(r.farmFailedHosts));
        query.addBindValue(r.cacheHits);
        query.addBindValue(r.cacheMisses);
        query.addBindValue(r.processGroup != 0 ? QVariant(r.processStarted) : QVariant(QMetaType(QMetaType::LongLong)));
        query.addBindValue(r.processGroup != 0 ? Bytes(r.processBoot) : QStringLiteral(""));
        if (!query.exec()) {
            Failed(QStringLiteral("write build %1").arg(r.id), query);
            return;
        }
        // The (keep + 1)-th newest and everything older go.
        QSqlQuery prune(db);
        prune.prepare(QStringLiteral("DELETE FROM builds WHERE project = ? AND id <= (SELECT id FROM builds WHERE "
                                     "project = ? ORDER BY id DESC LIMIT 1 OFFSET ?)"));
        prune.addBindValue(Bytes(r.project));
        prune.addBindValue(Bytes(r.project));
        prune.addBindValue(std::max(keep, 1));
        if (!prune.exec())
            Failed(QStringLiteral("prune the records of %1").arg(Bytes(r.project)), prune);
    }

    QList<BuildRecord> History(const QList<QByteArray>& projects, int limit)
    {
        QList<BuildRecord> records;
        if (projects.isEmpty())
            return records;
        QStringList marks;
        for (qsizetype i = 0; i < projects.size(); ++i)
            marks << QStringLiteral("?");
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        query.prepare(QStringLiteral("SELECT %1 FROM builds WHERE project IN (%2) ORDER BY id DESC LIMIT ?")
                          .arg(QLatin1String(kColumns), marks.join(QLatin1Char(','))));
        for (const QByteArray& project : projects)
            query.addBindValue(Bytes(project));
        query.addBindValue(limit > 0 ? limit : -1);
        if (!query.exec()) {
            Failed(QStringLiteral("read the history"), query);
            return records;
        }
        while (query.next())
            records.append(ReadRecord(query));
        return records;
    }

    std::optional<BuildRecord> Find(const QByteArray& project, int number)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        query.prepare(QStringLiteral("SELECT %1 FROM builds WHERE project = ? %2 ORDER BY id DESC LIMIT 1")
                          .arg(QLatin1String(kColumns), number > 0 ? QStringLiteral("AND id = ?") : QString()));
        query.addBindValue(Bytes(project));
        if (number > 0)
            query.addBindValue(number);
        if (!query.exec()) {
            Failed(QStringLiteral("read build %1 of %2").arg(number).arg(Bytes(project)), query);
            return std::nullopt;
        }
        if (!query.next())
            return std::nullopt;
        return ReadRecord(query);
    }

private:
    bool OpenFile(QString* reason)
    {
        Close();
        if (!CreatePrivately(m_path, reason) || !LooksLikeDatabase(m_path, reason))
            return false;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(m_path);
        if (!db.open()) {
            *reason = db.lastError().text();
            Close();
            return false;
        }
        QSqlQuery query(db);
        const auto run = [&](const QString& statement) {
            if (query.exec(statement))
                return true;
            *reason = query.lastError().text();
            return false;
        };
        // SQLite reads a file that is no database only at its first statement.
        bool ok = run(QStringLiteral("PRAGMA journal_mode = WAL"));
        if (ok && (!query.next() || query.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive))) {
            *reason = QStringLiteral("the WAL journal cannot be used");
            ok = false;
        }
        ok = ok && run(QStringLiteral("PRAGMA quick_check"));
        if (ok && (!query.next() || query.value(0).toString() != QLatin1String("ok"))) {
            *reason = QStringLiteral("damaged: %1").arg(query.value(0).toString());
            ok = false;
        }
        for (const char* statement : kSchema)
            ok = ok && run(QLatin1String(statement));
        ok = ok && AddMissingColumns(db, reason);
        ok = ok && MarkKilledBuilds(db, reason);
        if (!ok) {
            query = QSqlQuery();
            db = QSqlDatabase();
            Close();
        }
        return ok;
    }

    bool AddMissingColumns(QSqlDatabase& db, QString* reason)
    {
        QSqlQuery info(db);
        if (!info.exec(QStringLiteral("PRAGMA table_info(builds)"))) {
            *reason = info.lastError().text();
            return false;
        }
        QStringList have;
        while (info.next())
            have << info.value(1).toString();
        for (const auto& [name, definition] : kAddedColumns) {
            if (have.contains(QLatin1String(name)))
                continue;
            QSqlQuery add(db);
            if (!add.exec(QStringLiteral("ALTER TABLE builds ADD COLUMN %1").arg(QLatin1String(definition)))) {
                *reason = add.lastError().text();
                return false;
            }
        }
        return true;
    }

    // What a killed server's build left running, ended when it is still ours.
    static void EndLeftGroup(int id, const QString& project, const ProcessGroupId& group)
    {
        const LeftGroupEnd end = ryx::EndLeftGroup(group, kLeftGroupGraceMs);
        if (end == LeftGroupEnd::Gone)
            return;
        const QString what = QStringLiteral("Build %1 of %2: the processes the last run of the server left (group %3)")
                                 .arg(id)
                                 .arg(project)
                                 .arg(group.group);
        switch (end) {
        case LeftGroupEnd::NotOurs:
            AddEvent(QStringLiteral("Build %1 of %2: group %3 is no longer the one its command ran in, left alone")
                         .arg(id)
                         .arg(project)
                         .arg(group.group),
                     true, EventPriority::Warning);
            return;
        case LeftGroupEnd::Survived:
            AddEvent(what + QStringLiteral(" are still there after SIGKILL"), true, EventPriority::Error);
            return;
        default:
            AddEvent(what + QStringLiteral(" were %1").arg(QLatin1String(LeftGroupEndText(end))), true,
                     EventPriority::Warning);
        }
    }

    // Builds a killed server left running: their process groups ended where asked, then
    // stopped, ended when their log was last written.
    bool MarkKilledBuilds(QSqlDatabase& db, QString* reason)
    {
        QSqlQuery running(db);
        if (!running.exec(QStringLiteral("SELECT id, started, log_file, project, process_group, process_started, "
                                         "process_boot FROM builds WHERE result = 'running'"))) {
            *reason = running.lastError().text();
            return false;
        }
        QList<std::pair<int, qint64>> ends;
        while (running.next()) {
            const int id = running.value(0).toInt();
            if (m_bEndLeftGroups && !running.value(4).isNull())
                EndLeftGroup(id, running.value(3).toString(),
                             {running.value(4).toLongLong(), running.value(5).toLongLong(),
                              running.value(6).toString().toUtf8()});
            const QFileInfo log(running.value(2).toString());
            const qint64 started = running.value(1).toLongLong();
            const qint64 written = log.exists() ? log.lastModified().toSecsSinceEpoch() : started;
            ends.append({id, std::max(started, written)});
        }
        for (const auto& [id, end] : ends) {
            QSqlQuery mark(db);
            mark.prepare(QStringLiteral("UPDATE builds SET result = 'stopped', ended = ? WHERE id = ?"));
            mark.addBindValue(end);
            mark.addBindValue(id);
            if (!mark.exec()) {
                *reason = mark.lastError().text();
                return false;
            }
        }
        if (!ends.isEmpty())
            AddEvent(QStringLiteral("%1 build(s) left running by the last run of the server are recorded as stopped")
                         .arg(ends.size()),
                     true);
        return true;
    }

    int NextFree()
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (query.exec(QStringLiteral("SELECT MAX(id) FROM builds")) && query.next())
            return query.value(0).toInt() + 1;
        return 1;
    }

    // The file and its -wal and -shm renamed, never emptied; the new name, empty when it failed.
    QString MoveAside()
    {
        Close();
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside;
        for (int n = 1; n < 1000; ++n) {
            aside = m_path + QStringLiteral(".damaged-") + stamp + (n == 1 ? QString() : QStringLiteral("-%1").arg(n));
            if (!QFileInfo::exists(aside))
                break;
        }
        if (!QFile::rename(m_path, aside))
            return {};
        for (const QString& suffix : {QStringLiteral("-wal"), QStringLiteral("-shm")})
            if (QFileInfo::exists(m_path + suffix))
                QFile::rename(m_path + suffix, aside + suffix);
        return aside;
    }

    void Failed(const QString& what, const QSqlQuery& query)
    {
        AddEvent(QStringLiteral("Build records: cannot %1: %2").arg(what, query.lastError().text()), true);
    }

    CBuildRecords& m_records;
    const QString m_path;
    const QString m_name;
    const bool m_bEndLeftGroups;
};

CBuildRecords::CBuildRecords() = default;

CBuildRecords::~CBuildRecords()
{
    Close();
}

bool CBuildRecords::Open(const QString& folder, bool endLeftGroups)
{
    Close();
    m_path = QDir(folder).filePath(QLatin1String(FileName));
    m_pThread = new QThread;
    m_pThread->setObjectName(QStringLiteral("build records"));
    m_pWorker = new Worker(*this, m_path, endLeftGroups);
    m_pWorker->moveToThread(m_pThread);
    m_pThread->start();
    int next = 0;
    PostAndWait([&next](Worker& worker) { next = worker.Open(); });
    if (next == 0) {
        Close();
        return false;
    }
    m_nNext = next;
    m_bOpen = true;
    return true;
}

void CBuildRecords::Close()
{
    if (!m_pThread)
        return;
    {
        // No caller waits on the thread once this is held.
        std::unique_lock lock(m_closeLock);
        m_bOpen = false;
    }
    // After every record handed over before.
    PostAndWait([](Worker& worker) { worker.Close(); });
    m_pThread->quit();
    m_pThread->wait();
    delete m_pWorker;
    delete m_pThread;
    m_pWorker = nullptr;
    m_pThread = nullptr;
}

void CBuildRecords::Post(Job job)
{
    bool wake = false;
    {
        std::lock_guard lock(m_jobsLock);
        wake = m_jobs.empty();
        m_jobs.push_back(std::move(job));
    }
    if (wake)
        QMetaObject::invokeMethod(m_pWorker, "RunJobs", Qt::QueuedConnection);
}

void CBuildRecords::PostAndWait(const Job& job)
{
    if (QThread::currentThread() == m_pThread) {
        job(*m_pWorker);
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    Post([&](Worker& worker) {
        job(worker);
        std::lock_guard lock(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneLock);
    doneSignal.wait(lock, [&done] { return done; });
}

bool CBuildRecords::RunAndWait(const Job& job)
{
    std::shared_lock lock(m_closeLock);
    if (!m_bOpen)
        return false;
    PostAndWait(job);
    return true;
}

int CBuildRecords::NextNumber()
{
    return m_bOpen ? m_nNext.fetch_add(1) : 0;
}

void CBuildRecords::Write(const BuildRecord& record, int keep)
{
    std::shared_lock lock(m_closeLock);
    if (!m_bOpen || record.id == 0)
        return;
    Post([record, keep](Worker& worker) { worker.Write(record, keep); });
}

QList<BuildRecord> CBuildRecords::History(const QList<QByteArray>& projects, int limit)
{
    QList<BuildRecord> records;
    RunAndWait([&](Worker& worker) { records = worker.History(projects, limit); });
    return records;
}

std::optional<BuildRecord> CBuildRecords::Find(const QByteArray& project, int number)
{
    std::optional<BuildRecord> record;
    RunAndWait([&](Worker& worker) { record = worker.Find(project, number); });
    return record;
}

} // namespace ryx

#include "buildrecords.moc"
