#pragma once
// The server variant of CConnectSoc: handles each complete client message in place
// (HandleClientMessage) under g_serverLock. Lives on its connection thread; only that thread
// calls its members, except AsyncSendBuff, which build threads reach through SendToClient.

#include "common/net/connectsoc.h"

#include <QFile>

#include <memory>
#include <vector>

namespace ryx {

class CUserThread;
struct BuildRequest;

class CServerSoc : public CConnectSoc
{
    Q_OBJECT
    Q_DISABLE_COPY(CServerSoc)
public:
    // Text buffers of the handling: a reply, an event line, a full "UPDP " chunk.
    static constexpr int ReplySize = 200;
    static constexpr int EventSize = 540;
    static constexpr int ChunkMessageSize = 5 + 512 + 1;

    // `owner` carries this connection's identity; it outlives the socket.
    explicit CServerSoc(CUserThread* owner, QObject* parent = nullptr);
    ~CServerSoc() override;

    CUserThread* OwnerThread() const { return m_pOwnerThread; }

    // Handles one complete message (NUL-terminated) and sends its answers.
    void HandleClientMessage(const char* text);
    // Stop request of the main thread: detaches the builds, closes, writes no event line.
    void OnStopConnection();

    // True while this connection holds the client program file for a download.
    bool IsDownloading() const { return m_updateFile.isOpen(); }

protected:
    void OnMessage(const char* text) override;
    void OnClose() override;

private:
    void SendProjectList();
    void SendNextChunk(bool first);
    void DetachBuilds();

    CUserThread* m_pOwnerThread;
    // Builds started here that may still run; a build that ended has let its request go.
    std::vector<std::weak_ptr<BuildRequest>> m_pBuildRequests;
    QFile m_updateFile; // the client program file, open only from "UPDREADY" to "UPDEND"
    bool m_bStopping = false;
};

} // namespace ryx
