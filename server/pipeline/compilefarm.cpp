/*
 * Turns a project's farm settings into the words and environment of its compile command, and
 * afterwards reads from the logs what distcc and ccache did. Prepare comes first: it fills the
 * command line, variables, warnings and log paths, and with neither tool in use it only replaces
 * <<JOBS>>. The tools append to this build's logs while the command runs; Count then parses them
 * and Summary words the result. The object must live until Count has run, since its destructor
 * removes the temporary folders and prunes old logs.
 */
#include "server/pipeline/compilefarm.h"

#include "common/util/processrunner.h"
#include "common/util/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <thread>

#include <sched.h>
#include <unistd.h>

namespace ryx {

namespace {

// Debian's masquerade folders: a cc, gcc, c++, g++ ... in each that is the wrapper itself.
constexpr char kDistccFolder[] = "/usr/lib/distcc";
constexpr char kCcacheFolder[] = "/usr/lib/ccache";
constexpr char kDistccLogSuffix[] = ".distcc.log";
constexpr char kCcacheLogSuffix[] = ".ccache.log";
constexpr int kJobsQueryTimeoutSeconds = 10;

bool IsExecutableFile(const QByteArray& path)
{
    // X_OK on a folder only means that it may be entered, so isFile has to rule folders out.
    return QFileInfo(QFile::decodeName(path)).isFile() && ::access(path.constData(), X_OK) == 0;
}

// A new empty file only the server's account reads; distcc and ccache append to it.
QString MakeLog(const QString& path)
{
    QFile file(path);
    // Truncating drops what an earlier build left under the same name, so its jobs are not counted
    // again.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

} // namespace

// Parallel jobs mix their lines in the log, so the hosts tried are kept per process id until that
// process completes. Example: process 7 logs "exec on a/8,lzo", then "exec on localhost", then
// "compile x.c on localhost completed ok": jobs is 1, remote 0 and failedHosts holds "a". A job
// that never completes adds nothing, not even its failed hosts.
FarmCounts CountDistccLog(const QByteArray& log)
{
    // Each distcc process is one job: it may try hosts ("exec on") until one completes it.
    static const QRegularExpression started(QStringLiteral("^distcc\\[(\\d+)\\] compile from "));
    static const QRegularExpression tried(QStringLiteral("^distcc\\[(\\d+)\\] exec on (\\S+): "));
    static const QRegularExpression completed(
        QStringLiteral("^distcc\\[(\\d+)\\] compile (.+) on (\\S+) completed ok"));
    FarmCounts counts;
    QHash<QString, QList<QByteArray>> hostsTried;
    QSet<QByteArray> ranJobs;
    for (const QByteArray& raw : log.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        QRegularExpressionMatch m = started.match(line);
        if (m.hasMatch()) {
            // Process ids come round again: hosts left by an earlier process that never completed
            // must not be charged to this job.
            hostsTried.remove(m.captured(1));
            continue;
        }
        m = tried.match(line);
        if (m.hasMatch()) {
            hostsTried[m.captured(1)] << FarmHostName(m.captured(2).toUtf8());
            continue;
        }
        m = completed.match(line);
        if (!m.hasMatch())
            continue;
        const QList<QByteArray> hosts = hostsTried.take(m.captured(1));
        // A link names no source: "compile (null) on localhost".
        if (m.captured(2) == QStringLiteral("(null)"))
            continue;
        const QByteArray host = FarmHostName(m.captured(3).toUtf8());
        ++counts.jobs;
        if (host != "localhost") {
            ++counts.remote;
            ranJobs.insert(host);
        }
        // The list also holds the host that finally compiled the job, which is no failure. A host
        // is named once, however many jobs it lost.
        for (const QByteArray& failed : hosts) {
            if (failed != host && failed != "localhost" && !counts.failedHosts.contains(failed))
                counts.failedHosts << failed;
        }
    }
    counts.hosts = int(ranJobs.size());
    return counts;
}

// Compares whole lines, so the log's other lines count as neither hit nor miss. It adds to
// `counts`, so a second call with the same log would double the numbers.
void CountCcacheStats(const QByteArray& statsLog, FarmCounts* counts)
{
    for (const QByteArray& raw : statsLog.split('\n')) {
        const QByteArray counter = raw.trimmed();
        if (counter == "direct_cache_hit" || counter == "preprocessed_cache_hit")
            ++counts->cacheHits;
        else if (counter == "cache_miss")
            ++counts->cacheMisses;
    }
}

QByteArray FarmHostName(const QByteArray& entry)
{
    // Cuts at whichever stop comes first: "a/8,lzo" and "a,lzo" both give "a", and an entry with
    // neither stays whole. Log names and configured entries compare equal only after this.
    qsizetype end = entry.size();
    for (char stop : {',', '/'}) {
        const qsizetype at = entry.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    return entry.left(end);
}

QList<QByteArray> HostsWithoutPumpOptions(const QByteArray& hosts)
{
    QList<QByteArray> lacking;
    for (const QByteArray& entry : hosts.simplified().split(' ')) {
        // "--randomize", "+zeroconf" and local farmSlots take no options.
        if (entry.isEmpty() || entry.startsWith('-') || entry.startsWith('+') || FarmHostName(entry) == "localhost")
            continue;
        // The first part is the host with its limit, the rest are options in any order:
        // "a/8,lzo,cpp" passes, "b/4,lzo" is reported.
        const QList<QByteArray> options = entry.split(',').mid(1);
        if (!options.contains("cpp") || !options.contains("lzo"))
            lacking << entry;
    }
    return lacking;
}

QByteArray FindInPath(const QByteArray& word, const QByteArray& path, const QString& folder)
{
    // As with execvp, a word with a slash is a path already and PATH plays no part.
    if (word.isEmpty() || word.contains('/'))
        return word;
    for (const QByteArray& entry : path.split(':')) {
        // An empty entry is the start folder, as for execvp.
        QString dir = QFile::decodeName(entry);
        if (!dir.startsWith('/'))
            dir = QDir(folder.isEmpty() ? QDir::currentPath() : folder).filePath(dir);
        const QByteArray candidate = QFile::encodeName(QDir(dir).filePath(QFile::decodeName(word)));
        if (IsExecutableFile(candidate))
            return candidate;
    }
    // The bare word tells the caller that nothing was found: Prepare tests for a slash to see
    // whether distcc-pump exists.
    return word;
}

int MachineCores()
{
    // The affinity mask counts only the cores this process was given, which may be fewer than the
    // machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // hardware_concurrency may return 0 when the number is unknown, and a job count of 0 would be
    // useless to the command.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The header only declares this type, so the destructor of CompileFarm has to stay in this file,
// where unique_ptr can delete it. Both folders go from the disk with it.
struct CompileFarm::Folders
{
    QTemporaryDir distccDir{QDir::tempPath() + QStringLiteral("/ryx-distcc-XXXXXX")};
    // The logs of a build without a build log of its own.
    std::unique_ptr<QTemporaryDir> logs;
};

CompileFarm::CompileFarm(const FarmSettings& settings, const QString& logStem)
    : m_settings(settings), m_logStem(logStem)
{
}

CompileFarm::~CompileFarm()
{
    PruneLogs();
}

// Call it once per object: words and warnings are appended, not reset. The order matters: the
// environment must exist before distcc is asked for its job count, and that count must be in the
// command line before it is split into words.
void CompileFarm::Prepare(const QByteArray& commandLine, const QString& startFolder)
{
    m_commandLine = commandLine;
    m_jobs = MachineCores();
    if (!Distributed() && !Cached()) {
        // m_arguments and m_environment stay empty here, which tells the caller to run the command
        // line as it stands in the server's environment.
        m_commandLine.replace("<<JOBS>>", QByteArray::number(m_jobs));
        return;
    }
    m_folders = std::make_unique<Folders>();
    QString stem = m_logStem;
    if (stem.isEmpty()) {
        m_folders->logs = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ryx-farm-XXXXXX"));
        stem = m_folders->logs->filePath(QStringLiteral("build"));
    }

    // With both tools on, only ccache stands in for the compilers; CCACHE_PREFIX below makes it
    // call distcc for what it must compile.
    const char* masquerade = Cached() ? kCcacheFolder : kDistccFolder;
    if (!QFileInfo(QString::fromLatin1(masquerade)).isDir())
        m_warnings << FormatText("%s is missing: install %s, or the compiles run without it", masquerade,
                                 Cached() ? "ccache" : "distcc");
    QByteArray ownPath = qgetenv("PATH");
    if (ownPath.isEmpty())
        ownPath = "/usr/local/bin:/usr/bin:/bin";
    const QByteArray path = QByteArray(masquerade) + ':' + ownPath;
    QList<QByteArray> set{"PATH=" + path};
    QList<QByteArray> unset;
    if (Distributed()) {
        if (m_settings.hosts.trimmed().isEmpty())
            m_warnings << "DistccHosts is empty: distcc takes its hosts from /etc/distcc/hosts";
        else
            set << "DISTCC_HOSTS=" + m_settings.hosts.simplified();
        set << "DISTCC_DIR=" + QFile::encodeName(m_folders->distccDir.path());
        m_distccLog = MakeLog(stem + QLatin1String(kDistccLogSuffix));
        set << "DISTCC_LOG=" + QFile::encodeName(m_distccLog);
        // Set explicitly, so that a value in the server's own environment cannot stop distcc from
        // compiling locally when the hosts fail.
        set << "DISTCC_FALLBACK=1";
        if (Cached())
            set << "CCACHE_PREFIX=distcc";
        if (m_settings.distribute == 2) {
            const QList<QByteArray> lacking = HostsWithoutPumpOptions(m_settings.hosts);
            if (!lacking.isEmpty())
                m_warnings << "pump mode needs \",cpp,lzo\" on every distcc host, these lack it: " + lacking.join(' ');
        }
    } else {
        // A prefix inherited from the server would send the misses of a project without Distribute
        // through another program.
        unset << "CCACHE_PREFIX";
    }
    if (Cached()) {
        m_ccacheLog = MakeLog(stem + QLatin1String(kCcacheLogSuffix));
        set << "CCACHE_STATSLOG=" + QFile::encodeName(m_ccacheLog);
    }
    m_variables = set;
    m_environment = EnvironmentWith(set, unset);

    if (Distributed()) {
        // distcc's own count of the farm's farmSlots; without a host list it has none.
        ProcessRun query;
        query.arguments = {FindInPath("distcc", path, startFolder), "-j"};
        query.environment = m_environment.constData();
        query.timeoutSeconds = kJobsQueryTimeoutSeconds;
        int farmSlots = 0;
        query.onLine = [&farmSlots](const QByteArray& line) {
            bool number = false;
            const int value = line.trimmed().toInt(&number);
            if (number && value > 0)
                farmSlots = value;
        };
        // On a failure, a timeout or no positive number the machine's core count stays. With hosts
        // "a/8 b/4" distcc answers 12, so <<JOBS>> becomes 12.
        if (RunProcessGroup(query).Succeeded() && farmSlots > 0)
            m_jobs = farmSlots;
    }
    m_commandLine.replace("<<JOBS>>", QByteArray::number(m_jobs));

    // posix_spawnp looks in the server's PATH: the command's own first word is found here.
    const QStringList words = QProcess::splitCommand(QString::fromUtf8(m_commandLine));
    // splitCommand honours double quotes but is no shell: "&&" or "$VAR" would reach the program
    // as plain words.
    for (const QString& word : words)
        m_arguments << word.toUtf8();
    if (m_arguments.isEmpty())
        return;
    // Must precede the pump words below, which push the command's own program away from index 0.
    m_arguments[0] = FindInPath(m_arguments[0], path, startFolder);
    if (m_settings.distribute == 2) {
        const QByteArray pump = FindInPath("distcc-pump", path, startFolder);
        if (!pump.contains('/'))
            m_warnings << "distcc-pump is missing: install distcc-pump for Distribute 2";
        // distcc-pump puts /usr/bin first in PATH, before the masquerade: the command gets its own again.
        m_arguments = QList<QByteArray>{pump, FindInPath("env", path, startFolder), "PATH=" + path} + m_arguments;
        // Only the logged text changes here; what runs is m_arguments, for "make -j12" the paths
        // of distcc-pump and env, the PATH setting, the path of make and "-j12".
        m_commandLine = "distcc-pump " + m_commandLine;
    }
}

QByteArray CompileFarm::ReadLog(const QString& path) const
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A tool not in use has an empty log path, which ReadLog turns into empty text, so its counts stay
// 0.
FarmCounts CompileFarm::Count() const
{
    FarmCounts counts = CountDistccLog(ReadLog(m_distccLog));
    CountCcacheStats(ReadLog(m_ccacheLog), &counts);
    return counts;
}

QList<QByteArray> CompileFarm::Summary(const FarmCounts& counts) const
{
    QList<QByteArray> lines;
    if (Distributed()) {
        // No jobs is normal with ccache on: hits are answered from the cache and never reach
        // distcc.
        if (counts.jobs == 0)
            lines << "no compile job went through distcc";
        else
            lines << FormatText("%d of %d compile jobs ran on %d distcc %s, %d locally", counts.remote, counts.jobs,
                                counts.hosts, counts.hosts == 1 ? "host" : "hosts", counts.Local());
        for (const QByteArray& host : counts.failedHosts)
            lines << "distcc host " + host + " failed, its jobs ran elsewhere";
    }
    if (Cached())
        lines << FormatText("ccache: %d hits, %d misses", counts.cacheHits, counts.cacheMisses);
    return lines;
}

// The farm's logs follow the build logs that BuildOutput keeps: one whose build log is gone goes too.
void CompileFarm::PruneLogs() const
{
    // Without a stem the logs lie in a temporary folder that goes as a whole, and there are no
    // neighbours to prune.
    if (m_logStem.isEmpty())
        return;
    QDir folder = QFileInfo(m_logStem).dir();
    const QStringList names = folder.entryList(
        {QStringLiteral("*") + QLatin1String(kDistccLogSuffix), QStringLiteral("*") + QLatin1String(kCcacheLogSuffix)},
        QDir::Files);
    for (const QString& name : names) {
        const QString suffix = name.endsWith(QLatin1String(kDistccLogSuffix)) ? QLatin1String(kDistccLogSuffix)
                                                                              : QLatin1String(kCcacheLogSuffix);
        // "x.distcc.log" belongs to "x.log". This build's own logs are judged the same way, so its
        // build log must exist by the time the farm is destroyed.
        const QString buildLog = name.left(name.size() - suffix.size()) + QStringLiteral(".log");
        if (!folder.exists(buildLog))
            folder.remove(name);
    }
}

} // namespace ryx
