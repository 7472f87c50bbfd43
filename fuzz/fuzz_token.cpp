// GetToken and FindToken on any text, separators, index and quote mode.
#include "common/util/utils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const int n = input.ConsumeIntegralInRange<int>(-1, 40);
    const int quoteMode = input.ConsumeIntegralInRange<int>(0, 2);
    const bool defaultSeparators = input.ConsumeBool();
    const std::string separators = input.ConsumeRandomLengthString(8);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const char* seps = defaultSeparators ? nullptr : separators.c_str();

    std::vector<char> token(std::strlen(text.c_str()) + 1, 'x');
    const int length = ryx::GetToken(text.c_str(), token.data(), seps, n, quoteMode);
    if (length < 0 || size_t(length) >= token.size() || int(std::strlen(token.data())) != length)
        std::abort();
    const int start = ryx::FindToken(text.c_str(), seps, n, quoteMode);
    if (start < -1 || start > int(std::strlen(text.c_str())))
        std::abort();
    // A token found has its text in the input at or after where FindToken says it starts.
    if (length > 0 && (start < 0 || std::strstr(text.c_str() + start, token.data()) == nullptr))
        std::abort();
    return 0;
}
