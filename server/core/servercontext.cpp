#include "server/core/servercontext.h"

#include "common/util/versioninfo.h"

namespace ryx {

void ServerContext::SetProgramFolder(const QString& folder)
{
    programFolder = folder;
    if (!programFolder.isEmpty() && !programFolder.endsWith(QLatin1Char('/')))
        programFolder += QLatin1Char('/');
    clientProgramPath = programFolder + QStringLiteral("RyxClient");
}

void LoadServerContext(ServerContext& context)
{
    VersionInfo own;
    ReadOwnVersionInfo(own, nullptr, nullptr);
    for (int i = 0; i < 4; ++i)
        context.version[i] = own.numbers[i];
    context.SetProgramFolder(ProgramFolder());
}

} // namespace ryx
