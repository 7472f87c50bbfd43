#include "server/core/buildrequest.h"

#include "common/net/connectsoc.h"
#include "common/util/eventlog.h"

#include <cstring>
#include <exception>
#include <string>

namespace ryx {

bool BuildRequest::Send(const char* text)
{
    // The lock is held across the send so that Detach cannot return while the pointer is in use.
    std::lock_guard<std::mutex> guard(m_lock);
    if (bDetached || !pConnection)
        return false;
    return pConnection->SendToRequester(text);
}

bool BuildRequest::SendChoice(const char* newerText, const char* olderText)
{
    const char* text = bNewerClient ? newerText : olderText;
    return text && Send(text);
}

bool BuildRequest::SendOutputLine(const char* line)
{
    const std::string newer = std::string("OUT ") + line;
    const std::string older = std::string("LOG ") + line;
    return SendChoice(newer.c_str(), older.c_str());
}

void BuildRequest::Detach()
{
    std::lock_guard<std::mutex> guard(m_lock);
    bDetached = 1;
    pConnection = nullptr;
}

bool BuildRequest::IsDetached() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return bDetached != 0;
}

void BuildRequest::SetConnection(BuildReporter* connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (bDetached)
        return;
    pConnection = connection;
    if (connection)
        m_bHadConnection = true;
}

bool BuildRequest::HasConnection() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bHadConnection;
}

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
