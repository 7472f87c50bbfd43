// The windowed download of the offered client ("GETCLIENTW"): the file's size and SHA-256 first,
// then chunks in base64 sent ahead of the client's acknowledgements, at most proto::WindowBytes
// of the file unacknowledged, so that a long link is kept full without the server queueing more
// than that for a client that reads slowly.

#include "common/net/protocol.h"
#include "common/util/eventlog.h"
#include "common/util/text.h"
#include "server/core/serverparts.h"
#include "server/net/handling.h"
#include "server/net/serversoc.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ryx {

namespace {

void Event(const QByteArray& text, EventPriority priority = EventPriority::Info)
{
    EventLog::Instance().AddEvent(text.left(CServerSoc::EventSize - 1).constData(), true, priority);
}

} // namespace

void CServerSoc::HandleWindowedDownload(Handling&)
{
    Event(QByteArrayLiteral("User asked for client update"));
    // A new request starts over from the first byte.
    m_windowFile.close();
    m_nWindowSize = m_nWindowSent = m_nWindowAcked = 0;
    m_bWindowDone = false;
    m_windowFile.setFileName(m_server.context.clientProgramPath);
    if (!m_windowFile.open(QIODevice::ReadOnly)) {
        Event(FormatText("Cannot open file for sending: %s", ClientProgramPath().constData()), EventPriority::Error);
        SendToRequester(proto::UPDWEND);
        return;
    }
    // The digest is of the bytes about to be sent: the same open file is read again from its
    // start, and a file changed in between is refused by the client, not half-swapped in.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    char buffer[64 * 1024];
    qint64 size = 0;
    for (qint64 n; (n = m_windowFile.read(buffer, sizeof buffer)) > 0; size += n)
        digest.addData(QByteArrayView(buffer, n));
    if (m_windowFile.error() != QFileDevice::NoError || !m_windowFile.seek(0)) {
        m_windowFile.close();
        Event(FormatText("Cannot read file for sending: %s", ClientProgramPath().constData()), EventPriority::Error);
        SendToRequester(proto::UPDWEND);
        return;
    }
    if (size == 0) {
        m_windowFile.close();
        SendToRequester(proto::UPDWEND);
        return;
    }
    m_nWindowSize = size;
    char line[ReplySize];
    std::snprintf(line, sizeof line, proto::UPDWSTART_FMT, static_cast<unsigned long long>(size),
                  digest.result().toHex().constData());
    SendToRequester(line);
    SendWindow();
}

void CServerSoc::HandleWindowAck(Handling& handling)
{
    bool ok = false;
    const qint64 acked = QByteArray(handling.argument).toLongLong(&ok);
    // Only what was sent can have been written: a larger number opens no wider window.
    if (!ok || acked <= m_nWindowAcked)
        return;
    m_nWindowAcked = std::min(acked, m_nWindowSent);
    SendWindow();
    if (!m_bWindowDone && m_nWindowSize > 0 && m_nWindowAcked == m_nWindowSize) {
        m_bWindowDone = true;
        Event(QByteArrayLiteral("Client Update Done"));
    }
}

void CServerSoc::SendWindow()
{
    constexpr int prefix = int(sizeof proto::UPDW) - 1;
    char bytes[proto::WindowChunkBytes];
    char message[MaxBody + 1];
    while (m_windowFile.isOpen() && m_nWindowSent < m_nWindowSize &&
           m_nWindowSent - m_nWindowAcked < proto::WindowBytes) {
        const qint64 want = std::min<qint64>(proto::WindowChunkBytes, m_nWindowSize - m_nWindowSent);
        const qint64 count = m_windowFile.read(bytes, want);
        if (count <= 0) {
            // Shorter than it was a moment ago: the client sees a short transfer and refuses it.
            m_windowFile.close();
            Event(FormatText("Cannot read file for sending: %s", ClientProgramPath().constData()),
                  EventPriority::Error);
            SendToRequester(proto::UPDWEND);
            return;
        }
        std::memcpy(message, proto::UPDW, prefix);
        int length = prefix + std::snprintf(message + prefix, sizeof message - prefix, "%llu ",
                                            static_cast<unsigned long long>(m_nWindowSent));
        const QByteArray encoded = QByteArray::fromRawData(bytes, count).toBase64();
        std::memcpy(message + length, encoded.constData(), size_t(encoded.size()));
        length += int(encoded.size());
        AsyncSendBuff(message, length);
        m_nWindowSent += count;
    }
    if (m_windowFile.isOpen() && m_nWindowSent == m_nWindowSize) {
        // Every byte is on its way: the file is let go at once, as the older download does.
        m_windowFile.close();
        SendToRequester(proto::UPDWEND);
    }
}

} // namespace ryx
