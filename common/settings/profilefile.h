#pragma once
// The settings file as the profile-file calls see it: lines kept as read, with an index of
// sections and keys (first of a name wins, names compared without regard to ASCII case).

#include <QByteArray>
#include <QHash>
#include <QString>
#include <ctime>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace ryx {

class ProfileFile
{
    struct Section;

public:
    // Every line must be blank, a comment (";" or "#"), a "[section]" header (a comment may
    // follow) or a key=value line with a key; a line may end in CR LF. The reason for the first
    // line that is none of these ("line N ..."), or empty when all are.
    static QString FirstBadLine(const QByteArray& data);

    void Parse(const QByteArray& data);
    QByteArray Serialize() const;
    void Clear();
    bool IsEmpty() const;

    // The value of `key` in the first section named `section`, or null.
    const QByteArray* Find(const QByteArray& section, const QByteArray& key) const;
    // Replaces the key's line in place or adds it after the section's last key line; a
    // missing section is appended at the end.
    // Each returns whether the content changed.
    bool Set(const QByteArray& section, const QByteArray& key, const QByteArray& value);
    bool RemoveKey(const QByteArray& section, const QByteArray& key);
    // Removes every key line of the section for which `remove`(key as stored) is true; one pass.
    int RemoveKeysIf(const QByteArray& section, const std::function<bool(const QByteArray&)>& remove);
    // Numbered keys of the section ("Name 3": a word, one blank, a number without leading zero)
    // get the number `renumber`(n) in place; 0 removes the line. Other lines stay as they are.
    void RenumberKeys(const QByteArray& section, const std::function<int(int)>& renumber);
    bool RemoveSection(const QByteArray& section);
    bool HasSection(const QByteArray& section) const;
    // Every section path that equals `path` or lies below it ("path\..."); for registry keys.
    bool HasSectionOrBelow(const QByteArray& path) const;
    // The key lines of the first section named `section`, in file order.
    std::vector<std::pair<QByteArray, QByteArray>> Entries(const QByteArray& section) const;

    // The key index of one section, for many lookups in it; valid while the file is unchanged.
    class SectionKeys
    {
    public:
        // The value of `key`, given in lower case, or null.
        const QByteArray* FindLower(const QByteArray& lowerKey) const;

    private:
        friend class ProfileFile;
        const Section* m_section = nullptr;
    };
    SectionKeys Keys(const QByteArray& section) const;

private:
    struct Line
    {
        QByteArray raw;
        QByteArray key; // trimmed, as stored; empty for a line that is not a key line
        QByteArray value;
        bool isKey = false;
    };
    struct Section
    {
        QByteArray name;
        QByteArray header; // the header line as read; empty for the part before the first header
        bool hasHeader = false;
        std::vector<Line> lines;
        QHash<QByteArray, int> keys; // lower-case key -> first line
        int lastKey = -1;
    };
    static Line MakeKeyLine(const QByteArray& key, const QByteArray& value);
    void IndexSection(Section& section) const;
    void IndexAll();
    const Section* FindSection(const QByteArray& section) const;

    std::vector<Section> m_sections{Section{}};
    QHash<QByteArray, int> m_byName; // lower-case name -> first section
};

// The mode a written file gets.
enum class FileAccess
{
    Keep,             // an existing file keeps its mode, a new one gets the umask's default
    OwnerOnlyWhenNew, // an existing file keeps its mode, a new one gets 0600
    OwnerOnly,        // 0600 always: the file holds secrets
};

// Writes `data` to a new file in the folder of `path` and renames it over `path`: readers
// see the old or the new file, never a part. A symlink is followed.
bool WriteFileAtomic(const QString& path, const QByteArray& data, FileAccess access);
inline bool WriteFileAtomic(const QString& path, const QByteArray& data, bool ownerOnly)
{
    return WriteFileAtomic(path, data, ownerOnly ? FileAccess::OwnerOnlyWhenNew : FileAccess::Keep);
}

// Removes the temporary files that writes of `path` left behind when their process died
// mid-write (SIGKILL, power loss): ours only (".<name>.tmp-<hex>" beside it, a regular file of
// this account), last written before `writtenBefore`, and held by no live writer (a writer
// keeps its file locked until it has its final name). Returns how many went.
int RemoveStaleTemporaries(const QString& path, const struct timespec& writtenBefore);

enum class FileRead
{
    Missing,   // nothing at the path, not even a dangling link
    Read,      // a regular file, read whole
    Unreadable // anything else; the reason says why
};
// The whole file at `path` into `content`. Only a path where nothing is counts as missing:
// whatever else is there would be replaced by the next write. A FIFO is not waited on.
FileRead ReadWholeFile(const QString& path, QByteArray* content, QString* reason);

// Held around a read-modify-write of a settings file, so that two stores of this process
// never lose each other's write.
std::unique_lock<std::recursive_mutex> LockProfileWrites();

// One file's parsed content, re-read only when the file changed on disk.
class ProfileCache
{
public:
    explicit ProfileCache(const QString& path) : m_path(path) {}
    const QString& Path() const { return m_path; }
    // Brings the content up to date with the file (a missing file is empty).
    ProfileFile& Fresh();
    // Writes the content; false leaves the file unchanged and drops the cached content.
    bool Store(bool ownerOnly);
    ProfileFile& Content() { return m_file; }

    bool batch = false;
    bool batchDeleted = false;
    bool batchDirty = false;

private:
    struct Stamp
    {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        long long mtimeNs = -1;
        bool exists = false;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const QString& path);

    QString m_path;
    ProfileFile m_file;
    Stamp m_stamp;
    bool m_valid = false;
};

} // namespace ryx
