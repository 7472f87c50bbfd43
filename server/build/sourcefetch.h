#pragma once
// Fetching a project's sources with the SourceSafe command-line client "ss".

#include "common/util/processrunner.h"

#include <QByteArray>

#include <functional>

namespace ryx {

class OperatorNotice;
class ServerConfig;
struct ProjectInfo;

// What a build hands to a fetch, and how ss ended.
struct FetchOutput
{
    ProcessStop* stop = nullptr;
    // Where "VSS not installed on this computer !" goes; null: the process-wide target.
    OperatorNotice* notice = nullptr;
    // The command line with the password masked, before ss starts.
    std::function<void(const QByteArray&)> onCommand;
    // Each line ss writes (password masked).
    std::function<void(const QByteArray&)> onLine;
    ProcessEnd end;
};

// Folder of SourceSafe's programs, with trailing separator; its length, 0 when not installed.
int GetSourceSafePath(char* folder, int size);
// 0 when ss ended with 0; -1 when not installed, the folder cannot be made or ss cannot start;
// otherwise ss's exit code (StillActive after the FetchTimeout limit, 128 + n when ended by
// signal n). ss runs in a group of its own that is ended at the limit or when `output->stop` is.
// The SourceSafe account and the limit are copied from `config` under its lock.
int FetchSources(const ServerConfig& config, const char* vssName, const char* workFolder, const char* dbName,
                 FetchOutput* output = nullptr);
int FetchProjectSources(const ServerConfig& config, const ProjectInfo& project, FetchOutput* output = nullptr);

} // namespace ryx
