#include "server/config/serverconfig.h"

#include "common/settings/profilefile.h"
#include "common/settings/protect.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"

#include <QHash>

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

constexpr int kMaxHashesAtOnce = 4;

// Each verification takes its memory cost: their number at once bounds the server's peak. A
// release wakes one waiter: this toolchain's std::counting_semaphore wakes every waiter on each
// release, so a thousand logins waiting for a slot all ran on every check's end.
class HashSlots
{
public:
    static HashSlots& Instance()
    {
        static HashSlots instance(ServerConfig::HashesAtOnce());
        return instance;
    }
    void Acquire()
    {
        std::unique_lock lock(m_mutex);
        m_freed.wait(lock, [this] { return m_free > 0; });
        --m_free;
    }
    void Release()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_free;
        }
        m_freed.notify_one();
    }

private:
    explicit HashSlots(int count) : m_free(count) {}
    std::mutex m_mutex;
    std::condition_variable m_freed;
    int m_free;
};

class HashSlot
{
public:
    HashSlot() { HashSlots::Instance().Acquire(); }
    ~HashSlot() { HashSlots::Instance().Release(); }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
};

// A hash runs in a slot, on a thread of its own that is 10 nice levels below its caller: a
// connection thread woken meanwhile takes the core at once instead of waiting out the hash's time
// slice (a ping during a storm of logins waited up to 4 ms otherwise). A thread of its own because
// an unprivileged thread cannot take a lower nice value back.
template <typename Work> bool Hash(Work work)
{
    HashSlot slot;
    bool done = false;
    std::thread worker([&] {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, 0, std::min(nice + 10, 19));
        done = work();
    });
    worker.join();
    return done;
}

} // namespace

int ServerConfig::HashesAtOnce()
{
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(kMaxHashesAtOnce)));
}

namespace {

bool SodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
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

// "USERID-PROJECTID" in a buffer of its own: a full matrix is a million keys, made without
// an allocation each.
class RightKey
{
public:
    RightKey(int userId, int projectId)
    {
        char* end = std::to_chars(m_text, m_text + sizeof m_text, userId).ptr;
        *end++ = '-';
        m_size = std::to_chars(end, m_text + sizeof m_text, projectId).ptr - m_text;
    }
    // A view of the buffer: valid while this key lives.
    QByteArray Bytes() const { return QByteArray::fromRawData(m_text, m_size); }

private:
    char m_text[24];
    qsizetype m_size = 0;
};

// The settings file as read by the settings store's engine: the first section of each name,
// the first key of each name in it, names compared ignoring ASCII case.
class SettingsView
{
public:
    explicit SettingsView(const QByteArray& all) { m_file.Parse(all); }

    // Values are taken up to 511 characters, as the fixed-size reads always did.
    bool Find(const char* section, const QByteArray& key, QByteArray* value) const
    {
        const QByteArray* found = m_file.Find(QByteArray::fromRawData(section, qsizetype(std::strlen(section))), key);
        if (!found)
            return false;
        *value = found->size() > kValueMax ? found->left(kValueMax) : *found;
        return true;
    }

    int GetInt(const char* section, const QByteArray& key, int defaultValue) const
    {
        QByteArray value;
        return Find(section, key, &value) ? LeadingInt(value) : defaultValue;
    }

    // A value below `least` counts as absent.
    int GetIntAtLeast(const char* section, const QByteArray& key, int least, int defaultValue) const
    {
        const int value = GetInt(section, key, defaultValue);
        return value < least ? defaultValue : value;
    }

    int GetBool(const char* section, const QByteArray& key, int defaultValue) const
    {
        QByteArray value;
        if (!Find(section, key, &value))
            return defaultValue;
        return LeadingInt(value) != 0 ? 1 : 0;
    }

    QByteArray GetText(const char* section, const QByteArray& key) const
    {
        QByteArray value;
        Find(section, key, &value);
        return value;
    }

    // The key lookup of one section, found once: a full rights matrix is a million keys.
    ProfileFile::SectionKeys Keys(const char* section) const { return m_file.Keys(section); }

private:
    static constexpr qsizetype kValueMax = 511;
    ProfileFile m_file;
};

// A port key when it is given: decimal digits (blanks around allowed) for 1 to 65535; 0 too when
// `zeroAllowed`.
bool CheckPortKey(const SettingsView& ini, const char* key, bool zeroAllowed, QString* reason)
{
    QByteArray value;
    if (!ini.Find(kServer, key, &value))
        return true;
    const bool digits =
        !value.isEmpty() && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
    const int port = digits && value.size() <= 5 ? value.toInt() : -1;
    if ((port >= 1 && port <= 65535) || (port == 0 && zeroAllowed))
        return true;
    *reason = QStringLiteral("%1=%2 is not a port number from 1 to 65535").arg(QLatin1String(key), QString::fromLocal8Bit(value));
    return false;
}

// "Port" and "TlsPort"; Port=0 (the plain listener off) only beside a TlsPort.
bool CheckPort(const SettingsView& ini, QString* reason)
{
    QByteArray tls;
    const bool tlsGiven = ini.Find(kServer, "TlsPort", &tls);
    return CheckPortKey(ini, "TlsPort", false, reason) && CheckPortKey(ini, "Port", tlsGiven, reason);
}

// Writes key lines in the settings store's syntax, values made one line each.
class IniWriter
{
public:
    void Put(const char* section, const QByteArray& key, const QByteArray& value)
    {
        // A line break inside a value would start a line of its own on reading.
        const auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
        if (std::none_of(value.cbegin(), value.cend(), lineBreak)) {
            m_file.Put(section, key, value);
            return;
        }
        QByteArray line = value;
        std::replace_if(line.begin(), line.end(), lineBreak, ' ');
        m_file.Put(section, key, line);
    }
    void Put(const char* section, const QByteArray& key, int value)
    {
        char text[16];
        const char* end = std::to_chars(text, text + sizeof text, value).ptr;
        Put(section, key, QByteArray::fromRawData(text, end - text));
    }
    void Put(const char* section, const QByteArray& key, const char* value) { Put(section, key, QByteArray(value)); }

    // One atomic replace; the file is its owner's alone, whatever its mode was.
    bool Write(const QString& path) const
    {
        return !path.isEmpty() && WriteFileAtomic(path, m_file.Text(), FileAccess::OwnerOnly);
    }

private:
    ProfileWriter m_file;
};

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
    LoginFailLimit = DefaultLoginFailLimit;
    LoginFailWindow = DefaultLoginFailWindow;
    MaxConnections = 0;
    LoginGraceTime = DefaultLoginGraceTime;
    TlsPort = 0;
    TlsCertificate[0] = '\0';
    TlsKey[0] = '\0';
    Projects.clear();
    Users.clear();
    Rights.clear();
    ConfigModified = false;
    m_unrestoredVssPassword.clear();
}

bool ServerConfig::LoadServerConfig(QString* error)
{
    bool clearFound = false;
    if (!ReadConfigFile(error, &clearFound))
        return false;
    if (clearFound) {
        // Hashed without the lock; the file is written again under it.
        std::vector<PlainPassword> verifiers = HashPlainPasswords();
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const bool written = WriteConfigFile(verifiers);
        for (PlainPassword& p : verifiers)
            sodium_memzero(p.Plain.data(), static_cast<size_t>(p.Plain.size()));
        AddEvent(written ? QStringLiteral("Passwords kept in clear in %1 are replaced by their verifiers").arg(m_iniPath)
                         : QStringLiteral("Passwords kept in clear in %1 cannot be replaced: the file cannot be written")
                               .arg(m_iniPath),
                 true);
    }
    return true;
}

bool ServerConfig::ReadConfigFile(QString* error, bool* clearFound)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Clear();
    QByteArray content;
    QString reason;
    const FileRead file = ReadWholeFile(m_iniPath, &content, &reason);
    if (file == FileRead::Missing)
        AddEvent(QStringLiteral("No settings file %1, starting with defaults").arg(m_iniPath), true);
    if (file == FileRead::Read)
        reason = ProfileFile::FirstBadLine(content);
    const SettingsView ini(content);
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
        if (!IsProtectedString(stored)) {
            plain = stored;
            *clearFound = *clearFound || !stored.isEmpty();
        }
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
    KeepAliveInterval = ini.GetIntAtLeast(kServer, "KeepAliveInterval", 1, DefaultKeepAliveInterval);
    FetchTimeout = ini.GetIntAtLeast(kServer, "FetchTimeout", 1, DefaultFetchTimeout);
    LoginFailLimit = ini.GetIntAtLeast(kServer, "LoginFailLimit", 0, DefaultLoginFailLimit);
    LoginFailWindow = ini.GetIntAtLeast(kServer, "LoginFailWindow", 1, DefaultLoginFailWindow);
    MaxConnections = ini.GetIntAtLeast(kServer, "MaxConnections", 0, 0);
    LoginGraceTime = ini.GetIntAtLeast(kServer, "LoginGraceTime", 0, DefaultLoginGraceTime);
    TlsPort = ini.GetInt(kServer, "TlsPort", 0);
    Assign(TlsCertificate, ini.GetText(kServer, "TlsCertificate"));
    Assign(TlsKey, ini.GetText(kServer, "TlsKey"));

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
        Assign(p.GitUrl, ini.GetText(kProjects, IndexedKey("GitUrl", n)));
        Assign(p.GitRef, ini.GetText(kProjects, IndexedKey("GitRef", n)));
        p.GitClean = ini.GetBool(kProjects, IndexedKey("GitClean", n), 0);
        Projects.push_back(p);
    }

    for (int n = 1; n <= MaxListEntries; ++n) {
        UserInfo u;
        u.Id = ini.GetInt(kUsers, IndexedKey("Id", n), 0);
        Assign(u.Login, ini.GetText(kUsers, IndexedKey("Login", n)));
        if (u.Id == 0 || u.Login[0] == '\0')
            break;
        u.Password = ini.GetText(kUsers, IndexedKey("Password", n));
        if (!IsPasswordHash(u.Password)) {
            u.Password.truncate(kPlainPasswordMax);
            *clearFound = true;
        }
        Assign(u.Name, ini.GetText(kUsers, IndexedKey("Name", n)));
        u.Enabled = ini.GetBool(kUsers, IndexedKey("Enabled", n), 1);
        Users.push_back(u);
    }

    // The section is looked up once: a full matrix is a million keys, and right keys have no case.
    const ProfileFile::SectionKeys rights = ini.Keys(kRights);
    Rights.reserve(Users.size() * Projects.size());
    for (const UserInfo& u : Users) {
        for (const ProjectInfo& p : Projects) {
            const QByteArray* found = rights.FindLower(RightKey(u.Id, p.Id).Bytes());
            Rights.push_back({u.Id, p.Id, found ? LeadingInt(*found) : 0});
        }
    }
    return true;
}

std::vector<ServerConfig::PlainPassword> ServerConfig::HashPlainPasswords() const
{
    std::vector<PlainPassword> plain;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (const UserInfo& u : Users) {
            if (!IsPasswordHash(u.Password))
                plain.push_back({u.Id, u.Password, {}});
        }
    }
    std::vector<QByteArray> texts;
    for (const PlainPassword& p : plain)
        texts.push_back(p.Plain);
    const std::vector<QByteArray> hashes = HashAll(texts);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i].Verifier = hashes[i];
        sodium_memzero(texts[i].data(), static_cast<size_t>(texts[i].size()));
    }
    return plain;
}

bool ServerConfig::SaveServerConfig()
{
    // Plain passwords are hashed first, without the lock: each hash takes a noticeable time.
    std::vector<PlainPassword> plain = HashPlainPasswords();

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (UserInfo& u : Users) {
        if (IsPasswordHash(u.Password))
            continue;
        for (const PlainPassword& p : plain) {
            // A failed hash (out of memory) keeps the plain value rather than locking the user out.
            if (p.Id == u.Id && p.Plain == u.Password && !p.Verifier.isEmpty()) {
                u.Password = p.Verifier;
                break;
            }
        }
    }
    for (PlainPassword& p : plain)
        sodium_memzero(p.Plain.data(), static_cast<size_t>(p.Plain.size()));
    return WriteConfigFile({});
}

bool ServerConfig::WriteConfigFile(const std::vector<PlainPassword>& verifiers) const
{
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
    if (LoginFailLimit != DefaultLoginFailLimit)
        ini.Put(kServer, "LoginFailLimit", LoginFailLimit);
    if (LoginFailWindow != DefaultLoginFailWindow)
        ini.Put(kServer, "LoginFailWindow", LoginFailWindow);
    if (MaxConnections != 0)
        ini.Put(kServer, "MaxConnections", MaxConnections);
    if (LoginGraceTime != DefaultLoginGraceTime)
        ini.Put(kServer, "LoginGraceTime", LoginGraceTime);
    if (TlsPort != 0)
        ini.Put(kServer, "TlsPort", TlsPort);
    if (TlsCertificate[0])
        ini.Put(kServer, "TlsCertificate", TlsCertificate);
    if (TlsKey[0])
        ini.Put(kServer, "TlsKey", TlsKey);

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
        if (p.GitUrl[0] != '\0')
            ini.Put(kProjects, IndexedKey("GitUrl", n), p.GitUrl);
        if (p.GitRef[0] != '\0')
            ini.Put(kProjects, IndexedKey("GitRef", n), p.GitRef);
        if (p.GitClean != 0)
            ini.Put(kProjects, IndexedKey("GitClean", n), 1);
    }

    n = 0;
    for (const UserInfo& u : Users) {
        ++n;
        ini.Put(kUsers, IndexedKey("Id", n), u.Id);
        ini.Put(kUsers, IndexedKey("Login", n), u.Login);
        const QByteArray* password = &u.Password;
        for (const PlainPassword& p : verifiers) {
            if (p.Id == u.Id && p.Plain == u.Password && !p.Verifier.isEmpty()) {
                password = &p.Verifier;
                break;
            }
        }
        ini.Put(kUsers, IndexedKey("Password", n), *password);
        ini.Put(kUsers, IndexedKey("Name", n), u.Name);
        ini.Put(kUsers, IndexedKey("Enabled", n), u.Enabled);
    }

    for (const RightInfo& r : Rights) {
        if (r.Permission != 0)
            ini.Put(kRights, RightKey(r.UserId, r.ProjectId).Bytes(), r.Permission);
    }

    return ini.Write(m_iniPath);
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
        std::lock_guard<std::recursive_mutex> guard(m_lock);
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
    if (!Hash([&] { return crypto_pwhash_str(out, password, std::strlen(password), kHashOpsLimit, kHashMemLimit) == 0; }))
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
        return Hash([&] { return crypto_pwhash_str_verify(stored.constData(), password, std::strlen(password)) == 0; });
    }
    // A plain password from an older file: exact comparison, case matters.
    const size_t length = std::strlen(password);
    return static_cast<size_t>(stored.size()) == length &&
           (length == 0 || sodium_memcmp(stored.constData(), password, length) == 0);
}

} // namespace ryx
