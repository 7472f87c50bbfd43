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

bool CConnectSoc::IsAllowedMove(State from, State to)
{
    switch (from) {
    case State::Idle:
        return to == State::Connecting || to == State::Connected || to == State::ConnectFailed;
    case State::Connecting:
        return to == State::Connected || to == State::ConnectFailed;
    case State::Connected:
        return to == State::Closing || to == State::Ending;
    case State::Closing:
        return to == State::Ending;
    case State::Ending:
    case State::ConnectFailed:
        return to == State::Ended;
    case State::Ended:
        return false;
    }
    return false;
}

void CConnectSoc::MoveTo(State next)
{
    Q_ASSERT_X(IsAllowedMove(m_state, next), "CConnectSoc::MoveTo", "a lifecycle move that is not allowed");
    m_state = next;
}

bool CConnectSoc::IsEndUnderWay() const
{
    const State state = m_state;
    return state == State::Ending || state == State::ConnectFailed;
}

bool CConnectSoc::IsConnected() const
{
    const State state = m_state;
    return state == State::Connected || state == State::Closing || state == State::Ending;
}

bool CConnectSoc::AttachDescriptor(qintptr descriptor)
{
    if (!m_socket->setSocketDescriptor(descriptor))
        return false;
    // Open before the handshake starts: a handshake that fails at once ends an open connection.
    MoveTo(State::Connected);
    // Frames queued before the handshake is done wait in the TLS socket until it is.
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket))
        tls->startServerEncryption();
    SetLowDelay();
    FlushSendBuff();
    return true;
}

void CConnectSoc::ConnectToHost(const QString& host, quint16 port)
{
    MoveTo(State::Connecting);
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket))
        tls->connectToHostEncrypted(host, port);
    else
        m_socket->connectToHost(host, port);
}

void CConnectSoc::OnEncrypted()
{
    if (m_state != State::Connecting)
        return; // the server's end: open since AttachDescriptor
    if (!AcceptPeer()) {
        Drop();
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
    MoveTo(State::Connected);
    SetLowDelay();
    QPointer<CConnectSoc> self(this);
    FlushSendBuff();
    if (self && m_state != State::Ended)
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
    const State state = m_state;
    if (state != State::Idle && state != State::Connecting && state != State::Connected)
        return; // closing or ended: dropped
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
    StopReading();
    Drop();
}

void CConnectSoc::ClearSendQueue()
{
    m_sendQueue.clear();
    m_nQueuedBytes = 0;
}

// Ends the connection at once, without the frames still unsent.
void CConnectSoc::Drop()
{
    ClearSendQueue();
    m_socket->abort();
    RequestEnd();
}

void CConnectSoc::FlushSendBuff()
{
    if (m_bSendBroken || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QPointer<CConnectSoc> self(this);
    ++m_nFlushDepth;
    m_bFlushAfterMessage = false;
    // Every frame that fits goes into one write: one segment instead of one per frame.
    while (!m_sendQueue.empty()) {
        QByteArray batch;
        while (!m_sendQueue.empty() && m_socket->bytesToWrite() + batch.size() < kHandOffLimit) {
            m_nQueuedBytes -= m_sendQueue.front().size();
            if (batch.isEmpty())
                batch = std::move(m_sendQueue.front());
            else
                batch += m_sendQueue.front();
            m_sendQueue.pop_front();
        }
        if (batch.isEmpty())
            break;
        const qint64 sent = SendDirect(batch);
        if (sent < batch.size()) {
            m_socket->write(batch.constData() + sent, batch.size() - sent);
            break;
        }
    }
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

qint64 CConnectSoc::SendDirect(const QByteArray& batch)
{
    // A plain socket with nothing waiting in Qt's buffer gets the bytes straight from us: the
    // socket's own buffer (32 KiB a connection, kept once used) holds only what the kernel did
    // not take. What the kernel refuses, it refuses again to Qt's write, which reports it.
    if (m_socket->bytesToWrite() > 0 || qobject_cast<QSslSocket*>(m_socket))
        return 0;
    const qintptr fd = m_socket->socketDescriptor();
    if (fd == -1)
        return 0;
    qint64 sent = 0;
    while (sent < batch.size()) {
        const ssize_t n =
            ::send(int(fd), batch.constData() + sent, size_t(batch.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return sent;
}

qint64 CConnectSoc::QueuedBytes() const
{
    return m_nQueuedBytes + m_socket->bytesToWrite();
}

void CConnectSoc::OnBytesWritten()
{
    QPointer<CConnectSoc> self(this);
    m_bInBytesWritten = true;
    FlushSendBuff();
    if (!self)
        return;
    m_bInBytesWritten = false;
    emit sendProgress();
    if (!self)
        return;
    if (m_state != State::Closing)
        return;
    if (m_sendQueue.empty() && m_socket->bytesToWrite() == 0)
        FinishClose();
    else
        m_closeTimer->start(); // the peer still reads: the limit counts from its last progress
}

void CConnectSoc::Close()
{
    switch (m_state.load()) {
    case State::Closing:
    case State::Ended:
        return;
    case State::Ending:
    case State::ConnectFailed:
        StopReading(); // the end is under way; no later message is handed on
        return;
    case State::Idle:
    case State::Connecting:
        // A connect given up: nothing was open, so nothing is sent.
        StopReading();
        Drop();
        return;
    case State::Connected:
        break;
    }
    MoveTo(State::Closing);
    StopReading();
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        Drop();
        return;
    }
    FlushSendBuff();
    if (m_state != State::Closing)
        return; // the flush ended the connection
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
    const State state = m_state;
    return (state == State::Connecting || state == State::Connected) &&
           m_socket->state() != QAbstractSocket::UnconnectedState;
}

void CConnectSoc::OnSocketError(int error)
{
    const auto code = QAbstractSocket::SocketError(error);
    if (code == QAbstractSocket::SslHandshakeFailedError || code == QAbstractSocket::SslInternalError ||
        code == QAbstractSocket::SslInvalidUserDataError) {
        if (IsEndUnderWay() || m_state == State::Ended)
            return;
        ClearSendQueue();
        RequestEnd(); // first: an error raised again while it is told finds the end under way
        // Told while the socket still knows its peer.
        OnTlsFailure(m_socket->errorString());
        m_socket->abort();
        return;
    }
    if (m_nFlushDepth > 0) {
        if (m_nSendError < 0)
            m_nSendError = error;
        return;
    }
    if (m_state == State::Connecting) {
        // The connect failed: the owner learns it from closed() alone.
        ClearSendQueue();
        RequestEnd();
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError || m_state != State::Connected)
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
    StopReading();
    ShowNotice(QStringLiteral("Socket Error. Unable to read data."));
}

void CConnectSoc::StopReading()
{
    m_bReadStopped = true;
    DiscardInput();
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
        // Only what the current step needs is read, straight into the frame reader (the bytes of a
        // cut body's rest are skipped): the rest stays in the socket for later. No buffer on the
        // stack, so a handler's frames sit no deeper than they must on every connection thread.
        qint64 wanted = 0;
        char* room = m_reader.Room(&wanted);
        const qint64 got = room ? m_socket->read(room, wanted) : m_socket->skip(wanted);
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
            if (room && room[0] == 0x16 && !qobject_cast<QSslSocket*>(m_socket)) {
                OnTlsFailure(QStringLiteral("a TLS peer on the plain port"));
                Close();
                return;
            }
        }
        const FrameReader::Result result = m_reader.Take(got);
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
    switch (m_state.load()) {
    case State::Idle:
    case State::Connecting:
        MoveTo(State::ConnectFailed);
        break;
    case State::Connected:
    case State::Closing:
        MoveTo(State::Ending);
        break;
    case State::Ending:
    case State::ConnectFailed:
        break;
    case State::Ended:
        return;
    }
    PostEnd();
}

void CConnectSoc::PostEnd()
{
    // A running handler or flush finishes first; ResumeAfterBusy posts the end once it has.
    if (m_bEndPosted || m_bInMessage || m_nFlushDepth > 0)
        return;
    m_bEndPosted = true;
    QMetaObject::invokeMethod(
        this, [this] { EndConnection(); }, Qt::QueuedConnection);
}

void CConnectSoc::ResumeAfterBusy()
{
    if (IsEndUnderWay())
        PostEnd();
}

void CConnectSoc::EndConnection()
{
    m_bEndPosted = false;
    if (!IsEndUnderWay())
        return; // ended already
    if (m_bInMessage || m_nFlushDepth > 0)
        return; // ran inside a handler's own event loop: posted again when it returns
    QPointer<CConnectSoc> self(this);
    // Messages that arrived before the end are handed on first; an end they ask for is this one.
    if (!m_bReadStopped) {
        m_bEndPosted = true;
        ReadAvailable();
        if (!self)
            return;
        m_bEndPosted = false;
        if (!IsEndUnderWay())
            return;
    }
    const bool wasOpen = m_state == State::Ending;
    MoveTo(State::Ended);
    m_closeTimer->stop();
    ClearSendQueue();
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
