#pragma once
// The listening socket of the web page, and the bounds Qt 6.4's HTTP server module does not set
// itself: connections at once, bytes of one request, and how long a connection may go without
// completing a request. Under TLS each connection is a QSslSocket that starts its handshake
// before the module sees it. Main thread.

#include <QSslConfiguration>
#include <QTcpServer>

#include <optional>

class QTcpSocket;

namespace ryx {

class CWebListener : public QTcpServer
{
    Q_OBJECT
public:
    // Connections at once; one more is closed at once.
    static constexpr int MaxConnections = 128;
    // Bytes of one request, its head and its body together.
    static constexpr qint64 MaxRequestBytes = 64 * 1024;
    // A connection that completes no request within this time of its start or its last
    // answer is closed.
    static constexpr int DefaultIdleMs = 30000;

    explicit CWebListener(QObject* parent = nullptr);

    // Before listening; without it the connections are plain.
    void SetTls(const QSslConfiguration& tls) { m_tls = tls; }
    bool IsTls() const { return m_tls.has_value(); }
    // For the connections accepted from now on.
    void SetIdleMs(int ms) { m_idleMs = ms; }
    int OpenConnections() const { return m_open; }

    // A whole request has come on `socket`: its byte count starts again, and its idle time.
    static void RequestComplete(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void Guard(QTcpSocket* socket);

    std::optional<QSslConfiguration> m_tls;
    int m_open = 0;
    int m_idleMs = DefaultIdleMs;
};

} // namespace ryx
