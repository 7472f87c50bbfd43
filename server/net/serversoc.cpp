#include "server/net/serversoc.h"

#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"
#include "server/pipeline/buildpipeline.h"
#include "server/core/serverparts.h"
#include "server/net/peeraddress.h"
#include "server/net/serverthread.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace ryx {

namespace {

// Adds an event line cut to its 539-character buffer.
void Event(bool toFile, const QByteArray& text)
{
    EventLog::Instance().AddEvent(text.left(CServerSoc::EventSize - 1).constData(), toFile);
}

} // namespace

namespace {

QTcpSocket* MakeSocket(const QSslConfiguration* tls)
{
    if (!tls)
        return new QTcpSocket;
    auto* socket = new QSslSocket;
    socket->setSslConfiguration(*tls);
    return socket;
}

} // namespace

CServerSoc::CServerSoc(CUserThread* owner, ServerParts& server, const QSslConfiguration* tls, QObject* parent)
    : CConnectSoc(MakeSocket(tls), parent), m_pOwnerThread(owner), m_server(server), m_bTls(tls != nullptr)
{
}

void CServerSoc::OnTlsFailure(const QString& reason)
{
    const QByteArray from = PeerAddress().toLatin1();
    Event(true, FormatText("TLS handshake with %s failed: %s", from.constData(), reason.toUtf8().constData()));
}

QString CServerSoc::PeerAddress() const
{
    return PeerAddressText(Socket()->peerAddress());
}

QByteArray CServerSoc::ClientProgramPath() const
{
    return QFile::encodeName(m_server.context.clientProgramPath);
}

bool CServerSoc::SendToRequester(const char* text)
{
    if (!m_server.context.running)
        return false;
    SendToClient(this, text);
    return true;
}

CServerSoc::~CServerSoc()
{
    // No build may reach this object once it is gone.
    DetachBuilds();
}

void CServerSoc::OnMessage(const char* text)
{
    HandleClientMessage(text);
}

void CServerSoc::HandleClientMessage(const char* text)
{
    using namespace proto;
    CUserThread& user = *m_pOwnerThread;
    ServerConfig& config = m_server.config;
    char reply[ReplySize] = {};
    // The client file is read before the lock is taken: reading it under g_serverLock held
    // every connection up for as long as the read took.
    ClientFileOffer::Offer offer;
    if (user.m_bAuthorized && IsWhole(text, proto::CHKUPDT))
        offer = m_server.context.clientOffer.Read(m_server.context.clientProgramPath);
    // A ping reads only the server's version: it never waits behind other connections' work.
    if (IsWhole(text, RYXPING)) {
        const int* v = m_server.context.version;
        char line[ReplySize];
        CopyCut(line, FormatText("LOG PING OK, Server version %d.%02d.%02d.%d", v[0], v[1], v[2], v[3]).constData(),
                int(sizeof line));
        SendToRequester(line);
        return;
    }
    // A login's list is taken under the lock and sent after it.
    std::optional<QList<QByteArray>> projectList;
    {
        std::unique_lock lock(config.Lock());
        const bool needsAuthorization = IsWhole(text, CHKUPDT) || HasPrefix(text, BUILD) || IsWhole(text, GETCLIENT) ||
                                        IsWhole(text, UPDREADY) || IsWhole(text, UPDP_OK);
        if (HasPrefix(text, LOGIN)) {
            CopyCut(user.m_szLogin, Rest(text, LOGIN), sizeof user.m_szLogin);
            user.m_bAuthorized = false;
            user.m_nUserId = 0;
            Event(true, FormatText("user %s is logging...", user.m_szLogin));
            if (!m_bTls && m_server.context.tlsPort != 0)
                Event(true, FormatText("user %s logs in over the plain port from %s: the password travels in clear "
                                       "(TLS listens on port %d)",
                                       user.m_szLogin, PeerAddress().toLatin1().constData(), m_server.context.tlsPort));
            CopyCut(reply, WPASS, sizeof reply);
        } else if (HasPrefix(text, PASSW) && config.LoginFailLimit > 0 && m_server.logins.IsBlocked(PeerAddress())) {
            // Refused without a check: a storm of guesses costs no hashing.
            SendToRequester(ERRAUTH);
        } else if (HasPrefix(text, PASSW)) {
            CopyCut(user.m_szPassword, Rest(text, PASSW), sizeof user.m_szPassword);
            const std::vector<LoginCandidate> candidates = config.FindLoginCandidates(user.m_szLogin);
            // The hash is slow by design: every other connection goes on meanwhile.
            lock.unlock();
            const int id = ServerConfig::VerifyCandidates(candidates, user.m_szPassword);
            sodium_memzero(user.m_szPassword, sizeof user.m_szPassword);
            lock.lock();
            if (id != 0) {
                Event(true, FormatText("%s - user authorized", user.m_szLogin));
                user.m_nUserId = id;
                char line[ReplySize];
                CopyCut(line, FormatText("LOG Hello, %s", config.GetUserFullName(id).constData()).constData(),
                        int(sizeof line));
                AsyncSendBuff(line, int(std::strlen(line)));
                const int* v = m_server.context.version;
                CopyCut(line, FormatText("SRVVER %2d.%02d.%02d.%d", v[0], v[1], v[2], v[3]).constData(),
                        int(sizeof line));
                SendToRequester(line);
                projectList = ProjectNamesOf(id);
                user.m_bAuthorized = true;
            } else {
                SendToRequester(ERRAUTH);
                const QString peer = PeerAddress();
                const QByteArray from = peer.toLatin1();
                Event(true, FormatText("Bad login/password from %s", from.constData()));
                if (m_server.logins.RecordFailure(peer, config.LoginFailLimit, config.LoginFailWindow))
                    Event(true, FormatText("Too many failed logins from %s: its logins are refused for %d s",
                                           from.constData(), config.LoginFailWindow));
            }
        } else if (needsAuthorization && !user.m_bAuthorized) {
            CopyCut(reply, ERRAUTH, sizeof reply);
        } else if (IsWhole(text, CHKUPDT)) {
            // A file without a version record offers the configured build.
            const int build = offer.hasRecord ? offer.build : config.ClientBuild;
            const unsigned long size = offer.size;
            char line[ReplySize];
            CopyCut(line,
                    FormatText("CLIVER %d:%lu %s URL:%s", build, size, size != 0 ? SU_MARK : "", config.ClientUrl)
                        .constData(),
                    int(sizeof line));
            SendToRequester(line);
        } else if (HasPrefix(text, BUILD)) {
            auto request = std::make_shared<BuildRequest>();
            CopyCut(request->szProject, Rest(text, BUILD), sizeof request->szProject);
            CopyCut(request->szLogin, user.m_szLogin, sizeof request->szLogin);
            request->nUserId = user.m_nUserId;
            request->SetConnection(this);
            std::erase_if(m_pBuildRequests, [](const std::weak_ptr<BuildRequest>& r) { return r.expired(); });
            m_pBuildRequests.push_back(request);
            StartBuildThread(m_server, std::move(request));
        } else if (IsWhole(text, GETCLIENT)) {
            Event(true, QByteArrayLiteral("User asked for client update"));
            SendToRequester(UPDSTART_MSG);
        } else if (IsWhole(text, UPDREADY)) {
            // A second "UPDREADY" starts the download over.
            m_updateFile.close();
            m_updateFile.setFileName(m_server.context.clientProgramPath);
            if (m_updateFile.open(QIODevice::ReadOnly)) {
                SendNextChunk(true);
            } else {
                Event(true, FormatText("Cannot open file for sending: %s", ClientProgramPath().constData()));
                SendToRequester(UPDEND);
            }
        } else if (IsWhole(text, UPDP_OK)) {
            // Without a download open there is no chunk to send: the client is told the end.
            if (m_updateFile.isOpen())
                SendNextChunk(false);
            else
                SendToRequester(UPDEND);
        } else {
            Event(false, FormatText("unknown cmd received: %s", text));
            CopyCut(reply, FormatText("ERRCMD %s", text).constData(), int(sizeof reply));
        }
    }
    if (projectList)
        SendProjectList(*projectList);
    if (reply[0] != '\0')
        AsyncSendBuff(reply, int(std::strlen(reply)));
}

QList<QByteArray> CServerSoc::ProjectNamesOf(int userId) const
{
    const ServerConfig& config = m_server.config;
    // One pass over the rights instead of one walk per project: the list stays linear in size.
    const QHash<int, int> rights = config.FindRightsOfUser(userId);
    QList<QByteArray> names;
    names.reserve(config.Projects.size());
    for (const ProjectInfo& project : config.Projects)
        if (rights.value(project.Id, 0) != 0)
            names.append(QByteArray(project.Name));
    return names;
}

void CServerSoc::SendProjectList(const QList<QByteArray>& names)
{
    using namespace proto;
    AsyncSendBuff(PRJLIST, int(std::strlen(PRJLIST)));
    // Sends are queued in order, so the list goes straight through without pauses.
    for (const QByteArray& name : names) {
        char line[ReplySize];
        CopyCut(line, FormatText("PRJNAME %s", name.constData()).constData(), int(sizeof line));
        SendToRequester(line);
    }
    AsyncSendBuff(EPRJLIST, int(std::strlen(EPRJLIST)));
}

void CServerSoc::SendNextChunk(bool first)
{
    unsigned char bytes[proto::ChunkBytes];
    const qint64 count = m_updateFile.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (count > 0) {
        char message[ChunkMessageSize] = "UPDP ";
        const int length = proto::EncodeChunk(bytes, int(count), message + 5, false);
        AsyncSendBuff(message, 5 + length);
        return;
    }
    // The end, a read error, or a file that holds no bytes: the file is let go at once so that
    // other connections (and the operator replacing it) are not held up.
    m_updateFile.close();
    SendToRequester(proto::UPDEND);
    // A read error is no finished update; the client checks the size it was offered.
    if (count < 0)
        Event(true, FormatText("Cannot read file for sending: %s", ClientProgramPath().constData()));
    else if (!first)
        Event(true, QByteArrayLiteral("Client Update Done"));
}

void CServerSoc::DetachBuilds()
{
    for (const std::weak_ptr<BuildRequest>& weak : m_pBuildRequests)
        if (std::shared_ptr<BuildRequest> request = weak.lock())
            request->Detach();
    m_pBuildRequests.clear();
}

void CServerSoc::OnClose()
{
    DetachBuilds();
    m_updateFile.close();
    if (m_bStopping)
        return;
    const CUserThread& user = *m_pOwnerThread;
    if (user.m_szLogin[0] != '\0')
        Event(false, FormatText("%s disconnected", user.m_szLogin));
    else
        Event(false, QByteArrayLiteral("Unauthenticated user disconnected"));
}

void CServerSoc::OnStopConnection()
{
    m_bStopping = true;
    DetachBuilds();
    m_updateFile.close();
    Close();
    // The thread ends now, not after a peer that reads nothing has let the close drain.
    m_pOwnerThread->quit();
}

} // namespace ryx
