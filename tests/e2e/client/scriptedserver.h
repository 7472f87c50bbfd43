#pragma once
// A scripted build server on loopback for the console client under test: it logs anyone in,
// lists its projects, answers the announcement as a newer server ("RYXCAPS 1") or as an older one
// ("ERRCMD RYXCAPS 1"), and hands every other message to the test's script. An older server
// answers what the script leaves alone with "ERRCMD %s", as every server of the older messages
// does. It runs on the test's thread: wait for the client with an event loop (QSignalSpy::wait).

#include "support/frames.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace ryx::test {

class ScriptedServer : public QObject
{
public:
    // One client connection: what it sent, and a way to answer it.
    class Peer
    {
    public:
        explicit Peer(QTcpSocket* socket) : m_socket(socket) {}
        void Send(const QByteArray& message) { SendAll({message}); }
        // The messages in one write, as a server sends the frames of one reply.
        void SendAll(const QByteArrayList& messages)
        {
            QByteArray bytes;
            for (const QByteArray& message : messages)
                bytes += Frame(message);
            if (m_socket) {
                m_socket->write(bytes);
                m_socket->flush();
            }
        }
        void Close()
        {
            if (m_socket)
                m_socket->disconnectFromHost();
        }
        bool IsOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

        QByteArrayList received;

    private:
        friend class ScriptedServer;
        QPointer<QTcpSocket> m_socket;
        QByteArray m_buffer;
    };

    // Answers one message of a logged-in client; false when the script does not know it.
    using Script = std::function<bool(Peer& peer, const QByteArray& message)>;

    explicit ScriptedServer(bool newer, QStringList projects = {"Hello"}) : m_bNewer(newer), m_projects(projects)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                auto peer = std::make_shared<Peer>(socket);
                m_peers << peer;
                connect(socket, &QTcpSocket::readyRead, this, [this, peer] { Read(*peer); });
            }
        });
    }

    quint16 Port() const { return m_server.serverPort(); }
    void SetScript(Script script) { m_script = std::move(script); }
    // Every connection so far, in the order they came.
    const QList<std::shared_ptr<Peer>>& Peers() const { return m_peers; }
    // The messages of every connection after the login (no LOGIN, PASSW or RYXCAPS).
    QByteArrayList Requests() const
    {
        QByteArrayList requests;
        for (const auto& peer : m_peers)
            for (const QByteArray& message : peer->received)
                if (!message.startsWith("LOGIN ") && !message.startsWith("PASSW ") && !message.startsWith("RYXCAPS "))
                    requests << message;
        return requests;
    }

private:
    void Read(Peer& peer)
    {
        peer.m_buffer += peer.m_socket->readAll();
        QByteArray message;
        while (TakeFrame(peer.m_buffer, message)) {
            peer.received << message;
            Answer(peer, message);
        }
    }

    void Answer(Peer& peer, const QByteArray& message)
    {
        if (message.startsWith("LOGIN ")) {
            peer.Send("WPASS !");
        } else if (message.startsWith("PASSW ")) {
            // The list follows at once, before the announcement can have been read.
            QByteArrayList greeting = {"LOG Hello, Anna Smith", "SRVVER  1.00.00.11", "PRJLIST"};
            for (const QString& name : std::as_const(m_projects))
                greeting << "PRJNAME " + name.toUtf8();
            greeting << "EPRJLIST";
            peer.SendAll(greeting);
        } else if (message == "RYXCAPS 1") {
            peer.Send(m_bNewer ? QByteArray("RYXCAPS 1") : "ERRCMD " + message);
        } else if (!(m_script && m_script(peer, message))) {
            peer.Send("ERRCMD " + message.left(199));
        }
    }

    QTcpServer m_server;
    const bool m_bNewer;
    const QStringList m_projects;
    Script m_script;
    QList<std::shared_ptr<Peer>> m_peers;
};

} // namespace ryx::test
