#pragma once
// A build's compile on the compile farm: from the project's Distribute and Ccache and the
// server's DistccHosts, the compile command's words and environment (one masquerade folder first
// in PATH, distcc's variables, a DISTCC_DIR of the build's own) and, after the compile, what
// distcc's and ccache's logs of this build say.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace ryx {

struct FarmSettings
{
    QByteArray hosts;   // DistccHosts
    int distribute = 0; // 0 none, 1 distcc, 2 distcc's pump mode
    int ccache = 0;
};

// What one build's compile did on the farm.
struct FarmCounts
{
    int jobs = 0;   // compile jobs distcc finished (links and failed compiles are none)
    int remote = 0; // of them, those a distcc host ran
    int hosts = 0;  // the distinct hosts that ran them
    // Hosts a job gave up for another place that then compiled it, in the order they failed.
    QList<QByteArray> failedHosts;
    int cacheHits = 0;
    int cacheMisses = 0;

    int Local() const { return jobs - remote; }
};

// The counts of one DISTCC_LOG; ccache's are left at 0.
FarmCounts CountDistccLog(const QByteArray& log);
// Adds the hits and misses of one CCACHE_STATSLOG to `counts`.
void CountCcacheStats(const QByteArray& statsLog, FarmCounts* counts);
// A host of a DISTCC_HOSTS entry as distcc's log names it: without its /LIMIT and ,OPTIONS.
QByteArray FarmHostName(const QByteArray& entry);
// The entries of `hosts` that pump mode cannot use: remote hosts without both ",cpp" and ",lzo".
QList<QByteArray> HostsWithoutPumpOptions(const QByteArray& hosts);
// `word` as posix_spawnp would find it with `path` as PATH (relative entries from `folder`);
// `word` itself when it holds a slash or is found nowhere.
QByteArray FindInPath(const QByteArray& word, const QByteArray& path, const QString& folder);
// The cores this process may run on.
int MachineCores();

class CompileFarm
{
public:
    // `logStem`: the build log's path without ".log"; the farm's logs go beside it as
    // "<stem>.distcc.log" and "<stem>.ccache.log". Empty: into a folder removed with the farm.
    CompileFarm(const FarmSettings& settings, const QString& logStem);
    ~CompileFarm();
    CompileFarm(const CompileFarm&) = delete;
    CompileFarm& operator=(const CompileFarm&) = delete;

    bool Distributed() const { return m_settings.distribute > 0; }
    bool Cached() const { return m_settings.ccache != 0; }

    // Readies `commandLine` (started in `startFolder`): <<JOBS>> replaced, and on the farm the
    // environment, the per-build DISTCC_DIR and the first word found in the command's own PATH.
    void Prepare(const QByteArray& commandLine, const QString& startFolder);
    // The command line for the build log.
    const QByteArray& CommandLine() const { return m_commandLine; }
    // The program and its words; empty: CommandLine() runs as it stands.
    const QList<QByteArray>& Arguments() const { return m_arguments; }
    // The environment block for the command; null: the server's own.
    const char* Environment() const { return m_environment.isEmpty() ? nullptr : m_environment.constData(); }
    // "NAME=value" of each variable set for the command, for the build log after the command line.
    const QList<QByteArray>& Variables() const { return m_variables; }
    // Said before the command starts: what keeps the settings from working as meant.
    const QList<QByteArray>& Warnings() const { return m_warnings; }
    // The job count <<JOBS>> stands for; set by Prepare.
    int Jobs() const { return m_jobs; }

    // After the command: the counts from this build's logs.
    FarmCounts Count() const;
    // The lines for the client and the event list, each to follow "<project>: ".
    QList<QByteArray> Summary(const FarmCounts& counts) const;

private:
    QByteArray ReadLog(const QString& path) const;
    void PruneLogs() const;

    FarmSettings m_settings;
    QString m_logStem;
    struct Folders;
    std::unique_ptr<Folders> m_folders;
    QString m_distccLog;
    QString m_ccacheLog;
    QByteArray m_commandLine;
    QList<QByteArray> m_arguments;
    QByteArray m_environment;
    QList<QByteArray> m_variables;
    QList<QByteArray> m_warnings;
    int m_jobs = 0;
};

} // namespace ryx
