#include "server/web/webguard.h"

#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

namespace ryx {

namespace {

// What one connection has used of its bounds; a child of its socket.
class SocketBudget : public QObject
{
public:
    static constexpr char Name[] = "ryx-web-budget";

    SocketBudget(QTcpSocket* socket, int idleMs) : QObject(socket)
    {
        setObjectName(QLatin1String(Name));
        m_idle.setSingleShot(true);
        m_idle.setInterval(idleMs);
        connect(&m_idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        m_idle.start();
    }
    void Restart()
    {
        m_received = 0;
        m_idle.start();
    }
    // Bytes that arrived; false once the request passes its bound.
    bool Add(qint64 bytes)
    {
        m_received += bytes;
        return m_received <= CWebListener::MaxRequestBytes;
    }

private:
    QTimer m_idle;
    qint64 m_received = 0;
};

} // namespace

CWebListener::CWebListener(QObject* parent) : QTcpServer(parent) {}

void CWebListener::incomingConnection(qintptr descriptor)
{
    if (m_open >= MaxConnections) {
        ::close(int(descriptor));
        return;
    }
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* tls = new QSslSocket(this);
        tls->setSslConfiguration(*m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    Guard(socket);
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // A failed handshake ends the connection; the module never hears of it.
        connect(tls, &QSslSocket::sslErrors, tls, &QSslSocket::abort);
        tls->startServerEncryption();
    }
    addPendingConnection(socket);
}

void CWebListener::Guard(QTcpSocket* socket)
{
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    // Connected before the module's own reading, so that it runs first.
    auto* budget = new SocketBudget(socket, m_idleMs);
    connect(socket, &QTcpSocket::readyRead, budget, [socket, budget] {
        if (budget->Add(socket->bytesAvailable()))
            return;
        // What came is not handed on: the module would keep it all.
        socket->readAll();
        socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    });
    // A long answer (a whole log) is not idle time.
    connect(socket, &QTcpSocket::bytesWritten, budget, [budget] { budget->Restart(); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void CWebListener::RequestComplete(QTcpSocket* socket)
{
    QObject* child =
        socket ? socket->findChild<QObject*>(QLatin1String(SocketBudget::Name), Qt::FindDirectChildrenOnly) : nullptr;
    if (child)
        static_cast<SocketBudget*>(child)->Restart();
}

} // namespace ryx
