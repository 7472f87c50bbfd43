#include "client/core/clientthread.h"

#include "client/core/clientconfig.h"
#include "client/core/clientcore.h"
#include "common/net/connectsoc.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

namespace ryx {

// The client variant of the framed socket: hands every message to the interface thread.
class CClientSoc : public CConnectSoc
{
    Q_OBJECT
public:
    CClientSoc(CClientThread* owner, QTcpSocket* socket) : CConnectSoc(socket, nullptr), m_pOwnerThread(owner) {}

    // Connection thread, queued by name from the interface thread (RequestDisconnect): the call's
    // event then carries nothing that one thread builds and the other reads.
    Q_INVOKABLE void EndConnection()
    {
        if (m_pOwnerThread->m_bConnected.exchange(false))
            Close();
        m_pOwnerThread->quit();
    }

protected:
    void OnMessage(const char* text) override
    {
        QByteArray message(text);
        CClientThread* thread = m_pOwnerThread;
        m_pOwnerThread->HandToInterface(
            [thread, message](CClientCore& core) { core.OnThreadMessage(thread, message.constData()); });
    }
    void OnClose() override { m_pOwnerThread->m_bConnected = false; }

    // A pinned fingerprint is the whole check: the certificate's own chain is not asked.
    bool AcceptPeer() override
    {
        const QByteArray& pin = m_pOwnerThread->m_tlsFingerprint;
        if (pin.isEmpty())
            return true;
        const QByteArray digest =
            static_cast<QSslSocket*>(Socket())->peerCertificate().digest(QCryptographicHash::Sha256);
        if (digest.toHex() == pin)
            return true;
        m_pOwnerThread->m_strConnectFailure =
            QStringLiteral("the server's certificate has the SHA-256 fingerprint %1, not the pinned %2")
                .arg(QString::fromLatin1(ShownFingerprint(digest)),
                     QString::fromLatin1(ShownFingerprint(QByteArray::fromHex(pin))));
        return false;
    }

    void OnTlsFailure(const QString& reason) override
    {
        QString& failure = m_pOwnerThread->m_strConnectFailure;
        if (!failure.isEmpty())
            return; // the certificate's errors, said first
        failure = QStringLiteral("TLS handshake failed: %1").arg(reason);
    }

private:
    CClientThread* m_pOwnerThread;
};

CClientThread::CClientThread(const QString& server, quint16 port, CClientCore* core)
    : m_nPort(port), m_strServer(server), m_pCore(core)
{
}

CClientThread::~CClientThread()
{
    Abandon();
    quit();
    wait();
}

void CClientThread::HandToInterface(std::function<void(CClientCore&)> call)
{
    std::shared_ptr<Channel> channel = m_channel;
    std::unique_lock lock(channel->mutex);
    // Queued under the channel's lock: once Abandon has returned, nothing reaches the core any more.
    if (channel->abandoned)
        return;
    channel->inbox.push_back(std::move(call));
    if (!channel->drainPosted) {
        // Queued by name: nothing made on this thread is read by the interface thread outside the
        // channel's lock (the object lives there, and its members were set there).
        channel->drainPosted = QMetaObject::invokeMethod(this, "DrainInbox", Qt::QueuedConnection);
        if (!channel->drainPosted) {
            channel->inbox.clear();
            return;
        }
    }
    // A connection far ahead of the interface stops reading: the socket's buffers then hold the
    // server back, and the inbox stays bounded.
    channel->wake.wait(lock, [&] { return channel->inbox.size() < InboxBound || channel->abandoned; });
}

void CClientThread::DrainInbox()
{
    const std::shared_ptr<Channel> held = m_channel;
    Channel& channel = *held;
    CClientCore& core = *m_pCore;
    // The calls waiting are taken in one piece under the lock, so that a fast connection and
    // this thread do not meet on the lock for every message. One at a time still, and the drain
    // stays posted while a call runs: a call that opens a nested event loop (a modal box) delays
    // the later ones instead of letting them overtake it.
    std::deque<std::function<void(CClientCore&)>> batch;
    for (;;) {
        {
            std::lock_guard lock(channel.mutex);
            if (channel.abandoned || channel.inbox.empty()) {
                channel.inbox.clear();
                channel.drainPosted = false;
                break;
            }
            batch.swap(channel.inbox);
        }
        channel.wake.notify_all();
        while (!batch.empty()) {
            // A call may abandon the channel: the rest of the batch then never reaches the core.
            if (channel.abandonedSeen.load(std::memory_order_acquire)) {
                batch.clear();
                break;
            }
            std::function<void(CClientCore&)> call = std::move(batch.front());
            batch.pop_front();
            call(core);
        }
    }
    channel.wake.notify_all();
}

void CClientThread::Abandon()
{
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->abandoned = true;
        m_channel->abandonedSeen.store(true, std::memory_order_release);
    }
    m_channel->wake.notify_all();
}

void CClientThread::Send(const QByteArray& text)
{
    std::lock_guard lock(m_socketMutex);
    if (m_socket != nullptr && m_bConnected)
        m_socket->AsyncSendBuff(text.constData(), static_cast<int>(text.size()));
}

bool CClientThread::RequestDisconnect()
{
    std::lock_guard lock(m_socketMutex);
    if (m_socket == nullptr)
        return false;
    return QMetaObject::invokeMethod(m_socket, "EndConnection", Qt::QueuedConnection);
}

QTcpSocket* CClientThread::MakeSocket()
{
    if (!m_bTls)
        return new QTcpSocket;
    auto* socket = new QSslSocket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!m_tlsFingerprint.isEmpty()) {
        tls.setPeerVerifyMode(QSslSocket::VerifyNone); // AcceptPeer checks the pin
    } else if (!m_strTlsCaFile.isEmpty()) {
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(m_strTlsCaFile, QSsl::Pem);
        // No authority at all verifies nothing: the handshake then fails on the certificate.
        tls.setCaCertificates(authorities);
        if (authorities.isEmpty())
            m_strConnectFailure = QStringLiteral("no PEM certificate in the TLS authority file %1").arg(m_strTlsCaFile);
    }
    socket->setSslConfiguration(tls);
    QObject::connect(socket, &QSslSocket::sslErrors, socket, [this, socket](const QList<QSslError>& errors) {
        if (!m_strConnectFailure.isEmpty())
            return;
        QStringList texts;
        for (const QSslError& error : errors)
            texts << error.errorString();
        m_strConnectFailure =
            QStringLiteral("the server's certificate does not verify (%1); its SHA-256 fingerprint is %2")
                .arg(texts.join(QStringLiteral("; ")),
                     QString::fromLatin1(
                         ShownFingerprint(socket->peerCertificate().digest(QCryptographicHash::Sha256))));
    });
    return socket;
}

void CClientThread::run()
{
    {
        CClientSoc socket(this, MakeSocket());
        // Until the connect succeeds, the socket's error is the reason it never did.
        bool everConnected = false;
        connect(socket.Socket(), &QTcpSocket::errorOccurred, &socket, [this, &socket, &everConnected] {
            if (!everConnected && m_strConnectFailure.isEmpty())
                m_strConnectFailure = socket.Socket()->errorString();
        });
        connect(&socket, &CConnectSoc::connected, &socket, [this, &everConnected] {
            everConnected = true;
            m_bConnected = true;
            HandToInterface([this](CClientCore& core) { core.OnThreadConnected(this); });
        });
        connect(&socket, &CConnectSoc::closed, &socket, [this] {
            m_bConnected = false;
            quit();
        });
        {
            std::lock_guard lock(m_socketMutex);
            m_socket = &socket;
        }
        // A TLS set-up that cannot check the server (no authority in the file) connects nowhere.
        if (m_strConnectFailure.isEmpty()) {
            socket.ConnectToHost(m_strServer, m_nPort);
            exec();
        }
        if (!everConnected && m_strConnectFailure.isEmpty())
            m_strConnectFailure = QStringLiteral("the connection ended before it was made");
        m_bConnected = false;
        std::lock_guard lock(m_socketMutex);
        m_socket = nullptr;
    }
    // The thread object goes only after its last call: a call still queued never meets a deleted
    // thread, even when a modal box runs the event loop in between.
    HandToInterface([this](CClientCore& core) {
        core.OnThreadClosed(this);
        deleteLater();
    });
}

} // namespace ryx

#include "clientthread.moc"
