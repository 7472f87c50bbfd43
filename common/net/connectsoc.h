#pragma once
// CConnectSoc: one framed TCP connection (4-byte big-endian length, 1 to 4096 body bytes).
// Owned by one thread (the thread it lives in); only that thread touches the QTcpSocket.
// AsyncSendBuff may be called from any thread: the frame is handed to the owner whole.

#include <QByteArray>
#include <QObject>
#include <deque>

class QTcpSocket;

namespace ryx {

class CConnectSoc : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CConnectSoc)
public:
    static constexpr int MaxBody = 4096;

    explicit CConnectSoc(QObject* parent = nullptr);
    ~CConnectSoc() override;

    // Takes an accepted descriptor (server) and starts reading. Owner thread.
    bool AttachDescriptor(qintptr descriptor);
    // Starts a non-blocking connect (client). Owner thread. The result comes as
    // connected() or closed().
    void ConnectToHost(const QString& host, quint16 port);

    // Frames and queues `length` bytes; a message over 4096 bytes is refused with the notice
    // "CConnectSoc::AsyncSendBuff() can't accept more data\n". Any thread; frames from one
    // thread keep their order and never interleave.
    void AsyncSendBuff(const char* data, int length);
    // Owner thread: hands the queued frames to the socket.
    void FlushSendBuff();

    // Owner thread: shuts down the sending direction once queued frames are written, then closes.
    void Close();
    bool IsOpen() const;
    bool IsConnected() const { return m_bConnected; }

    QTcpSocket* Socket() const { return m_socket; }

signals:
    void connected();
    // The peer closed, a send failed, or the connect failed. Emitted once.
    void closed();

protected:
    // One complete message, NUL-terminated in the receive buffer; valid during the call.
    // The default emits nothing; variants override it.
    virtual void OnMessage(const char* text);
    // Called once when the connection ends (before closed() is emitted).
    virtual void OnClose();

private:
    void OnReadyRead();
    void OnBytesWritten();
    void HandleDisconnect();
    void SendFailed(int error);

    QTcpSocket* m_socket = nullptr;
    std::deque<QByteArray> m_sendQueue; // frames not yet handed to the socket, owner thread only
    bool m_bSendBroken = false;         // after a fatal send error every send is refused
    bool m_bConnected = false;
    bool m_bClosed = false;
    bool m_bInMessage = false;

    char m_recvBuf[MaxBody + 1] = {};
    int m_nExpected = 4;
    int m_nReceived = 0;
    bool m_bReadingLength = true;
    qint64 m_nDiscard = 0; // bytes of an oversized body still to drop from the stream
};

} // namespace ryx
