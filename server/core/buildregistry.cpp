#include "server/core/buildregistry.h"

#include <chrono>

namespace ryx {

CBuildRegistry::Registration::Registration(CBuildRegistry& registry) : m_registry(registry)
{
    std::lock_guard<std::mutex> guard(m_registry.m_buildsLock);
    m_registry.m_builds.insert(&m_stop);
    if (m_registry.m_bStopping)
        m_stop.Stop();
    if (m_registry.m_onChange)
        m_registry.m_onChange(int(m_registry.m_builds.size()));
}

CBuildRegistry::Registration::~Registration()
{
    std::lock_guard<std::mutex> guard(m_registry.m_buildsLock);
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
}

bool CBuildRegistry::WaitForBuilds(int ms)
{
    std::unique_lock<std::mutex> lock(m_buildsLock);
    return m_buildsEnded.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_builds.empty(); });
}

int CBuildRegistry::Running()
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    return int(m_builds.size());
}

void CBuildRegistry::SetOnChange(std::function<void(int running)> onChange)
{
    std::lock_guard<std::mutex> guard(m_buildsLock);
    m_onChange = std::move(onChange);
}

} // namespace ryx
