/*
 * Sends a build's log to one connection, either as encoded chunks or as lines with the build's
 * messages in between. Pump does the sending on the stream's thread. The timer, the connection's
 * progress and messages from other threads only cause it to run, and it stops once enough bytes
 * are queued. Other threads touch just the inbox, under its lock; Pump moves that into m_pending,
 * which needs none.
 */
#include "server/net/logstream.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"

#include <limits>

namespace ryx {

namespace {

// Bytes sent ahead of what the peer has taken; more follows as it reads.
constexpr qint64 kPaceBytes = 256 * 1024;
// How often a log that is still being written is looked at again.
constexpr int kLookAgainMs = 200;
// Longer than the longest line the runner hands on (ProcessRun::MaxLine and its line break).
constexpr qint64 kReadBlock = 128 * 1024;

} // namespace

CLogStream::CLogStream(CConnectSoc& connection, Kind kind, const QString& path, std::shared_ptr<BuildRequest> build,
                       QObject* parent)
    : QObject(parent), m_connection(connection), m_kind(kind), m_path(path), m_pBuild(std::move(build))
{
    m_timer.setInterval(kLookAgainMs);
    connect(&m_timer, &QTimer::timeout, this, &CLogStream::Pump);
    // As the peer reads, the queue drains and the next part is sent without waiting for the timer.
    connect(&m_connection, &CConnectSoc::sendProgress, this, &CLogStream::PumpLater);
}

CLogStream::~CLogStream()
{
    // The build must not keep a pointer to a follower that is being destroyed.
    if (m_bFollowing)
        m_pBuild->Detach(this);
}

bool CLogStream::Begin()
{
    if (m_kind == Kind::Chunks) {
        if (!OpenLog())
            return false;
    } else {
        if (!m_pBuild->AddFollower(this))
            return false;
        m_bFollowing = true;
    }
    m_timer.start();
    PumpLater();
    return true;
}

bool CLogStream::SendToRequester(const char* text)
{
    return SendAfterLog(text, 0);
}

bool CLogStream::SendAfterLog(const char* text, qint64 logBytes)
{
    bool post = false;
    {
        std::lock_guard lock(m_inboxLock);
        m_inbox.emplace_back(logBytes, QByteArray(text));
        // One posted Pump serves any number of messages. Pump clears the flag under the same lock
        // as it empties the inbox, so a message added afterwards posts a new one.
        post = !m_bInboxPosted;
        m_bInboxPosted = true;
    }
    if (post)
        QMetaObject::invokeMethod(this, "Pump", Qt::QueuedConnection);
    return true;
}

void CLogStream::PumpLater()
{
    // Several progress signals before the next Pump are folded into one call.
    if (m_bPumpPosted)
        return;
    m_bPumpPosted = true;
    QMetaObject::invokeMethod(this, "Pump", Qt::QueuedConnection);
}

bool CLogStream::OpenLog()
{
    if (m_file.isOpen())
        return true;
    // A build may have no log yet; the path is then empty, and a later Pump asks again.
    if (m_kind == Kind::Lines)
        m_path = m_pBuild->LogPath();
    if (m_path.isEmpty())
        return false;
    m_file.setFileName(m_path);
    return m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool CLogStream::SendLines(qint64 limit)
{
    if (!OpenLog() || !m_file.seek(m_nOffset))
        return false;
    const QByteArray block = m_file.read(std::min(kReadBlock, limit - m_nOffset));
    // Only whole lines are sent. From "a\nbc" the line "a" goes out and the offset moves by 2;
    // "bc" is read again once its line break is there.
    const qsizetype last = block.lastIndexOf('\n');
    if (last < 0)
        return false;
    qsizetype from = 0;
    // The log's first line says whose build it is; the follower was told that already.
    if (m_nOffset == 0)
        from = block.indexOf('\n') + 1;
    while (from <= last) {
        const qsizetype to = block.indexOf('\n', from);
        const QByteArray message = BuildRequest::Message(proto::OUT, block.mid(from, to - from));
        m_connection.AsyncSendBuff(message.constData(), int(message.size()));
        from = to + 1;
    }
    m_nOffset += last + 1;
    return true;
}

bool CLogStream::SendChunk()
{
    if (!m_file.seek(m_nOffset))
        return false;
    const QByteArray piece = m_file.read(proto::LogChunkBytes);
    if (piece.isEmpty())
        return false;
    const QByteArray message = proto::LOGDATA + piece.toBase64();
    m_connection.AsyncSendBuff(message.constData(), int(message.size()));
    m_nOffset += piece.size();
    return true;
}

void CLogStream::Pump()
{
    m_bPumpPosted = false;
    if (m_bDone)
        return;
    if (!m_connection.IsOpen()) {
        Finish();
        return;
    }
    {
        std::lock_guard lock(m_inboxLock);
        for (auto& message : m_inbox)
            m_pending.push_back(std::move(message));
        m_inbox.clear();
        m_bInboxPosted = false;
    }
    while (!m_bDone && m_connection.QueuedBytes() < kPaceBytes) {
        if (m_kind == Kind::Chunks) {
            // Asked before the read: a build that had ended has written everything.
            const bool ended = !m_pBuild || m_pBuild->IsEnded();
            // An empty read while the build still runs is not the end; the timer looks again.
            if (SendChunk())
                continue;
            if (ended) {
                m_connection.AsyncSendBuff(proto::ENDLOG, int(sizeof proto::ENDLOG) - 1);
                Finish();
            }
            break;
        }
        // A message goes once every line written before it has.
        const qint64 target = m_pending.empty() ? std::numeric_limits<qint64>::max() : m_pending.front().first;
        // With the offset at 300, a message noted at 500 waits for the lines up to 500. One noted
        // at 0 waits only for the messages before it.
        if (m_nOffset < target && SendLines(target))
            continue;
        if (m_pending.empty())
            break;
        const QByteArray message = std::move(m_pending.front().second);
        m_pending.pop_front();
        m_connection.AsyncSendBuff(message.constData(), int(message.size()));
        if (message == proto::BUILDEND)
            Finish();
    }
}

void CLogStream::Finish()
{
    // A Pump still in the event queue finds this flag and does nothing.
    m_bDone = true;
    m_timer.stop();
    if (m_bFollowing) {
        m_pBuild->Detach(this);
        m_bFollowing = false;
    }
    // Pump reads m_bDone once more after this returns, so a receiver must delete the stream later,
    // not within its slot.
    emit finished();
}

} // namespace ryx
