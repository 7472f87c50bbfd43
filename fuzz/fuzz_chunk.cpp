// "UPDP" chunk codec: any text decodes within the buffer; encoded bytes decode to themselves.
#include "common/net/protocol.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Any text a server may send, as the client's decoder sees it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char out[ryx::proto::DecodeCapacity];
    const int n = ryx::proto::DecodeChunk(text.c_str(), out, int(sizeof out));
    if (n < 0 || n > int(sizeof out))
        std::abort();

    // Round trip of one chunk's worth of bytes in both modes.
    const int bytes = int(std::min<size_t>(size, ryx::proto::ChunkBytes));
    for (bool escape : {false, true}) {
        char encoded[2 * ryx::proto::ChunkBytes + 1];
        const int length = ryx::proto::EncodeChunk(data, bytes, encoded, escape);
        if (length < 0 || length > 2 * bytes || encoded[length] != '\0')
            std::abort();
        unsigned char back[ryx::proto::DecodeCapacity];
        const int decoded = ryx::proto::DecodeChunk(encoded, back, int(sizeof back));
        if (decoded != bytes || std::memcmp(back, data, size_t(bytes)) != 0)
            std::abort();
    }
    return 0;
}
