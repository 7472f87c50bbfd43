#pragma once
// Connection threads: one CServerThread (a QThread running its own event loop) per accepted
// connection, owning that connection's CServerSoc. The main thread keeps their ids (listener.h).

#include "server/net/connectionidentity.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class QSslConfiguration;

namespace ryx {

class CServerSoc;
struct ServerParts;

// Identifies a connection thread in the main thread's list; never reused within a process.
using ThreadId = quint64;

// g_allThreadsEnded and g_nLiveThreads of one listener: a small event on a mutex and a condition
// variable, signalled while none of its CServerThreads exists, and the count of those threads.
// Shared with the threads, so that one outliving the bounded stop never reaches a freed event.
class CThreadsEndedEvent
{
public:
    // Counts one more live thread; the event is reset when the count becomes 1.
    void ThreadCreated();
    // Counts one less; the event is set when the count becomes 0.
    void ThreadDestroyed();
    // True when the event was signalled within `milliseconds`.
    bool Wait(int milliseconds);
    bool IsSet() const;
    // Number of existing CServerThread objects; changed together with the event.
    int LiveThreads() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bSet = true;
    int m_nLiveThreads = 0;
};

// A thread that carries the identity of one connection; its socket is handed the identity, never
// the thread.
class CUserThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;

    ConnectionIdentity& Identity() { return m_identity; }

private:
    ConnectionIdentity m_identity;
};

class CServerThread : public CUserThread
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerThread)
public:
    // Created on the main thread for an accepted descriptor (the listener takes its start and end
    // from QThread's signals); `threadsEnded` counts the thread, `server` is what its socket
    // serves. The object is deleted on the main thread after it finished.
    // `tls`: set for a connection of the TLS listener.
    CServerThread(qintptr acceptedSocket, std::shared_ptr<CThreadsEndedEvent> threadsEnded, ServerParts& server,
                  std::shared_ptr<const QSslConfiguration> tls = nullptr);
    ~CServerThread() override;

    ThreadId Id() const { return m_id; }

    // Any thread: asks the connection to close and the thread to end (queued to the thread).
    void StopConnection();

protected:
    void run() override;

private:
    const ThreadId m_id;
    qintptr m_hAcceptedSocket;
    const std::shared_ptr<CThreadsEndedEvent> m_pThreadsEnded;
    ServerParts& m_server;
    const std::shared_ptr<const QSslConfiguration> m_pTls;
    bool m_bCounted = true; // counted in the live threads until run() ends or the object is deleted

    std::mutex m_socketLock; // guards m_socket and m_bStopRequested (StopConnection comes from the main thread)
    CServerSoc* m_socket = nullptr;
    bool m_bStopRequested = false;
};

} // namespace ryx
