#pragma once
// The settings file as the profile-file calls see it: lines kept as read, with an index of
// sections and keys (first of a name wins, names compared without regard to ASCII case).

#include <QByteArray>
#include <QHash>
#include <QString>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace ryx {

inline unsigned char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c;
}
// Names compare without regard to ASCII case only, so UTF-8 names never fold into each other.
bool SameName(const char* a, const char* b);

// Removes leading blanks and tabs and trailing blanks, tabs, CRs and LFs.
QByteArray TrimIniText(const QByteArray& text);

class ProfileFile
{
public:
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
    bool RemoveSection(const QByteArray& section);
    bool HasSection(const QByteArray& section) const;
    // Every section path that equals `path` or lies below it ("path\..."); for registry keys.
    bool HasSectionOrBelow(const QByteArray& path) const;
    // The key lines of the first section named `section`, in file order.
    std::vector<std::pair<QByteArray, QByteArray>> Entries(const QByteArray& section) const;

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

// Writes `data` to a new file in the folder of `path` and renames it over `path`: readers
// see the old or the new file, never a part. An existing file keeps its permissions; a new
// one gets 0600 with `ownerOnly`, else the umask's default. A symlink is followed.
bool WriteFileAtomic(const QString& path, const QByteArray& data, bool ownerOnly);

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
