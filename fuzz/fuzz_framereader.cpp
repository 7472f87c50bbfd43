// Frame reassembly: the same stream fed whole and fed in random pieces gives the same messages.
#include "common/net/framereader.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Two runs agree only when they give the same messages in the same order and both end, or neither
// ends, on a bad length. Where in the stream the bad length came is not compared.
struct Outcome
{
    std::vector<std::string> messages;
    bool badLength = false;
    bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in the given piece sizes (cycled) and collects what the reader hands on.
Outcome Run(const std::string& stream, const std::vector<size_t>& pieces)
{
    ryx::FrameReader reader;
    Outcome out;
    size_t at = 0;
    size_t piece = 0;
    while (at < stream.size()) {
        // An empty `pieces` feeds the whole stream at once. Otherwise the sizes repeat and the
        // last piece is cut to fit: {3, 5} over 10 bytes gives 3, 5, 2.
        size_t n = pieces.empty() ? stream.size() - at : pieces[piece++ % pieces.size()];
        n = std::min(n, stream.size() - at);
        qint64 offset = 0;
        while (offset < qint64(n)) {
            qint64 used = -1;
            // Feed may stop at a message with bytes left over, so the rest of the piece is offered
            // again. The -1 exposes a Feed that leaves `used` unset.
            const auto result = reader.Feed(stream.data() + at + offset, qint64(n) - offset, &used);
            if (used < 0 || used > qint64(n) - offset)
                std::abort();
            offset += used;
            if (result == ryx::FrameReader::Result::BadLength) {
                out.badLength = true;
                return out;
            }
            if (result == ryx::FrameReader::Result::Message) {
                const int length = reader.MessageLength();
                if (length < 1 || length > ryx::FrameReader::MaxBody || reader.Message()[length] != '\0')
                    std::abort();
                out.messages.emplace_back(reader.Message(), size_t(length));
            } else if (used == 0 && n > 0) {
                std::abort(); // no progress without a message
            }
        }
        at += n;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::vector<size_t> pieces;
    // At least one piece, each of at least one byte: sizes of nothing but zero would never move
    // Run forward.
    const size_t count = input.ConsumeIntegralInRange<size_t>(1, 16);
    for (size_t i = 0; i < count; ++i)
        pieces.push_back(input.ConsumeIntegralInRange<size_t>(1, 5000));
    const std::string stream = input.ConsumeRemainingBytesAsString();
    // Single-byte pieces split the stream at every possible place, which random sizes may miss.
    if (!(Run(stream, {}) == Run(stream, pieces)) || !(Run(stream, {}) == Run(stream, {1})))
        std::abort();
    return 0;
}
