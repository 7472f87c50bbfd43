#pragma once
// The server's half of a windowed download of `body`, as messages: "UPDWSTART" with the size and
// SHA-256, one "UPDW" per chunk, "UPDWEND". Tests change single messages to break the transfer.

#include "common/net/protocol.h"

#include <QByteArrayList>
#include <QCryptographicHash>

namespace ryx::test {

inline QByteArray WindowStart(const QByteArray& body)
{
    return "UPDWSTART " + QByteArray::number(body.size()) + ' ' +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

inline QByteArray WindowChunk(const QByteArray& body, qsizetype offset, qsizetype size = proto::WindowChunkBytes)
{
    return "UPDW " + QByteArray::number(offset) + ' ' + body.mid(offset, size).toBase64();
}

inline QByteArrayList WindowedMessages(const QByteArray& body, qsizetype chunkBytes = proto::WindowChunkBytes)
{
    QByteArrayList messages{WindowStart(body)};
    for (qsizetype at = 0; at < body.size(); at += chunkBytes)
        messages << WindowChunk(body, at, chunkBytes);
    messages << "UPDWEND";
    return messages;
}

// Bytes that differ from chunk to chunk, so that chunks out of their order give another file.
inline QByteArray Patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 977) & 0xFF);
    return bytes;
}

} // namespace ryx::test
