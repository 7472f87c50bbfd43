#include "common/net/framereader.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace ryx {

qint64 FrameReader::Wanted() const
{
    return m_phase == Phase::Drain ? m_nDiscard : qint64(m_nExpected - m_nReceived);
}

FrameReader::Result FrameReader::Feed(const char* data, qint64 size, qint64* used)
{
    qint64 taken = 0;
    Result result = Result::More;
    while (taken < size && result == Result::More) {
        qint64 wanted = 0;
        char* room = Room(&wanted);
        const qint64 n = std::min(wanted, size - taken);
        if (room)
            std::memcpy(room, data + taken, size_t(n));
        taken += n;
        result = Take(n);
    }
    *used = taken;
    return result;
}

char* FrameReader::Room(qint64* wanted)
{
    *wanted = Wanted();
    return m_phase == Phase::Drain ? nullptr : m_buf + m_nReceived;
}

FrameReader::Result FrameReader::Take(qint64 count)
{
    if (m_phase == Phase::Drain) {
        m_nDiscard -= count;
        if (m_nDiscard > 0)
            return Result::More;
        return Complete();
    }
    m_nReceived += int(count);
    if (m_nReceived < m_nExpected)
        return Result::More;
    if (m_phase == Phase::Length) {
        const qint32 length = qFromBigEndian<qint32>(m_buf);
        m_nReceived = 0;
        if (length <= 0)
            return Result::BadLength;
        m_phase = Phase::Body;
        m_nExpected = std::min<qint32>(length, MaxBody);
        m_nDiscard = qint64(length) - m_nExpected;
        return Result::More;
    }
    if (m_nDiscard > 0) {
        m_phase = Phase::Drain;
        return Result::More;
    }
    return Complete();
}

FrameReader::Result FrameReader::Complete()
{
    m_nMessage = m_nExpected;
    m_buf[m_nMessage] = '\0';
    m_phase = Phase::Length;
    m_nExpected = 4;
    m_nReceived = 0;
    m_nDiscard = 0;
    return Result::Message;
}

} // namespace ryx
