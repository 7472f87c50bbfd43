#pragma once
// The version record every program of the project embeds (see cmake/RyxVersion.cmake).

#include <QString>

namespace ryx {

struct VersionInfo
{
    QString stringValue;           // the string asked for by language and name, or empty
    QString fileVersion;           // "%u,%u,%u,%u"
    QString productVersion;        // "%u,%u,%u,%u"
    int numbers[4] = {0, 0, 0, 0}; // major, minor, release, build of the product version
};

// Fills `info` from the version record of the file `filePath`; a file without one leaves
// `info` as it was. `language` and `name` (e.g. "040904b0", "ProductName") pick a string.
void ReadVersionInfo(VersionInfo& info, const char* filePath, const char* language, const char* name);
// The same for the running program's own file.
void ReadOwnVersionInfo(VersionInfo& info, const char* language, const char* name);

// The running program's folder with a trailing "/", symlinks resolved.
QString ProgramFolder();
// The running program's full path, symlinks resolved.
QString ProgramPath();

} // namespace ryx
