#pragma once
// The listening socket and the list of live connection threads. Lives on the main thread; the
// server runtime owns one.

#include "server/net/serverthread.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>

#include <memory>
#include <vector>

namespace ryx {

class CServerListener;
struct ServerParts;

// Accepts connections and hands each descriptor to a new connection thread; `tls` for the
// listener whose connections speak TLS.
class CListenSoc : public QTcpServer
{
    Q_OBJECT
public:
    CListenSoc(CServerListener* owner, bool tls);

    // After listen(): accepts on a notifier of its own, which sees accept()'s errno; Qt's own
    // loop keeps the first error for good and pauses after every later burst. When accept()
    // fails otherwise than for want of a queued connection, accepting pauses for AcceptPauseMs.
    void StartAccepting();
    // Before close().
    void StopAccepting();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void AcceptAll();

    CServerListener* m_pOwner;
    bool m_bTls;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    QTimer m_pause;
};

class CServerListener : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerListener)
public:
    // The system's largest listen backlog (net.core.somaxconn, else SOMAXCONN): a burst of
    // connects waits in the queue instead of being dropped by the kernel.
    static int Backlog();
    static constexpr int StopWaitMs = 5000;
    // At most one line about refused connections in this time.
    static constexpr int RefusalReportMs = 10000;
    // How long accepting pauses after accept() failed (no descriptor left, as a rule).
    static constexpr int AcceptPauseMs = 500;
    // How long after the last connection's end the freed memory is given back to the system.
    static constexpr int TrimDelayMs = 200;

    // Connections at once that `descriptorLimit` leaves room for: two descriptors each (the
    // socket and its thread's wake-up), beside an eighth of the limit (at least 128) kept for
    // builds, log files and the rest. `configured` (MaxConnections) when set, but never more.
    static int ConnectionLimit(int configured, long long descriptorLimit);

    // Every connection serves `server`, which outlives the listener.
    explicit CServerListener(ServerParts& server, QObject* parent = nullptr);
    // Stops what still runs (bounded as StopAllConnections).
    ~CServerListener() override;

    // Before listening: the address both listeners bind to (ListenAddress); by default every one.
    void SetAddress(const QHostAddress& address) { m_address = address; }

    // Listens on the address at `port` with the system's largest backlog. On failure shows the notice
    // "Cannot start Listen Socket,\r\nCheck your preferences !", writes the event line
    // "Cannot listen on port %d: <reason>" and returns false.
    bool StartListening(int port);
    quint16 ListeningPort() const;
    // The TLS listener on `port`, its connections set up with `tls` (certificate and key); on
    // failure as StartListening, with "Cannot listen on TLS port %d: <reason>".
    bool StartTlsListening(int port, const QSslConfiguration& tls);
    quint16 TlsListeningPort() const;
    // Why the last StartListening failed, in the system's words ("Address already in use").
    QString ListenError() const { return m_listenError; }

    // Before listening: the MaxConnections setting (0: derived from this process's descriptor
    // limit, as ConnectionLimit). A connection beyond the limit is closed at once, with the event
    // line "Too many connections (MaxConnections=%d): %d refused" at most every 10 s.
    void SetMaxConnections(int configured);
    int MaxConnections() const { return m_nMaxConnections; }

    // Closes the listening socket, asks every live connection thread to stop and waits at most
    // 5000 ms for all of them to end.
    void StopAllConnections();

    // Thread started/ended notifications; queued here by the connection threads.
    void OnThreadStarted(ThreadId id);
    void OnThreadEnded(ThreadId id);

    const std::vector<ThreadId>& ThreadIds() const { return m_threadIds; }
    bool IsStopping() const { return m_bStopping; }
    // g_allThreadsEnded and g_nLiveThreads of this listener's connection threads.
    const CThreadsEndedEvent& AllThreadsEnded() const { return *m_pAllThreadsEnded; }

signals:
    // A connection was taken on or has ended; `live` are the connections now.
    void ConnectionsChanged(int live);

private:
    friend class CListenSoc;
    void Accept(qintptr socketDescriptor, bool tls);
    bool Listen(CListenSoc& socket, int port, const QString& what);
    // accept() failed with `error`: the event line "Cannot accept connections: <reason>", once
    // until a connection is accepted again.
    void OnAcceptFailed(int error);
    void ReportRefused();

    ServerParts& m_server;
    const std::shared_ptr<CThreadsEndedEvent> m_pAllThreadsEnded = std::make_shared<CThreadsEndedEvent>();
    CListenSoc m_listenSocket{this, false};
    CListenSoc m_tlsListenSocket{this, true};
    std::shared_ptr<const QSslConfiguration> m_pTls;
    QHostAddress m_address{QHostAddress::Any};
    // Main thread only: ids in start order, and the threads still reachable by id.
    std::vector<ThreadId> m_threadIds;
    QHash<ThreadId, QPointer<CServerThread>> m_threads;
    bool m_bStopping = false;
    QString m_listenError;
    int m_nMaxConnections = 0;
    int m_nRefused = 0;            // refused since the last line about them
    QTimer m_refusalReport;        // runs while a line about refusals was written in the last 10 s
    QTimer m_trim;                 // gives the memory of ended connections back, once a burst of ends is over
    bool m_bAcceptFailing = false; // accept() failed and nothing was accepted since
};

} // namespace ryx
