#pragma once
// Reassembles the framed byte stream (4-byte big-endian length, then the body) into messages,
// whatever pieces the bytes arrive in. No socket: CConnectSoc feeds it what it reads.

#include <QtGlobal>

#include <memory>

namespace ryx {

class FrameReader
{
public:
    static constexpr int MaxBody = 4096;

    enum class Result
    {
        More,     // every byte given is taken; the message is not complete yet
        Message,  // a message is complete (Message()); bytes after it are left untaken
        BadLength // a length word of 0 or less: the stream cannot be trusted any more
    };

    // Takes bytes from `data` (`size` of them) up to the end of the next message; `*used` gets
    // how many were taken. A body over MaxBody bytes is cut to its first MaxBody bytes and the
    // rest is dropped from the stream.
    Result Feed(const char* data, qint64 size, qint64* used);
    // Reading in place: where the current step's bytes go (`*wanted` of them at most), or null
    // while the rest of a cut body is dropped (those bytes are skipped, not stored). Take(n)
    // then counts n bytes written there, or skipped, 0 < n <= *wanted.
    char* Room(qint64* wanted);
    Result Take(qint64 count);
    // Bytes that complete the current step (length word, body or the dropped rest of one).
    qint64 Wanted() const;
    // The last complete message, NUL-terminated; valid until the next Feed.
    const char* Message() const { return m_nMessage > 0 ? m_body.get() : ""; }
    int MessageLength() const { return m_nMessage; }

private:
    enum class Phase
    {
        Length,
        Body,
        Drain
    };

    // The message is complete: it ends in NUL and the next step is a length word.
    Result Complete();

    // Room for `bytes` of body and its NUL; the body's buffer grows to the longest message seen.
    void Reserve(int bytes);

    char m_length[4] = {};
    // Allocated as messages need it, not MaxBody at once: most messages are a few bytes, and an
    // idle connection keeps its reader.
    std::unique_ptr<char[]> m_body;
    int m_nCapacity = 0;
    Phase m_phase = Phase::Length;
    int m_nExpected = 4;
    int m_nReceived = 0;
    qint64 m_nDiscard = 0;
    int m_nMessage = 0;
};

} // namespace ryx
