#include "server/config/serverconfig.h"

#include "server/config/serverkeys.h"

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

// The keys whose number out of range refuses the file (the ports), when they are given: decimal
// digits (blanks around allowed) within the range. A key that takes 0 beside another is checked
// after the others.
bool CheckRefusedKeys(const SettingsView& ini, QString* reason)
{
    for (const bool dependent : {false, true}) {
        for (const BoundKey<ServerConfig>& key : ServerKeys()) {
            const KeyInfo& info = key.info;
            QByteArray value;
            if (info.outOfRange != OutOfRange::Refused || (info.zeroWith != nullptr) != dependent ||
                !ini.Find(info.section, info.name, &value))
                continue;
            const bool digits = !value.isEmpty() && value.size() <= 10 &&
                                std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
            const long long number = digits ? value.toLongLong() : -1;
            QByteArray other;
            const bool zeroAllowed = info.zeroWith && ini.Find(info.section, info.zeroWith, &other);
            if ((number >= info.min && number <= info.max) || (number == 0 && zeroAllowed))
                continue;
            *reason = QStringLiteral("%1=%2 is not a port number from %3 to %4")
                          .arg(QLatin1String(info.name), QString::fromLocal8Bit(value))
                          .arg(info.min)
                          .arg(info.max);
            return false;
        }
    }
    return true;
}

// A key's value from the file into its field. Secrets (protected texts, verifiers) go to
// `secret`(key, stored text, record), which knows what their stored forms mean.
template <class Record, class Secret>
void ReadKey(const SettingsView& ini, const BoundKey<Record>& key, int n, Record& record, Secret& secret)
{
    const KeyInfo& info = key.info;
    const QByteArray name = info.KeyFor(n);
    switch (info.type) {
    case KeyType::Int:
        key.setNumber(record, info.Normal(ini.GetInt(info.section, name, info.defaultNumber)));
        break;
    case KeyType::Bool:
        key.setNumber(record, ini.GetBool(info.section, name, info.defaultNumber));
        break;
    case KeyType::Text:
        key.setText(record, ini.GetText(info.section, name));
        break;
    case KeyType::ProtectedText:
    case KeyType::Verifier:
        secret(key, ini.GetText(info.section, name), record);
        break;
    }
}

template <class Record> bool AtDefault(const BoundKey<Record>& key, const Record& record)
{
    return key.info.IsNumber() ? key.getNumber(record) == key.info.defaultNumber : key.getText(record).isEmpty();
}

// Records 1, 2, ... up to the first whose list-ending key reads as its default.
template <class Record, class Secret>
std::vector<Record> ReadList(const SettingsView& ini, const std::vector<BoundKey<Record>>& table, Secret& secret)
{
    std::vector<Record> list;
    for (int n = 1; n <= ServerConfig::MaxListEntries; ++n) {
        Record record;
        bool ended = false;
        for (const BoundKey<Record>& key : table) {
            if (key.info.endsList) {
                ReadKey(ini, key, n, record, secret);
                ended = ended || AtDefault(key, record);
            }
        }
        if (ended)
            break;
        for (const BoundKey<Record>& key : table) {
            if (!key.info.endsList)
                ReadKey(ini, key, n, record, secret);
        }
        list.push_back(record);
    }
    return list;
}

template <class Record>
bool Writes(const std::vector<BoundKey<Record>>& table, const BoundKey<Record>& key, const Record& record)
{
    const KeyInfo& info = key.info;
    if (info.written == Written::WithKey) {
        for (const BoundKey<Record>& other : table) {
            if (EqualsIgnoringCase(other.info.name, info.writtenWith))
                return Writes(table, other, record);
        }
        return false;
    }
    return info.WritesValue(info.IsNumber() ? key.getNumber(record) : 0,
                            info.IsText() ? key.getText(record) : QByteArray());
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

// The keys of `record` that are written, as record n. Secrets get their stored form from
// `secret`(key, record, &stored); false from it ends the write with false.
template <class Record, class Secret>
bool WriteKeys(IniWriter& ini, const std::vector<BoundKey<Record>>& table, const Record& record, int n, Secret& secret)
{
    for (const BoundKey<Record>& key : table) {
        if (!Writes(table, key, record))
            continue;
        const KeyInfo& info = key.info;
        const QByteArray name = info.KeyFor(n);
        switch (info.type) {
        case KeyType::Int:
        case KeyType::Bool:
            ini.Put(info.section, name,
                    info.type == KeyType::Bool ? info.Normal(key.getNumber(record)) : key.getNumber(record));
            break;
        case KeyType::Text:
            ini.Put(info.section, name, key.getText(record));
            break;
        case KeyType::ProtectedText:
        case KeyType::Verifier: {
            QByteArray stored;
            if (!secret(key, record, &stored))
                return false;
            ini.Put(info.section, name, stored);
            break;
        }
        }
    }
    return true;
}

// Secrets other than those a table's caller handles do not occur.
const auto kNoSecrets = [](const auto&, const auto&, auto&&) { return false; };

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
    for (const BoundKey<ServerConfig>& key : ServerKeys()) {
        if (key.info.IsNumber())
            key.setNumber(*this, key.info.defaultNumber);
        else
            key.setText(*this, QByteArray());
    }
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
        AddEvent(written
                     ? QStringLiteral("Passwords kept in clear in %1 are replaced by their verifiers").arg(m_iniPath)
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
        CheckRefusedKeys(ini, &reason);
    if (!reason.isEmpty()) {
        // Defaults in memory would be saved over the administrator's file later.
        if (error)
            *error = QStringLiteral("cannot read the settings file %1: %2").arg(m_iniPath, reason);
        return false;
    }

    auto vssPassword = [&](const BoundKey<ServerConfig>& key, QByteArray stored, ServerConfig& config) {
        QByteArray plain;
        if (!IsProtectedString(stored)) {
            plain = stored;
            *clearFound = *clearFound || !stored.isEmpty();
        } else if (!UnprotectString(stored, &plain)) {
            plain.clear();
            // Another account's key, or a lost one: the stored text is kept and written back as
            // it is, so that a save under the wrong account does not erase the password.
            m_unrestoredVssPassword = stored;
            AddEvent(QStringLiteral("SourceSafe password cannot be restored by this user account"), true);
        }
        key.setText(config, plain);
        sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
        sodium_memzero(stored.data(), static_cast<size_t>(stored.size()));
    };
    for (const BoundKey<ServerConfig>& key : ServerKeys())
        ReadKey(ini, key, 0, *this, vssPassword);

    Projects = ReadList(ini, ProjectKeys(), kNoSecrets);

    auto password = [&](const BoundKey<UserInfo>& key, const QByteArray& stored, UserInfo& user) {
        QByteArray value = stored;
        if (!IsPasswordHash(value)) {
            value.truncate(key.info.max);
            *clearFound = true;
        }
        key.setText(user, value);
    };
    Users = ReadList(ini, UserKeys(), password);

    // The section is looked up once: a full matrix is a million keys, and right keys have no case.
    for (const BoundKey<RightInfo>& key : RightKeys()) {
        const ProfileFile::SectionKeys rights = ini.Keys(key.info.section);
        Rights.reserve(Users.size() * Projects.size());
        for (const UserInfo& u : Users) {
            for (const ProjectInfo& p : Projects) {
                const QByteArray* found = rights.FindLower(RightKey(u.Id, p.Id).Bytes());
                RightInfo right{u.Id, p.Id};
                key.setNumber(right, found ? key.info.Normal(LeadingInt(*found)) : key.info.defaultNumber);
                Rights.push_back(right);
            }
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
    auto vssPassword = [this](const BoundKey<ServerConfig>&, const ServerConfig&, QByteArray* stored) {
        *stored = VssPassword[0] ? ProtectString(QByteArray(VssPassword)) : QByteArray();
        if (!VssPassword[0] && !m_unrestoredVssPassword.isEmpty())
            *stored = m_unrestoredVssPassword;
        // Without its protection the password would be written empty: keep the old file instead.
        return !(VssPassword[0] && stored->isEmpty());
    };
    if (!WriteKeys(ini, ServerKeys(), *this, 0, vssPassword))
        return false;

    int n = 0;
    for (const ProjectInfo& p : Projects)
        WriteKeys(ini, ProjectKeys(), p, ++n, kNoSecrets);

    auto password = [&](const BoundKey<UserInfo>&, const UserInfo& u, QByteArray* stored) {
        *stored = u.Password;
        for (const PlainPassword& p : verifiers) {
            if (p.Id == u.Id && p.Plain == u.Password && !p.Verifier.isEmpty()) {
                *stored = p.Verifier;
                break;
            }
        }
        return true;
    };
    n = 0;
    for (const UserInfo& u : Users)
        WriteKeys(ini, UserKeys(), u, ++n, password);

    for (const BoundKey<RightInfo>& key : RightKeys()) {
        for (const RightInfo& r : Rights) {
            if (Writes(RightKeys(), key, r))
                ini.Put(key.info.section, RightKey(r.UserId, r.ProjectId).Bytes(), key.getNumber(r));
        }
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
    if (!Hash(
            [&] { return crypto_pwhash_str(out, password, std::strlen(password), kHashOpsLimit, kHashMemLimit) == 0; }))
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
