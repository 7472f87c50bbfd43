#include "server/net/serversoc.h"

#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "common/util/utils.h"
#include "common/util/versioninfo.h"
#include "server/core/serverparts.h"
#include "server/net/handling.h"
#include "server/net/logstream.h"
#include "server/net/peeraddress.h"
#include "server/pipeline/buildpipeline.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

namespace ryx {

namespace {

// Adds an event line cut to its 539-character buffer.
void Event(bool toFile, const QByteArray& text, EventPriority priority = EventPriority::Info)
{
    EventLog::Instance().AddEvent(text.left(CServerSoc::EventSize - 1).constData(), toFile, priority);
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

CServerSoc::CServerSoc(ConnectionIdentity& identity, ServerParts& server, const QSslConfiguration* tls, QObject* parent)
    : CConnectSoc(MakeSocket(tls), parent), m_identity(identity), m_server(server), m_bTls(tls != nullptr)
{
    connect(&m_queueTimer, &QTimer::timeout, this, &CServerSoc::SayQueuePositions);
    {
        std::lock_guard lock(m_server.config.Lock());
        m_nLoginGraceTime = m_server.config.LoginGraceTime;
    }
    // A peer that never logs in would keep its thread and descriptors for ever.
    m_loginClock.setSingleShot(true);
    connect(&m_loginClock, &QTimer::timeout, this, &CServerSoc::OnLoginTimeOver);
    RestartLoginClock();
    if (auto* tlsSocket = qobject_cast<QSslSocket*>(Socket())) {
        m_handshakeClock.setSingleShot(true);
        connect(&m_handshakeClock, &QTimer::timeout, this, &CServerSoc::OnHandshakeTimeOver);
        connect(tlsSocket, &QSslSocket::encrypted, &m_handshakeClock, &QTimer::stop);
        m_handshakeClock.start(HandshakeTimeMs);
    }
}

void CServerSoc::RestartLoginClock()
{
    if (m_nLoginGraceTime > 0)
        m_loginClock.start(std::chrono::seconds(m_nLoginGraceTime));
}

void CServerSoc::OnLoginTimeOver()
{
    if (m_identity.m_bAuthorized || !IsOpen())
        return;
    const QByteArray from = PeerAddress().toLatin1();
    Event(false, FormatText("No login from %s within %d s: connection closed", from.constData(), m_nLoginGraceTime),
          EventPriority::Warning);
    Close();
}

void CServerSoc::OnHandshakeTimeOver()
{
    const auto* tlsSocket = qobject_cast<QSslSocket*>(Socket());
    if (tlsSocket == nullptr || tlsSocket->isEncrypted() || !IsOpen())
        return;
    const QByteArray from = PeerAddress().toLatin1();
    Event(true,
          FormatText("TLS handshake with %s not done within %d s: connection closed", from.constData(),
                     HandshakeTimeMs / 1000),
          EventPriority::Warning);
    Close();
}

void CServerSoc::OnTlsFailure(const QString& reason)
{
    const QByteArray from = PeerAddress().toLatin1();
    Event(true, FormatText("TLS handshake with %s failed: %s", from.constData(), reason.toUtf8().constData()),
          EventPriority::Warning);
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

const CServerSoc::Rule CServerSoc::s_rules[] = {
    {proto::LOGIN, Match::Prefix, false, Locking::UnderLock, &CServerSoc::HandleLogin},
    {proto::PASSW, Match::Prefix, false, Locking::UnderLock, &CServerSoc::HandlePassword},
    // A ping reads only the server's version: it never waits behind other connections' work.
    {proto::RYXPING, Match::Whole, false, Locking::WithoutLock, &CServerSoc::HandlePing},
    // The client file is read before the lock is taken: reading it under g_serverLock held
    // every connection up for as long as the read took.
    {proto::CHKUPDT, Match::Whole, true, Locking::UnderLock, &CServerSoc::HandleUpdateCheck,
     &CServerSoc::ReadClientOffer},
    {proto::BUILD, Match::Prefix, true, Locking::UnderLock, &CServerSoc::HandleBuild},
    {proto::GETCLIENT, Match::Whole, true, Locking::UnderLock, &CServerSoc::HandleGetClient},
    {proto::UPDREADY, Match::Whole, true, Locking::UnderLock, &CServerSoc::HandleUpdateReady},
    {proto::UPDP_OK, Match::Whole, true, Locking::UnderLock, &CServerSoc::HandleChunkAcknowledged},
    {proto::RYXCAPS, Match::Prefix, true, Locking::UnderLock, &CServerSoc::HandleCaps},
    {proto::QBUILD, Match::Prefix, true, Locking::UnderLock, &CServerSoc::HandleQueuedBuild},
    // These wait for the build records' thread: they take the lock only to look up the rights.
    {proto::HISTORY, Match::Prefix, true, Locking::WithoutLock, &CServerSoc::HandleHistory},
    {proto::GETLOG, Match::Prefix, true, Locking::WithoutLock, &CServerSoc::HandleGetLog},
    {proto::FOLLOW, Match::Prefix, true, Locking::UnderLock, &CServerSoc::HandleFollow},
    {proto::CANCEL, Match::Prefix, true, Locking::UnderLock, &CServerSoc::HandleCancel},
    // Reads only RyxClient.sig beside the client program: nothing the lock guards.
    {proto::GETSIG, Match::Whole, true, Locking::WithoutLock, &CServerSoc::HandleSignatureRequest},
    // The windowed download reads only the client program file: nothing the lock guards.
    {proto::GETCLIENTW, Match::Whole, true, Locking::WithoutLock, &CServerSoc::HandleWindowedDownload},
    {proto::UPDWACK, Match::Prefix, true, Locking::WithoutLock, &CServerSoc::HandleWindowAck},
};

const CServerSoc::Rule* CServerSoc::FindRule(const char* text)
{
    for (const Rule& rule : s_rules)
        if (rule.match == Match::Whole ? proto::IsWhole(text, rule.word) : proto::HasPrefix(text, rule.word))
            return &rule;
    return nullptr;
}

void CServerSoc::HandleClientMessage(const char* text)
{
    Handling handling;
    const Rule* rule = FindRule(text);
    const bool refused = rule != nullptr && rule->needsAuthorization && !m_identity.m_bAuthorized;
    if (rule != nullptr) {
        handling.argument = proto::Rest(text, rule->word);
        if (rule->prepare != nullptr && !refused)
            (this->*rule->prepare)(handling);
    }
    if (rule == nullptr || rule->locking == Locking::UnderLock)
        handling.lock = std::unique_lock(m_server.config.Lock());
    if (rule == nullptr) {
        Event(false, FormatText("unknown cmd received: %s", text));
        proto::UnknownCommandReply(handling.reply, ReplySize, text);
    } else if (refused) {
        CopyCut(handling.reply, proto::ERRAUTH, ReplySize);
    } else {
        (this->*rule->handler)(handling);
    }
    if (handling.lock.owns_lock())
        handling.lock.unlock();
    if (handling.projectList)
        SendProjectList(*handling.projectList);
    if (handling.reply[0] != '\0')
        AsyncSendBuff(handling.reply, int(std::strlen(handling.reply)));
}

void CServerSoc::HandleLogin(Handling& handling)
{
    ConnectionIdentity& user = m_identity;
    CopyCut(user.m_szLogin, handling.argument, sizeof user.m_szLogin);
    // A logged-in connection that logs in again has its grace time again.
    if (user.m_bAuthorized)
        RestartLoginClock();
    user.m_bAuthorized = false;
    user.m_nUserId = 0;
    Event(true, FormatText("user %s is logging...", user.m_szLogin));
    if (!m_bTls && m_server.context.tlsPort != 0)
        Event(true,
              FormatText("user %s logs in over the plain port from %s: the password travels in clear "
                         "(TLS listens on port %d)",
                         user.m_szLogin, PeerAddress().toLatin1().constData(), m_server.context.tlsPort),
              EventPriority::Warning);
    CopyCut(handling.reply, proto::WPASS, ReplySize);
}

void CServerSoc::HandlePassword(Handling& handling)
{
    ConnectionIdentity& user = m_identity;
    ServerConfig& config = m_server.config;
    // Refused without a check: a storm of guesses costs no hashing.
    const QString peer = PeerAddress();
    const int limit = config.LoginFailLimit;
    const int window = config.LoginFailWindow;
    if (limit > 0 && m_server.logins.IsBlocked(peer)) {
        SendToRequester(proto::ERRAUTH);
        return;
    }
    CopyCut(user.m_szPassword, handling.argument, sizeof user.m_szPassword);
    const std::vector<LoginCandidate> candidates = config.FindLoginCandidates(user.m_szLogin);
    // The hash is slow by design: every other connection goes on meanwhile. Guesses sent at
    // once from one address count before their checks end: beyond the limit a check waits for
    // one of them (holding no lock), and is refused when the refusal begins meanwhile.
    handling.lock.unlock();
    const bool checked = m_server.logins.BeginCheck(peer, limit, window);
    const int id = checked ? ServerConfig::VerifyCandidates(candidates, user.m_szPassword) : 0;
    sodium_memzero(user.m_szPassword, sizeof user.m_szPassword);
    handling.lock.lock();
    if (!checked) {
        SendToRequester(proto::ERRAUTH);
        return;
    }
    if (id == 0) {
        SendToRequester(proto::ERRAUTH);
        // The user may take the grace time again to type the password anew (not while the
        // address is refused: guesses there cost nothing and must not keep the connection).
        RestartLoginClock();
        const QByteArray from = peer.toLatin1();
        Event(true, FormatText("Bad login/password from %s", from.constData()), EventPriority::Warning);
        if (m_server.logins.EndCheck(peer, true, limit, window))
            Event(
                true,
                FormatText("Too many failed logins from %s: its logins are refused for %d s", from.constData(), window),
                EventPriority::Warning);
        return;
    }
    m_server.logins.EndCheck(peer, false, limit, window);
    Event(true, FormatText("%s - user authorized", user.m_szLogin));
    user.m_nUserId = id;
    char line[ReplySize];
    proto::HelloReply(line, ReplySize, config.GetUserFullName(id).constData());
    AsyncSendBuff(line, int(std::strlen(line)));
    SendToRequester(proto::ServerVersionReply(line, ReplySize, m_server.context.version));
    // The list is taken under the lock and sent after it.
    handling.projectList = ProjectNamesOf(id);
    user.m_bAuthorized = true;
    m_loginClock.stop();
}

void CServerSoc::HandlePing(Handling&)
{
    char line[ReplySize];
    SendToRequester(proto::PingReply(line, ReplySize, m_server.context.version));
}

void CServerSoc::ReadClientOffer(Handling& handling)
{
    handling.offer = m_server.context.clientOffer.Read(m_server.context.clientProgramPath);
}

void CServerSoc::HandleUpdateCheck(Handling& handling)
{
    const ServerConfig& config = m_server.config;
    // A file without a version record offers the configured build.
    const int build = handling.offer.hasRecord ? handling.offer.build : config.ClientBuild;
    char line[ReplySize];
    SendToRequester(proto::ClientOfferReply(line, ReplySize, build, handling.offer.size, config.ClientUrl));
}

void CServerSoc::HandleBuild(Handling& handling)
{
    std::shared_ptr<BuildRequest> request = NewRequest(handling.argument);
    Track(request);
    StartBuildThread(m_server, std::move(request));
}

void CServerSoc::HandleGetClient(Handling&)
{
    Event(true, QByteArrayLiteral("User asked for client update"));
    SendToRequester(proto::UPDSTART_MSG);
}

void CServerSoc::HandleUpdateReady(Handling&)
{
    // A second "UPDREADY" starts the download over.
    m_updateFile.close();
    m_updateFile.setFileName(m_server.context.clientProgramPath);
    if (m_updateFile.open(QIODevice::ReadOnly)) {
        SendNextChunk(true);
    } else {
        Event(true, FormatText("Cannot open file for sending: %s", ClientProgramPath().constData()),
              EventPriority::Error);
        SendToRequester(proto::UPDEND);
    }
}

void CServerSoc::HandleChunkAcknowledged(Handling&)
{
    // Without a download open there is no chunk to send: the client is told the end.
    if (m_updateFile.isOpen())
        SendNextChunk(false);
    else
        SendToRequester(proto::UPDEND);
}

void CServerSoc::HandleSignatureRequest(Handling&)
{
    const QByteArray signature = OfferedClientSignature(m_server.context.clientProgramPath);
    SendToRequester(signature.isEmpty() ? QByteArray(proto::UPDSIG).constData()
                                        : (QByteArray(proto::UPDSIG_) + signature).constData());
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
        SendToRequester(ProjectNameReply(line, ReplySize, name.constData()));
    }
    AsyncSendBuff(EPRJLIST, int(std::strlen(EPRJLIST)));
}

void CServerSoc::SendNextChunk(bool first)
{
    unsigned char bytes[proto::ChunkBytes];
    const qint64 count = m_updateFile.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (count > 0) {
        constexpr int prefix = int(sizeof proto::UPDP) - 1;
        char message[ChunkMessageSize];
        std::memcpy(message, proto::UPDP, prefix);
        const int length = proto::EncodeChunk(bytes, int(count), message + prefix, false);
        AsyncSendBuff(message, prefix + length);
        return;
    }
    // The end, a read error, or a file that holds no bytes: the file is let go at once so that
    // other connections (and the operator replacing it) are not held up.
    m_updateFile.close();
    SendToRequester(proto::UPDEND);
    // A read error is no finished update; the client checks the size it was offered.
    if (count < 0)
        Event(true, FormatText("Cannot read file for sending: %s", ClientProgramPath().constData()),
              EventPriority::Error);
    else if (!first)
        Event(true, QByteArrayLiteral("Client Update Done"));
}

void CServerSoc::DetachBuilds()
{
    m_queueTimer.stop();
    // Under the lock: a request that nobody waits for any more leaves its queue before another
    // connection could join it.
    std::lock_guard lock(m_server.config.Lock());
    for (const std::weak_ptr<BuildRequest>& weak : m_pBuildRequests)
        if (std::shared_ptr<BuildRequest> request = weak.lock())
            request->Detach(this);
    m_pBuildRequests.clear();
    m_server.builds.DropAbandoned();
}

void CServerSoc::OnClose()
{
    qDeleteAll(findChildren<CLogStream*>(Qt::FindDirectChildrenOnly));
    DetachBuilds();
    m_updateFile.close();
    m_windowFile.close();
    if (m_bStopping)
        return;
    if (m_identity.m_szLogin[0] != '\0')
        Event(false, FormatText("%s disconnected", m_identity.m_szLogin));
    else
        Event(false, QByteArrayLiteral("Unauthenticated user disconnected"));
}

void CServerSoc::OnStopConnection()
{
    m_bStopping = true;
    DetachBuilds();
    m_updateFile.close();
    m_windowFile.close();
    Close();
    // The thread ends now, not after a peer that reads nothing has let the close drain.
    emit stopped();
}

} // namespace ryx
