/*
 * Passes a build's messages to the connections interested in it. m_recipients lists them by role,
 * and SendTo picks the text by role and client generation. Sending, joining and detaching share
 * m_lock, so a recipient's pointer is no longer used once its Detach has returned. End delivers
 * the last message, after which AddFollower and Cancel refuse.
 */
#include "server/core/buildrequest.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/processrunner.h"
#include "common/util/text.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace ryx {

// The clock's starting point is arbitrary, so only differences between two results mean anything;
// changes to the system time do not affect them.
qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArray BuildRequest::Message(const char* prefix, const QByteArray& text)
{
    QByteArray message = prefix + text;
    // A NUL would end the message early; one byte stands for it.
    message.replace('\0', '?');
    if (message.size() > CConnectSoc::MaxBody) {
        // If the limit splits "é" (C3 A9), the byte at `cut` is A9; A9 & C0 is 80, so `cut` moves
        // back to C3 and both bytes go.
        qsizetype cut = CConnectSoc::MaxBody;
        const qsizetype least = qsizetype(std::strlen(prefix));
        // Back to the first byte of the character the cut falls into.
        while (cut > least && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80)
            --cut;
        message.truncate(cut);
    }
    return message;
}

// The caller must hold m_lock. A null text skips the clients of that generation; the result is
// true if at least one recipient took the message.
bool BuildRequest::SendTo(bool requesters, bool followers, const char* newerText, const char* olderText)
{
    bool sent = false;
    qint64 logBytes = -1;
    for (const Recipient& r : m_recipients) {
        const char* text = r.newer ? newerText : olderText;
        if (text == nullptr)
            continue;
        if (r.role == Role::Requester && requesters) {
            // The call stands left of || so that an earlier success cannot skip it for later
            // recipients.
            sent = r.reporter->SendToRequester(text) || sent;
        } else if (r.role == Role::Follower && followers) {
            // The log as it stands now: every line written before this message.
            if (logBytes < 0)
                logBytes = m_logPath.isEmpty() ? 0 : QFileInfo(m_logPath).size();
            sent = r.reporter->SendAfterLog(text, logBytes) || sent;
        }
    }
    return sent;
}

bool BuildRequest::Send(const char* text)
{
    return SendChoice(text, text);
}

bool BuildRequest::SendChoice(const char* newerText, const char* olderText)
{
    // The lock is held across the send so that Detach cannot return while a pointer is in use.
    std::lock_guard<std::mutex> guard(m_lock);
    return SendTo(true, true, newerText, olderText);
}

bool BuildRequest::SendOutputLine(const char* line)
{
    const QByteArray newer = Message(proto::OUT, line);
    const QByteArray older = Message(proto::LOG, line);
    std::lock_guard<std::mutex> guard(m_lock);
    // Followers are left out; only requesters get single lines from here.
    return SendTo(true, false, newer.constData(), older.constData());
}

void BuildRequest::End(const char* text)
{
    const QByteArray done = FormatText(proto::CANCELOK_FMT, szProject);
    std::lock_guard<std::mutex> guard(m_lock);
    SendTo(true, true, text, text);
    // Set under the same lock as the last message: a follower either joined in time to get it or
    // is turned away.
    m_bEnded = true;
    for (const Recipient& r : m_recipients)
        if (r.role == Role::Canceller)
            r.reporter->SendToRequester(done.constData());
    std::erase_if(m_recipients, [](const Recipient& r) { return r.role == Role::Canceller; });
}

bool BuildRequest::IsEnded() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bEnded;
}

// Also bars a later SetConnection, unlike the overload below, which removes just one recipient.
void BuildRequest::Detach()
{
    std::lock_guard<std::mutex> guard(m_lock);
    bDetached = 1;
    m_recipients.clear();
}

void BuildRequest::Detach(BuildReporter* recipient)
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::erase_if(m_recipients, [recipient](const Recipient& r) { return r.reporter == recipient; });
}

// Cancellers do not count as waiting, and an empty list counts as detached. A request therefore
// needs its connection before it is queued, or TakeNext drops it.
bool BuildRequest::IsDetached() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return std::none_of(m_recipients.begin(), m_recipients.end(),
                        [](const Recipient& r) { return r.role != Role::Canceller; });
}

void BuildRequest::SetConnection(BuildReporter* connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (bDetached || !connection)
        return;
    m_recipients.push_back({connection, Role::Requester, bNewerClient});
    m_bHadConnection = true;
}

bool BuildRequest::HasConnection() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bHadConnection;
}

void BuildRequest::AddRequester(BuildReporter* connection, bool newer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_recipients.push_back({connection, Role::Requester, newer});
}

bool BuildRequest::AddFollower(BuildReporter* follower)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bEnded)
        return false;
    m_recipients.push_back({follower, Role::Follower, true});
    return true;
}

bool BuildRequest::Cancel(const QByteArray& by, BuildReporter* canceller)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bEnded)
        return false;
    // The first name stays. AttachStop reads a non-empty name as the sign of a cancel, so `by`
    // must not be empty.
    if (m_cancelledBy.isEmpty())
        m_cancelledBy = by;
    if (canceller)
        m_recipients.push_back({canceller, Role::Canceller, true});
    if (m_pStop)
        m_pStop->Stop();
    return true;
}

QByteArray BuildRequest::CancelledBy() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelledBy;
}

// Covers a cancel that came before the build had a token: it is stopped on attaching. Pass null
// before the token is destroyed, or Cancel would use a dead pointer.
void BuildRequest::AttachStop(ProcessStop* stop)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pStop = stop;
    if (stop && !m_cancelledBy.isEmpty())
        stop->Stop();
}

void BuildRequest::SetLogPath(const QString& path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_logPath = path;
}

QString BuildRequest::LogPath() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_logPath;
}

// Exceptions end here as an event, its text cut to 99 bytes, so the caller does not learn that
// sending failed.
void SendToClient(CConnectSoc* connection, const char* text)
{
    if (!connection || !text)
        return;
    try {
        connection->AsyncSendBuff(text, static_cast<int>(std::strlen(text)));
    } catch (const std::exception& e) {
        AddEvent(QString::fromLocal8Bit(QByteArray(e.what()).left(99)), false, EventPriority::Error);
    } catch (...) {
        AddEvent(QStringLiteral("Unknown error while sending"), false, EventPriority::Error);
    }
}

} // namespace ryx
