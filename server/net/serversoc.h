#pragma once
// The server variant of CConnectSoc: handles each complete client message in place
// (HandleClientMessage) through a table of rules, one per message word, each with its handler.
// A handler runs under g_serverLock (the configuration's lock) unless its rule says otherwise, as
// "RYXPING"'s does (it reads nothing the lock guards); "PASSW" lets the lock go while the password
// is checked. Lives on its connection thread; only that thread calls its members, except
// SendToRequester, which its build threads reach through their BuildRequest.

#include "common/net/connectsoc.h"
#include "server/core/buildrequest.h"
#include "server/net/connectionidentity.h"

#include <QFile>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>
#include <vector>

namespace ryx {

struct ServerParts;

class CServerSoc : public CConnectSoc, public BuildReporter
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerSoc)
public:
    // Text buffers of the handling: a reply, an event line, a full "UPDP " chunk.
    static constexpr int ReplySize = 200;
    static constexpr int EventSize = 540;
    static constexpr int ChunkMessageSize = 5 + 512 + 1;
    // A TLS handshake not done in this time is given up.
    static constexpr int HandshakeTimeMs = 10000;

    // `identity` is this connection's, kept for it by its thread (or a test); it and `server`
    // outlive the socket. With `tls` the connection speaks TLS with that certificate and key.
    // A connection not logged in within LoginGraceTime of its start or of its last "ERRAUTH" to
    // a checked "PASSW" is closed ("No login from %s within %d s: connection closed"), as is a TLS
    // connection whose handshake is not done within 10 s.
    CServerSoc(ConnectionIdentity& identity, ServerParts& server, const QSslConfiguration* tls = nullptr,
               QObject* parent = nullptr);
    ~CServerSoc() override;

    // Handles one complete message (NUL-terminated) and sends its answers.
    void HandleClientMessage(const char* text);
    // Stop request of the main thread: detaches the builds, closes, writes no event line, and
    // emits stopped().
    void OnStopConnection();
    // Any thread: queues `text` to this connection; nothing once the server is closing.
    bool SendToRequester(const char* text) override;

    // True while this connection holds the client program file for a download.
    bool IsDownloading() const { return m_updateFile.isOpen() || m_windowFile.isOpen(); }

signals:
    // The connection was stopped: its thread ends now, not once a peer that reads nothing has let
    // the close drain (closed() comes then).
    void stopped();

protected:
    void OnMessage(const char* text) override;
    void OnClose() override;
    void OnTlsFailure(const QString& reason) override;

private:
    // One message's handling: its argument, the lock, and what is sent once the lock is let go.
    struct Handling;
    using Handler = void (CServerSoc::*)(Handling&);
    enum class Match
    {
        Whole,
        Prefix
    };
    enum class Locking
    {
        UnderLock,
        WithoutLock
    };
    // What the server does on one message word. A message matching no rule is answered "ERRCMD".
    struct Rule
    {
        const char* word;
        Match match;
        bool needsAuthorization; // refused with "ERRAUTH" before a successful "PASSW"
        Locking locking;
        Handler handler;
        // Runs before the lock is taken, on an authorized connection only: reads that must not
        // hold other connections up.
        Handler prepare = nullptr;
    };
    static const Rule s_rules[];
    static const Rule* FindRule(const char* text);

    void HandleLogin(Handling& handling);
    void HandlePassword(Handling& handling);
    void HandlePing(Handling& handling);
    void ReadClientOffer(Handling& handling);
    void HandleUpdateCheck(Handling& handling);
    void HandleBuild(Handling& handling);
    void HandleGetClient(Handling& handling);
    void HandleUpdateReady(Handling& handling);
    void HandleChunkAcknowledged(Handling& handling);
    // The newer messages (teamhandlers.cpp).
    void HandleCaps(Handling& handling);
    void HandleQueuedBuild(Handling& handling);
    void HandleHistory(Handling& handling);
    void HandleGetLog(Handling& handling);
    void HandleFollow(Handling& handling);
    void HandleCancel(Handling& handling);
    // Under the lock: the index of project `name` when it exists and the user may build it, else -1.
    int BuildableProject(const char* name) const;
    // Under the lock: the running build of the project the argument names, and its name; null
    // (the refusal said) when the project is not buildable or nothing runs.
    std::shared_ptr<BuildRequest> RunningBuildOf(Handling& handling, QByteArray* name);
    // A request of this connection's user for `project`, not yet given to a build.
    std::shared_ptr<BuildRequest> NewRequest(const char* project);
    // This connection takes part in `request` (as requester, follower or canceller) until it ends.
    void Track(const std::shared_ptr<BuildRequest>& request);
    // Every KeepAliveInterval while a request of this connection waits in a queue.
    void SayQueuePositions();
    void HandleSignatureRequest(Handling& handling);
    // The windowed download (windoweddownload.cpp).
    void HandleWindowedDownload(Handling& handling);
    void HandleWindowAck(Handling& handling);
    // Sends chunks while the window has room, then "UPDWEND" once every byte is sent.
    void SendWindow();

    // Under the lock: the names of the projects the user may build, in the configuration's order.
    QList<QByteArray> ProjectNamesOf(int userId) const;
    // After the lock: "PRJLIST", a "PRJNAME" for each name, "EPRJLIST".
    void SendProjectList(const QList<QByteArray>& names);
    void SendNextChunk(bool first);
    void DetachBuilds();
    // The login grace time counts again from now (none with LoginGraceTime=0).
    void RestartLoginClock();
    void OnLoginTimeOver();
    void OnHandshakeTimeOver();

    QByteArray ClientProgramPath() const;
    // The client's address as event lines name it.
    QString PeerAddress() const;

    ConnectionIdentity& m_identity;
    ServerParts& m_server;
    // Builds this connection takes part in that may still run; a build that ended has let its
    // request go.
    std::vector<std::weak_ptr<BuildRequest>> m_pBuildRequests;
    // The connection announced "RYXCAPS": it gets the newer messages.
    bool m_bNewerClient = false;
    QTimer m_queueTimer; // while a request of this connection is queued
    QFile m_updateFile;  // the client program file, open only from "UPDREADY" to "UPDEND"
    // The windowed download: the file open from "GETCLIENTW" until its last chunk is sent; its
    // size, the bytes sent and the bytes the client said it has written.
    QFile m_windowFile;
    qint64 m_nWindowSize = 0;
    qint64 m_nWindowSent = 0;
    qint64 m_nWindowAcked = 0;
    bool m_bWindowDone = false; // "Client Update Done" said
    bool m_bStopping = false;
    bool m_bTls = false;
    int m_nLoginGraceTime = 0; // seconds; read once, when the connection starts
    QTimer m_loginClock;
    QTimer m_handshakeClock;
};

} // namespace ryx
