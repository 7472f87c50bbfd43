#pragma once
// Fetching a project's sources with the SourceSafe command-line client "ss", or with git.

#include "common/util/processrunner.h"

#include <QByteArray>
#include <QList>

#include <functional>

namespace ryx {

class OperatorNotice;
class ServerConfig;
struct ProjectInfo;

// What a build hands to a fetch, and how it went.
struct FetchOutput
{
    ProcessStop* stop = nullptr;
    // Where "VSS not installed on this computer !" goes; null: the process-wide target.
    OperatorNotice* notice = nullptr;
    // The command line with the password masked, before ss starts.
    std::function<void(const QByteArray&)> onCommand;
    // Each line ss or git writes (password masked), and ProcessRun::onDrained.
    std::function<void(const QByteArray&)> onLine;
    std::function<void()> onDrained;
    // How each command that started ended.
    std::function<void(const ProcessEnd&)> onEnd;
    // How the last command ended.
    ProcessEnd end;
    // git: the commit checked out, short hash and subject; after a failure, the line that says
    // why (git's last error line, password masked), git's error lines with their hints
    // (GitErrorLines; else the failure line alone) and the first of them that is an error line.
    QByteArray commit;
    QByteArray subject;
    QByteArray failure;
    QList<QByteArray> errors;
    QByteArray firstError;
};

// Folder of SourceSafe's programs, with trailing separator; its length, 0 when not installed.
int GetSourceSafePath(char* folder, int size);
// 0 when ss ended with 0; -1 when not installed, the folder cannot be made or ss cannot start;
// otherwise ss's exit code (StillActive after the FetchTimeout limit, 128 + n when ended by
// signal n). ss runs in a group of its own that is ended at the limit or when `output->stop` is.
// The SourceSafe account and the limit are copied from `config` under its lock.
int FetchSources(const ServerConfig& config, const char* vssName, const char* workFolder, const char* dbName,
                 FetchOutput* output = nullptr);
// git when the project has a GitUrl, ss otherwise.
int FetchProjectSources(const ServerConfig& config, const ProjectInfo& project, FetchOutput* output = nullptr);

// Brings project.OutPath to project.GitRef of project.GitUrl: a clone the first time (into a
// folder that is missing or empty), then a fetch of the ref and a forced checkout of it, so only
// changed files are written; GitClean also removes untracked and ignored files. git runs with
// the server account's own configuration and never prompts, under the FetchTimeout limit for
// the whole fetch. 0 on success; -1 when the settings or the folder are refused, git cannot
// start or the fetch was stopped; otherwise git's exit code (StillActive after the limit,
// 128 + n when ended by signal n).
int FetchGitSources(const ServerConfig& config, const ProjectInfo& project, FetchOutput* output = nullptr);

// The password of a "scheme://user:password@host/..." address, empty when it has none.
QByteArray UrlPassword(const QByteArray& url);

} // namespace ryx
