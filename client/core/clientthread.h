#pragma once
// CClientThread: one connection to the server. The thread owns its socket; every server message,
// the connect and the end are handed to the interface thread and handled there one at a time, in
// arrival order. The thread reads on meanwhile, until a bounded number of them wait.

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QTcpSocket;

namespace ryx {

class CClientCore;
class CClientSoc;

class CClientThread : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY(CClientThread)
public:
    // The object lives on the interface thread; `core` receives the hand-offs there.
    CClientThread(const QString& server, quint16 port, CClientCore* core);
    ~CClientThread() override;

    // Any thread. True from a confirmed connect until the connection ends.
    bool IsConnected() const { return m_bConnected.load(); }

    // Interface thread: sends one message; dropped when the socket is gone.
    void Send(const QByteArray& text);
    // Interface thread: close the connection and end the thread. False when it has already ended.
    bool RequestDisconnect();
    // Interface thread: no further hand-offs; a hand-off that waits is released at once.
    void Abandon();
    // The system's reason when the connect never succeeded; empty once it connected. Read
    // during the closing hand-off, after the thread has written it.
    QString ConnectFailure() const { return m_strConnectFailure; }

    quint16 m_nPort = 0;
    QString m_strServer;
    // TLS, set before the thread starts: on, the authority file, the pinned fingerprint (hex).
    bool m_bTls = false;
    QString m_strTlsCaFile;
    QByteArray m_tlsFingerprint;

protected:
    void run() override;

private slots:
    // Interface thread: runs the queued calls in order.
    void DrainInbox();

private:
    friend class CClientSoc;

    struct Channel
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool abandoned = false;
        std::atomic<bool> abandonedSeen{false}; // `abandoned`, read by the drain between calls without the lock
        std::deque<std::function<void(CClientCore&)>> inbox;
        bool drainPosted = false; // one queued call empties the inbox
    };
    static constexpr std::size_t InboxBound = 1024;

    // Connection thread: a plain socket, or a TLS one set up for the checks asked for.
    QTcpSocket* MakeSocket();
    // Connection thread: queues `call` for the interface thread; waits only while the inbox is full.
    void HandToInterface(std::function<void(CClientCore&)> call);

    CClientCore* m_pCore;
    std::shared_ptr<Channel> m_channel = std::make_shared<Channel>();
    std::atomic<bool> m_bConnected{false};
    std::mutex m_socketMutex; // guards m_socket against its end while another thread sends
    CClientSoc* m_socket = nullptr;
    QString m_strConnectFailure;
};

} // namespace ryx
