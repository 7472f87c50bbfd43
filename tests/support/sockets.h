#pragma once
// Server ends for the socket tests: a listener that hands over accepted descriptors untouched
// (as the server's listener does), and a CConnectSoc on this thread with a plain peer.

#include "common/net/connectsoc.h"
#include "support/frames.h"

#include <QHostAddress>
#include <QList>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace ryx::test {

// Keeps the descriptor of every connection it accepts, in order, for a socket to attach.
class DescriptorServer : public QTcpServer
{
public:
    QList<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors << descriptor; }
};

// A server-side CConnectSoc on this thread and the frames its peer receives.
class LoopbackConnection : public QTcpServer
{
public:
    bool Open()
    {
        if (!listen(QHostAddress::LocalHost, 0))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, serverPort());
        QObject::connect(&peer, &QTcpSocket::readyRead, [this] { Read(); });
        return QTest::qWaitFor([this] { return soc != nullptr && peer.state() == QAbstractSocket::ConnectedState; },
                               10000);
    }

    // Waits until at least `count` frames have arrived.
    bool WaitFor(int count)
    {
        return QTest::qWaitFor([this, count] { return frames.size() >= count; }, 30000);
    }

    std::unique_ptr<CConnectSoc> soc;
    QTcpSocket peer;
    QStringList frames;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        soc = std::make_unique<CConnectSoc>();
        soc->AttachDescriptor(descriptor);
    }

private:
    void Read()
    {
        m_buffer += peer.readAll();
        QByteArray body;
        while (TakeFrame(m_buffer, body))
            frames << QString::fromLocal8Bit(body);
    }
    QByteArray m_buffer;
};

} // namespace ryx::test
