#pragma once
// Fetching a project's sources with the SourceSafe command-line client "ss".

namespace ryx {

struct ProjectInfo;

// Folder of SourceSafe's programs, with trailing separator; its length, 0 when not installed.
int GetSourceSafePath(char* folder, int size);
// 0 when ss ended with 0; -1 when not installed, the folder cannot be made or ss cannot start;
// otherwise ss's exit code (259 after the 100-second limit).
int FetchSources(const char* vssName, const char* workFolder, const char* dbName);
int FetchProjectSources(const ProjectInfo& project);

} // namespace ryx
