#pragma once
// The build records of one server: builds.db (SQLite through Qt SQL, WAL journal) in the program
// folder. One database thread owns the connection; builds hand it their records by queued call
// and never wait for it; the history reads wait for their answer (from a thread that holds no
// lock). A record is written when its build starts and completed when it ends, so a killed
// server leaves its running builds' records for the next start to mark `stopped`.

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

class QThread;

namespace ryx {

struct BuildRecord
{
    int id = 0; // the build's number, increasing per server
    QByteArray project;
    QByteArray login;
    QByteArray peer;
    qint64 start = 0; // seconds since the epoch
    qint64 end = 0;   // 0 while running
    QByteArray stage = "fetch";
    QByteArray result = "running";
    std::optional<int> exitCode; // of the failing command; 128 + n for signal n
    QByteArray revision;         // git: short hash, a blank, the subject; SourceSafe: empty
    QString logFile;
    QByteArray cancelledBy;
    // The process group of the build's command while it runs, for the cleanup after a killed
    // server, with what tells it from a later group of the same number: its leader's start time
    // (clock ticks after boot) and the boot id. 0: none runs.
    qint64 processGroup = 0;
    qint64 processStarted = 0;
    QByteArray processBoot;
    // A compile spread over distcc: the jobs it ran, those a farm host ran, the distinct hosts,
    // the hosts that failed (blank-separated); with ccache its hits and misses.
    int farmJobs = 0;
    int farmRemote = 0;
    int farmHosts = 0;
    QByteArray farmFailedHosts;
    int cacheHits = 0;
    int cacheMisses = 0;

    // "2026-12-18T21:10:05+01:00", local time with its offset.
    static QByteArray TimeText(qint64 seconds);
};

class CBuildRecords
{
public:
    static constexpr char FileName[] = "builds.db";

    CBuildRecords();
    ~CBuildRecords();
    CBuildRecords(const CBuildRecords&) = delete;
    CBuildRecords& operator=(const CBuildRecords&) = delete;

    // Starts the database thread and opens `folder`/builds.db there, created with mode 0600 when
    // missing. Records left running are marked `stopped`; with `endLeftGroups` (only for the
    // holder of the folder's lock, so never a live server's builds) the process groups they name
    // are ended first where still ours (EndLeftGroup), each said in an event line. A file that cannot be used is said
    // in an event line and moved aside with its -wal and -shm files, and a new one is started. False (with an event
    // line) when no database can be had: builds then go on unrecorded.
    bool Open(const QString& folder, bool endLeftGroups = false);
    // Waits for the records handed over so far, then closes. Safe to call when not open.
    void Close();
    bool IsOpen() const { return m_bOpen.load(); }
    QString Path() const { return m_path; }

    // Any thread: the number of a new build, 0 while closed (the build is then not recorded).
    int NextNumber();
    // Any thread, never waiting: writes `record` (new or updated); a new one drops the oldest
    // records of its project beyond `keep`.
    void Write(const BuildRecord& record, int keep);

    // Any thread holding no lock; waits for the database thread. Newest first, at most `limit`
    // (<= 0: every kept one), of the projects named.
    QList<BuildRecord> History(const QList<QByteArray>& projects, int limit);
    // Build `number` of `project`; 0: its newest.
    std::optional<BuildRecord> Find(const QByteArray& project, int number);

    class Worker;

private:
    using Job = std::function<void(Worker&)>;
    // Hands `job` to the database thread. The jobs pass under m_jobsLock and the thread is woken
    // by name, so that what they carry is handed over under a lock of ours.
    void Post(Job job);
    // Runs `job` there and waits for it.
    void PostAndWait(const Job& job);
    // As PostAndWait, on an open database only; false once closed.
    bool RunAndWait(const Job& job);

    QString m_path;
    QThread* m_pThread = nullptr;
    Worker* m_pWorker = nullptr;
    std::atomic<bool> m_bOpen{false};
    std::atomic<int> m_nNext{1};
    // Held shared by a caller for as long as it waits for the thread, exclusively by Close.
    std::shared_mutex m_closeLock;
    std::mutex m_jobsLock;
    std::deque<Job> m_jobs;
};

} // namespace ryx
