#pragma once
// A small client for the tests: frames messages (4-byte big-endian length, then the text) and
// reads them back one at a time, waiting with a bound while the event loop runs.

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

class FramedClient
{
public:
    static constexpr int WaitMs = 15000;

    bool Connect(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(WaitMs);
    }

    void Send(const QByteArray& text)
    {
        QByteArray frame(4, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(text.size()), frame.data());
        socket.write(frame + text);
        socket.flush();
    }

    // The next message, or a null array when none came within `ms` or the connection ended.
    QByteArray Next(int ms = WaitMs)
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            buffer += socket.readAll();
            if (buffer.size() >= 4) {
                const qint32 length = qFromBigEndian<qint32>(buffer.constData());
                if (buffer.size() >= 4 + length) {
                    const QByteArray message = buffer.mid(4, length);
                    buffer.remove(0, 4 + length);
                    return message;
                }
            }
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                return {};
            WaitForEvent(deadline);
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

    // True when the server closed the connection within `ms`.
    bool WaitClosed(int ms = WaitMs)
    {
        const QDeadlineTimer deadline(ms);
        while (socket.state() == QAbstractSocket::ConnectedState) {
            buffer += socket.readAll();
            if (deadline.hasExpired())
                return false;
            WaitForEvent(deadline);
        }
        return true;
    }

    QTcpSocket socket;
    QByteArray buffer;

private:
    void WaitForEvent(const QDeadlineTimer& deadline)
    {
        QEventLoop loop;
        QTimer::singleShot(int(qMax<qint64>(1, deadline.remainingTime())), &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        loop.exec();
    }
};
