#pragma once
// The running builds of one server, so that its stop can end their commands.

#include "common/util/processrunner.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

namespace ryx {

class CBuildRegistry
{
public:
    CBuildRegistry() = default;
    CBuildRegistry(const CBuildRegistry&) = delete;
    CBuildRegistry& operator=(const CBuildRegistry&) = delete;

    // The server's stop: the commands of every running build, and of every build that starts
    // from now on, are ended (SIGTERM, SIGKILL after 5 s); those builds fail and are not recorded.
    void StopAllBuilds();
    // Waits at most `ms` until no build runs; false when some still do.
    bool WaitForBuilds(int ms);
    int Running();
    // Called with the count whenever a build registers or ends, on the build's thread under the
    // registry's lock: it must only hand the count on. Null removes it.
    void SetOnChange(std::function<void(int running)> onChange);

    // A build's entry for as long as it runs; its token is stopped at once after StopAllBuilds.
    class Registration
    {
    public:
        explicit Registration(CBuildRegistry& registry);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ProcessStop& Stop() { return m_stop; }

    private:
        CBuildRegistry& m_registry;
        ProcessStop m_stop;
    };

private:
    // g_buildsLock: held only to add, remove or stop tokens.
    std::mutex m_buildsLock;
    std::condition_variable m_buildsEnded;
    std::set<ProcessStop*> m_builds;
    std::function<void(int)> m_onChange;
    bool m_bStopping = false; // once set, a build that registers is stopped at once
};

} // namespace ryx
