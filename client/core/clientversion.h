#pragma once
// The client's own product version, read once at start from its version record.

#include <QString>

namespace ryx {

struct ClientVersion
{
    unsigned major = 1;
    unsigned minor = 0;
    unsigned release = 0;
    unsigned build = 10;
};

// The About box's version line: "Ryx client V. 1.00.00 Build 10".
QString AboutVersionLine(const ClientVersion& version);

// The process-wide version; ReadClientVersion fills it.
ClientVersion& TheClientVersion();
// Reads the running program's version record; a program without one keeps 1.0.0.10.
void ReadClientVersion(ClientVersion& version);
// The build number of the version record in `filePath`, or -1 when it carries none.
long long ReadFileBuild(const char* filePath);

} // namespace ryx
