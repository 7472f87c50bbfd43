#pragma once
// Named settings in an INI file (optionally held whole in memory: document mode) or in the
// registry stand-in (registry.ini in the program folder).

#include <QString>
#include <vector>

namespace ryx {

// Predefined registry roots. Only HKEY_LOCAL_MACHINE is backed by the stand-in file.
enum RegistryRoot : unsigned long { HKEY_LOCAL_MACHINE = 0x80000002UL };
// Access masks, kept for the callers' sake; the stand-in does not enforce them.
enum RegistryAccess : unsigned long { KEY_READ = 0x20019UL, KEY_WRITE = 0x20006UL, KEY_ALL_ACCESS = 0xF003FUL };

struct IniSection
{
    char name[68] = {};
};

struct IniValue
{
    int section = -1; // -1: verbatim line
    char szKey[64] = {};
    char value[512] = {};
};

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
    int SetIniFile(const char* path, int useDocument);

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

    // The registry stand-in file; default: registry.ini in the program folder. For tests.
    static void SetRegistryFile(const QString& path);
    static QString RegistryFile();

    // Document-mode internals, public for tests.
    int LoadIniFile();
    int SaveIniFile();
    int GetSectionPosition(const char* section) const;
    int GetValuePosition(const char* section, const char* szKey) const;
    void InsertValue(const char* section, const char* key, const char* value);
    static void TrimBlanks(char* text);
    const std::vector<IniSection>& Sections() const { return m_arSections; }
    const std::vector<IniValue>& Values() const { return m_arValues; }

private:
    std::vector<IniSection> m_arSections;
    std::vector<IniValue> m_arValues;
    int m_bModified = 0;
    int m_bDocument = 0;
    char m_szIniFile[260] = {};
    int m_nMode = 0;
    QString m_hKey; // open registry key path ("Software\Microsoft"), empty when none
    int m_nStatus = 0;
};

// Settings file path: program folder + (name or the executable's base name) + ".ini".
// `dst` holds 260 characters; the result is its length.
int MakeIniPath(char* dst, const char* name);

} // namespace ryx
