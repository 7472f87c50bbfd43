/*
 * Holds an INI-style settings file as sections of raw lines, finds and edits keys through
 * lower-case name indexes, and replaces the file on disk by a rename. Lines that no edit touches
 * are written back as they were read. The indexes store positions, so each change that removes
 * lines or sections has to rebuild them. ProfileCache ties one such document to a path: Fresh
 * rereads it when the file's stamp has changed, and Store writes it and remembers the new stamp.
 * The atomic writer and the cleanup of leftover temporary files work together through a shared
 * name pattern and a file lock.
 */
#include "common/settings/profilefile.h"

#include "common/util/text.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ryx {

namespace {

bool IsBlankChar(char c)
{
    return c == ' ' || c == '\t';
}

// The file a write replaces: `path`, or where its symlink leads.
QByteArray WriteTarget(const QString& path)
{
    QByteArray target = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the link itself. Without this step the rename would put a plain file in place
    // of the link and leave the linked file unchanged. When realpath fails, as for a dangling
    // link, the link's own path is kept.
    if (!target.isEmpty() && ::lstat(target.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(target.constData(), resolved))
            target = resolved;
    }
    return target;
}

// "." + the file's name + ".tmp-": what its temporary files begin with; hex digits follow.
const char kTempMark[] = ".tmp-";

// The random number is 64 bits in lower-case hex, so 1 to 16 digits. For "a.ini", ".a.ini.tmp-3f"
// matches, while ".a.ini.tmp-3F" and ".a.ini.tmp-" do not.
bool IsOwnTemporaryName(const QByteArray& name, const QByteArray& prefix)
{
    if (!name.startsWith(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 16)
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Readers see either the old file or the complete new one, since the data goes to a temporary file
// that is then renamed. `written` may be null; otherwise it receives the new file's status.
bool WriteAtomic(const QString& path, const QByteArray& data, FileAccess access, struct stat* written)
{
    const QByteArray target = WriteTarget(path);
    if (target.isEmpty())
        return false;
    struct stat st;
    const bool exists = ::stat(target.constData(), &st) == 0;
    // A new file gets 0666 less the umask, or 0600 for both owner-only kinds. An existing file
    // keeps its permission bits unless OwnerOnly is asked for.
    mode_t mode = access == FileAccess::Keep ? 0666 : 0600;
    if (exists && access != FileAccess::OwnerOnly)
        mode = st.st_mode & 07777;

    const qsizetype slash = target.lastIndexOf('/');
    // The temporary file shares the target's folder because a rename cannot cross file systems.
    // "a.ini" gives ".", "/a.ini" gives "/", "/etc/a.ini" gives "/etc".
    const QByteArray folder = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : target.left(slash));
    const QByteArray base = target.mid(slash + 1);

    // The temporary file starts owner-only, so a secret never sits in a wider file.
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + base + kTempMark + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        // O_EXCL refuses a name already in use, and the loop then draws another. A new file takes
        // its mode here so the umask applies; a replaced one gets its exact mode from fchmod
        // below.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? mode_t(0600) : mode);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // Held until the file has its final name: a lock nobody holds marks the temporary file of a
    // writer that died (RemoveStaleTemporaries). The kernel lets go of it with the process.
    ::flock(fd, LOCK_EX);

    // The sync comes before the rename, so the final name does not point at data that has yet to
    // reach the disk.
    bool ok =
        (!exists || ::fchmod(fd, mode) == 0) && WriteAll(fd, data.constData(), size_t(data.size())) && ::fsync(fd) == 0;
    if (ok && written)
        ok = ::fstat(fd, written) == 0;
    // Renamed while still open and locked; the data is on disk, so a late close error changes nothing.
    if (ok)
        ok = ::rename(temp.constData(), target.constData()) == 0;
    // Removed while the lock is still held, so the target stays as it was and no temporary file is
    // left.
    if (!ok)
        ::unlink(temp.constData());
    ::close(fd);
    if (!ok)
        return false;
    // The folder is not synced: after a crash the rename may be lost, leaving the old file
    // whole, which is all a settings file needs and halves the cost of a write.
    return true;
}

} // namespace

// Returns the first problem with its line number, counted from 1, or an empty string. It is
// stricter than Parse, which takes any line and keeps what it does not understand.
QString ProfileFile::FirstBadLine(const QByteArray& data)
{
    int number = 0;
    for (qsizetype pos = 0; pos < data.size();) {
        ++number;
        qsizetype end = data.indexOf('\n', pos);
        if (end < 0)
            end = data.size();
        const QByteArrayView line = QByteArrayView(data).sliced(pos, end - pos).trimmed();
        pos = end + 1;
        // Tested before the comment rule, so a NUL is reported inside a comment too.
        if (line.contains('\0'))
            return QStringLiteral("line %1 holds a NUL byte").arg(number);
        // Blanks around, and the CR of a CR LF line, do not count.
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            const qsizetype close = line.indexOf(']');
            const QByteArrayView rest = close < 0 ? QByteArrayView() : line.sliced(close + 1).trimmed();
            // "[]" has its bracket at index 1 and is refused, as is a header with no closing
            // bracket. After the bracket only blanks or a comment may follow.
            if (close > 1 && (rest.isEmpty() || rest.startsWith(';') || rest.startsWith('#')))
                continue;
        } else {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0 && !line.first(eq).trimmed().isEmpty())
                continue;
        }
        return QStringLiteral("line %1 is not a section, key=value or comment").arg(number);
    }
    return {};
}

void ProfileFile::Parse(const QByteArray& data)
{
    // Leaves one section without a header, which takes the lines before the first header and makes
    // back() below valid from the start.
    Clear();
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = data.indexOf('\n', start);
        if (end < 0)
            end = data.size();
        const QByteArray raw = data.mid(start, end - start);
        start = end + 1;

        qsizetype first = 0;
        while (first < raw.size() && IsBlankChar(raw[first]))
            ++first;
        // The NUL stands for a line that is empty or all blanks.
        const char c = first < raw.size() ? raw[first] : '\0';
        if (c == '[') {
            const QByteArray rest = raw.mid(first + 1);
            const qsizetype close = rest.indexOf(']');
            Section section;
            // Without a closing bracket the rest of the line becomes the name. The header is kept
            // raw, so it is written back as it stood.
            section.name = TrimBlanks(close < 0 ? rest : rest.left(close));
            section.header = raw;
            section.hasHeader = true;
            m_sections.push_back(std::move(section));
            continue;
        }
        Line line;
        line.raw = raw;
        const qsizetype eq = raw.indexOf('=', first);
        // Other lines are stored too, with isKey false and an empty key, so comments and blank
        // lines keep their place.
        if (c != '\0' && c != '#' && c != ';' && eq >= 0) {
            line.isKey = true;
            line.key = TrimBlanks(raw.mid(first, eq - first));
            line.value = TrimBlanks(raw.mid(eq + 1));
        }
        m_sections.back().lines.push_back(std::move(line));
    }
    IndexAll();
}

QByteArray ProfileFile::Serialize() const
{
    // Counts a line end for the headerless section as well, so the reserve is at least what is
    // needed. Each line gets a "\n", even a last line that had none.
    qsizetype size = 0;
    for (const Section& section : m_sections) {
        size += section.header.size() + 1;
        for (const Line& line : section.lines)
            size += line.raw.size() + 1;
    }
    QByteArray out;
    out.reserve(size);
    for (const Section& section : m_sections) {
        if (section.hasHeader) {
            out += section.header;
            out += '\n';
        }
        for (const Line& line : section.lines) {
            out += line.raw;
            out += '\n';
        }
    }
    return out;
}

void ProfileFile::Clear()
{
    m_sections.assign(1, Section{});
    m_byName.clear();
}

bool ProfileFile::IsEmpty() const
{
    // A lone header already makes the document non-empty, and so does a single comment or blank
    // line.
    return m_sections.size() == 1 && m_sections.front().lines.empty();
}

ProfileFile::Line ProfileFile::MakeKeyLine(const QByteArray& key, const QByteArray& value)
{
    Line line;
    line.raw = key + '=' + value;
    line.key = key;
    line.value = value;
    line.isKey = true;
    return line;
}

// The first of several lines with the same key is the one found. lastKey counts each key line,
// even one whose key is empty, because Set uses it as the place to insert after.
void ProfileFile::IndexSection(Section& section) const
{
    section.keys.clear();
    section.lastKey = -1;
    for (int i = 0; i < int(section.lines.size()); ++i) {
        const Line& line = section.lines[size_t(i)];
        if (!line.isKey)
            continue;
        section.lastKey = i;
        if (!line.key.isEmpty()) {
            const QByteArray lower = line.key.toLower();
            if (!section.keys.contains(lower))
                section.keys.insert(lower, i);
        }
    }
}

void ProfileFile::IndexAll()
{
    m_byName.clear();
    for (int i = 0; i < int(m_sections.size()); ++i) {
        Section& section = m_sections[size_t(i)];
        // The first section of a name wins here as well; a later one stays in the document but is
        // not found by name. The headerless section is left out.
        if (section.hasHeader && !section.name.isEmpty() && !m_byName.contains(section.name.toLower()))
            m_byName.insert(section.name.toLower(), i);
        IndexSection(section);
    }
}

const ProfileFile::Section* ProfileFile::FindSection(const QByteArray& section) const
{
    if (section.isEmpty())
        return nullptr;
    const int index = m_byName.value(section.toLower(), -1);
    // Points into m_sections, so adding or removing a section can leave it dangling.
    return index < 0 ? nullptr : &m_sections[size_t(index)];
}

// Null means the section or key is missing, while a key with nothing after "=" gives a pointer to
// an empty value. The pointer holds until the next edit.
const QByteArray* ProfileFile::Find(const QByteArray& section, const QByteArray& key) const
{
    const Section* s = FindSection(section);
    if (!s || key.isEmpty())
        return nullptr;
    const int index = s->keys.value(key.toLower(), -1);
    return index < 0 ? nullptr : &s->lines[size_t(index)].value;
}

// Returns whether the text of the document changed, which lets a caller skip a needless write.
bool ProfileFile::Set(const QByteArray& section, const QByteArray& key, const QByteArray& value)
{
    Section* s = const_cast<Section*>(FindSection(section));
    if (!s) {
        Section added;
        added.name = section;
        added.header = '[' + section + ']';
        added.hasHeader = true;
        m_sections.push_back(std::move(added));
        // The new section stands last, so no other position moves and this one entry is enough.
        m_byName.insert(section.toLower(), int(m_sections.size()) - 1);
        s = &m_sections.back();
    }
    const QByteArray lower = key.toLower();
    const int index = s->keys.value(lower, -1);
    if (index >= 0) {
        Line& line = s->lines[size_t(index)];
        // Keeps the key as spelled in the file. The comparison is on raw text: setting "5" over
        // "Port = 5" gives "Port=5" and counts as a change.
        Line replaced = MakeKeyLine(line.key, value);
        if (replaced.raw == line.raw)
            return false;
        line = std::move(replaced);
        return true;
    }
    // After the last key line, or else after the last non-blank line: the blank lines that
    // part this section from the next stay where they are. No key index moves.
    int pos = s->lastKey + 1;
    if (s->lastKey < 0) {
        // With the lines ";note" and "" the new key goes to index 1, between the comment and the
        // blank line.
        pos = int(s->lines.size());
        while (pos > 0 && TrimBlanks(s->lines[size_t(pos) - 1].raw).isEmpty())
            --pos;
    }
    s->lines.insert(s->lines.begin() + pos, MakeKeyLine(key, value));
    s->keys.insert(lower, pos);
    s->lastKey = pos;
    return true;
}

// Looks the section up once for many key reads. The result points into this document, so it must
// not be used after an edit.
ProfileFile::SectionKeys ProfileFile::Keys(const QByteArray& section) const
{
    SectionKeys keys;
    keys.m_section = FindSection(section);
    return keys;
}

// The key must already be in lower case, as the index holds it; no conversion is done here. A
// missing section gives null for any key.
const QByteArray* ProfileFile::SectionKeys::FindLower(const QByteArray& lowerKey) const
{
    if (!m_section)
        return nullptr;
    const auto found = m_section->keys.constFind(lowerKey);
    return found == m_section->keys.constEnd() ? nullptr : &m_section->lines[size_t(*found)].value;
}

bool ProfileFile::RemoveKey(const QByteArray& section, const QByteArray& key)
{
    Section* s = const_cast<Section*>(FindSection(section));
    if (!s || key.isEmpty())
        return false;
    const QByteArray lower = key.toLower();
    // Most keys asked to go are not there: no pass over a long section for them.
    if (!s->keys.contains(lower))
        return false;
    // Takes out duplicates as well; otherwise the next line with the same key would come into
    // force.
    const auto removed =
        std::erase_if(s->lines, [&](const Line& line) { return line.isKey && line.key.toLower() == lower; });
    IndexSection(*s);
    return removed > 0;
}

// The callback gets each key as spelled in the file, including an empty one. Returns how many
// lines went.
int ProfileFile::RemoveKeysIf(const QByteArray& section, const std::function<bool(const QByteArray&)>& remove)
{
    Section* s = const_cast<Section*>(FindSection(section));
    if (!s)
        return 0;
    const auto removed = std::erase_if(s->lines, [&](const Line& line) { return line.isKey && remove(line.key); });
    if (removed > 0)
        IndexSection(*s);
    return int(removed);
}

// Moves the records of indexed keys to new numbers. The callback returns the same number to keep a
// line untouched, another positive number to rewrite it, and 0 or less to drop it.
void ProfileFile::RenumberKeys(const QByteArray& section, const std::function<int(int)>& renumber)
{
    Section* s = const_cast<Section*>(FindSection(section));
    if (!s)
        return;
    std::vector<Line> kept;
    kept.reserve(s->lines.size());
    for (Line& line : s->lines) {
        const qsizetype blank = line.key.lastIndexOf(' ');
        const QByteArray digits = blank > 0 ? line.key.mid(blank + 1) : QByteArray();
        // Accepts the spelling KeyFor produces: one blank, then a number without a leading zero.
        // "Name 03" and "Name  3" are kept as they are. Nine digits at most fit an int.
        const bool numbered = line.isKey && !digits.isEmpty() && digits.size() <= 9 && digits[0] != '0' &&
                              line.key[blank - 1] != ' ' &&
                              std::all_of(digits.cbegin(), digits.cend(), [](char c) { return c >= '0' && c <= '9'; });
        if (!numbered) {
            kept.push_back(std::move(line));
            continue;
        }
        const int n = digits.toInt();
        // Each line is asked about once, by its old number, so 2 to 3 and 3 to 2 can swap in one
        // pass.
        const int to = renumber(n);
        if (to == n)
            kept.push_back(std::move(line));
        else if (to > 0)
            kept.push_back(MakeKeyLine(line.key.left(blank + 1) + QByteArray::number(to), line.value));
    }
    s->lines = std::move(kept);
    IndexSection(*s);
}

bool ProfileFile::RemoveSection(const QByteArray& section)
{
    if (section.isEmpty())
        return false;
    const QByteArray lower = section.toLower();
    // Takes out each section of that name together with its comments. The headerless section is
    // spared, so m_sections does not become empty.
    const auto removed =
        std::erase_if(m_sections, [&](const Section& s) { return s.hasHeader && s.name.toLower() == lower; });
    // Sections behind a removed one have moved up, so their stored positions are stale.
    IndexAll();
    return removed > 0;
}

bool ProfileFile::HasSection(const QByteArray& section) const
{
    return FindSection(section) != nullptr;
}

bool ProfileFile::HasSectionOrBelow(const QByteArray& path) const
{
    const QByteArray lower = path.toLower();
    // The separator keeps neighbours apart: "a" matches "a" and "a\b" but not "ab".
    const QByteArray below = lower + '\\';
    for (const Section& section : m_sections) {
        if (!section.hasHeader)
            continue;
        const QByteArray name = section.name.toLower();
        if (name == lower || name.startsWith(below))
            return true;
    }
    return false;
}

// Copies in file order, duplicates included, so a key may occur twice where Find gives just its
// first value.
std::vector<std::pair<QByteArray, QByteArray>> ProfileFile::Entries(const QByteArray& section) const
{
    std::vector<std::pair<QByteArray, QByteArray>> entries;
    if (const Section* s = FindSection(section)) {
        for (const Line& line : s->lines) {
            if (line.isKey && !line.key.isEmpty())
                entries.emplace_back(line.key, line.value);
        }
    }
    return entries;
}

bool WriteFileAtomic(const QString& path, const QByteArray& data, FileAccess access)
{
    return WriteAtomic(path, data, access, nullptr);
}

// Cleans up after writers that died before their rename and returns how many files went. The path
// is resolved as for a write, so the search runs in the folder where those files were created.
int RemoveStaleTemporaries(const QString& path, const struct timespec& writtenBefore)
{
    const QByteArray target = WriteTarget(path);
    if (target.isEmpty())
        return 0;
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : target.left(slash));
    const QByteArray prefix = "." + target.mid(slash + 1) + kTempMark;
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // On success the stream owns dirFd and closedir closes it; until then it still serves the
    // openat calls below.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!IsOwnTemporaryName(name, prefix))
            continue;
        // Never follows a link, never blocks on a FIFO of that name.
        const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat st;
        // Only a regular file of the effective user, last modified strictly before the given time,
        // qualifies.
        const bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == self &&
                             (st.st_mtim.tv_sec < writtenBefore.tv_sec || (st.st_mtim.tv_sec == writtenBefore.tv_sec &&
                                                                           st.st_mtim.tv_nsec < writtenBefore.tv_nsec));
        // A live writer holds its lock until the rename: such a file is left alone.
        if (written && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The name may have been taken by another file since it was opened, so device and
            // inode are compared before the unlink.
            struct stat now;
            // Still the same file under that name: unlinked only then.
            if (::fstatat(dirFd, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
                now.st_ino == st.st_ino && ::unlinkat(dirFd, name.constData(), 0) == 0)
                ++removed;
        }
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

// Appends to `content` without clearing it, and a read error leaves there what was read so far.
// `reason` is set only for Unreadable.
FileRead ReadWholeFile(const QString& path, QByteArray* content, QString* reason)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; whatever is not a regular
    // file is turned down below.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved because the lstat below may overwrite errno.
        const int error = errno;
        struct stat link = {};
        // A dangling link also fails with ENOENT, but lstat finds the link, so it counts as
        // unreadable rather than missing.
        if (error == ENOENT && ::lstat(name.constData(), &link) != 0 && errno == ENOENT)
            return FileRead::Missing;
        *reason = QString::fromLocal8Bit(std::strerror(error));
        return FileRead::Unreadable;
    }
    struct stat info = {};
    FileRead result = FileRead::Read;
    if (::fstat(fd, &info) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        result = FileRead::Unreadable;
    } else if (!S_ISREG(info.st_mode)) {
        *reason = S_ISDIR(info.st_mode) ? QString::fromLocal8Bit(std::strerror(EISDIR))
                                        : QStringLiteral("not a regular file");
        result = FileRead::Unreadable;
    } else if (info.st_size > 0) {
        // The size is just a hint: the loop reads to the end, so a file that grows or reports size
        // 0 is still read whole.
        content->reserve(qsizetype(info.st_size));
    }
    char buffer[65536];
    while (result == FileRead::Read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            result = FileRead::Unreadable;
        } else if (n == 0) {
            break;
        } else {
            content->append(buffer, n);
        }
    }
    ::close(fd);
    return result;
}

// One lock for the whole process, held until the returned object goes. It is recursive, so a
// thread that holds it may call a function that takes it again. Other processes are not kept out.
std::unique_lock<std::recursive_mutex> LockProfileWrites()
{
    static std::recursive_mutex lock;
    return std::unique_lock<std::recursive_mutex>(lock);
}

namespace {

long long MtimeNs(const struct stat& st)
{
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

} // namespace

ProfileCache::Stamp ProfileCache::StampOf(const QString& path)
{
    Stamp stamp;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        stamp.exists = true;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.size = st.st_size;
        stamp.mtimeNs = MtimeNs(st);
    }
    return stamp;
}

// Returns the document, reread if the file changed. Edits not yet stored are lost when a reread
// happens, so they belong between one call and Store, or inside a batch.
ProfileFile& ProfileCache::Fresh()
{
    // In a batch the disk is not looked at, so edits from several calls add up.
    if (batch)
        return m_file;
    if (m_valid && StampOf(m_path) == m_stamp)
        return m_file;
    // Cleared first, so the early returns below leave the cache invalid and the next call tries
    // again.
    m_valid = false;
    m_file.Clear();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_stamp = StampOf(m_path);
        m_valid = !m_stamp.exists; // a missing file is empty; an unreadable one is retried
        return m_file;
    }
    // The stamp of the open file matches what is read, even if the file is replaced meanwhile.
    struct stat st;
    if (::fstat(file.handle(), &st) != 0)
        return m_file;
    // The stamp was taken before this read, so a file changed in place meanwhile shows a newer
    // stamp and is read again next time.
    const QByteArray data = file.readAll();
    m_file.Parse(data);
    m_stamp = Stamp{st.st_dev, st.st_ino, st.st_size, MtimeNs(st), true};
    m_valid = true;
    return m_file;
}

bool ProfileCache::Store(bool ownerOnly)
{
    struct stat st;
    if (!WriteAtomic(m_path, m_file.Serialize(), ownerOnly ? FileAccess::OwnerOnlyWhenNew : FileAccess::Keep, &st)) {
        // Memory and disk may now differ, so outside a batch the next Fresh goes back to the file
        // and drops the edits.
        m_valid = false;
        return false;
    }
    // A rename keeps device, inode, size and modification time, so Fresh recognizes this write
    // without reading it back. A file another writer puts there has its own stamp and is noticed.
    m_stamp = Stamp{st.st_dev, st.st_ino, st.st_size, MtimeNs(st), true};
    m_valid = true;
    return true;
}

} // namespace ryx
