#include "common/net/connectsoc.h"

#include "common/util/eventlog.h"
#include "common/util/notice.h"

#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace ryx {

namespace {

constexpr char kRefusedText[] = "CConnectSoc::AsyncSendBuff() can't accept more data\n";
// Bytes kept in the socket's own buffer; the rest waits in m_sendQueue until bytesWritten.
constexpr qint64 kHandOffLimit = 64 * 1024;
// Bytes one connection may have queued (ours and the socket's); a peer that reads nothing while
// it keeps asking is cut off there instead of growing our memory without limit.
constexpr qint64 kQueueLimit = 4 * 1024 * 1024;
// How long Close() waits for a peer that reads nothing before it drops the unsent frames.
constexpr int kCloseDrainMs = 5000;

void ShowRefused()
{
    ShowNotice(QString::fromLatin1(kRefusedText));
}

} // namespace

CConnectSoc::CConnectSoc(QObject* parent) : CConnectSoc(new QTcpSocket, parent) {}

CConnectSoc::CConnectSoc(QTcpSocket* socket, QObject* parent)
    : QObject(parent), m_socket(socket), m_closeTimer(new QTimer(this))
{
    m_socket->setParent(this);
    m_closeTimer->setSingleShot(true);
    m_closeTimer->setInterval(kCloseDrainMs);
    connect(m_closeTimer, &QTimer::timeout, this, [this] { m_socket->abort(); });
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket))
        connect(tls, &QSslSocket::encrypted, this, &CConnectSoc::OnEncrypted);
    else
        connect(m_socket, &QTcpSocket::connected, this, &CConnectSoc::OnConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &CConnectSoc::OnReadyRead);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &CConnectSoc::OnBytesWritten);
    connect(m_socket, &QTcpSocket::disconnected, this, &CConnectSoc::RequestEnd);
    connect(m_socket, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) { OnSocketError(int(error)); });
}

CConnectSoc::~CConnectSoc()
{
    // The socket is deleted after this body; none of its signals may reach the half-destroyed object.
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
}

bool CConnectSoc::AttachDescriptor(qintptr descriptor)
{
    if (!m_socket->setSocketDescriptor(descriptor))
        return false;
    // Frames queued before the handshake is done wait in the TLS socket until it is.
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket))
        tls->startServerEncryption();
    m_bConnected = true;
    SetLowDelay();
    FlushSendBuff();
    return true;
}

void CConnectSoc::ConnectToHost(const QString& host, quint16 port)
{
    m_bConnecting = true;
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket))
        tls->connectToHostEncrypted(host, port);
    else
        m_socket->connectToHost(host, port);
}

void CConnectSoc::OnEncrypted()
{
    if (!m_bConnecting)
        return; // the server's end: open since AttachDescriptor
    if (!AcceptPeer()) {
        m_bConnecting = false;
        ClearSendQueue();
        m_socket->abort();
        RequestEnd();
        return;
    }
    OnConnected();
}

bool CConnectSoc::AcceptPeer()
{
    return true;
}

void CConnectSoc::OnTlsFailure(const QString&) {}

void CConnectSoc::OnConnected()
{
    m_bConnecting = false;
    m_bConnected = true;
    SetLowDelay();
    QPointer<CConnectSoc> self(this);
    FlushSendBuff();
    if (self && !m_bEnded)
        emit connected();
}

void CConnectSoc::SetLowDelay()
{
    // Frames are whole messages: each goes out at once instead of waiting for the peer's
    // delayed acknowledgement of the one before (some 40 ms per reply of several frames).
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void CConnectSoc::AsyncSendBuff(const char* data, int length)
{
    if (length > MaxBody) {
        ShowRefused();
        return;
    }
    if (data == nullptr || length <= 0)
        return;
    QByteArray frame(4 + length, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(length), frame.data());
    std::memcpy(frame.data() + 4, data, size_t(length));
    if (QThread::currentThread() == thread()) {
        QueueFrame(std::move(frame));
        return;
    }
    // Frames from other threads wait in the inbox, in arrival order, so a sender's frames keep
    // theirs; one queued call takes all that arrived meanwhile, and they go out in one write.
    // The call is made by name: its event is Qt's own, and the frames pass under the inbox's lock.
    bool post = false;
    {
        std::lock_guard lock(m_inboxLock);
        post = m_inbox.empty();
        m_inbox.push_back(std::move(frame));
    }
    if (post)
        QMetaObject::invokeMethod(this, "DrainInbox", Qt::QueuedConnection);
}

void CConnectSoc::DrainInbox()
{
    std::vector<QByteArray> frames;
    {
        std::lock_guard lock(m_inboxLock);
        frames.swap(m_inbox);
    }
    m_bDraining = true; // held back like a handler's frames, then written together
    for (QByteArray& frame : frames)
        QueueFrame(std::move(frame));
    m_bDraining = false;
    if (m_bFlushAfterMessage && !m_bInMessage)
        FlushSendBuff();
}

void CConnectSoc::QueueFrame(QByteArray frame)
{
    if (m_bSendBroken) {
        ShowRefused();
        return;
    }
    if (m_bEnded || m_bClosing)
        return;
    const qint64 queued = m_nQueuedBytes + m_socket->bytesToWrite() + frame.size();
    if (queued > kQueueLimit) {
        SendOverflow(queued);
        return;
    }
    m_nQueuedBytes += frame.size();
    m_sendQueue.push_back(std::move(frame));
    // Frames queued by one message's handler go out together once it returns (HandOn).
    if (m_bInMessage || m_bDraining)
        m_bFlushAfterMessage = true;
    else
        FlushSendBuff();
}

void CConnectSoc::SendOverflow(qint64 queued)
{
    AddEvent(QStringLiteral("Client does not read: %1 bytes queued, connection closed").arg(queued), true);
    m_bClosing = true;
    m_bReadStopped = true;
    DiscardInput();
    ClearSendQueue();
    m_socket->abort();
    RequestEnd();
}

void CConnectSoc::ClearSendQueue()
{
    m_sendQueue.clear();
    m_nQueuedBytes = 0;
}

void CConnectSoc::FlushSendBuff()
{
    if (m_bSendBroken || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QPointer<CConnectSoc> self(this);
    ++m_nFlushDepth;
    m_bFlushAfterMessage = false;
    // Every frame that fits goes into one write: one segment instead of one per frame.
    QByteArray batch;
    while (!m_sendQueue.empty() && m_socket->bytesToWrite() + batch.size() < kHandOffLimit) {
        m_nQueuedBytes -= m_sendQueue.front().size();
        if (batch.isEmpty())
            batch = std::move(m_sendQueue.front());
        else
            batch += m_sendQueue.front();
        m_sendQueue.pop_front();
    }
    if (!batch.isEmpty())
        m_socket->write(batch);
    // Writing now, not at the next write notification, ties a failure to this send. Inside
    // bytesWritten the socket is already writing, and a nested flush stalls its notifier.
    if (!m_bInBytesWritten)
        m_socket->flush();
    if (!self)
        return;
    --m_nFlushDepth;
    if (m_nSendError >= 0) {
        const int error = m_nSendError;
        m_nSendError = -1;
        SendFailed(error);
    }
    ResumeAfterBusy();
}

void CConnectSoc::OnBytesWritten()
{
    QPointer<CConnectSoc> self(this);
    m_bInBytesWritten = true;
    FlushSendBuff();
    if (!self)
        return;
    m_bInBytesWritten = false;
    if (!m_bClosing || m_bEnded)
        return;
    if (m_sendQueue.empty() && m_socket->bytesToWrite() == 0)
        FinishClose();
    else
        m_closeTimer->start(); // the peer still reads: the limit counts from its last progress
}

void CConnectSoc::Close()
{
    if (m_bEnded || m_bClosing)
        return;
    m_bClosing = true;
    m_bReadStopped = true;
    DiscardInput();
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        ClearSendQueue();
        m_socket->abort();
        RequestEnd();
        return;
    }
    FlushSendBuff();
    if (m_bEnded || m_bSendBroken)
        return;
    if (m_sendQueue.empty() && m_socket->bytesToWrite() == 0)
        FinishClose();
    else
        m_closeTimer->start();
}

void CConnectSoc::FinishClose()
{
    m_closeTimer->stop();
    const qintptr fd = m_socket->socketDescriptor();
    if (fd != -1) {
        ::shutdown(int(fd), SHUT_WR);
        // Unread input would make the close a reset, which can cost the peer our last frames.
        char scrap[4096];
        while (::recv(int(fd), scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
        }
    }
    m_socket->abort();
    RequestEnd();
}

bool CConnectSoc::IsOpen() const
{
    return !m_bEnded && !m_bClosing && !m_bSendBroken && m_socket->state() != QAbstractSocket::UnconnectedState;
}

void CConnectSoc::OnSocketError(int error)
{
    const auto code = QAbstractSocket::SocketError(error);
    if (code == QAbstractSocket::SslHandshakeFailedError || code == QAbstractSocket::SslInternalError ||
        code == QAbstractSocket::SslInvalidUserDataError) {
        if (m_bEnded || m_bTlsFailed)
            return;
        m_bTlsFailed = true;
        m_bConnecting = false;
        ClearSendQueue();
        // Told while the socket still knows its peer.
        OnTlsFailure(m_socket->errorString());
        m_socket->abort();
        RequestEnd();
        return;
    }
    if (m_nFlushDepth > 0) {
        if (m_nSendError < 0)
            m_nSendError = error;
        return;
    }
    if (m_bConnecting && !m_bConnected) {
        // The connect failed: the owner learns it from closed() alone.
        m_bConnecting = false;
        ClearSendQueue();
        RequestEnd();
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError || m_bEnded || m_bClosing)
        return; // disconnected() follows, or the end is already under way
    if (m_socket->bytesToWrite() > 0)
        SendFailed(error);
    else
        ReadFailed();
}

namespace {

// Qt reports socket errors by its own numbers; the operator is shown the system's.
int SystemErrorNumber(int qtError)
{
    switch (QAbstractSocket::SocketError(qtError)) {
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    default:
        return EIO;
    }
}

} // namespace

void CConnectSoc::SendFailed(int error)
{
    if (m_bSendBroken)
        return;
    m_bSendBroken = true;
    ClearSendQueue();
    ShowNotice(QStringLiteral("Server Socket failed to send: %1").arg(SystemErrorNumber(error)));
    m_socket->abort();
    RequestEnd();
}

void CConnectSoc::ReadFailed()
{
    m_bReadStopped = true;
    DiscardInput();
    ShowNotice(QStringLiteral("Socket Error. Unable to read data."));
}

void CConnectSoc::DiscardInput()
{
    if (m_socket->bytesAvailable() > 0)
        m_socket->skip(m_socket->bytesAvailable());
}

void CConnectSoc::OnReadyRead()
{
    if (m_bInMessage)
        return; // the running handler's read loop picks the data up when it returns
    if (m_bReadStopped) {
        DiscardInput();
        return;
    }
    ReadAvailable();
}

void CConnectSoc::ReadAvailable()
{
    QPointer<CConnectSoc> self(this);
    while (!m_bReadStopped && !m_bInMessage && m_socket->bytesAvailable() > 0) {
        // Only what the current step needs is read: the rest stays in the socket for later.
        char piece[MaxBody];
        const qint64 got = m_socket->read(piece, std::min<qint64>(m_reader.Wanted(), sizeof piece));
        if (got < 0) {
            ReadFailed();
            return;
        }
        if (got == 0)
            break;
        if (!m_bFirstByteSeen) {
            m_bFirstByteSeen = true;
            // A TLS handshake record (0x16) where a length word belongs (no frame of ours is
            // 369 MB long): a TLS peer on a plain connection, which would wait for an answer forever.
            if (piece[0] == 0x16 && !qobject_cast<QSslSocket*>(m_socket)) {
                OnTlsFailure(QStringLiteral("a TLS peer on the plain port"));
                Close();
                return;
            }
        }
        qint64 used = 0;
        const FrameReader::Result result = m_reader.Feed(piece, got, &used);
        if (result == FrameReader::Result::BadLength) {
            // No valid frame is empty or negative: the stream cannot be trusted any more.
            Close();
            return;
        }
        if (result == FrameReader::Result::Message && !HandOn())
            return;
    }
    if (self)
        ResumeAfterBusy();
}

bool CConnectSoc::HandOn()
{
    QPointer<CConnectSoc> self(this);
    m_bInMessage = true;
    OnMessage(m_reader.Message());
    if (!self)
        return false;
    m_bInMessage = false;
    if (m_bFlushAfterMessage)
        FlushSendBuff();
    return bool(self);
}

void CConnectSoc::RequestEnd()
{
    if (m_bEnded || m_bEndPosted)
        return;
    if (m_bInMessage || m_nFlushDepth > 0) {
        m_bEndPending = true;
        return;
    }
    m_bEndPosted = true;
    QMetaObject::invokeMethod(
        this, [this] { EndConnection(); }, Qt::QueuedConnection);
}

void CConnectSoc::ResumeAfterBusy()
{
    if (m_bEndPending && !m_bInMessage && m_nFlushDepth == 0) {
        m_bEndPending = false;
        RequestEnd();
    }
}

void CConnectSoc::EndConnection()
{
    m_bEndPosted = false;
    if (m_bEnded)
        return;
    if (m_bInMessage || m_nFlushDepth > 0) {
        m_bEndPending = true; // ran inside a handler's own event loop
        return;
    }
    QPointer<CConnectSoc> self(this);
    // Messages that arrived before the end are handed on first.
    if (!m_bReadStopped)
        ReadAvailable();
    if (!self || m_bEnded || m_bInMessage)
        return;
    m_bEnded = true;
    m_closeTimer->stop();
    ClearSendQueue();
    const bool wasOpen = m_bConnected;
    m_bConnected = false;
    m_bConnecting = false;
    if (wasOpen) {
        OnClose();
        if (!self)
            return;
    }
    emit closed();
}

void CConnectSoc::OnMessage(const char*) {}

void CConnectSoc::OnClose() {}

} // namespace ryx
