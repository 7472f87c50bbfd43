#include "server/config/serverconfig.h"

#include "common/settings/protect.h"
#include "common/util/eventlog.h"
#include "server/net/serverlock.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <semaphore>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ryx {

namespace {

// Argon2id cost of a verifier: 2 passes over 19 MiB.
constexpr unsigned long long kHashOpsLimit = 2;
constexpr size_t kHashMemLimit = 19u * 1024u * 1024u;
constexpr int kPlainPasswordMax = 31;

const char* const kServer = "Server";
const char* const kProjects = "Projects";
const char* const kUsers = "Users";
const char* const kRights = "Rights";

// Each verification takes its memory cost, so no more run at once than there are cores.
std::counting_semaphore<4096>& HashSlots()
{
    static std::counting_semaphore<4096> pool(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4096u)));
    return pool;
}

class HashSlot
{
public:
    HashSlot() { HashSlots().acquire(); }
    ~HashSlot() { HashSlots().release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool EqualsIgnoringCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

template <size_t N> void Assign(char (&dst)[N], const QByteArray& value)
{
    const size_t n = std::min(static_cast<size_t>(value.size()), N - 1);
    std::memcpy(dst, value.constData(), n);
    dst[n] = '\0';
}

QByteArray IndexedKey(const char* word, int n)
{
    return QByteArray(word) + ' ' + QByteArray::number(n);
}

// The text keys of a project after "Id" and "Name", in the order of the file.
template <class Project, class F> void ForEachProjectText(Project& p, F&& f)
{
    f("VssName", p.VssName);
    f("CompileCmd", p.CompileCmd);
    f("CompileDir", p.CompileDir);
    f("Compiled", p.Compiled);
    f("OutPath", p.OutPath);
    f("VssDb", p.VssDb);
    f("PostProcessCmd", p.PostProcessCmd);
}

QByteArray RightKey(int userId, int projectId)
{
    return QByteArray::number(userId) + '-' + QByteArray::number(projectId);
}

// The settings file read once: the first section of each name, the first key of each name in
// it, names compared ignoring case, the same line syntax the settings store reads.
class IniReader
{
public:
    explicit IniReader(const QByteArray& all)
    {
        QHash<QByteArray, QByteArray>* current = nullptr;
        qsizetype pos = 0;
        while (pos < all.size()) {
            qsizetype end = all.indexOf('\n', pos);
            if (end < 0)
                end = all.size();
            QByteArray line = all.mid(pos, end - pos);
            pos = end + 1;
            // Lines are read in pieces of at most 1023 characters, each piece a line of its own.
            for (qsizetype at = 0; at < line.size() || at == 0; at += 1023) {
                HandleLine(line.mid(at, 1023), current);
                if (line.size() <= 1023)
                    break;
            }
        }
    }

    bool Find(const char* section, const QByteArray& key, QByteArray* value) const
    {
        auto s = m_sections.constFind(QByteArray(section).toLower());
        if (s == m_sections.constEnd())
            return false;
        auto k = s->constFind(key.toLower());
        if (k == s->constEnd())
            return false;
        *value = *k;
        return true;
    }

    int GetInt(const char* section, const QByteArray& key, int defaultValue) const
    {
        QByteArray value;
        if (!Find(section, key, &value))
            return defaultValue;
        return LeadingInt(value);
    }

    // The keys of a section (names in lower case), or null when the file has none.
    const QHash<QByteArray, QByteArray>* Section(const char* section) const
    {
        auto s = m_sections.constFind(QByteArray(section).toLower());
        return s == m_sections.constEnd() ? nullptr : &*s;
    }

    // The number at the start of a value; 0 when it holds no digits.
    static int LeadingInt(const QByteArray& value)
    {
        const char* p = value.constData();
        while (*p == ' ' || *p == '\t')
            ++p;
        bool negative = false;
        if (*p == '-' || *p == '+')
            negative = *p++ == '-';
        long long n = 0;
        while (*p >= '0' && *p <= '9') {
            n = std::min<long long>(n * 10 + (*p++ - '0'), 1LL + INT_MAX);
        }
        if (negative)
            n = -n;
        return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
    }

    int GetBool(const char* section, const QByteArray& key, int defaultValue) const
    {
        QByteArray value;
        if (!Find(section, key, &value))
            return defaultValue;
        return GetInt(section, key, 0) != 0 ? 1 : 0;
    }

    QByteArray GetText(const char* section, const QByteArray& key) const
    {
        QByteArray value;
        Find(section, key, &value);
        return value;
    }

private:
    static QByteArray Trimmed(const QByteArray& text)
    {
        qsizetype b = 0;
        qsizetype e = text.size();
        while (b < e && (text[b] == ' ' || text[b] == '\t'))
            ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n'))
            --e;
        return text.mid(b, e - b);
    }

    void HandleLine(QByteArray line, QHash<QByteArray, QByteArray>*& current)
    {
        while (!line.isEmpty() && (line.endsWith('\r') || line.endsWith('\n')))
            line.chop(1);
        qsizetype first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t'))
            ++first;
        if (first == line.size() || line[first] == '#' || line[first] == ';')
            return;
        if (line[first] == '[') {
            qsizetype close = line.indexOf(']', first + 1);
            if (close < 0)
                close = line.size();
            const QByteArray name = Trimmed(line.mid(first + 1, close - first - 1)).left(67).toLower();
            // A repeated section is never searched: its keys go nowhere.
            if (m_sections.contains(name)) {
                current = nullptr;
            } else {
                current = &m_sections[name];
            }
            return;
        }
        const qsizetype eq = line.indexOf('=', first);
        if (eq < 0 || !current)
            return;
        const QByteArray key = Trimmed(line.mid(first, eq - first).left(63)).toLower();
        if (key.isEmpty() || current->contains(key))
            return;
        current->insert(key, Trimmed(line.mid(eq + 1).left(511)));
    }

    QHash<QByteArray, QHash<QByteArray, QByteArray>> m_sections;
};

enum class SettingsFile
{
    Missing,
    Read,
    Unreadable
};

// The whole settings file, or why it cannot be had. Only a path where nothing is (not even a
// dangling link) counts as missing: anything else there would be replaced by the next save.
SettingsFile ReadSettingsFile(const QString& path, QByteArray* content, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a FIFO in the file's place cannot hold up the start.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        struct stat link = {};
        if (error == ENOENT && ::lstat(name.constData(), &link) != 0 && errno == ENOENT)
            return SettingsFile::Missing;
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return SettingsFile::Unreadable;
    }
    struct stat info = {};
    SettingsFile result = SettingsFile::Read;
    if (::fstat(fd, &info) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        result = SettingsFile::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        *reason = S_ISDIR(info.st_mode) ? QString::fromLocal8Bit(std::strerror(EISDIR))
                                        : QStringLiteral("not a regular file");
        result = SettingsFile::Unreadable;
    }
    char buffer[65536];
    while (result == SettingsFile::Read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            result = SettingsFile::Unreadable;
        } else if (n == 0) {
            break;
        } else {
            content->append(buffer, n);
        }
    }
    ::close(fd);
    return result;
}

// Every line must be blank, a comment (";" or "#"), a "[section]" header or a key=value line
// (a line may end in CR LF). The first line that is none of these is the reason; empty when all are.
QString CheckIniLines(const QByteArray& all)
{
    int number = 0;
    for (qsizetype pos = 0; pos < all.size();) {
        ++number;
        qsizetype end = all.indexOf('\n', pos);
        if (end < 0)
            end = all.size();
        QByteArray line = all.mid(pos, end - pos);
        pos = end + 1;
        if (line.contains('\0'))
            return QStringLiteral("line %1 holds a NUL byte").arg(number);
        // Blanks around, and the CR of a CR LF line, do not count.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const qsizetype close = line.indexOf(']');
            const QByteArray rest = close < 0 ? QByteArray() : line.mid(close + 1).trimmed();
            if (close > 1 && (rest.isEmpty() || rest.startsWith(';') || rest.startsWith('#')))
                continue;
        } else {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.left(eq).trimmed().isEmpty())
                continue;
        }
        return QStringLiteral("line %1 is not a section, key=value or comment").arg(number);
    }
    return {};
}

// "Port" when it is given: decimal digits (blanks around allowed) for 1 to 65535.
bool CheckPort(const IniReader& ini, QString* reason)
{
    QByteArray value;
    if (!ini.Find(kServer, "Port", &value))
        return true;
    const bool digits =
        !value.isEmpty() && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
    const int port = digits && value.size() <= 5 ? value.toInt() : 0;
    if (port >= 1 && port <= 65535)
        return true;
    *reason = QStringLiteral("Port=%1 is not a port number from 1 to 65535").arg(QString::fromLocal8Bit(value));
    return false;
}

// Writes key lines in the store's syntax, a section header before the first key of each section.
class IniWriter
{
public:
    void Put(const char* section, const QByteArray& key, const QByteArray& value)
    {
        if (m_section != section) {
            m_out += '[';
            m_out += section;
            m_out += "]\n";
            m_section = section;
        }
        m_out += key;
        m_out += '=';
        // A line break inside a value would start a line of its own on reading.
        for (char c : value)
            m_out += (c == '\r' || c == '\n') ? ' ' : c;
        m_out += '\n';
    }
    void Put(const char* section, const QByteArray& key, int value) { Put(section, key, QByteArray::number(value)); }
    void Put(const char* section, const QByteArray& key, const char* value) { Put(section, key, QByteArray(value)); }

    const QByteArray& Text() const { return m_out; }

private:
    QByteArray m_out;
    const char* m_section = nullptr;
};

// Replaces `path` with `content` in one step: a private temporary file in the same folder,
// flushed, then renamed over the old file. The file is readable by its owner only.
bool ReplaceFile(const QString& path, const QByteArray& content)
{
    if (path.isEmpty())
        return false;
    QByteArray tmpl = QFile::encodeName(path) + ".XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const char* p = content.constData();
    qsizetype left = content.size();
    while (ok && left > 0) {
        const ssize_t n = write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= n;
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmpl.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        unlink(tmpl.constData());
    return ok;
}

// Hashes `passwords` on up to as many threads as there are cores; an empty result on failure.
std::vector<QByteArray> HashAll(const std::vector<QByteArray>& passwords)
{
    std::vector<QByteArray> hashes(passwords.size());
    if (passwords.empty())
        return hashes;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < passwords.size(); i = next++)
            hashes[i] = ServerConfig::HashPassword(passwords[i].constData());
    };
    const size_t workers = std::min<size_t>(passwords.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    for (auto& t : threads)
        t.join();
    return hashes;
}

} // namespace

ServerConfig& ServerConfig::Instance()
{
    static ServerConfig config;
    return config;
}

void ServerConfig::Clear()
{
    Port = DefaultPort;
    WriteLog = 0;
    MinToTray = 1;
    VssLogin[0] = '\0';
    sodium_memzero(VssPassword, sizeof VssPassword);
    ClientBuild = 0;
    ClientUrl[0] = '\0';
    KeepAliveInterval = DefaultKeepAliveInterval;
    FetchTimeout = DefaultFetchTimeout;
    Projects.clear();
    Users.clear();
    Rights.clear();
    ConfigModified = false;
    m_unrestoredVssPassword.clear();
}

bool ServerConfig::LoadServerConfig(QString* error)
{
    std::lock_guard<std::recursive_mutex> guard(g_serverLock);
    Clear();
    QByteArray content;
    QString reason;
    const SettingsFile file = ReadSettingsFile(m_iniPath, &content, &reason);
    if (file == SettingsFile::Missing)
        AddEvent(QStringLiteral("No settings file %1, starting with defaults").arg(m_iniPath), true);
    if (file == SettingsFile::Read)
        reason = CheckIniLines(content);
    const IniReader ini(content);
    if (reason.isEmpty())
        CheckPort(ini, &reason);
    if (!reason.isEmpty()) {
        // Defaults in memory would be saved over the administrator's file later.
        if (error)
            *error = QStringLiteral("cannot read the settings file %1: %2").arg(m_iniPath, reason);
        return false;
    }

    Port = ini.GetInt(kServer, "Port", DefaultPort);
    WriteLog = ini.GetBool(kServer, "WriteLog", 0);
    MinToTray = ini.GetBool(kServer, "MinToTray", 1);
    Assign(VssLogin, ini.GetText(kServer, "VssLogin"));
    {
        QByteArray stored = ini.GetText(kServer, "VssPassword");
        QByteArray plain;
        if (!IsProtectedString(stored))
            plain = stored;
        else if (!UnprotectString(stored, &plain)) {
            plain.clear();
            // Another account's key, or a lost one: the stored text is kept and written back as
            // it is, so that a save under the wrong account does not erase the password.
            m_unrestoredVssPassword = stored;
            AddEvent(QStringLiteral("SourceSafe password cannot be restored by this user account"), true);
        }
        Assign(VssPassword, plain);
        sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
    }
    Assign(ClientUrl, ini.GetText(kServer, "ClientUrl"));
    ClientBuild = ini.GetInt(kServer, "ClientBuild", 0);
    KeepAliveInterval = ini.GetInt(kServer, "KeepAliveInterval", DefaultKeepAliveInterval);
    if (KeepAliveInterval < 1)
        KeepAliveInterval = DefaultKeepAliveInterval;
    FetchTimeout = ini.GetInt(kServer, "FetchTimeout", DefaultFetchTimeout);
    if (FetchTimeout < 1)
        FetchTimeout = DefaultFetchTimeout;

    for (int n = 1; n <= MaxListEntries; ++n) {
        ProjectInfo p;
        p.Id = ini.GetInt(kProjects, IndexedKey("Id", n), 0);
        Assign(p.Name, ini.GetText(kProjects, IndexedKey("Name", n)));
        if (p.Id == 0 || p.Name[0] == '\0')
            break;
        ForEachProjectText(
            p, [&](const char* key, auto& field) { Assign(field, ini.GetText(kProjects, IndexedKey(key, n))); });
        Assign(p.LastBuildTime, ini.GetText(kProjects, IndexedKey("LastBuildTime", n)));
        p.LastBuildUser = ini.GetInt(kProjects, IndexedKey("LastBuildUser", n), 0);
        p.IgnoreExitCode = ini.GetBool(kProjects, IndexedKey("IgnoreExitCode", n), 0);
        p.SendOutput = std::clamp(ini.GetInt(kProjects, IndexedKey("SendOutput", n), 1), 0, 2);
        Projects.push_back(p);
    }

    for (int n = 1; n <= MaxListEntries; ++n) {
        UserInfo u;
        u.Id = ini.GetInt(kUsers, IndexedKey("Id", n), 0);
        Assign(u.Login, ini.GetText(kUsers, IndexedKey("Login", n)));
        if (u.Id == 0 || u.Login[0] == '\0')
            break;
        u.Password = ini.GetText(kUsers, IndexedKey("Password", n));
        if (!IsPasswordHash(u.Password))
            u.Password.truncate(kPlainPasswordMax);
        Assign(u.Name, ini.GetText(kUsers, IndexedKey("Name", n)));
        u.Enabled = ini.GetBool(kUsers, IndexedKey("Enabled", n), 1);
        Users.push_back(u);
    }

    // The section is looked up once: a full matrix is a million keys, and right keys have no case.
    const QHash<QByteArray, QByteArray>* rights = ini.Section(kRights);
    Rights.reserve(Users.size() * Projects.size());
    for (const UserInfo& u : Users) {
        for (const ProjectInfo& p : Projects) {
            int permission = 0;
            if (rights) {
                auto found = rights->constFind(RightKey(u.Id, p.Id));
                if (found != rights->constEnd())
                    permission = IniReader::LeadingInt(*found);
            }
            Rights.push_back({u.Id, p.Id, permission});
        }
    }
    return true;
}

bool ServerConfig::SaveServerConfig()
{
    // Plain passwords are hashed first, without the lock: each hash takes a noticeable time.
    std::vector<int> plainIds;
    std::vector<QByteArray> plain;
    {
        std::lock_guard<std::recursive_mutex> guard(g_serverLock);
        for (const UserInfo& u : Users) {
            if (!IsPasswordHash(u.Password)) {
                plainIds.push_back(u.Id);
                plain.push_back(u.Password);
            }
        }
    }
    const std::vector<QByteArray> hashes = HashAll(plain);

    std::lock_guard<std::recursive_mutex> guard(g_serverLock);
    for (UserInfo& u : Users) {
        if (IsPasswordHash(u.Password))
            continue;
        for (size_t i = 0; i < plain.size(); ++i) {
            // A failed hash (out of memory) keeps the plain value rather than locking the user out.
            if (plainIds[i] == u.Id && plain[i] == u.Password && !hashes[i].isEmpty()) {
                u.Password = hashes[i];
                break;
            }
        }
    }
    for (QByteArray& p : plain)
        sodium_memzero(p.data(), static_cast<size_t>(p.size()));

    IniWriter ini;
    ini.Put(kServer, "Port", Port);
    ini.Put(kServer, "WriteLog", WriteLog);
    ini.Put(kServer, "MinToTray", MinToTray);
    ini.Put(kServer, "VssLogin", VssLogin);
    QByteArray vssPassword = VssPassword[0] ? ProtectString(QByteArray(VssPassword)) : QByteArray();
    if (!VssPassword[0] && !m_unrestoredVssPassword.isEmpty())
        vssPassword = m_unrestoredVssPassword;
    // Without its protection the password would be written empty: keep the old file instead.
    if (VssPassword[0] && vssPassword.isEmpty())
        return false;
    ini.Put(kServer, "VssPassword", vssPassword);
    ini.Put(kServer, "ClientBuild", ClientBuild);
    ini.Put(kServer, "ClientUrl", ClientUrl);
    // Defaults are left out, so the file shows only what the administrator chose.
    if (KeepAliveInterval != DefaultKeepAliveInterval)
        ini.Put(kServer, "KeepAliveInterval", KeepAliveInterval);
    if (FetchTimeout != DefaultFetchTimeout)
        ini.Put(kServer, "FetchTimeout", FetchTimeout);

    int n = 0;
    for (const ProjectInfo& p : Projects) {
        ++n;
        ini.Put(kProjects, IndexedKey("Id", n), p.Id);
        ini.Put(kProjects, IndexedKey("Name", n), p.Name);
        ForEachProjectText(p, [&](const char* key, const auto& field) {
            ini.Put(kProjects, IndexedKey(key, n), static_cast<const char*>(field));
        });
        if (p.LastBuildTime[0] != '\0') {
            ini.Put(kProjects, IndexedKey("LastBuildTime", n), p.LastBuildTime);
            ini.Put(kProjects, IndexedKey("LastBuildUser", n), p.LastBuildUser);
        }
        if (p.IgnoreExitCode != 0)
            ini.Put(kProjects, IndexedKey("IgnoreExitCode", n), 1);
        if (p.SendOutput != 1)
            ini.Put(kProjects, IndexedKey("SendOutput", n), p.SendOutput);
    }

    n = 0;
    for (const UserInfo& u : Users) {
        ++n;
        ini.Put(kUsers, IndexedKey("Id", n), u.Id);
        ini.Put(kUsers, IndexedKey("Login", n), u.Login);
        ini.Put(kUsers, IndexedKey("Password", n), u.Password);
        ini.Put(kUsers, IndexedKey("Name", n), u.Name);
        ini.Put(kUsers, IndexedKey("Enabled", n), u.Enabled);
    }

    for (const RightInfo& r : Rights) {
        if (r.Permission != 0)
            ini.Put(kRights, RightKey(r.UserId, r.ProjectId), r.Permission);
    }

    return ReplaceFile(m_iniPath, ini.Text());
}

int ServerConfig::FindProject(const char* name) const
{
    if (!name)
        return -1;
    for (size_t i = 0; i < Projects.size(); ++i) {
        if (EqualsIgnoringCase(Projects[i].Name, name))
            return static_cast<int>(i);
    }
    return -1;
}

int ServerConfig::FindRight(int userId, int projectId) const
{
    for (const RightInfo& r : Rights) {
        if (r.UserId == userId && r.ProjectId == projectId)
            return r.Permission;
    }
    return 0;
}

QHash<int, int> ServerConfig::FindRightsOfUser(int userId) const
{
    QHash<int, int> rights;
    for (const RightInfo& r : Rights) {
        if (r.UserId == userId && !rights.contains(r.ProjectId))
            rights.insert(r.ProjectId, r.Permission);
    }
    return rights;
}

QByteArray ServerConfig::GetUserFullName(int userId) const
{
    for (const UserInfo& u : Users) {
        if (u.Id == userId)
            return QByteArray(u.Name);
    }
    return QByteArrayLiteral("N/A");
}

std::vector<LoginCandidate> ServerConfig::FindLoginCandidates(const char* login) const
{
    std::vector<LoginCandidate> candidates;
    if (!login)
        return candidates;
    for (const UserInfo& u : Users) {
        if (EqualsIgnoringCase(u.Login, login))
            candidates.push_back({u.Id, u.Enabled, u.Password});
    }
    return candidates;
}

int ServerConfig::AuthenticateUser(const char* login, const char* password)
{
    std::vector<LoginCandidate> candidates;
    {
        std::lock_guard<std::recursive_mutex> guard(g_serverLock);
        candidates = FindLoginCandidates(login);
    }
    return VerifyCandidates(candidates, password);
}

int ServerConfig::VerifyCandidates(const std::vector<LoginCandidate>& candidates, const char* password)
{
    if (!password)
        password = "";
    if (candidates.empty()) {
        // An unknown login costs as much as a wrong password, so timing does not tell which logins exist.
        static const QByteArray dummy = HashPassword("unknown login");
        CheckPassword(dummy, password);
        return 0;
    }
    for (const LoginCandidate& c : candidates) {
        if (CheckPassword(c.Password, password) && c.Enabled)
            return c.Id;
    }
    return 0;
}

QByteArray ServerConfig::HashPassword(const char* password)
{
    if (!SodiumReady() || !password)
        return {};
    char out[crypto_pwhash_STRBYTES] = {};
    HashSlot slot;
    if (crypto_pwhash_str(out, password, std::strlen(password), kHashOpsLimit, kHashMemLimit) != 0)
        return {};
    return QByteArray(out);
}

bool ServerConfig::IsPasswordHash(const QByteArray& stored)
{
    if (!SodiumReady() || !stored.startsWith(crypto_pwhash_argon2id_STRPREFIX))
        return false;
    // -1: not a well-formed verifier; 0 or 1: one (whatever its cost).
    return crypto_pwhash_str_needs_rehash(stored.constData(), kHashOpsLimit, kHashMemLimit) != -1;
}

bool ServerConfig::CheckPassword(const QByteArray& stored, const char* password)
{
    if (!password)
        password = "";
    if (IsPasswordHash(stored)) {
        HashSlot slot;
        return crypto_pwhash_str_verify(stored.constData(), password, std::strlen(password)) == 0;
    }
    // A plain password from an older file: exact comparison, case matters.
    const size_t length = std::strlen(password);
    return static_cast<size_t>(stored.size()) == length &&
           (length == 0 || sodium_memcmp(stored.constData(), password, length) == 0);
}

} // namespace ryx
