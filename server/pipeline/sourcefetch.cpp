#include "server/pipeline/sourcefetch.h"

#include "common/settings/settingsstore.h"
#include "common/util/eventlog.h"
#include "common/util/notice.h"
#include "common/util/utils.h"
#include "server/config/serverconfig.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace ryx {

namespace {

void Wipe(QByteArray& secret)
{
    sodium_memzero(secret.data(), static_cast<size_t>(secret.size()));
    secret.clear();
}

} // namespace

int GetSourceSafePath(char* folder, int size)
{
    if (!folder || size <= 0)
        return 0;
    folder[0] = '\0';
    SettingsStore registry;
    registry.OpenRegistryKey("Microsoft", HKEY_LOCAL_MACHINE, 0);
    registry.GetString(folder, "SourceSafe", "SCCServerPath", size, nullptr);
    const int slash = std::max(FindCharBackward('/', folder, 0), FindCharBackward('\\', folder, 0));
    folder[slash + 1] = '\0';
    return static_cast<int>(std::strlen(folder));
}

int FetchSources(const ServerConfig& config, const char* vssName, const char* workFolder, const char* dbName,
                 FetchOutput* output)
{
    if (!vssName)
        vssName = "";
    if (!workFolder)
        workFolder = "";

    char folder[260] = {};
    if (GetSourceSafePath(folder, sizeof folder) == 0) {
        const QString text = QStringLiteral("VSS not installed on this computer !");
        if (output && output->notice)
            output->notice->ShowNotice(text, true);
        else
            ShowNotice(text, true);
        return -1;
    }
    QByteArray program = QByteArray(folder) + "ss";
    // The program path is one word even when the folder holds blanks.
    if (program.contains(' ') || program.contains('\t'))
        program = '"' + program + '"';

    if (CreateFolderPath(workFolder) <= 0) {
        AddEvent(QStringLiteral("Cannot create folder:\n%1").arg(QString::fromLocal8Bit(workFolder)), false,
                 EventPriority::Error);
        return -1;
    }

    AddEvent(QString::asprintf("Running Vss Get $/%s/*.* -W -I- -R ...", vssName), false);

    QByteArray login;
    QByteArray plainPassword;
    int timeoutSeconds = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(config.Lock());
        login = config.VssLogin;
        plainPassword = config.VssPassword;
        timeoutSeconds = config.FetchTimeout;
    }
    // The password goes in SSPWD, which ss reads: a command line is open to every local user.
    QByteArray passwordEntry = "SSPWD=" + plainPassword;
    QByteArray environment;
    if (dbName && *dbName) {
        char dbFolder[190] = {};
        SettingsStore registry;
        registry.OpenRegistryKey("Microsoft\\SourceSafe", HKEY_LOCAL_MACHINE, 0);
        registry.GetString(dbFolder, "Databases", dbName, sizeof dbFolder, nullptr);
        environment = QByteArray("ssdir=") + dbFolder;
        environment.append('\0');
        environment.append(passwordEntry);
        environment.append('\0');
        environment.append('\0');
    } else {
        environment = EnvironmentWith({passwordEntry});
    }
    Wipe(passwordEntry);
    const QByteArray commandLine = program + " Get $/" + vssName + "/*.* -W -I- -R -Y" + login;
    if (output && output->onCommand)
        output->onCommand(commandLine);

    ProcessRun run;
    run.commandLine = commandLine.constData();
    run.startFolder = workFolder;
    run.environment = environment.constData();
    run.timeoutSeconds = timeoutSeconds;
    run.stop = output ? output->stop : nullptr;
    if (output)
        run.onDrained = output->onDrained;
    if (output && output->onLine) {
        run.onLine = [&](const QByteArray& line) {
            QByteArray masked = line;
            if (!plainPassword.isEmpty())
                masked.replace(plainPassword, "****");
            output->onLine(masked);
        };
    }
    const ProcessEnd end = RunProcessGroup(run);
    Wipe(environment);
    Wipe(plainPassword);
    if (output) {
        output->end = end;
        if (output->onEnd)
            output->onEnd(end);
    }
    switch (end.kind) {
    case ProcessEnd::NotStarted:
        AddEvent(QStringLiteral("VSS could not start, check your preferences !"), false, EventPriority::Error);
        return -1;
    case ProcessEnd::Exited:
        if (end.code != 0)
            AddEvent(QString::asprintf("VSS finished with exit code: %d", end.code), true, EventPriority::Error);
        return end.code;
    case ProcessEnd::Signaled:
        AddEvent(QStringLiteral("VSS ") + QString::fromLatin1(end.Text()), true, EventPriority::Error);
        return 128 + end.code;
    case ProcessEnd::TimedOut:
        AddEvent(QStringLiteral("VSS ") + QString::fromLatin1(end.Text()), true, EventPriority::Error);
        return static_cast<int>(StillActive);
    case ProcessEnd::Stopped:
        break;
    }
    AddEvent(QStringLiteral("VSS ") + QString::fromLatin1(end.Text()), true, EventPriority::Error);
    return -1;
}

int FetchProjectSources(const ServerConfig& config, const ProjectInfo& project, FetchOutput* output)
{
    if (project.GitUrl[0] != '\0')
        return FetchGitSources(config, project, output);
    return FetchSources(config, project.VssName, project.OutPath, project.VssDb, output);
}

} // namespace ryx
