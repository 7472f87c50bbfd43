/*
 * Reads and writes named settings either in an ini file or in a second ini-format file that serves
 * as the registry, where a section name is a key path. m_nMode chooses: 2 for the file given to
 * SetIniFile, 1 for an opened registry key, 0 for neither. Reads go through ReadRaw and writes
 * through WriteRaw or WriteRegistry, on a single ProfileCache that Profile keeps for one path at a
 * time. BeginUpdate holds ini writes back in that cache until CommitUpdate, which also runs on
 * destruction and before the cache or the ini path changes. Writers hold LockProfileWrites from
 * reading the content to storing it.
 */
#include "common/settings/settingsstore.h"

#include "common/settings/profilefile.h"
#include "common/settings/protect.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

namespace ryx {

namespace {

const char* const kRootNames[] = {"Software", "AppEvents", "Network", "Printers"};
constexpr int kRootCount = 4;
// In UTF-8 bytes, for the whole path with its root name.
constexpr int kKeyPathMax = 127;
// Counts the terminating zero, so the longest string GetString reads from the registry file is
// 1023 bytes.
constexpr int kRegistryReadMax = 1024;

std::mutex g_registryFileLock;
QString g_registryFile;

// A size of 0 or less means 128, and the caller's buffer must then hold that many bytes.
int ReadSize(int size)
{
    return size <= 0 ? 128 : size;
}

// Copies `text` cut to size-1 characters; the length left in dst.
int CopyOut(char* dst, const QByteArray& text, int size)
{
    CopyCut(dst, text.constData(), size);
    return int(std::strlen(dst));
}

bool HasLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Names that would read back as something else (a header, a comment, another key) are refused.
bool ValidSection(const char* section)
{
    return section && *section && !HasLineBreak(section) && !std::strchr(section, ']');
}

bool ValidKey(const char* key)
{
    if (!key || !*key || HasLineBreak(key) || std::strchr(key, '='))
        return false;
    // Leading blanks are skipped because keys are stored trimmed: " ;x" would otherwise pass and
    // read back as a comment. A name of blanks alone is refused too.
    const char* first = key + std::strspn(key, " \t");
    return *first && *first != '[' && *first != ';' && *first != '#';
}

// A value is one line of the file; what follows a line break cannot be stored.
QByteArray OneLine(const char* value)
{
    return QByteArray(value, qsizetype(std::strcspn(value, "\r\n")));
}

struct RegistryValue
{
    enum Type
    {
        String,
        Dword,
        Other
    } type = String;
    quint32 dword = 0;
    QByteArray text;
};

// After "dword:" in any letter case, 1 to 8 hex digits make a Dword: "dword:0000000A" gives 10.
// toUInt alone would also accept "0x10", so the digits are checked separately. A bad number gives
// Other, with the text kept whole.
RegistryValue ParseRegistryValue(const QByteArray& data)
{
    RegistryValue value;
    value.text = data;
    if (data.size() >= 6 && data.left(6).toLower() == "dword:") {
        const QByteArray hex = data.mid(6);
        bool ok = false;
        const uint n = hex.toUInt(&ok, 16);
        const bool digits = !hex.isEmpty() && hex.size() <= 8 &&
                            std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit((unsigned char)c); });
        value.type = ok && digits ? RegistryValue::Dword : RegistryValue::Other;
        value.dword = n;
    }
    return value;
}

// The value's data as the registry hands it out: a string with its terminating zero, a
// DWORD as four little-endian bytes.
QByteArray RegistryData(const RegistryValue& value)
{
    if (value.type != RegistryValue::Dword)
        return value.text + '\0';
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value.dword >> (8 * i)) & 0xFF);
    return bytes;
}

} // namespace

SettingsStore::SettingsStore() = default;

// Mode 1 is set even when opening fails, so the methods that use the key also test m_hKey, which
// is empty then.
SettingsStore::SettingsStore(RegistryRoot root, int rootIndex, const char* subKey, unsigned long /*access*/)
{
    m_nMode = 1;
    if (rootIndex < 0 || rootIndex >= kRootCount) {
        m_nStatus = 101;
        return;
    }
    if (root != HKEY_LOCAL_MACHINE) {
        m_nStatus = RegistryNotFound;
        return;
    }
    OpenKeyPath(QString::fromLatin1(kRootNames[rootIndex]) + QLatin1Char('\\') +
                QString::fromUtf8(subKey ? subKey : ""));
    m_nStatus = m_hKey.isEmpty() ? RegistryNotFound : RegistrySuccess;
}

SettingsStore::~SettingsStore()
{
    CommitUpdate();
}

// An empty path brings back the default file. Existing stores follow a change at their next
// registry access, when Profile compares the paths.
void SettingsStore::SetRegistryFile(const QString& path)
{
    std::lock_guard<std::mutex> lock(g_registryFileLock);
    g_registryFile = path;
}

QString SettingsStore::RegistryFile()
{
    {
        std::lock_guard<std::mutex> lock(g_registryFileLock);
        if (!g_registryFile.isEmpty())
            return g_registryFile;
    }
    return ProgramFolder() + QStringLiteral("registry.ini");
}

// Asking for another file commits a pending batch before its cache is dropped, and ends the life
// of references returned earlier. Callers may already hold LockProfileWrites when CommitUpdate
// takes it again, which works because the mutex is recursive.
ProfileCache& SettingsStore::Profile(const QString& path)
{
    if (!m_pProfile || m_pProfile->Path() != path) {
        CommitUpdate();
        m_pProfile = std::make_unique<ProfileCache>(path);
    }
    return *m_pProfile;
}

// m_hKey stays empty when nothing opens. Trailing backslashes go first, so root index 0 with an
// empty subkey looks up "Software". A key that has only subkeys opens too.
void SettingsStore::OpenKeyPath(const QString& path)
{
    m_hKey.clear();
    QString normal = path;
    while (normal.endsWith(QLatin1Char('\\')))
        normal.chop(1);
    const QByteArray bytes = normal.toUtf8();
    // Paths that the composing buffer cannot hold do not open, rather than opening a cut path.
    if (bytes.isEmpty() || bytes.size() > kKeyPathMax)
        return;
    if (Profile(RegistryFile()).Fresh().HasSectionOrBelow(bytes))
        m_hKey = normal;
}

QString SettingsStore::RegistryPath(const char* section) const
{
    if (!section || !*section)
        return m_hKey;
    return m_hKey + QLatin1Char('\\') + QString::fromUtf8(section);
}

// The mode stays 0 until the key has opened, so after a failure no values can be read or written,
// even if an ini file was set before. A root other than HKEY_LOCAL_MACHINE or a path that is not
// found returns 0 with the status left at 0.
int SettingsStore::OpenRegistryKey(const char* subKey, RegistryRoot root, int rootIndex)
{
    m_nStatus = 0;
    m_nMode = 0;
    if (!subKey || !*subKey) {
        m_nStatus = 103;
        return 0;
    }
    if (rootIndex < 0 || rootIndex >= kRootCount) {
        m_nStatus = 101;
        return 0;
    }
    m_hKey.clear();
    if (root != HKEY_LOCAL_MACHINE)
        return 0;
    OpenKeyPath(QString::fromLatin1(kRootNames[rootIndex]) + QLatin1Char('\\') + QString::fromUtf8(subKey));
    if (m_hKey.isEmpty())
        return 0;
    m_nMode = 1;
    return 1;
}

// A pending batch for the previous file is written first. A null path leaves the name empty, and
// reads and writes then fail.
int SettingsStore::SetIniFile(const char* path)
{
    CommitUpdate();
    CopyCut(m_szIniFile, path ? path : "", sizeof m_szIniFile);
    m_nMode = 2;
    return 1;
}

// Registry mode accepts a null section and reads the opened key itself; ini mode needs a section.
bool SettingsStore::ReadRaw(const char* section, const char* key, QByteArray* value)
{
    if (!key || !*key)
        return false;
    if (m_nMode == 2) {
        if (!section || !m_szIniFile[0])
            return false;
        const QByteArray* found = Profile(QFile::decodeName(m_szIniFile)).Fresh().Find(section, key);
        if (!found)
            return false;
        *value = *found;
        return true;
    }
    if (m_nMode == 1 && !m_hKey.isEmpty()) {
        const QByteArray* found = Profile(RegistryFile()).Fresh().Find(RegistryPath(section).toUtf8(), key);
        if (!found)
            return false;
        *value = *found;
        return true;
    }
    return false;
}

bool SettingsStore::LookupInt(const char* section, const char* key, int* n)
{
    QByteArray raw;
    if (!ReadRaw(section, key, &raw))
        return false;
    if (m_nMode == 1) {
        // The value's first 32 bits, when its data fits the 8-byte buffer.
        const QByteArray data = RegistryData(ParseRegistryValue(raw));
        // Strings come through here as well: "12" is the bytes 31 32 00 and gives 0x3231, which is
        // 12849. Eight characters make 9 bytes with the zero, so the caller's default is used.
        if (data.size() > 8)
            return false;
        quint32 bits = 0;
        for (int i = 0; i < 4 && i < data.size(); ++i)
            bits |= quint32((unsigned char)data[i]) << (8 * i);
        *n = int(bits);
        return true;
    }
    // The profile call gives the default for an empty value.
    if (raw.isEmpty())
        return false;
    *n = LeadingInt(raw.constData());
    return true;
}

int SettingsStore::GetInt(const char* section, const char* key, int defaultValue)
{
    int n = 0;
    return LookupInt(section, key, &n) ? n : defaultValue;
}

// A stored value comes back as 0 or 1, but the default is returned unchanged.
int SettingsStore::GetBool(const char* section, const char* key, int defaultValue)
{
    int n = 0;
    return LookupInt(section, key, &n) ? (n != 0 ? 1 : 0) : defaultValue;
}

int SettingsStore::GetString(char* dst, const char* section, const char* key, int size, const char* defaultValue)
{
    size = ReadSize(size);
    const char* fallback = defaultValue ? defaultValue : "";
    if (m_nMode == 2) {
        if (!dst)
            return 0;
        QByteArray raw;
        if (ReadRaw(section, key, &raw))
            return CopyOut(dst, raw, size);
        QByteArray text(fallback);
        // The profile call drops a default's trailing blanks.
        while (text.endsWith(' ') || text.endsWith('\t'))
            text.chop(1);
        return CopyOut(dst, text, size);
    }
    if (!dst) {
        m_nStatus = 122;
        return 0;
    }
    // The default goes in first and stays unless a string value fits whole: with size 128 a text
    // of 127 bytes is copied and one of 128 is not. The ini branch above cuts a long value
    // instead.
    CopyCut(dst, fallback, size);
    QByteArray raw;
    if (m_nMode == 1 && ReadRaw(section, key, &raw)) {
        const RegistryValue value = ParseRegistryValue(raw);
        if (value.type == RegistryValue::String && value.text.size() + 1 <= std::min(size, kRegistryReadMax))
            CopyCut(dst, value.text.constData(), size);
    }
    return int(std::strlen(dst));
}

// A null key removes the whole section, a null value only the key. When the content would not
// change the result is 1 and the file is not written.
int SettingsStore::WriteRaw(const char* section, const char* key, const char* value)
{
    if (!m_szIniFile[0] || !ValidSection(section) || (key && !ValidKey(key)))
        return 0;
    auto lock = LockProfileWrites();
    ProfileCache& cache = Profile(QFile::decodeName(m_szIniFile));
    ProfileFile& file = cache.Fresh();
    bool changed = true;
    if (!key)
        changed = file.RemoveSection(section);
    else if (!value)
        changed = file.RemoveKey(section, key);
    else
        changed = file.Set(section, key, OneLine(value));
    if (!changed)
        return 1;
    // In a batch the change stays in the cache, so a failing write shows only in the result of
    // CommitUpdate.
    if (cache.batch) {
        cache.batchDirty = true;
        return 1;
    }
    return cache.Store(m_bOwnerOnly) ? 1 : 0;
}

// The result is 1 also when the path is too long, the name is refused or the subkey is absent, so
// it does not tell whether the value was stored. The length limit covers the opened key and the
// section together.
int SettingsStore::WriteRegistry(const char* section, const char* key, const QByteArray& data)
{
    const QByteArray path = RegistryPath(section).toUtf8();
    if (path.size() > kKeyPathMax || !ValidKey(key) || (section && HasLineBreak(section)))
        return 1;
    auto lock = LockProfileWrites();
    ProfileCache& cache = Profile(RegistryFile());
    ProfileFile& file = cache.Fresh();
    // An absent subkey is not created.
    if (!file.HasSectionOrBelow(path))
        return 1;
    if (file.Set(path, key, data))
        cache.Store(false);
    return 1;
}

int SettingsStore::WriteString(const char* section, const char* key, const char* value)
{
    if (m_nMode == 2)
        return WriteRaw(section, key, value);
    // A null value is stored as an empty string here, while in ini mode it removes the key.
    if (m_nMode == 1 && !m_hKey.isEmpty())
        return WriteRegistry(section, key, OneLine(value ? value : ""));
    m_nStatus = 100;
    return 0;
}

int SettingsStore::WriteInt(const char* section, const char* key, int value)
{
    if (m_nMode == 2)
        return WriteString(section, key, QByteArray::number(value).constData());
    // The cast keeps the bit pattern: -1 is stored as "dword:ffffffff" and 10 as "dword:0000000a",
    // and LookupInt turns both back.
    if (m_nMode == 1 && !m_hKey.isEmpty())
        return WriteRegistry(section, key, "dword:" + QByteArray::number(quint32(value), 16).rightJustified(8, '0'));
    m_nStatus = 100;
    return 0;
}

// Values are numbered in file order and looked up anew on each call, so a change to the file
// between calls can shift the indexes. `name` must hold 64 bytes. All checks come before the
// copying, so a failed call leaves both buffers alone. With `data` null, dataLen receives the size
// needed.
int SettingsStore::EnumValue(int index, char* name, char* data, unsigned long* dataLen)
{
    if (m_nMode != 1 || m_hKey.isEmpty())
        return 0;
    const auto entries = Profile(RegistryFile()).Fresh().Entries(m_hKey.toUtf8());
    if (index < 0 || size_t(index) >= entries.size()) {
        m_nStatus = RegistryNoMoreItems;
        return 0;
    }
    const auto& [valueName, raw] = entries[size_t(index)];
    if (valueName.size() >= 64) {
        m_nStatus = RegistryMoreData;
        return 0;
    }
    const QByteArray bytes = RegistryData(ParseRegistryValue(raw));
    if (data && !dataLen) {
        m_nStatus = 87; // ERROR_INVALID_PARAMETER
        return 0;
    }
    // A DWORD needs 4 bytes, a string its length plus one. The needed size goes back to the caller
    // for another try.
    if (data && *dataLen < (unsigned long)bytes.size()) {
        *dataLen = (unsigned long)bytes.size();
        m_nStatus = RegistryMoreData;
        return 0;
    }
    if (name)
        CopyCut(name, valueName.constData(), 64);
    if (data)
        std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    if (dataLen)
        *dataLen = (unsigned long)bytes.size();
    m_nStatus = RegistrySuccess;
    return 1;
}

// In a batch on this file the deletion is only noted and the content emptied; a later write in the
// same batch makes CommitUpdate store a new file instead of unlinking. Outside a batch a missing
// file gives 0.
int SettingsStore::DeleteIniFile()
{
    if (!m_szIniFile[0])
        return 0;
    const QString path = QFile::decodeName(m_szIniFile);
    auto lock = LockProfileWrites();
    if (m_pProfile && m_pProfile->batch && m_pProfile->Path() == path) {
        m_pProfile->Content().Clear();
        m_pProfile->batchDeleted = true;
        m_pProfile->batchDirty = true;
        return 1;
    }
    return ::unlink(m_szIniFile) == 0 ? 1 : 0;
}

// Batches do not nest: a second call joins the running one, and the first CommitUpdate ends it.
int SettingsStore::BeginUpdate()
{
    if (m_nMode != 2 || !m_szIniFile[0])
        return 0;
    auto lock = LockProfileWrites();
    ProfileCache& cache = Profile(QFile::decodeName(m_szIniFile));
    if (!cache.batch) {
        cache.Fresh();
        cache.batch = true;
        cache.batchDirty = false;
        cache.batchDeleted = false;
    }
    return 1;
}

// The batch flag is cleared before writing, so the destructor does not repeat a failed store. For
// a deletion ENOENT counts as success, since the file may never have been written. m_bOwnerOnly is
// taken as it stands now, not as it was when the values were set.
int SettingsStore::CommitUpdate()
{
    if (!m_pProfile || !m_pProfile->batch)
        return 1;
    auto lock = LockProfileWrites();
    ProfileCache& cache = *m_pProfile;
    cache.batch = false;
    if (!cache.batchDirty)
        return 1;
    cache.batchDirty = false;
    if (cache.batchDeleted && cache.Content().IsEmpty()) {
        cache.batchDeleted = false;
        const QByteArray path = QFile::encodeName(cache.Path());
        return (::unlink(path.constData()) == 0 || errno == ENOENT) ? 1 : 0;
    }
    cache.batchDeleted = false;
    return cache.Store(m_bOwnerOnly) ? 1 : 0;
}

// A value without the mark is returned as stored, so entries written in clear stay readable. One
// that cannot be decrypted gives the default, just like a missing one.
int SettingsStore::GetProtectedString(char* dst, const char* section, const char* key, int size,
                                      const char* defaultValue)
{
    if (!dst) {
        if (m_nMode != 2)
            m_nStatus = 122;
        return 0;
    }
    size = ReadSize(size);
    QByteArray stored;
    int length = 0;
    if (!ReadRaw(section, key, &stored)) {
        length = CopyOut(dst, defaultValue ? defaultValue : "", size);
    } else if (!IsProtectedString(stored)) {
        length = CopyOut(dst, stored, size);
    } else {
        QByteArray plain;
        length = UnprotectString(stored, &plain) ? CopyOut(dst, plain, size)
                                                 : CopyOut(dst, defaultValue ? defaultValue : "", size);
        sodium_memzero(plain.data(), size_t(plain.size()));
    }
    sodium_memzero(stored.data(), size_t(stored.size()));
    return length;
}

// The mode is tested before ProtectString, which may create the key file. A null value is
// encrypted as an empty string, so unlike WriteString in ini mode it does not remove the key.
int SettingsStore::WriteProtectedString(const char* section, const char* key, const char* value)
{
    if (m_nMode == 0) {
        m_nStatus = 100;
        return 0;
    }
    // Without a protected form nothing is written: a secret never goes to the file in clear.
    const QByteArray stored = ProtectString(QByteArray(value ? value : ""));
    if (stored.isEmpty())
        return 0;
    return WriteString(section, key, stored.constData());
}

// `dst` must hold 260 bytes, and a longer path is cut to fit. Without a name the program's own is
// used less its last extension: "tool.v2.bin" gives "tool.v2.ini". An unknown program path gives 0
// and an empty `dst`.
int MakeIniPath(char* dst, const char* name)
{
    if (!dst)
        return 0;
    dst[0] = '\0';
    const QString program = ProgramPath();
    if (program.isEmpty())
        return 0;
    QByteArray path = QFile::encodeName(ProgramFolder());
    if (name && *name)
        path += name;
    else
        path += QFile::encodeName(QFileInfo(program).completeBaseName());
    path += ".ini";
    return CopyOut(dst, path, 260);
}

} // namespace ryx
