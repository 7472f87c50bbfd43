#include "server/net/serverthread.h"

#include "server/net/connectionloop.h"
#include "server/net/listener.h"
#include "server/net/serversoc.h"

#include <chrono>

#include <unistd.h>

namespace ryx {

namespace {
std::atomic<ThreadId> g_nextThreadId{1};
}

// The count and the event change together under the event's mutex, so a thread ending while
// another is created can never leave the event set with a live thread.
void CThreadsEndedEvent::ThreadCreated()
{
    std::lock_guard lock(m_mutex);
    if (++m_nLiveThreads == 1)
        m_bSet = false;
}

void CThreadsEndedEvent::ThreadDestroyed()
{
    {
        std::lock_guard lock(m_mutex);
        if (--m_nLiveThreads != 0)
            return;
        m_bSet = true;
    }
    m_cond.notify_all();
}

bool CThreadsEndedEvent::Wait(int milliseconds)
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bSet; });
}

bool CThreadsEndedEvent::IsSet() const
{
    std::lock_guard lock(m_mutex);
    return m_bSet;
}

int CThreadsEndedEvent::LiveThreads() const
{
    std::lock_guard lock(m_mutex);
    return m_nLiveThreads;
}

CServerThread::CServerThread(qintptr acceptedSocket, std::shared_ptr<CThreadsEndedEvent> threadsEnded,
                             ServerParts& server, std::shared_ptr<const QSslConfiguration> tls)
    : m_id(g_nextThreadId++), m_hAcceptedSocket(acceptedSocket), m_pThreadsEnded(std::move(threadsEnded)),
      m_server(server), m_pTls(std::move(tls))
{
    // The connection's own loop instead of a GLib main context per connection (connectionloop.h).
    setEventDispatcher(new CConnectionLoop);
    m_pThreadsEnded->ThreadCreated();
}

CServerThread::~CServerThread()
{
    if (m_bCounted)
        m_pThreadsEnded->ThreadDestroyed();
}

void CServerThread::StopConnection()
{
    std::lock_guard lock(m_socketLock);
    m_bStopRequested = true;
    if (m_socket != nullptr)
        QMetaObject::invokeMethod(m_socket, &CServerSoc::OnStopConnection, Qt::QueuedConnection);
}

void CServerThread::run()
{
    {
        CServerSoc socket(Identity(), m_server, m_pTls.get());
        // The loop ends when the connection does (peer close, send failure) or is stopped.
        connect(&socket, &CConnectSoc::closed, &socket, [this] { quit(); });
        connect(&socket, &CServerSoc::stopped, &socket, [this] { quit(); });
        if (socket.AttachDescriptor(m_hAcceptedSocket)) {
            {
                std::lock_guard lock(m_socketLock);
                m_socket = &socket;
                // A stop asked for while the thread was starting still ends it.
                if (m_bStopRequested)
                    QMetaObject::invokeMethod(&socket, &CServerSoc::OnStopConnection, Qt::QueuedConnection);
            }
            exec();
            std::lock_guard lock(m_socketLock);
            m_socket = nullptr;
        } else {
            ::close(int(m_hAcceptedSocket)); // the connection is dropped
        }
    }
    m_bCounted = false;
    m_pThreadsEnded->ThreadDestroyed();
}

} // namespace ryx
