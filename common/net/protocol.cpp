/*
 * Formats the server's short text replies into a caller's buffer and turns binary chunks into
 * printable text and back. The encoder writes hex digits in upper case, while the pass-through set
 * holds lower-case letters and punctuation without "_" or "^", so the decoder tells the three
 * apart with no word on the mode used. Both sides start in mode 1 on each call, so a chunk decodes
 * without the ones before it.
 */
#include "common/net/protocol.h"

#include <cstdio>

namespace ryx::proto {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsPassThrough(unsigned char c)
{
    // strchr also finds the terminator, which is no member of the set.
    return c != 0 && std::strchr(PassThrough, c) != nullptr;
}

// Only "0"-"9" and "A"-"F" are digits; anything else counts as 0.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

const char* ServerVersionReply(char* out, int capacity, const int version[4])
{
    std::snprintf(out, size_t(capacity), "SRVVER %2d.%02d.%02d.%d", version[0], version[1], version[2], version[3]);
    return out;
}

const char* PingReply(char* out, int capacity, const int version[4])
{
    std::snprintf(out, size_t(capacity), "LOG PING OK, Server version %d.%02d.%02d.%d", version[0], version[1],
                  version[2], version[3]);
    return out;
}

const char* HelloReply(char* out, int capacity, const char* fullName)
{
    std::snprintf(out, size_t(capacity), "LOG Hello, %s", fullName);
    return out;
}

const char* ProjectNameReply(char* out, int capacity, const char* name)
{
    std::snprintf(out, size_t(capacity), "PRJNAME %s", name);
    return out;
}

const char* ClientOfferReply(char* out, int capacity, int build, unsigned long size, const char* url)
{
    // With size 0 the mark is empty but its blanks stay: "CLIVER 7:0  URL:" has two before "URL".
    std::snprintf(out, size_t(capacity), "CLIVER %d:%lu %s URL:%s", build, size, size != 0 ? SU_MARK : "", url);
    return out;
}

const char* UnknownCommandReply(char* out, int capacity, const char* text)
{
    std::snprintf(out, size_t(capacity), "ERRCMD %s", text);
    return out;
}

int EncodeChunk(const unsigned char* data, int n, char* out, bool escapeMode)
{
    int written = 0;
    int mode = 1;
    for (int i = 0; i < n; ++i) {
        const unsigned char b = data[i];
        // 1 sends the byte as it is, 2 sends it less 0x80, 0 sends a hex pair. In escape mode 61
        // E1 00 E2 becomes "a^a00b".
        int wanted = 0;
        if (escapeMode && IsPassThrough(b))
            wanted = 1;
        else if (escapeMode && b > 0x80 && IsPassThrough(static_cast<unsigned char>(b - 0x80)))
            wanted = 2;
        // A hex pair leaves the mode alone here and in DecodeChunk, so no marker is repeated after
        // it.
        if (wanted == 0) {
            out[written++] = kHexDigits[b >> 4];
            out[written++] = kHexDigits[b & 0x0F];
            continue;
        }
        // Marker and character take two places, as a hex pair does, so 2n + 1 stays enough.
        if (wanted != mode) {
            out[written++] = wanted == 1 ? '_' : '^';
            mode = wanted;
        }
        out[written++] = static_cast<char>(wanted == 1 ? b : b - 0x80);
    }
    out[written] = '\0';
    return written;
}

int DecodeChunk(const char* text, unsigned char* out, int capacity)
{
    const size_t length = std::strlen(text);
    size_t pos = 0;
    int written = 0;
    int mode = 1;
    while (written < capacity && pos < length) {
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '_' || c == '^') {
            mode = c == '_' ? 1 : 2;
            ++pos;
        } else if (IsPassThrough(c)) {
            out[written++] = static_cast<unsigned char>(mode == 1 ? c : c + 0x80);
            ++pos;
        } else {
            // An odd last character pairs with the terminator, which counts as 0.
            out[written++] = static_cast<unsigned char>(HexValue(text[pos]) << 4 | HexValue(text[pos + 1]));
            // This may step one past the length; the loop test then ends the decoding.
            pos += 2;
        }
    }
    return written;
}

} // namespace ryx::proto
