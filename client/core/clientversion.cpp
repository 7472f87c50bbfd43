/*
 * Reads four-part product numbers from a version record, the running program's own or that of a
 * named file, and formats them for display. Both readers share one helper, for which an empty
 * product version means there is no record.
 */
#include "client/core/clientversion.h"

#include "common/util/versioninfo.h"

namespace ryx {

namespace {

bool ReadNumbers(VersionInfo& info, const char* filePath)
{
    if (filePath)
        ReadVersionInfo(info, filePath, nullptr, nullptr);
    else
        ReadOwnVersionInfo(info, nullptr, nullptr);
    return !info.productVersion.isEmpty();
}

} // namespace

QString AboutVersionLine(const ClientVersion& version)
{
    return QString::asprintf("Ryx client V. %u.%02u.%02u Build %u", version.major, version.minor, version.release,
                             version.build);
}

ClientVersion& TheClientVersion()
{
    static ClientVersion version;
    return version;
}

void ReadClientVersion(ClientVersion& version)
{
    VersionInfo info;
    // Returning before the first assignment means that all four numbers change or none does.
    if (!ReadNumbers(info, nullptr))
        return;
    version.major = static_cast<unsigned>(info.numbers[0]);
    version.minor = static_cast<unsigned>(info.numbers[1]);
    version.release = static_cast<unsigned>(info.numbers[2]);
    version.build = static_cast<unsigned>(info.numbers[3]);
}

long long ReadFileBuild(const char* filePath)
{
    VersionInfo info;
    if (!ReadNumbers(info, filePath))
        return -1;
    // Going through unsigned keeps a large build number from coming out negative and passing for
    // the -1 above.
    return static_cast<unsigned>(info.numbers[3]);
}

} // namespace ryx
