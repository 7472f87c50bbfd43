/*
 * Tracks, under one mutex, the stop tokens of running builds, the request that holds each project
 * and the requests waiting behind it. A build's token is listed for the lifetime of its
 * Registration, which lets StopAllBuilds reach it and WaitForBuilds sleep until none is left. Once
 * stopping is set, Enqueue and TakeNext yield nothing. At shutdown StopAllBuilds comes before
 * WaitForBuilds, since the wait alone ends no build.
 */
#include "server/core/buildregistry.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>

namespace ryx {

CBuildRegistry::Registration::Registration(CBuildRegistry& registry) : m_registry(registry)
{
    std::lock_guard<std::mutex> guard(m_registry.m_buildsLock);
    m_registry.m_builds.insert(&m_stop);
    // Closes the gap with StopAllBuilds: under the shared lock, a token is either in the set
    // before its loop or sees the flag here.
    if (m_registry.m_bStopping)
        m_stop.Stop();
    if (m_registry.m_onChange)
        m_registry.m_onChange(int(m_registry.m_builds.size()));
}

CBuildRegistry::Registration::~Registration()
{
    std::lock_guard<std::mutex> guard(m_registry.m_buildsLock);
    // The set holds a plain pointer to m_stop, which dies right after this body, so it has to
    // leave the set first.
    m_registry.m_builds.erase(&m_stop);
    m_registry.m_buildsEnded.notify_all();
    if (m_registry.m_onChange)
        m_registry.m_onChange(int(m_registry.m_builds.size()));
}

void CBuildRegistry::StopAllBuilds()
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    m_bStopping = true;
    for (ProcessStop* stop : m_builds)
        stop->Stop();
    m_queues.clear();
}

bool CBuildRegistry::IsStopping() const
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    return m_bStopping;
}

bool CBuildRegistry::WaitForBuilds(int ms)
{
    std::unique_lock<std::mutex> lock(m_buildsLock);
    // The condition is tested before sleeping, so an idle registry returns true at once. Each
    // ending build wakes the wait, but only the last one satisfies it.
    return m_buildsEnded.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_builds.empty(); });
}

void CBuildRegistry::SetHolder(int projectId, std::shared_ptr<BuildRequest> request)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    m_holders[projectId] = std::move(request);
}

void CBuildRegistry::ClearHolder(int projectId)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    m_holders.erase(projectId);
}

std::shared_ptr<BuildRequest> CBuildRegistry::Holder(int projectId) const
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    const auto it = m_holders.find(projectId);
    return it == m_holders.end() ? nullptr : it->second;
}

int CBuildRegistry::Enqueue(int projectId, std::shared_ptr<BuildRequest> request)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    if (m_bStopping)
        return 0;
    // Creates the queue for the first waiter. With two already waiting, the new request gets
    // position 3.
    std::deque<std::shared_ptr<BuildRequest>>& queue = m_queues[projectId];
    queue.push_back(std::move(request));
    return int(queue.size());
}

std::shared_ptr<BuildRequest> CBuildRegistry::FindQueued(int projectId, const char* login) const
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    const auto it = m_queues.find(projectId);
    if (it == m_queues.end())
        return nullptr;
    for (const std::shared_ptr<BuildRequest>& request : it->second)
        if (qstricmp(request->szLogin, login) == 0 && !request->IsDetached())
            return request;
    return nullptr;
}

// Compares addresses only and never follows `request`, searching every project's queue because the
// caller names none.
int CBuildRegistry::QueuePosition(const BuildRequest* request) const
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    for (const auto& [id, queue] : m_queues) {
        const auto at = std::find_if(queue.begin(), queue.end(),
                                     [request](const std::shared_ptr<BuildRequest>& r) { return r.get() == request; });
        if (at != queue.end())
            return int(at - queue.begin()) + 1;
    }
    return 0;
}

std::shared_ptr<BuildRequest> CBuildRegistry::TakeNext(int projectId)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    const auto it = m_queues.find(projectId);
    if (it == m_queues.end() || m_bStopping)
        return nullptr;
    // Skips abandoned requests: from A (detached), B, C it drops A, returns B and leaves C queued.
    // A queue found empty is erased below.
    while (!it->second.empty()) {
        std::shared_ptr<BuildRequest> next = std::move(it->second.front());
        it->second.pop_front();
        if (!next->IsDetached())
            return next;
    }
    m_queues.erase(it);
    return nullptr;
}

void CBuildRegistry::DropAbandoned()
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    for (auto it = m_queues.begin(); it != m_queues.end();) {
        // IsDetached takes the request's own lock while the registry's is held, so code holding a
        // request's lock must not call into the registry.
        std::erase_if(it->second, [](const std::shared_ptr<BuildRequest>& r) { return r->IsDetached(); });
        it = it->second.empty() ? m_queues.erase(it) : std::next(it);
    }
}

int CBuildRegistry::Running()
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    return int(m_builds.size());
}

int CBuildRegistry::Queued() const
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    size_t queued = 0;
    for (const auto& [project, queue] : m_queues)
        queued += queue.size();
    return int(queued);
}

void CBuildRegistry::SetOnChange(std::function<void(int running)> onChange)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    // Does not report the current count; the first call comes with the next build that starts or
    // ends.
    m_onChange = std::move(onChange);
}

} // namespace ryx
