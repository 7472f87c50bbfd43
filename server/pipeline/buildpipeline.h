#pragma once
// The build of one "BUILD" or "QBUILD" request, on a thread of its own: admission, the record of
// its start, then its stages in order (fetch, compile, output check, post-build) until one fails
// or is stopped, then the end: the record completed and the project handed to the next queued
// request, or freed.

#include <QByteArray>

#include <memory>

namespace ryx {

class BuildReporter;
struct BuildRequest;
struct ServerParts;

// The body of the build thread; always 0. `server` must outlive the build.
int RunBuild(ServerParts& server, std::shared_ptr<BuildRequest> request);
// Starts RunBuild on a new detached thread; never waited for, except by the server's stop
// (CBuildRegistry::WaitForBuilds).
void StartBuildThread(ServerParts& server, std::shared_ptr<BuildRequest> request);

// Under g_serverLock: a "QBUILD" of the project at `index` of the configuration, for `request`,
// whose connection `from` is its requester. A free project starts building at once; a busy one
// queues the request (or joins `from` to the same user's queued request) and tells `from` who
// builds and its place. The request `from` now waits for; null when none (the server stops).
std::shared_ptr<BuildRequest> QueueBuild(ServerParts& server, int index, std::shared_ptr<BuildRequest> request,
                                         BuildReporter* from);

// "LOG <project> is being built by <login> since hh:mm:ss (2 min 3 s)" for the build `holder`.
QByteArray BusyLine(const char* project, const BuildRequest& holder);

} // namespace ryx
