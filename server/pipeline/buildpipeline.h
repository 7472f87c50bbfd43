#pragma once
// The build of one "BUILD" request, on a thread of its own: admission, then its stages in order
// (fetch, compile, output check, post-build) until one fails or is stopped, then the record.

#include <memory>

namespace ryx {

struct BuildRequest;
struct ServerParts;

// The body of the build thread; always 0. `server` must outlive the build.
int RunBuild(ServerParts& server, std::shared_ptr<BuildRequest> request);
// Starts RunBuild on a new detached thread; never waited for, except by the server's stop
// (CBuildRegistry::WaitForBuilds).
void StartBuildThread(ServerParts& server, std::shared_ptr<BuildRequest> request);

} // namespace ryx
