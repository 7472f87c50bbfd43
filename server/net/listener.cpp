#include "server/net/listener.h"

#include "common/util/eventlog.h"
#include "server/core/serverparts.h"
#include "server/net/peeraddress.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace ryx {

namespace {

// The system's text for the errors a bind or listen gives; Qt's own wording for the rest.
QString ListenFailure(const QTcpServer& socket)
{
    int code = 0;
    switch (socket.serverError()) {
    case QAbstractSocket::AddressInUseError:
        code = EADDRINUSE;
        break;
    case QAbstractSocket::SocketAccessError:
        code = EACCES;
        break;
    case QAbstractSocket::SocketAddressNotAvailableError:
        code = EADDRNOTAVAIL;
        break;
    default:
        return socket.errorString();
    }
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

int CServerListener::Backlog()
{
    QFile limit(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (limit.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int value = limit.readAll().trimmed().toInt(&ok);
        if (ok && value > 0)
            return value;
    }
    return SOMAXCONN;
}

CListenSoc::CListenSoc(CServerListener* owner, bool tls) : m_pOwner(owner), m_bTls(tls) {}

void CListenSoc::incomingConnection(qintptr socketDescriptor)
{
    m_pOwner->Accept(socketDescriptor, m_bTls);
}

CServerListener::CServerListener(ServerParts& server, QObject* parent) : QObject(parent), m_server(server) {}

CServerListener::~CServerListener()
{
    if (!m_bStopping)
        StopAllConnections();
}

bool CServerListener::StartListening(int port)
{
    return Listen(m_listenSocket, port, QString());
}

bool CServerListener::StartTlsListening(int port, const QSslConfiguration& tls)
{
    m_pTls = std::make_shared<const QSslConfiguration>(tls);
    return Listen(m_tlsListenSocket, port, QStringLiteral("TLS "));
}

bool CServerListener::Listen(CListenSoc& socket, int port, const QString& what)
{
    socket.setListenBacklogSize(Backlog());
    const bool listening = port > 0 && port <= 65535 && socket.listen(QHostAddress::Any, quint16(port));
    if (!listening) {
        m_listenError = port > 0 && port <= 65535 ? ListenFailure(socket) : QStringLiteral("not a TCP port");
        m_server.ShowNotice(QStringLiteral("Cannot start Listen Socket,\r\nCheck your preferences !"), true);
        AddEvent(QStringLiteral("Cannot listen on %1port %2: %3").arg(what).arg(port).arg(m_listenError), true);
        return false;
    }
    m_listenError.clear();
    if (what.isEmpty())
        AddEvent(QStringLiteral("Server started Listening, Port: %1").arg(port), true);
    else
        AddEvent(QStringLiteral("Server started Listening with TLS, Port: %1").arg(port), true);
    return true;
}

quint16 CServerListener::ListeningPort() const
{
    return m_listenSocket.serverPort();
}

quint16 CServerListener::TlsListeningPort() const
{
    return m_tlsListenSocket.serverPort();
}

void CServerListener::Accept(qintptr socketDescriptor, bool tls)
{
    // Read before the thread owns the descriptor.
    const QString peer = PeerAddressOf(socketDescriptor);
    auto* thread = new CServerThread(socketDescriptor, m_pAllThreadsEnded, m_server, tls ? m_pTls : nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Queued to this thread by Qt from the connection thread's start and end; the calls are made
    // here, so nothing built on the connection thread crosses over (dropped if this listener is gone).
    const ThreadId id = thread->Id();
    connect(thread, &QThread::started, this, [this, id] { OnThreadStarted(id); });
    connect(thread, &QThread::finished, this, [this, id] { OnThreadEnded(id); });
    thread->start();
    if (!thread->isRunning() && !thread->isFinished()) {
        // The thread could not be created: the connection is dropped, nothing is shown.
        ::close(int(socketDescriptor));
        delete thread;
        return;
    }
    m_threads.insert(id, thread);
    AddEvent(QStringLiteral("New client connected... from %1").arg(peer), false);
}

void CServerListener::OnThreadStarted(ThreadId id)
{
    m_threadIds.push_back(id);
}

void CServerListener::OnThreadEnded(ThreadId id)
{
    m_threads.remove(id);
    if (m_bStopping)
        return;
    const auto it = std::find(m_threadIds.begin(), m_threadIds.end(), id);
    if (it != m_threadIds.end())
        m_threadIds.erase(it);
}

void CServerListener::StopAllConnections()
{
    m_bStopping = true;
    m_listenSocket.close();
    m_tlsListenSocket.close();
    // Every thread still reachable is asked, also one whose start notice is still on its way:
    // otherwise it would hold up the close for the whole wait.
    for (const QPointer<CServerThread>& thread : std::as_const(m_threads))
        if (thread)
            thread->StopConnection();
    m_pAllThreadsEnded->Wait(StopWaitMs);
}

} // namespace ryx
