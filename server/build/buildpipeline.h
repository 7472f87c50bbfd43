#pragma once
// The build of one "BUILD" request, on a thread of its own.

#include <memory>

namespace ryx {

struct BuildRequest;

// The body of the build thread; always 0.
int RunBuild(std::shared_ptr<BuildRequest> request);
// Starts RunBuild on a new detached thread; never waited for.
void StartBuildThread(std::shared_ptr<BuildRequest> request);

} // namespace ryx
