#pragma once
// The server variant of CConnectSoc: handles each complete client message in place
// (HandleClientMessage) under g_serverLock (the configuration's lock), except "RYXPING", which
// reads nothing the lock guards. Lives on its connection
// thread; only that thread calls its members, except SendToRequester, which its build threads
// reach through their BuildRequest.

#include "common/net/connectsoc.h"
#include "server/core/buildrequest.h"

#include <QFile>
#include <QSslConfiguration>

#include <memory>
#include <vector>

namespace ryx {

class CUserThread;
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

    // `owner` carries this connection's identity; it and `server` outlive the socket. With `tls`
    // the connection speaks TLS with that certificate and key.
    CServerSoc(CUserThread* owner, ServerParts& server, const QSslConfiguration* tls = nullptr,
               QObject* parent = nullptr);
    ~CServerSoc() override;

    CUserThread* OwnerThread() const { return m_pOwnerThread; }

    // Handles one complete message (NUL-terminated) and sends its answers.
    void HandleClientMessage(const char* text);
    // Stop request of the main thread: detaches the builds, closes, writes no event line.
    void OnStopConnection();
    // Any thread: queues `text` to this connection; nothing once the server is closing.
    bool SendToRequester(const char* text) override;

    // True while this connection holds the client program file for a download.
    bool IsDownloading() const { return m_updateFile.isOpen(); }

protected:
    void OnMessage(const char* text) override;
    void OnClose() override;
    void OnTlsFailure(const QString& reason) override;

private:
    // Under the lock: the names of the projects the user may build, in the configuration's order.
    QList<QByteArray> ProjectNamesOf(int userId) const;
    // After the lock: "PRJLIST", a "PRJNAME" for each name, "EPRJLIST".
    void SendProjectList(const QList<QByteArray>& names);
    void SendNextChunk(bool first);
    void DetachBuilds();

    QByteArray ClientProgramPath() const;
    // The client's address as event lines name it.
    QString PeerAddress() const;

    CUserThread* m_pOwnerThread;
    ServerParts& m_server;
    // Builds started here that may still run; a build that ended has let its request go.
    std::vector<std::weak_ptr<BuildRequest>> m_pBuildRequests;
    QFile m_updateFile; // the client program file, open only from "UPDREADY" to "UPDEND"
    bool m_bStopping = false;
    bool m_bTls = false;
};

} // namespace ryx
