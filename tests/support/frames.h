#pragma once
// The protocol's framing for the tests (a 4-byte big-endian length, then the text), and the
// two ends that speak it: a client of a server under test, and a one-client server for a client
// under test. Both wait with a bound while the event loop runs.

#include <QByteArray>
#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

namespace ryx::test {

inline QByteArray LengthWord(qint32 length)
{
    QByteArray word(4, '\0');
    qToBigEndian<qint32>(length, word.data());
    return word;
}

inline QByteArray Frame(const QByteArray& body)
{
    return LengthWord(qint32(body.size())) + body;
}

// Takes the first whole frame off `buffer` into `body`; false while it is incomplete.
inline bool TakeFrame(QByteArray& buffer, QByteArray& body)
{
    if (buffer.size() < 4)
        return false;
    const qint32 length = qFromBigEndian<qint32>(buffer.constData());
    if (length < 0 || buffer.size() < 4 + qsizetype(length))
        return false;
    body = buffer.mid(4, length);
    buffer.remove(0, 4 + length);
    return true;
}

// Runs the event loop until `socket` has news (data or its end) or `deadline` passes.
inline void WaitForSocket(QTcpSocket& socket, const QDeadlineTimer& deadline)
{
    QEventLoop loop;
    QTimer::singleShot(int(qMax<qint64>(1, deadline.remainingTime())), &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    loop.exec();
}

// A client of the server under test: sends messages and reads them back one at a time.
class FramedClient
{
public:
    static constexpr int WaitMs = 15000;

    // `from`: the local address to connect from (any of 127.0.0.0/8 is this machine).
    bool Connect(quint16 port, const QHostAddress& from = {})
    {
        if (!from.isNull() && !socket.bind(from))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(WaitMs);
    }

    void Send(const QByteArray& text)
    {
        socket.write(Frame(text));
        socket.flush();
    }

    // The next message, or a null array when none came within `ms` or the connection ended.
    QByteArray Next(int ms = WaitMs)
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            buffer += socket.readAll();
            QByteArray message;
            if (TakeFrame(buffer, message))
                return message;
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                return {};
            WaitForSocket(socket, deadline);
        }
    }

    // The next `count` messages (fewer when they stop coming).
    QByteArrayList Take(int count, int ms = WaitMs)
    {
        QByteArrayList messages;
        for (int i = 0; i < count; ++i) {
            const QByteArray message = Next(ms);
            if (message.isNull())
                break;
            messages << message;
        }
        return messages;
    }

    // Messages up to and including the first equal to `last`.
    QByteArrayList Until(const QByteArray& last, int ms = WaitMs)
    {
        QByteArrayList messages;
        for (;;) {
            const QByteArray message = Next(ms);
            if (message.isNull())
                return messages;
            messages << message;
            if (message == last)
                return messages;
        }
    }

    // Connects, logs in and reads the greeting through "EPRJLIST"; false when any step fails.
    bool LogIn(quint16 port, const QByteArray& login, const QByteArray& password)
    {
        if (!Connect(port))
            return false;
        Send("LOGIN " + login);
        Send("PASSW " + password);
        const QByteArrayList replies = Until("EPRJLIST");
        return !replies.isEmpty() && replies.last() == "EPRJLIST";
    }

    // True when the server closed the connection within `ms`.
    bool WaitClosed(int ms = WaitMs)
    {
        const QDeadlineTimer deadline(ms);
        while (socket.state() == QAbstractSocket::ConnectedState) {
            buffer += socket.readAll();
            if (deadline.hasExpired())
                return false;
            WaitForSocket(socket, deadline);
        }
        return true;
    }

    QTcpSocket socket;
    QByteArray buffer;
};

// A server for the client under test: accepts one client and collects the frames it sends.
class FrameServer : public QObject
{
public:
    FrameServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            connect(peer, &QTcpSocket::readyRead, this, [this] { ReadFrames(); });
            connect(peer, &QTcpSocket::disconnected, this, [this] { peerClosed = true; });
        });
    }
    quint16 Port() const { return server.serverPort(); }
    bool HasPeer() const { return peer != nullptr; }

    void Send(const QByteArray& text) { SendRaw(Frame(text)); }
    // Bytes as they are, e.g. many frames at once.
    void SendRaw(const QByteArray& bytes)
    {
        peer->write(bytes);
        peer->flush();
    }

    QList<QByteArray> received;
    bool peerClosed = false;

private:
    void ReadFrames()
    {
        buffer += peer->readAll();
        QByteArray message;
        while (TakeFrame(buffer, message))
            received.append(message);
    }

    QTcpServer server;
    QTcpSocket* peer = nullptr;
    QByteArray buffer;
};

} // namespace ryx::test
