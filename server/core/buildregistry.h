#pragma once
// The running builds of one server, so that its stop can end their commands; which build holds
// each busy project (for the busy answers, "FOLLOW" and "CANCEL"); and the queued requests of
// each project, in order.

#include "common/util/processrunner.h"
#include "server/core/buildrequest.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
    // from now on, are ended (SIGTERM, SIGKILL after 5 s); the queues are let go.
    void StopAllBuilds();
    bool IsStopping() const;
    // Waits at most `ms` until no build runs; false when some still do.
    bool WaitForBuilds(int ms);
    int Running();
    // Requests waiting in every project's queue, abandoned ones included until dropped.
    int Queued() const;
    // Called with the count whenever a build registers or ends, on the build's thread under the
    // registry's lock: it must only hand the count on. Null removes it.
    void SetOnChange(std::function<void(int running)> onChange);

    // The request that holds project `projectId` (marked busy) from its admission to its end.
    // Set and cleared under g_serverLock, together with the project's busy mark.
    void SetHolder(int projectId, std::shared_ptr<BuildRequest> request);
    void ClearHolder(int projectId);
    std::shared_ptr<BuildRequest> Holder(int projectId) const;

    // Queues `request` behind the build of `projectId`; its position from 1, 0 while stopping.
    int Enqueue(int projectId, std::shared_ptr<BuildRequest> request);
    // The queued request of `login` (case ignored) for `projectId`, or null.
    std::shared_ptr<BuildRequest> FindQueued(int projectId, const char* login) const;
    // Position from 1 in its project's queue; 0 when not queued.
    int QueuePosition(const BuildRequest* request) const;
    // The next queued request that someone still waits for; null when none (or stopping).
    std::shared_ptr<BuildRequest> TakeNext(int projectId);
    // Drops the queued requests nobody waits for any more.
    void DropAbandoned();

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
    // g_buildsLock: held only to add, remove or stop tokens and to look at the holders and
    // queues; taken under g_serverLock, never the other way round.
    mutable std::mutex m_buildsLock;
    std::condition_variable m_buildsEnded;
    std::set<ProcessStop*> m_builds;
    std::map<int, std::shared_ptr<BuildRequest>> m_holders;
    std::map<int, std::deque<std::shared_ptr<BuildRequest>>> m_queues;
    std::function<void(int)> m_onChange;
    bool m_bStopping = false; // once set, a build that registers is stopped at once
};

} // namespace ryx
