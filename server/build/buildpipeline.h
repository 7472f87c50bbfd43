#pragma once
// The build of one "BUILD" request, on a thread of its own.

#include <memory>

namespace ryx {

struct BuildRequest;

// The body of the build thread; always 0.
int RunBuild(std::shared_ptr<BuildRequest> request);
// Starts RunBuild on a new detached thread; never waited for.
void StartBuildThread(std::shared_ptr<BuildRequest> request);

// The server's stop: the commands of every running build, and of every build that starts
// from now on, are ended (SIGTERM, SIGKILL after 5 s); those builds fail and are not recorded.
void StopAllBuilds();
// Waits at most `ms` until no build runs; false when some still do.
bool WaitForBuilds(int ms);

} // namespace ryx
