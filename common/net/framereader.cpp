/*
 * Cuts a byte stream into messages in steps: length word, body, then the excess of an oversized
 * body. Length word and body share m_buf, so a message must be used before the next Feed. The
 * counters carry a half-done step over to the next call.
 */
#include "common/net/framereader.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace ryx {

qint64 FrameReader::Wanted() const
{
    // At least 1 between Feed calls, so a caller reading this many bytes never asks for none.
    return m_phase == Phase::Drain ? m_nDiscard : qint64(m_nExpected - m_nReceived);
}

FrameReader::Result FrameReader::Feed(const char* data, qint64 size, qint64* used)
{
    qint64 taken = 0;
    Result result = Result::More;
    while (taken < size) {
        const qint64 left = size - taken;
        if (m_phase == Phase::Drain) {
            const qint64 n = std::min(left, m_nDiscard);
            taken += n;
            m_nDiscard -= n;
            if (m_nDiscard == 0) {
                result = Result::Message;
                break;
            }
            continue;
        }
        const int n = int(std::min<qint64>(left, m_nExpected - m_nReceived));
        std::memcpy(m_buf + m_nReceived, data + taken, size_t(n));
        taken += n;
        m_nReceived += n;
        if (m_nReceived < m_nExpected)
            continue;
        if (m_phase == Phase::Length) {
            const qint32 length = qFromBigEndian<qint32>(m_buf);
            if (length <= 0) {
                m_nReceived = 0;
                result = Result::BadLength;
                break;
            }
            m_phase = Phase::Body;
            // A length of 5000 keeps 4096 bytes and leaves 904 to drain; a length of 10 leaves
            // none.
            m_nExpected = std::min<qint32>(length, MaxBody);
            m_nDiscard = qint64(length) - m_nExpected;
            m_nReceived = 0;
        } else if (m_nDiscard > 0) {
            m_phase = Phase::Drain;
        } else {
            result = Result::Message;
            break;
        }
    }
    if (result == Result::Message) {
        m_nMessage = m_nExpected;
        // The index is at most 4096, the buffer's one extra byte.
        m_buf[m_nMessage] = '\0';
        m_phase = Phase::Length;
        m_nExpected = 4;
        m_nReceived = 0;
        m_nDiscard = 0;
    }
    *used = taken;
    return result;
}

} // namespace ryx
