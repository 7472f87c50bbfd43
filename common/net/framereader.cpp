/*
 * Splits a byte stream into messages with three phases: length word, body, and the dropped tail of
 * an oversized body. Feed alternates Room, which says where bytes go, with Take, which counts them
 * and moves the phase on; a caller reading in place drives the same pair.
 */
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
    // Stopping at a finished message keeps the next frame from overwriting the body before the
    // caller reads it.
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
    switch (m_phase) {
    case Phase::Length:
        return m_length + m_nReceived;
    case Phase::Body:
        return m_body.get() + m_nReceived;
    case Phase::Drain:
        break;
    }
    return nullptr;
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
        const qint32 length = qFromBigEndian<qint32>(m_length);
        m_nReceived = 0;
        if (length <= 0)
            return Result::BadLength;
        m_phase = Phase::Body;
        m_nExpected = std::min<qint32>(length, MaxBody);
        Reserve(m_nExpected);
        // A length of 5000 stores 4096 bytes and leaves 904 to drain.
        m_nDiscard = qint64(length) - m_nExpected;
        return Result::More;
    }
    if (m_nDiscard > 0) {
        m_phase = Phase::Drain;
        return Result::More;
    }
    return Complete();
}

void FrameReader::Reserve(int bytes)
{
    // Strictly less, because the NUL needs one byte more: 255 fits a capacity of 256, while 256
    // grows it to 512.
    if (bytes < m_nCapacity)
        return;
    // Steps of 256 bytes: a few growths at most, however the lengths rise.
    m_nCapacity = std::min((bytes + 1 + 255) / 256 * 256, MaxBody + 1);
    // Old contents are not copied, so this must run before any body byte arrives.
    m_body = std::make_unique_for_overwrite<char[]>(size_t(m_nCapacity));
}

FrameReader::Result FrameReader::Complete()
{
    // Draining leaves m_nExpected alone, so it still holds the stored length here.
    m_nMessage = m_nExpected;
    m_body[m_nMessage] = '\0';
    m_phase = Phase::Length;
    m_nExpected = 4;
    m_nReceived = 0;
    m_nDiscard = 0;
    return Result::Message;
}

} // namespace ryx
