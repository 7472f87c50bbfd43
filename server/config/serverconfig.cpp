#include "server/config/serverconfig.h"

#include "server/config/serverkeys.h"

#include "common/settings/profilefile.h"
#include "common/settings/protect.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"

#include <QHash>
#include <QRandomGenerator>

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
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

private:
    static constexpr qsizetype kValueMax = 511;
    ProfileFile m_file;
};

// A line's text without the blanks around it (and the CR of a CR LF line), as the settings
// store's engine trims keys and names.
QByteArrayView Trimmed(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return text.sliced(begin, end - begin);
}

// Where the file's first [Rights] section is, found as the settings store's engine finds
// sections (a line whose first non-blank character is "[" starts one, named by what follows up
// to "]", blanks trimmed, case ignored; the first section of a name is the one read and edited).
// Its lines are read and written in place: as the engine's lines and index, a million right
// lines cost seconds and hundreds of MiB.
struct RightsSplit
{
    bool found = false;
    qsizetype begin = 0, end = 0; // its lines, the header excluded

    // The file without those lines; `instead` (a line) in their place.
    QByteArray Rest(const QByteArray& content, QByteArrayView instead = {}) const
    {
        if (!found)
            return content;
        QByteArray rest;
        rest.reserve(content.size() - (end - begin) + instead.size() + 2);
        rest += QByteArrayView(content).first(begin);
        if (!instead.isEmpty()) {
            if (!rest.endsWith('\n'))
                rest += '\n';
            rest += instead;
            rest += '\n';
        }
        rest += QByteArrayView(content).sliced(end);
        return rest;
    }
};

RightsSplit SplitRights(const QByteArray& content, const char* section)
{
    RightsSplit split;
    const QByteArrayView name(section);
    for (qsizetype pos = 0; pos < content.size();) {
        qsizetype end = content.indexOf('\n', pos);
        end = end < 0 ? content.size() : end + 1;
        const QByteArrayView line = QByteArrayView(content).sliced(pos, end - pos);
        qsizetype first = 0;
        while (first < line.size() && (line[first] == ' ' || line[first] == '\t'))
            ++first;
        if (first < line.size() && line[first] == '[') {
            if (split.found) {
                split.end = pos;
                return split;
            }
            const QByteArrayView after = line.sliced(first + 1);
            const qsizetype close = after.indexOf(']');
            if (Trimmed(close < 0 ? after : after.first(close)).compare(name, Qt::CaseInsensitive) == 0) {
                split.found = true;
                split.begin = end;
            }
        }
        pos = end;
    }
    split.end = split.found ? content.size() : 0;
    return split;
}

// One line of a section as the settings store's engine sees it.
struct SectionLine
{
    explicit SectionLine(QByteArrayView text) : raw(text)
    {
        qsizetype first = 0;
        while (first < raw.size() && (raw[first] == ' ' || raw[first] == '\t'))
            ++first;
        const char c = first < raw.size() ? raw[first] : '\0';
        const qsizetype eq = raw.indexOf('=', first);
        isKey = c != '\0' && c != '#' && c != ';' && eq >= 0;
        if (isKey) {
            key = Trimmed(raw.sliced(first, eq - first));
            value = Trimmed(raw.sliced(eq + 1));
        }
    }
    bool Blank() const { return Trimmed(raw).isEmpty(); }

    QByteArrayView raw, key, value;
    bool isKey = false;
};

// Calls `f`(line, index) for each line of `text`; a last line without its line break counts.
template <class F> void ForEachLine(QByteArrayView text, F f)
{
    qsizetype index = 0;
    for (qsizetype pos = 0; pos < text.size(); ++index) {
        qsizetype end = text.indexOf('\n', pos);
        end = end < 0 ? text.size() : end;
        f(text.sliced(pos, end - pos), index);
        pos = end + 1;
    }
}

// The matrix of the rights over `users` x `projects`: their ids in list order, and the row and
// column of each distinct one.
struct RightsMatrix
{
    RightsMatrix(const std::vector<UserInfo>& users, const std::vector<ProjectInfo>& projects)
    {
        for (const UserInfo& u : users) {
            userIds.push_back(u.Id);
            if (!row.contains(u.Id))
                row.insert(u.Id, uint64_t(row.size()));
        }
        for (const ProjectInfo& p : projects) {
            projectIds.push_back(p.Id);
            if (!column.contains(p.Id))
                column.insert(p.Id, uint64_t(column.size()));
        }
    }
    uint64_t Columns() const { return uint64_t(column.size()); }
    // The pair's cell, row by row; false outside the matrix.
    bool Cell(int userId, int projectId, uint64_t* cell) const
    {
        const auto user = row.constFind(userId);
        const auto project = column.constFind(projectId);
        if (user == row.cend() || project == column.cend())
            return false;
        *cell = *user * Columns() + *project;
        return true;
    }

    std::vector<int> userIds, projectIds;
    QHash<int, uint64_t> row, column;
};

// "USER-PROJECT" as a right's key spells it; false for any other key.
bool ParseRightKey(QByteArrayView key, int* userId, int* projectId)
{
    const char* begin = key.data();
    const char* end = begin + key.size();
    const auto user = std::from_chars(begin, end, *userId);
    if (user.ec != std::errc() || user.ptr == end || *user.ptr != '-')
        return false;
    const auto project = std::from_chars(user.ptr + 1, end, *projectId);
    return project.ec == std::errc() && project.ptr == end;
}

// "USERID-PROJECTID" exactly as a right's key is written, no other spelling ("07-1" is not "7-1").
bool ReadRightKey(QByteArrayView key, int* userId, int* projectId)
{
    if (!ParseRightKey(key, userId, projectId))
        return false;
    char text[24];
    char* written = std::to_chars(text, text + sizeof text, *userId).ptr;
    *written++ = '-';
    written = std::to_chars(written, text + sizeof text, *projectId).ptr;
    return QByteArrayView(text, written - text) == key;
}

// The rights of the users and projects read, from the [Rights] lines at [begin, end) of `content`:
// the first line of each pair's key counts; lines of other pairs, in other spellings or that are
// no key lines are not read. Only non-zero permissions are held, in the file's order.
RightsTable ReadRights(const QByteArray& content, qsizetype begin, qsizetype end, const BoundKey<RightInfo>& key,
                       const std::vector<UserInfo>& users, const std::vector<ProjectInfo>& projects)
{
    const RightsMatrix matrix(users, projects);
    std::vector<bool> seen(size_t(uint64_t(matrix.row.size()) * matrix.Columns()), false);
    std::vector<RightInfo> entries;
    entries.reserve(size_t(std::count(content.cbegin() + begin, content.cbegin() + end, '\n') + 1));
    const char* data = content.constData();
    for (qsizetype pos = begin; pos < end && !seen.empty();) {
        const char* lineEnd = static_cast<const char*>(std::memchr(data + pos, '\n', size_t(end - pos)));
        const qsizetype next = lineEnd ? lineEnd - data + 1 : end;
        const QByteArrayView line(data + pos, (lineEnd ? lineEnd - data : end) - pos);
        pos = next;
        const QByteArrayView text = Trimmed(line);
        if (text.isEmpty() || text[0] == ';' || text[0] == '#')
            continue;
        const qsizetype eq = text.indexOf('=');
        int userId = 0;
        int projectId = 0;
        if (eq < 0 || !ReadRightKey(Trimmed(text.first(eq)), &userId, &projectId))
            continue;
        uint64_t cell = 0;
        if (!matrix.Cell(userId, projectId, &cell) || seen[cell])
            continue;
        seen[cell] = true;
        // The value runs to the end of the line at most: a number stops at its line break.
        RightInfo right{userId, projectId};
        key.setNumber(right, key.info.Normal(LeadingInt(text.data() + eq + 1)));
        if (right.Permission == 0)
            continue;
        entries.push_back(right);
    }
    if (entries.size() < entries.capacity() / 2)
        entries.shrink_to_fit();
    return RightsTable::Matrix(matrix.userIds, matrix.projectIds, std::move(entries));
}

// The lines of the first [Rights] section after a save, as the settings store's engine would
// leave them: the lines of right keys (in any spelling they parse in) whose pair `permission`(user,
// project) gives 0 go; the first line of each granted pair's key takes its permission in place
// (one that already holds it stays as written); the granted pairs of `order` without a line come
// after the section's last key line (without one, after its last line that is not blank), in
// that order.
template <class Permission>
QByteArray WriteRightLines(QByteArrayView lines, Permission permission, const std::vector<RightInfo>& order)
{
    struct KeyLine
    {
        uint64_t pair;
        qsizetype line;
        int value;
    };
    const auto pairOf = [](int userId, int projectId) {
        return (uint64_t(uint32_t(userId)) << 32) | uint32_t(projectId);
    };
    // Which lines go, and which line of each granted pair is its first.
    std::vector<bool> gone;
    std::vector<KeyLine> granted;
    qsizetype lastKey = -1;
    qsizetype lastText = -1;
    ForEachLine(lines, [&](QByteArrayView text, qsizetype index) {
        const SectionLine line(text);
        int userId = 0;
        int projectId = 0;
        const int value =
            line.isKey && ParseRightKey(line.key, &userId, &projectId) ? permission(userId, projectId) : -1;
        gone.push_back(value == 0);
        if (value == 0)
            return;
        if (line.isKey) {
            lastKey = index;
            if (ReadRightKey(line.key, &userId, &projectId))
                granted.push_back({pairOf(userId, projectId), index, value});
        }
        if (!line.Blank())
            lastText = index;
    });
    // Lines in pair order already (a file the server wrote) need no sort.
    const auto byPair = [](const KeyLine& a, const KeyLine& b) {
        return a.pair != b.pair ? a.pair < b.pair : a.line < b.line;
    };
    const bool inPairOrder = std::is_sorted(granted.begin(), granted.end(), byPair);
    if (!inPairOrder)
        std::sort(granted.begin(), granted.end(), byPair);
    granted.erase(std::unique(granted.begin(), granted.end(),
                              [](const KeyLine& a, const KeyLine& b) { return a.pair == b.pair; }),
                  granted.end());
    const auto hasLine = [&](uint64_t pair) {
        const auto at = std::lower_bound(granted.begin(), granted.end(), pair,
                                         [](const KeyLine& k, uint64_t p) { return k.pair < p; });
        return at != granted.end() && at->pair == pair;
    };
    QByteArray added;
    for (const RightInfo& r : order) {
        const int value = permission(r.UserId, r.ProjectId);
        if (value != 0 && !hasLine(pairOf(r.UserId, r.ProjectId))) {
            added += RightKey(r.UserId, r.ProjectId).Bytes();
            added += '=';
            added += QByteArray::number(value);
            added += '\n';
        }
    }
    if (!inPairOrder)
        std::sort(granted.begin(), granted.end(), [](const KeyLine& a, const KeyLine& b) { return a.line < b.line; });

    const qsizetype addAfter = lastKey >= 0 ? lastKey : lastText;
    QByteArray out;
    out.reserve(lines.size() + added.size() + 1);
    if (addAfter < 0)
        out += added;
    auto next = granted.cbegin();
    ForEachLine(lines, [&](QByteArrayView text, qsizetype index) {
        if (!gone[size_t(index)]) {
            if (next != granted.cend() && next->line == index) {
                const SectionLine line(text);
                const QByteArray value = QByteArray::number(next->value);
                ++next;
                if (line.value == value) {
                    out += text;
                } else {
                    out += line.key;
                    out += '=';
                    out += value;
                }
            } else {
                out += text;
            }
            out += '\n';
        }
        if (index == addAfter)
            out += added;
    });
    return out;
}

// The keys whose number out of range refuses the file (the ports), when they are given: decimal
// digits (blanks around allowed) within the range. A key that takes 0 beside another is checked
// after the others. A refusing text (ListenAddress) must be an IP address.
bool CheckRefusedKeys(const SettingsView& ini, QString* reason)
{
    for (const bool dependent : {false, true}) {
        for (const BoundKey<ServerConfig>& key : ServerKeys()) {
            const KeyInfo& info = key.info;
            QByteArray value;
            if (info.outOfRange != OutOfRange::Refused || (info.zeroWith != nullptr) != dependent ||
                !ini.Find(info.section, info.name, &value))
                continue;
            if (info.IsText()) {
                if (value.isEmpty() || IsIpAddress(value))
                    continue;
                *reason = QStringLiteral("%1=%2 is not an IP address")
                              .arg(QLatin1String(info.name), QString::fromLocal8Bit(value));
                return false;
            }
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

// Key lines changed in place on the file's own lines, values made one line each; a line whose
// value is already the same is left as the administrator wrote it.
class IniEditor
{
public:
    explicit IniEditor(ProfileFile& file) : m_file(file) {}

    void Put(const char* section, const QByteArray& key, const QByteArray& value)
    {
        // A line break inside a value would start a line of its own on reading.
        const auto lineBreak = [](char c) { return c == '\r' || c == '\n'; };
        QByteArray line = value;
        std::replace_if(line.begin(), line.end(), lineBreak, ' ');
        const QByteArray sectionName = QByteArray::fromRawData(section, qsizetype(std::strlen(section)));
        const QByteArray* now = m_file.Find(sectionName, key);
        // A copy of its own: the key may be a view of a caller's buffer.
        if (!now || *now != line)
            m_file.Set(QByteArray(section), QByteArray(key.constData(), key.size()), line);
    }
    void Put(const char* section, const QByteArray& key, int value)
    {
        char text[16];
        const char* end = std::to_chars(text, text + sizeof text, value).ptr;
        Put(section, key, QByteArray(text, end - text));
    }
    void Remove(const char* section, const QByteArray& key) { m_file.RemoveKey(QByteArray(section), key); }
    // The value the file holds now, or null.
    const QByteArray* Find(const char* section, const QByteArray& key) const
    {
        return m_file.Find(QByteArray(section), key);
    }

private:
    ProfileFile& m_file;
};

// The keys of `record` as record n: written ones set, the others removed. Secrets get their
// stored form from `secret`(key, record, &stored); false from it ends the write with false.
template <class Record, class Secret>
bool WriteKeys(IniEditor& ini, const std::vector<BoundKey<Record>>& table, const Record& record, int n, Secret& secret)
{
    for (const BoundKey<Record>& key : table) {
        const KeyInfo& info = key.info;
        const QByteArray name = info.KeyFor(n);
        if (!Writes(table, key, record)) {
            ini.Remove(info.section, name);
            continue;
        }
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

// A record's place in its list: its Id and how many records before it share that Id.
using RecordKey = QPair<int, int>;

template <class Record> QHash<RecordKey, const Record*> ByRecordKey(const std::vector<Record>& list)
{
    QHash<RecordKey, const Record*> found;
    QHash<int, int> seen;
    for (const Record& r : list)
        found.insert({r.Id, seen[r.Id]++}, &r);
    return found;
}

// Numbered records go where `records` puts them: the file's lines of each one, matched by Id,
// take its new number; the lines of records no longer there go.
template <class Record>
void Renumber(ProfileFile& file, const char* section, const std::vector<Record>& inFile,
              const std::vector<Record>& records)
{
    QHash<RecordKey, int> fileNumber;
    QHash<int, int> seen;
    for (size_t i = 0; i < inFile.size(); ++i)
        fileNumber.insert({inFile[i].Id, seen[inFile[i].Id]++}, int(i) + 1);
    QHash<int, int> renumber;
    seen.clear();
    for (size_t i = 0; i < records.size(); ++i) {
        const int from = fileNumber.value({records[i].Id, seen[records[i].Id]++}, 0);
        if (from > 0)
            renumber.insert(from, int(i) + 1);
    }
    file.RenumberKeys(QByteArray(section), [&](int n) { return renumber.value(n, 0); });
}

template <class Record> QByteArray ValueText(const BoundKey<Record>& key, const Record& record)
{
    return key.info.IsNumber() ? QByteArray::number(key.getNumber(record)) : key.getText(record);
}

template <class Record> void CopyKey(const BoundKey<Record>& key, Record& to, const Record& from)
{
    if (key.info.IsNumber())
        key.setNumber(to, key.getNumber(from));
    else
        key.setText(to, key.getText(from));
}

// Each key the server changed since `base` (null: a record it added) goes onto the file's
// record, unless the file changed that key too.
template <class Record>
void ApplyOwnChanges(const std::vector<BoundKey<Record>>& table, const Record* base, const Record& ours, Record& theirs)
{
    const Record none;
    const Record& before = base ? *base : none;
    for (const BoundKey<Record>& key : table) {
        const QByteArray was = ValueText(key, before);
        if (ValueText(key, ours) != was && ValueText(key, theirs) == was)
            CopyKey(key, theirs, ours);
    }
}

// The file's records in the file's order with the server's own changes; records the server
// removed since `base` go, records it added come last. `carry`(ours, merged) keeps run-time fields.
template <class Record, class Carry>
std::vector<Record> MergeList(const std::vector<BoundKey<Record>>& table, const std::vector<Record>& base,
                              const std::vector<Record>& ours, const std::vector<Record>& theirs, Carry carry)
{
    const QHash<RecordKey, const Record*> inBase = ByRecordKey(base);
    const QHash<RecordKey, const Record*> inOurs = ByRecordKey(ours);
    const QHash<RecordKey, const Record*> inTheirs = ByRecordKey(theirs);
    std::vector<Record> merged;
    merged.reserve(theirs.size());
    QHash<int, int> seen;
    for (const Record& t : theirs) {
        const RecordKey key{t.Id, seen[t.Id]++};
        const Record* b = inBase.value(key);
        const Record* o = inOurs.value(key);
        if (b && !o)
            continue;
        Record record = t;
        if (o) {
            ApplyOwnChanges(table, b, *o, record);
            carry(*o, record);
        }
        merged.push_back(record);
    }
    seen.clear();
    for (const Record& o : ours) {
        const RecordKey key{o.Id, seen[o.Id]++};
        if (!inTheirs.contains(key) && !inBase.contains(key))
            merged.push_back(o);
    }
    return merged;
}

// One right for every pair of `users` and `projects`: the file's, or the server's where only
// the server changed it. A pair that none of the three holds in its list stays 0, so only those
// are looked at; the others are the matrix's zeros.
RightsTable MergeRights(const RightsTable& base, const RightsTable& ours, const RightsTable& theirs,
                        const std::vector<UserInfo>& users, const std::vector<ProjectInfo>& projects)
{
    const RightsMatrix matrix(users, projects);
    // Matrix cells of the pairs held anywhere, in the matrix's order.
    std::vector<uint64_t> cells;
    const auto take = [&](const RightInfo& r) {
        uint64_t cell = 0;
        if (matrix.Cell(r.UserId, r.ProjectId, &cell))
            cells.push_back(cell);
    };
    base.ForEachHeld(take);
    ours.ForEachHeld(take);
    theirs.ForEachHeld(take);
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    std::vector<int> distinctUsers(size_t(matrix.row.size())), distinctProjects(size_t(matrix.Columns()));
    for (auto it = matrix.row.cbegin(); it != matrix.row.cend(); ++it)
        distinctUsers[size_t(*it)] = it.key();
    for (auto it = matrix.column.cbegin(); it != matrix.column.cend(); ++it)
        distinctProjects[size_t(*it)] = it.key();
    const uint64_t columns = matrix.Columns();

    std::vector<RightInfo> merged;
    for (const uint64_t cell : cells) {
        const int userId = distinctUsers[size_t(cell / columns)];
        const int projectId = distinctProjects[size_t(cell % columns)];
        const int was = base.Find(userId, projectId);
        int mine = 0;
        if (!ours.Has(userId, projectId, &mine))
            mine = was;
        const int file = theirs.Find(userId, projectId);
        const int permission = mine != was && file == was ? mine : file;
        if (permission != 0)
            merged.push_back({userId, projectId, permission});
    }
    return RightsTable::Matrix(matrix.userIds, matrix.projectIds, std::move(merged));
}

// What the file held when it was read, for telling who changed what.
QByteArray ContentHash(const QByteArray* content)
{
    if (!content)
        return QByteArrayLiteral("missing");
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(content->constData()),
                       size_t(content->size()), nullptr, 0);
    return QByteArray(reinterpret_cast<const char*>(hash), sizeof hash);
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

namespace {

QString Counted(int n, const char* what, const char* how)
{
    return QStringLiteral("%1 %2%3 %4")
        .arg(n)
        .arg(QLatin1String(what), n == 1 ? QString() : QStringLiteral("s"), QLatin1String(how));
}

// Records matched by Id: changed (a key differs), added, removed.
template <class Record>
void CountChanges(const std::vector<BoundKey<Record>>& table, const std::vector<Record>& before,
                  const std::vector<Record>& after, int* changed, int* added, int* removed)
{
    const QHash<RecordKey, const Record*> old = ByRecordKey(before);
    const QHash<RecordKey, const Record*> now = ByRecordKey(after);
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const Record* was = old.value(it.key());
        if (!was) {
            ++*added;
            continue;
        }
        const bool differs = std::any_of(table.cbegin(), table.cend(), [&](const BoundKey<Record>& key) {
            return ValueText(key, *was) != ValueText(key, **it);
        });
        *changed += differs ? 1 : 0;
    }
    for (auto it = old.cbegin(); it != old.cend(); ++it)
        *removed += now.contains(it.key()) ? 0 : 1;
}

ReloadSummary Summarize(const ConfigValues& before, const ConfigValues& after)
{
    ReloadSummary summary;
    const std::vector<BoundKey<ServerConfig>>& keys = ServerKeys();
    for (size_t i = 0; i < keys.size() && i < before.Server.size() && i < after.Server.size(); ++i) {
        if (before.Server[i] == after.Server[i])
            continue;
        ++summary.ServerChanged;
        if (keys[i].info.needsRestart)
            summary.RestartKeys << QLatin1String(keys[i].info.name);
    }
    CountChanges(ProjectKeys(), before.Projects, after.Projects, &summary.ProjectsChanged, &summary.ProjectsAdded,
                 &summary.ProjectsRemoved);
    CountChanges(UserKeys(), before.Users, after.Users, &summary.UsersChanged, &summary.UsersAdded,
                 &summary.UsersRemoved);
    // Only pairs that were and still are: the rights of records added or removed go with them.
    // Pairs held in neither list are 0 in both.
    const auto count = [&](const RightInfo& r) {
        int was = 0;
        int now = 0;
        if (before.Rights.Has(r.UserId, r.ProjectId, &was) && after.Rights.Has(r.UserId, r.ProjectId, &now))
            summary.RightsChanged += was != now ? 1 : 0;
    };
    after.Rights.ForEachHeld(count);
    before.Rights.ForEachHeld([&](const RightInfo& r) {
        if (!after.Rights.Holds(r.UserId, r.ProjectId))
            count(r);
    });
    return summary;
}

void Wipe(QByteArray& text)
{
    if (!text.isEmpty())
        sodium_memzero(text.data(), static_cast<size_t>(text.size()));
}

} // namespace

QString ReloadSummary::Text() const
{
    QStringList parts;
    const auto add = [&parts](int n, const char* what, const char* how) {
        if (n > 0)
            parts << Counted(n, what, how);
    };
    add(ServerChanged, "server setting", "changed");
    add(ProjectsChanged, "project", "changed");
    add(ProjectsAdded, "project", "added");
    add(ProjectsRemoved, "project", "removed");
    add(UsersChanged, "user", "changed");
    add(UsersAdded, "user", "added");
    add(UsersRemoved, "user", "removed");
    add(RightsChanged, "right", "changed");
    return QStringLiteral("Settings reloaded: %1")
        .arg(parts.isEmpty() ? QStringLiteral("nothing changed") : parts.join(QStringLiteral(", ")));
}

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
    m_read = {};
    m_readHash.clear();
}

bool ServerConfig::LoadServerConfig(QString* error)
{
    bool clearFound = false;
    bool missing = false;
    if (!ReadConfigFile(error, &clearFound, &missing))
        return false;
    if (missing)
        AddEvent(QStringLiteral("No settings file %1, starting with defaults").arg(m_iniPath), true);
    if (clearFound)
        ReplaceClearPasswords();
    return true;
}

void ServerConfig::ReplaceClearPasswords()
{
    // Hashed without the lock; the file is written again under it.
    std::vector<PlainPassword> verifiers = HashPlainPasswords();
    bool written = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        TakeVerifiers(verifiers);
        written = WriteConfigFile();
    }
    for (PlainPassword& p : verifiers)
        Wipe(p.Plain);
    AddEvent(written ? QStringLiteral("Passwords kept in clear in %1 are replaced by their verifiers").arg(m_iniPath)
                     : QStringLiteral("Passwords kept in clear in %1 cannot be replaced: the file cannot be written")
                           .arg(m_iniPath),
             true);
}

bool ServerConfig::ReloadServerConfig(QString* error, ReloadSummary* summary)
{
    QByteArray content;
    QString reason;
    const FileRead file = ReadWholeFile(m_iniPath, &content, &reason);
    if (file == FileRead::Missing) {
        *error = QStringLiteral("there is no settings file %1").arg(m_iniPath);
        return false;
    }
    if (file == FileRead::Unreadable) {
        *error = QStringLiteral("cannot read the settings file %1: %2").arg(m_iniPath, reason);
        return false;
    }
    ServerConfig theirs;
    theirs.SetIniPath(m_iniPath);
    bool clearFound = false;
    if (!theirs.ParseConfig(content, error, &clearFound))
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const ConfigValues before = Values();
        TakeFileEdits(theirs, content);
        *summary = Summarize(before, Values());
    }
    if (clearFound)
        ReplaceClearPasswords();
    return true;
}

bool ServerConfig::ReadConfigFile(QString* error, bool* clearFound, bool* missing)
{
    QByteArray content;
    QString reason;
    const FileRead file = ReadWholeFile(m_iniPath, &content, &reason);
    *missing = file == FileRead::Missing;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (file == FileRead::Unreadable) {
        // Defaults in memory would be saved over the administrator's file later.
        Clear();
        if (error)
            *error = QStringLiteral("cannot read the settings file %1: %2").arg(m_iniPath, reason);
        return false;
    }
    if (!ParseConfig(content, error, clearFound))
        return false;
    m_readHash = ContentHash(*missing ? nullptr : &content);
    // The file's bytes go before the copy of what they held is made: with a full rights matrix
    // each is some 12 MiB, and the two at once would be the start's peak.
    content = QByteArray();
    m_read = Values();
    return true;
}

bool ServerConfig::ParseConfig(const QByteArray& content, QString* error, bool* clearFound)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Clear();
    QString reason = ProfileFile::FirstBadLine(content);
    const RightsSplit split = SplitRights(content, RightKeys().front().info.section);
    const SettingsView ini(split.Rest(content));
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
            AddEvent(QStringLiteral("SourceSafe password cannot be restored by this user account"), true,
                     EventPriority::Warning);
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

    const BoundKey<RightInfo>& right = RightKeys().front();
    Rights = ReadRights(content, split.begin, split.end, right, Users, Projects);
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

void ServerConfig::TakeVerifiers(const std::vector<PlainPassword>& verifiers)
{
    for (UserInfo& u : Users) {
        if (IsPasswordHash(u.Password))
            continue;
        for (const PlainPassword& p : verifiers) {
            // A failed hash (out of memory) keeps the plain value rather than locking the user out.
            if (p.Id == u.Id && p.Plain == u.Password && !p.Verifier.isEmpty()) {
                u.Password = p.Verifier;
                break;
            }
        }
    }
}

bool ServerConfig::HasPlainPasswords() const
{
    return std::any_of(Users.cbegin(), Users.cend(), [](const UserInfo& u) { return !IsPasswordHash(u.Password); });
}

bool ServerConfig::SaveServerConfig()
{
    // Plain passwords are hashed first, without the lock: each hash takes a noticeable time.
    std::vector<PlainPassword> plain = HashPlainPasswords();
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    TakeVerifiers(plain);
    for (PlainPassword& p : plain)
        Wipe(p.Plain);
    // Passwords written into the file by hand since it was read are hashed before the write too.
    QByteArray content;
    if (!ReadBeforeWrite(&content))
        return false;
    if (HasPlainPasswords()) {
        guard.unlock();
        plain = HashPlainPasswords();
        guard.lock();
        TakeVerifiers(plain);
        for (PlainPassword& p : plain)
            Wipe(p.Plain);
    }
    return WriteConfigFile();
}

ConfigValues ServerConfig::Values() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ConfigValues values;
    for (const BoundKey<ServerConfig>& key : ServerKeys())
        values.Server.push_back(ValueText(key, *this));
    values.Projects = Projects;
    values.Users = Users;
    values.Rights = Rights;
    return values;
}

void ServerConfig::TakeFileEdits(ServerConfig& theirs, const QByteArray& content)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ConfigValues read = theirs.Values();
    const std::vector<BoundKey<ServerConfig>>& keys = ServerKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const KeyInfo& info = keys[i].info;
        const QByteArray was = i < m_read.Server.size()
                                   ? m_read.Server[i]
                                   : (info.IsNumber() ? QByteArray::number(info.defaultNumber) : QByteArray());
        if (ValueText(keys[i], *this) != was && ValueText(keys[i], theirs) == was)
            CopyKey(keys[i], theirs, *this);
    }
    theirs.Projects = MergeList(ProjectKeys(), m_read.Projects, Projects, theirs.Projects,
                                [](const ProjectInfo& ours, ProjectInfo& merged) { merged.Busy = ours.Busy; });
    theirs.Users = MergeList(UserKeys(), m_read.Users, Users, theirs.Users, [](const UserInfo&, UserInfo&) {});
    theirs.Rights = MergeRights(m_read.Rights, Rights, theirs.Rights, theirs.Users, theirs.Projects);

    for (const BoundKey<ServerConfig>& key : keys)
        CopyKey(key, *this, theirs);
    Projects.swap(theirs.Projects);
    Users.swap(theirs.Users);
    Rights.swap(theirs.Rights);
    m_unrestoredVssPassword = theirs.m_unrestoredVssPassword;
    m_read = std::move(read);
    m_readHash = ContentHash(&content);
}

bool ServerConfig::ReadBeforeWrite(QByteArray* content)
{
    content->clear();
    QString reason;
    const FileRead file = ReadWholeFile(m_iniPath, content, &reason);
    if (file == FileRead::Unreadable) {
        AddEvent(QStringLiteral("The settings file %1 cannot be read (%2): it is not written").arg(m_iniPath, reason),
                 true, EventPriority::Error);
        return false;
    }
    // A file removed meanwhile holds nothing to keep; one never read is written over by Id.
    if (file == FileRead::Missing) {
        content->clear();
        return true;
    }
    if (m_readHash.isEmpty() || ContentHash(content) == m_readHash)
        return true;
    ServerConfig theirs;
    theirs.SetIniPath(m_iniPath);
    QString error;
    bool clearFound = false;
    if (!theirs.ParseConfig(*content, &error, &clearFound)) {
        AddEvent(QStringLiteral("The settings file changed since it was read and is not written: %1").arg(error), true,
                 EventPriority::Error);
        return false;
    }
    TakeFileEdits(theirs, *content);
    AddEvent(QStringLiteral("The settings file %1 changed since it was read: its edits are kept, and only the "
                            "server's own changes are written over them")
                 .arg(m_iniPath),
             true);
    return true;
}

bool ServerConfig::WriteConfigFile()
{
    QByteArray content;
    if (m_iniPath.isEmpty() || !ReadBeforeWrite(&content))
        return false;
    // The first [Rights] section's lines are edited apart; the engine holds a mark in their place.
    const BoundKey<RightInfo>& rightKey = RightKeys().front();
    const RightsSplit split = SplitRights(content, rightKey.info.section);
    const QByteArray mark = "; " + QByteArray::number(QRandomGenerator::global()->generate64(), 16) + " rights";
    ProfileFile file;
    {
        const QByteArray rest = split.Rest(content, mark);
        file.Parse(rest);
        // The records as the file numbers them now: their lines follow them to their new numbers.
        const SettingsView now(rest);
        auto idsOnly = [](const auto&, const QByteArray&, auto&) {};
        Renumber(file, ProjectKeys().front().info.section, ReadList(now, ProjectKeys(), idsOnly), Projects);
        Renumber(file, UserKeys().front().info.section, ReadList(now, UserKeys(), idsOnly), Users);
    }
    IniEditor ini(file);

    auto vssPassword = [&](const BoundKey<ServerConfig>& key, const ServerConfig&, QByteArray* stored) {
        if (!VssPassword[0]) {
            *stored = m_unrestoredVssPassword;
            return true;
        }
        // The stored text stays while it holds this password: a save then changes no line.
        const QByteArray* now = ini.Find(key.info.section, key.info.KeyFor(0));
        QByteArray plain;
        const bool same = now && IsProtectedString(*now) && UnprotectString(*now, &plain) && plain == VssPassword;
        Wipe(plain);
        *stored = same ? *now : ProtectString(QByteArray(VssPassword));
        // Without its protection the password would be written empty: keep the old file instead.
        return !stored->isEmpty();
    };
    if (!WriteKeys(ini, ServerKeys(), *this, 0, vssPassword))
        return false;

    int n = 0;
    for (const ProjectInfo& p : Projects)
        WriteKeys(ini, ProjectKeys(), p, ++n, kNoSecrets);

    auto password = [](const BoundKey<UserInfo>&, const UserInfo& u, QByteArray* stored) {
        *stored = u.Password;
        return true;
    };
    n = 0;
    for (const UserInfo& u : Users)
        WriteKeys(ini, UserKeys(), u, ++n, password);

    // The first entry of a pair is the one read back; right lines of other pairs go.
    const auto written = [&](int userId, int projectId) {
        const RightInfo r{userId, projectId, Rights.Find(userId, projectId)};
        return Writes(RightKeys(), rightKey, r) ? rightKey.getNumber(r) : 0;
    };
    QByteArray rightLines = WriteRightLines(QByteArrayView(content).sliced(split.begin, split.end - split.begin),
                                            written, Rights.FirstEntries());
    content = QByteArray();

    // One atomic replace; the file is its owner's alone, whatever its mode was.
    QByteArray text = file.Serialize();
    if (split.found) {
        // The mark follows the section's header line.
        const qsizetype at = text.indexOf('\n' + mark + '\n');
        if (at < 0)
            return false;
        text.replace(at + 1, mark.size() + 1, rightLines);
    } else if (!rightLines.isEmpty()) {
        text += '[' + QByteArray(rightKey.info.section) + "]\n" + rightLines;
    }
    rightLines = QByteArray();
    if (!WriteFileAtomic(m_iniPath, text, FileAccess::OwnerOnly))
        return false;
    m_readHash = ContentHash(&text);
    // As at the load: the bytes go before the copy of what they hold is made.
    text = QByteArray();
    m_read = Values();
    return true;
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
    return Rights.Find(userId, projectId);
}

QHash<int, int> ServerConfig::FindRightsOfUser(int userId) const
{
    return Rights.OfUser(userId);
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
