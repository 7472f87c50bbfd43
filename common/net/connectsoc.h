#pragma once
// CConnectSoc: one framed TCP connection (4-byte big-endian length, 1 to 4096 body bytes).
// Owned by one thread (the thread it lives in); only that thread touches the QTcpSocket.
// AsyncSendBuff may be called from any thread: the frame is handed to the owner whole.

#include "common/net/framereader.h"

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

class QTcpSocket;
class QTimer;

namespace ryx {

class CConnectSoc : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CConnectSoc)
public:
    static constexpr int MaxBody = FrameReader::MaxBody;

    explicit CConnectSoc(QObject* parent = nullptr);
    // The connection runs over `socket`, which the object takes over. A QSslSocket makes it a TLS
    // connection, set up by the caller (certificates, verification): AttachDescriptor starts the
    // server's handshake, ConnectToHost the client's, and the connect counts once the handshake
    // is done and AcceptPeer agreed; the frames travel inside the encrypted stream.
    CConnectSoc(QTcpSocket* socket, QObject* parent);
    // Drops the connection without OnClose()/closed(); delete only on the owner thread and only
    // when no other thread can still send (after closed(), normally).
    ~CConnectSoc() override;

    // Takes an accepted descriptor (server) and starts reading. Owner thread.
    bool AttachDescriptor(qintptr descriptor);
    // Starts a non-blocking connect (client). Owner thread. The result comes as
    // connected() or closed().
    void ConnectToHost(const QString& host, quint16 port);

    // Frames and queues `length` bytes; a message over 4096 bytes is refused with the notice
    // "CConnectSoc::AsyncSendBuff() can't accept more data\n". Any thread; frames from one
    // thread keep their order and never interleave. Frames queued while connecting go out once
    // connected; after a send failure every message is refused with the same notice; once the
    // connection has ended otherwise, or Close() was called, messages are dropped. Empty messages
    // are never framed (a zero length word ends the connection at the peer). Frames queued while
    // a message is handled go out together, in one write, when the handler returns. A connection
    // with more than 4 MiB queued (a peer that does not read) is dropped with the event line
    // "Client does not read: %d bytes queued, connection closed".
    void AsyncSendBuff(const char* data, int length);
    // Owner thread: hands the queued frames to the socket.
    void FlushSendBuff();

    // Owner thread: stops reading, shuts down the sending direction once queued frames are
    // written, then closes; OnClose() and closed() follow from the event loop. A peer that takes
    // nothing for 5 s loses the frames still unsent. While still connecting (TLS: until the
    // handshake is done) it gives the connect up: nothing is sent, closed() follows alone.
    void Close();
    bool IsOpen() const;
    // Any thread: true from the connect (or AttachDescriptor) until the connection has ended.
    bool IsConnected() const;

    QTcpSocket* Socket() const { return m_socket; }
    // Owner thread: the bytes queued and not yet written to the peer (ours and the socket's).
    qint64 QueuedBytes() const;

signals:
    void connected();
    // Owner thread: some queued bytes went out; a sender that paces itself by QueuedBytes goes on.
    void sendProgress();
    // The peer closed, a send failed, the connect failed or Close() finished. Emitted once,
    // always from the owner's event loop (never from inside AsyncSendBuff or OnMessage).
    void closed();

protected:
    // One complete message, NUL-terminated in the receive buffer; valid during the call.
    // The default does nothing; variants override it. The object may be deleted inside.
    virtual void OnMessage(const char* text);
    // Called once when an open connection ends (before closed() is emitted); not called for a
    // connect that failed. Every message that arrived before the end has been handed on.
    virtual void OnClose();
    // TLS: the handshake is done. False ends the connection before connected() (nothing is
    // sent); the default accepts.
    virtual bool AcceptPeer();
    // TLS: the handshake failed (`reason` in Qt's words); the connection ends without a notice.
    virtual void OnTlsFailure(const QString& reason);

private:
    // Bytes of `batch` the kernel took at once, without Qt's buffer; 0 where that buffer is needed.
    qint64 SendDirect(const QByteArray& batch);
    // The lifecycle; MoveTo is the one place it changes.
    enum class State
    {
        Idle,          // constructed, nothing started
        Connecting,    // ConnectToHost: the connect and, for TLS, the handshake and AcceptPeer
        Connected,     // open: messages flow both ways
        Closing,       // Close(): reading stopped, the queued frames drain
        Ending,        // the open connection is gone: the last messages, OnClose() and closed() follow
        ConnectFailed, // the connect failed, was refused or given up: closed() follows, no OnClose()
        Ended,         // OnClose()/closed() done or under way
    };
    static bool IsAllowedMove(State from, State to);
    void MoveTo(State next);
    bool IsEndUnderWay() const;

    Q_INVOKABLE void DrainInbox();
    void OnConnected();
    void OnEncrypted();
    void OnReadyRead();
    void OnBytesWritten();
    void OnSocketError(int error);
    void QueueFrame(QByteArray frame);
    void SetLowDelay();
    void SendOverflow(qint64 queued);
    void ClearSendQueue();
    void Drop();
    void ReadAvailable();
    bool HandOn();
    void StopReading();
    void DiscardInput();
    void ReadFailed();
    void SendFailed(int error);
    void FinishClose();
    void RequestEnd();
    void PostEnd();
    void EndConnection();
    void ResumeAfterBusy();

    QTcpSocket* m_socket = nullptr;
    QTimer* m_closeTimer = nullptr;
    std::mutex m_inboxLock;
    std::vector<QByteArray> m_inbox;         // frames from other threads, not yet queued (m_inboxLock)
    std::deque<QByteArray> m_sendQueue;      // frames not yet handed to the socket, owner thread only
    qint64 m_nQueuedBytes = 0;               // bytes in m_sendQueue
    std::atomic<State> m_state{State::Idle}; // written by the owner thread only
    // Side conditions, each independent of the lifecycle.
    bool m_bSendBroken = false;        // after a fatal send error every send is refused, also once ended
    bool m_bReadStopped = false;       // after a read error, a bad length word or Close()
    bool m_bFirstByteSeen = false;     // the stream's first byte was looked at
    bool m_bEndPosted = false;         // EndConnection is queued, or handing on the last messages
    bool m_bFlushAfterMessage = false; // frames queued inside OnMessage wait for its end
    bool m_bDraining = false;          // DrainInbox is queueing the inbox's frames
    bool m_bInMessage = false;
    bool m_bInBytesWritten = false;
    int m_nFlushDepth = 0;
    int m_nSendError = -1; // error reported by the socket during our own flush

    FrameReader m_reader; // holds the message being handed on
};

} // namespace ryx
