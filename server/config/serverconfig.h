#pragma once
// The server's whole configuration: server-wide settings, projects, users and rights.
// The server runtime owns one; it carries its own lock, the server's one lock (g_serverLock).

#include "server/config/rightstable.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <mutex>
#include <vector>

namespace ryx {

struct ProjectInfo
{
    static constexpr int DefaultSendOutput = 1;

    int Id = 0;
    int LastBuildUser = 0;
    char Name[32] = {};
    char VssName[132] = {};
    char OutPath[260] = {};
    char CompileCmd[260] = {};
    char CompileDir[260] = {};
    char LastBuildTime[20] = {};
    char Compiled[260] = {};
    char PostProcessCmd[260] = {};
    char VssDb[64] = {};
    // 1: the compile and post-build exit codes are not looked at (commands with meaningless codes).
    int IgnoreExitCode = 0;
    // Build output to the client: 0 none, 1 the last lines of a failed build, 2 every line.
    int SendOutput = DefaultSendOutput;
    // Sources from git instead of SourceSafe when GitUrl is set; GitRef is a branch, a tag or a
    // full commit hash (empty: the remote's default branch); GitClean 1 also removes untracked files.
    char GitUrl[512] = {};
    char GitRef[256] = {};
    int GitClean = 0;
    // Compiles spread over the server's DistccHosts: 0 no, 1 distcc, 2 distcc's pump mode.
    int Distribute = 0;
    // 1: ccache in front of the compiler (and of distcc).
    int Ccache = 0;
    int Busy = 0; // run time only, never stored
};

struct UserInfo
{
    int Id = 0;
    char Login[20] = {};
    // An Argon2id verifier (crypto_pwhash_str), or a plain password (at most 31 characters)
    // from an older file: the file gets its verifier at the load, the record at the next save.
    QByteArray Password;
    char Name[48] = {};
    int Enabled = 1;
};

// A user whose login matched, copied under the lock so the slow check runs without it.
struct LoginCandidate
{
    int Id = 0;
    int Enabled = 0;
    QByteArray Password;
};

// The values of the settings file as it was last read or written: what the server changed
// since is told from what the file's editor changed by them.
struct ConfigValues
{
    std::vector<QByteArray> Server; // one text per row of the [Server] key table
    std::vector<ProjectInfo> Projects;
    std::vector<UserInfo> Users;
    RightsTable Rights;
};

// What a reload changed, records matched by Id.
struct ReloadSummary
{
    int ServerChanged = 0; // [Server] keys that take effect at once
    int ProjectsChanged = 0, ProjectsAdded = 0, ProjectsRemoved = 0;
    int UsersChanged = 0, UsersAdded = 0, UsersRemoved = 0;
    int RightsChanged = 0;
    // The [Server] keys that changed and take effect at the next start, in the table's order.
    QStringList RestartKeys;
    // "Settings reloaded: 1 project changed, 1 user added", or "...: nothing changed".
    QString Text() const;
};

class ServerConfig
{
public:
    static constexpr int DefaultPort = 27072;
    static constexpr int MaxListEntries = 1023;
    static constexpr int DefaultKeepAliveInterval = 30;
    static constexpr int DefaultFetchTimeout = 100;
    static constexpr int DefaultLogKeep = 50;
    static constexpr int DefaultLoginFailLimit = 5;
    static constexpr int DefaultLoginFailWindow = 60;
    static constexpr int DefaultLoginGraceTime = 30;
    static constexpr int DefaultHistoryKeep = 1000;
    static constexpr int DefaultHttpSessionMinutes = 480;

    ServerConfig() = default;
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // g_serverLock: guards everything below; also held by a connection for the handling of one
    // client message. Never held while a process runs, while waiting for the interface thread,
    // or while a password is verified.
    std::recursive_mutex& Lock() const { return m_lock; }

    // Settings file (RyxServer.ini beside the program); set at start.
    void SetIniPath(const QString& path) { m_iniPath = path; }
    QString IniPath() const { return m_iniPath; }

    // Fills the configuration from the settings file. A missing file gives the defaults (and
    // an event line saying so). A file that exists but cannot be read, holds a line that is no
    // section, key=value, comment or blank line, a "Port" that is not 1 to 65535 (0 is taken
    // when a "TlsPort" is given), or a "TlsPort" that is not 1 to 65535 is refused:
    // false, the defaults stay, and `error` (when given) names the file and the reason.
    // A file holding passwords in clear is written again at once with their verifiers (and the
    // SourceSafe password protected); the records take the verifiers too.
    bool LoadServerConfig(QString* error = nullptr);
    // Write everything to a temporary file in the same folder, then rename it over the old
    // one (mode 0600). False when the file could not be written.
    // The file keeps its comments, order and other lines: each key's line is changed in place,
    // records matched by Id. When the file changed since it was last read or written, it is read
    // again first: the file's edits are taken into the configuration and only the server's own
    // changes since (last builds, verifiers, the sheet's edits) are written over them, a key
    // edited in both keeping the file's value; an event line says so. A changed file that
    // cannot be used now is not written (false).
    bool SaveServerConfig();
    // Reads the file again into the running configuration, keeping the server's own changes not
    // yet saved (as a save does) and the Busy marks. A missing file, or one LoadServerConfig
    // would refuse: false, nothing changes, `error` says why.
    bool ReloadServerConfig(QString* error, ReloadSummary* summary);

    int FindProject(const char* name) const;
    int FindRight(int userId, int projectId) const;
    // The permission of `userId` on every project with an entry, keyed by project id; the first
    // entry of a pair wins, as in FindRight. Missing ids mean 0.
    QHash<int, int> FindRightsOfUser(int userId) const;
    QByteArray GetUserFullName(int userId) const;
    // Copies under Lock(), verifies outside it.
    int AuthenticateUser(const char* login, const char* password);

    // Candidates for `login` (ignoring case), in list order. Caller holds Lock().
    std::vector<LoginCandidate> FindLoginCandidates(const char* login) const;
    // Checks `password` against each candidate in order; the first enabled match's Id, or 0.
    // How many Argon2id checks and hashes run at once: the cores, at most 4. Each takes 19 MiB,
    // so a login storm adds at most 76 MiB to the server on any machine; past 4 at once the
    // hashes share the memory bandwidth and a storm ends no sooner.
    static int HashesAtOnce();
    // Runs without the lock; at most HashesAtOnce() checks (and hashes) at a time.
    static int VerifyCandidates(const std::vector<LoginCandidate>& candidates, const char* password);

    // Verifier helpers: a new Argon2id string for `password`; whether `stored` is one.
    static QByteArray HashPassword(const char* password);
    static bool IsPasswordHash(const QByteArray& stored);
    static bool CheckPassword(const QByteArray& stored, const char* password);

    void Clear();

    // Server-wide settings.
    int Port = DefaultPort;
    int WriteLog = 0;
    int MinToTray = 1;
    char VssLogin[34] = {};
    char VssPassword[34] = {};
    int ClientBuild = 0;
    char ClientUrl[300] = {};
    // Seconds of a compile without a message before "still building" is sent.
    int KeepAliveInterval = DefaultKeepAliveInterval;
    // Build records kept per project, the newest.
    int HistoryKeep = DefaultHistoryKeep;
    // Seconds a fetch may run before its processes are ended.
    int FetchTimeout = DefaultFetchTimeout;
    // Build log files kept per project under builds/, the newest ones.
    int LogKeep = DefaultLogKeep;
    // Failed logins from one address within LoginFailWindow seconds before that address is
    // refused for LoginFailWindow seconds; 0 turns the limit off.
    int LoginFailLimit = DefaultLoginFailLimit;
    int LoginFailWindow = DefaultLoginFailWindow;
    // Connections at once above which a new one is closed at once; 0: as many as the descriptor
    // limit leaves room for beside the builds. Read when the server starts listening.
    int MaxConnections = 0;
    // Seconds a connection may take to log in, from its start or its last refused password;
    // 0: no limit.
    int LoginGraceTime = DefaultLoginGraceTime;
    // TLS: a second listener on TlsPort (0: none) with the PEM certificate and key files
    // (relative paths from the program folder). With TlsPort set, Port=0 turns the plain one off.
    int TlsPort = 0;
    char TlsCertificate[260] = {};
    char TlsKey[260] = {};
    // The one address both listeners bind to, IPv4 or IPv6; empty: every address.
    char ListenAddress[64] = {};
    // The compile farm in distcc's host syntax, for projects with Distribute set.
    char DistccHosts[1024] = {};
    // The windowed server shows a notification bubble at each build's end.
    int NotifyBuilds = 0;
    // The web page: its port (0: none), the address it binds to (empty: 127.0.0.1), TLS with
    // TlsCertificate/TlsKey, the minutes a session lasts, the reverse proxies whose
    // X-Forwarded-For is believed, and /metrics without a login.
    int HttpPort = 0;
    char HttpAddress[64] = {};
    int HttpTls = 0;
    int HttpSessionMinutes = DefaultHttpSessionMinutes;
    char HttpTrustedProxies[512] = {};
    int MetricsPublic = 0;

    std::vector<ProjectInfo> Projects;
    std::vector<UserInfo> Users;
    // After a load, the file's matrix, of which only the granted pairs are held (rightstable.h).
    RightsTable Rights;

    // Set when a build changed a project's last-build fields; never cleared.
    bool ConfigModified = false;

private:
    mutable std::recursive_mutex m_lock;
    struct PlainPassword
    {
        int Id = 0;
        QByteArray Plain;
        QByteArray Verifier; // empty when hashing failed
    };
    // Verifiers for the users' plain passwords: collected under g_serverLock, hashed without it.
    std::vector<PlainPassword> HashPlainPasswords() const;
    // Hashes the plain passwords and writes the file with their verifiers; says so.
    void ReplaceClearPasswords();
    // Replaces each plain password by its verifier from `verifiers` where one matches.
    void TakeVerifiers(const std::vector<PlainPassword>& verifiers);
    bool HasPlainPasswords() const;
    // Reads the file; `clearFound`: it holds a password in clear; `missing`: there is none.
    // Takes g_serverLock.
    bool ReadConfigFile(QString* error, bool* clearFound, bool* missing);
    // Fills this configuration (cleared first) from the file's bytes; false with the reason
    // when they would be refused.
    bool ParseConfig(const QByteArray& content, QString* error, bool* clearFound);
    ConfigValues Values() const;
    // `theirs` was parsed from `content`, the file now: the server's own changes since the last
    // read or write go onto it, and the result becomes this configuration.
    void TakeFileEdits(ServerConfig& theirs, const QByteArray& content);
    // The file's bytes as they are now into `content` (empty when missing), its edits since
    // the last read or write taken first. False when it cannot be read or used.
    bool ReadBeforeWrite(QByteArray* content);
    // Writes the configuration onto the file's current lines. Caller holds g_serverLock.
    bool WriteConfigFile();

    // What the file held when last read or written, and the hash of its bytes (empty: none read
    // yet; a missing file has a hash too).
    ConfigValues m_read;
    QByteArray m_readHash;

    QString m_iniPath;
    // A protected VssPassword this account cannot restore; written back unchanged while
    // VssPassword stays empty.
    QByteArray m_unrestoredVssPassword;
};

} // namespace ryx
