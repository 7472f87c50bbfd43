#include "server/net/listener.h"

#include "common/util/eventlog.h"
#include "server/core/serverparts.h"
#include "server/net/peeraddress.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ryx {

namespace {

// The system's text for the errors a bind or listen gives; Qt's own wording for the rest.
QString ListenFailure(const QTcpServer& socket)
{
    // Qt's error is mapped back to the errno it stands for, so that strerror gives the wording an
    // operator knows from other programs.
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

// Each connection is a thread, and by default each thread that allocates gets a malloc arena of
// its own (up to 8 per core): an idle connection cost 68 KiB instead of 54, and the memory of
// ended connections stayed spread over a hundred arenas. Set before main, before any thread runs.
struct ConnectionMemory
{
    static constexpr int Arenas = 4;
    ConnectionMemory() { ::mallopt(M_ARENA_MAX, Arenas); }
};
const ConnectionMemory g_connectionMemory;

} // namespace

int CServerListener::Backlog()
{
    QFile limit(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (limit.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The file holds a number and a line break, as "4096\n", hence the trim; text that is no
        // positive number falls through to the constant.
        const int value = limit.readAll().trimmed().toInt(&ok);
        if (ok && value > 0)
            return value;
    }
    return SOMAXCONN;
}

int CServerListener::ConnectionLimit(int configured, long long descriptorLimit)
{
    // With 1024 descriptors and nothing configured, 128 are reserved and (1024 - 128) / 2 = 448
    // connections fit. With 100 the room would be negative, so the clamp leaves one; an unlimited
    // process is cut to INT_MAX so that the result fits an int.
    const long long reserve = std::max(128LL, descriptorLimit / 8);
    const long long room = std::clamp((descriptorLimit - reserve) / 2, 1LL, static_cast<long long>(INT_MAX));
    return configured > 0 ? int(std::min<long long>(configured, room)) : int(room);
}

CListenSoc::CListenSoc(CServerListener* owner, bool tls) : m_pOwner(owner), m_bTls(tls)
{
    m_pause.setSingleShot(true);
    m_pause.setInterval(CServerListener::AcceptPauseMs);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        // The notifier is gone if accepting was stopped meanwhile. Otherwise the queue is drained
        // at once, as connections may have gathered during the pause.
        if (m_pNotifier) {
            m_pNotifier->setEnabled(true);
            AcceptAll();
        }
    });
}

void CListenSoc::StartAccepting()
{
    // Qt's own notifier is silenced first; otherwise two loops would accept from the same socket.
    pauseAccepting();
    m_pNotifier = std::make_unique<QSocketNotifier>(socketDescriptor(), QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, &CListenSoc::AcceptAll);
}

void CListenSoc::StopAccepting()
{
    m_pause.stop();
    m_pNotifier.reset();
}

void CListenSoc::AcceptAll()
{
    // The notifier is tested on each round, because accepting may be stopped from within Accept,
    // whose signal runs the receivers' code.
    while (m_pNotifier) {
        // Close-on-exec keeps the client's socket out of programs the server starts; an inherited
        // copy would hold the connection open after the server closed its own.
        const int descriptor = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0) {
            m_pOwner->Accept(descriptor, m_bTls);
            continue;
        }
        // ECONNABORTED: a peer that gave up while it waited in the queue.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // The queue is empty, which is the normal way out; the notifier wakes this again.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Without a descriptor the next try would fail at once: accepting waits a moment.
        m_pOwner->OnAcceptFailed(errno);
        m_pNotifier->setEnabled(false);
        m_pause.start();
        return;
    }
}

void CListenSoc::incomingConnection(qintptr socketDescriptor)
{
    // Only Qt's own accept loop calls this, and StartAccepting pauses that loop; a connection that
    // came this way is still treated like the others.
    m_pOwner->Accept(socketDescriptor, m_bTls);
}

CServerListener::CServerListener(ServerParts& server, QObject* parent) : QObject(parent), m_server(server)
{
    SetMaxConnections(0);
    m_refusalReport.setSingleShot(true);
    m_refusalReport.setInterval(RefusalReportMs);
    connect(&m_refusalReport, &QTimer::timeout, this, [this] {
        if (m_nRefused > 0)
            ReportRefused();
    });
    m_trim.setSingleShot(true);
    m_trim.setInterval(TrimDelayMs);
    connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
}

CServerListener::~CServerListener()
{
    // The connection threads use m_server, so they are asked to end before the listener goes,
    // unless that was done already.
    if (!m_bStopping)
        StopAllConnections();
}

void CServerListener::SetMaxConnections(int configured)
{
    struct rlimit limit = {};
    // If the limit cannot be read, 1024 is assumed; "unlimited" becomes the largest number, which
    // ConnectionLimit cuts down.
    const long long descriptors = ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ? 1024
                                  : limit.rlim_cur == RLIM_INFINITY       ? LLONG_MAX
                                                                          : static_cast<long long>(limit.rlim_cur);
    m_nMaxConnections = ConnectionLimit(configured, descriptors);
    // For example, 500 configured with 1024 descriptors gives 448 and this warning; a configured 0
    // never warns.
    if (configured > m_nMaxConnections)
        AddEvent(QStringLiteral("MaxConnections=%1 is more than %2 open descriptors allow: at most %3 connections")
                     .arg(configured)
                     .arg(descriptors)
                     .arg(m_nMaxConnections),
                 true, EventPriority::Warning);
}

void CServerListener::ReportRefused()
{
    AddEvent(
        QStringLiteral("Too many connections (MaxConnections=%1): %2 refused").arg(m_nMaxConnections).arg(m_nRefused),
        true, EventPriority::Warning);
    // The count starts anew with each line: the first refusal is written as 1, and 40 more in the
    // next ten seconds make one line saying 40.
    m_nRefused = 0;
    m_refusalReport.start();
}

void CServerListener::OnAcceptFailed(int error)
{
    // Accepting is retried after each pause, so a lasting shortage would otherwise write the same
    // line twice a second. Accept clears the flag.
    if (!m_bAcceptFailing)
        AddEvent(QStringLiteral("Cannot accept connections: %1").arg(QString::fromLocal8Bit(std::strerror(error))),
                 true, EventPriority::Error);
    m_bAcceptFailing = true;
}

bool CServerListener::StartListening(int port)
{
    return Listen(m_listenSocket, port, QString());
}

bool CServerListener::StartTlsListening(int port, const QSslConfiguration& tls)
{
    // Stored before listening, because Accept hands this pointer to each TLS connection's thread;
    // the shared, constant copy lives as long as any of them needs it.
    m_pTls = std::make_shared<const QSslConfiguration>(tls);
    return Listen(m_tlsListenSocket, port, QStringLiteral("TLS "));
}

bool CServerListener::Listen(CListenSoc& socket, int port, const QString& what)
{
    // The backlog takes effect in listen(), so it has to be set before.
    socket.setListenBacklogSize(Backlog());
    // The range is tested before the cast: 65536 would become 0 as a quint16, and port 0 lets the
    // system pick a port.
    const bool listening = port > 0 && port <= 65535 && socket.listen(m_address, quint16(port));
    if (!listening) {
        m_listenError = port > 0 && port <= 65535 ? ListenFailure(socket) : QStringLiteral("not a TCP port");
        m_server.ShowNotice(QStringLiteral("Cannot start Listen Socket,\r\nCheck your preferences !"), true);
        // The prefix "TLS " carries its own space, as it stands directly before "port" in the
        // text.
        AddEvent(QStringLiteral("Cannot listen on %1port %2: %3").arg(what).arg(port).arg(m_listenError), true,
                 EventPriority::Error);
        return false;
    }
    m_listenError.clear();
    socket.StartAccepting();
    const QString on =
        m_address == QHostAddress::Any ? QString() : QStringLiteral(", address %1").arg(m_address.toString());
    if (what.isEmpty())
        AddEvent(QStringLiteral("Server started Listening, Port: %1%2").arg(port).arg(on), true);
    else
        AddEvent(QStringLiteral("Server started Listening with TLS, Port: %1%2").arg(port).arg(on), true);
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
    // Cleared even when the connection is then refused: accept() itself worked, so its next
    // failure is news again.
    m_bAcceptFailing = false;
    // Each connection costs a thread and descriptors: past the limit it is closed before either.
    if (m_pAllThreadsEnded->LiveThreads() >= m_nMaxConnections) {
        ::close(int(socketDescriptor));
        ++m_nRefused;
        // A running timer means a line was written a moment ago; this refusal is then only
        // counted, and the timer reports it.
        if (!m_refusalReport.isActive())
            ReportRefused();
        return;
    }
    // Read before the thread owns the descriptor.
    const QString peer = PeerAddressOf(socketDescriptor);
    // The TLS configuration tells the thread which kind of connection to serve; null means plain.
    auto* thread = new CServerThread(socketDescriptor, m_pAllThreadsEnded, m_server, tls ? m_pTls : nullptr);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Queued to this thread by Qt from the connection thread's start and end; the calls are made
    // here, so nothing built on the connection thread crosses over (dropped if this listener is gone).
    const ThreadId id = thread->Id();
    // The lambdas take the id and not the pointer, since the thread object may be deleted before
    // the queued call runs.
    connect(thread, &QThread::started, this, [this, id] { OnThreadStarted(id); });
    connect(thread, &QThread::finished, this, [this, id] { OnThreadEnded(id); });
    thread->start();
    if (!thread->isRunning() && !thread->isFinished()) {
        // The thread could not be created: the connection is dropped, nothing is shown.
        ::close(int(socketDescriptor));
        // A thread that never ran emits no finished signal, so deleteLater would not come; both
        // the descriptor and the object are released here.
        delete thread;
        return;
    }
    m_threads.insert(id, thread);
    AddEvent(QStringLiteral("New client connected... from %1").arg(peer), false);
    emit ConnectionsChanged(int(m_threads.size()));
}

void CServerListener::OnThreadStarted(ThreadId id)
{
    m_threadIds.push_back(id);
}

void CServerListener::OnThreadEnded(ThreadId id)
{
    m_threads.remove(id);
    emit ConnectionsChanged(int(m_threads.size()));
    // Freed pages stay with the process until trimmed; one trim after each burst of ends.
    m_trim.start();
    if (m_bStopping)
        return;
    const auto it = std::find(m_threadIds.begin(), m_threadIds.end(), id);
    if (it != m_threadIds.end())
        m_threadIds.erase(it);
}

void CServerListener::StopAllConnections()
{
    // Set first, so that the destructor does not stop everything a second time.
    m_bStopping = true;
    for (CListenSoc* socket : {&m_listenSocket, &m_tlsListenSocket}) {
        // The notifier watches the socket's descriptor, so it has to go before close() gives that
        // descriptor up.
        socket->StopAccepting();
        socket->close();
    }
    // Every thread still reachable is asked, also one whose start notice is still on its way:
    // otherwise it would hold up the close for the whole wait.
    for (const QPointer<CServerThread>& thread : std::as_const(m_threads))
        if (thread)
            thread->StopConnection();
    // The wait is bounded: a thread that does not end in time delays the close by five seconds at
    // most.
    m_pAllThreadsEnded->Wait(StopWaitMs);
}

} // namespace ryx
