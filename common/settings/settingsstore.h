#pragma once
// Named settings in an INI file or in the registry stand-in (registry.ini in the program folder).
// A write changes only its own line: comments, blank lines, key order and spelling of the rest of
// the file stay as the administrator left them, and a file changed on disk is read again.
// A store belongs to the function that made it and is never shared between threads; several
// stores on several threads may work on the same file (each write is one atomic replace).

#include <QString>
#include <memory>

namespace ryx {

// Predefined registry roots. Only HKEY_LOCAL_MACHINE is backed by the stand-in file.
enum RegistryRoot : unsigned long
{
    HKEY_LOCAL_MACHINE = 0x80000002UL
};
// Access masks, kept for the callers' sake; the stand-in does not enforce them.
enum RegistryAccess : unsigned long
{
    KEY_READ = 0x20019UL,
    KEY_WRITE = 0x20006UL,
    KEY_ALL_ACCESS = 0xF003FUL
};

// Result codes of the registry stand-in, numbered as the Windows codes they stand for.
enum RegistryResult : int
{
    RegistrySuccess = 0,
    RegistryNotFound = 2,     // ERROR_FILE_NOT_FOUND
    RegistryMoreData = 234,   // ERROR_MORE_DATA
    RegistryNoMoreItems = 259 // ERROR_NO_MORE_ITEMS
};

class ProfileCache;

class SettingsStore
{
public:
    SettingsStore();
    // Registry mode on rootName(rootIndex) + "\" + subKey below `root`; mode 1 whether or not
    // the key opened; the status is the open's result (0 success, 2 not found).
    SettingsStore(RegistryRoot root, int rootIndex, const char* subKey, unsigned long access);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    int OpenRegistryKey(const char* subKey, RegistryRoot root, int rootIndex);
    int SetIniFile(const char* path);

    int GetInt(const char* section, const char* key, int defaultValue);
    int GetBool(const char* section, const char* key, int defaultValue);
    int GetString(char* dst, const char* section, const char* key, int size, const char* defaultValue);
    int WriteString(const char* section, const char* key, const char* value);
    int WriteInt(const char* section, const char* key, int value);

    int EnumValue(int index, char* name, char* data, unsigned long* dataLen);
    int DeleteIniFile();

    int GetProtectedString(char* dst, const char* section, const char* key, int size, const char* defaultValue);
    int WriteProtectedString(const char* section, const char* key, const char* value);

    int Status() const { return m_nStatus; }
    int Mode() const { return m_nMode; }

    // Settings-file mode: files this store creates get mode 0600 instead of the umask's
    // default. An existing file always keeps its permissions.
    void SetOwnerOnly(bool ownerOnly) { m_bOwnerOnly = ownerOnly; }

    // Settings-file mode: from BeginUpdate on, writes (and
    // DeleteIniFile) change an in-memory copy of the file that reads also see; CommitUpdate
    // replaces the file once, atomically. For rewriting many keys (a whole configuration)
    // at the cost of one write. SetIniFile and the destructor commit a pending update.
    // Both return 1 on success, 0 otherwise.
    int BeginUpdate();
    int CommitUpdate();

    // The registry stand-in file; default: registry.ini in the program folder. For tests.
    static void SetRegistryFile(const QString& path);
    static QString RegistryFile();

private:
    // The file behind the current mode (settings file or registry.ini), loaded on demand.
    ProfileCache& Profile(const QString& path);
    bool ReadRaw(const char* section, const char* key, QByteArray* value);
    bool LookupInt(const char* section, const char* key, int* n);
    int WriteRaw(const char* section, const char* key, const char* value);
    int WriteRegistry(const char* section, const char* key, const QByteArray& data);
    QString RegistryPath(const char* section) const;
    void OpenKeyPath(const QString& path);

    char m_szIniFile[260] = {};
    int m_nMode = 0;
    QString m_hKey; // open registry key path ("Software\Microsoft"), empty when none
    int m_nStatus = 0;

    bool m_bOwnerOnly = false;
    std::unique_ptr<ProfileCache> m_pProfile;
};

// Settings file path: program folder + (name or the executable's base name) + ".ini".
// `dst` holds 260 characters; the result is its length.
int MakeIniPath(char* dst, const char* name);

} // namespace ryx
