/*
 * Compares, parses, trims and formats 8-bit text, and writes whole buffers to a descriptor. The
 * functions keep no state between calls. Number parsing saturates instead of overflowing, and
 * trimming removes line breaks only at the end, so a leading CR or LF stays.
 */
#include "common/util/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ryx {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsTrailingBlank(char c)
{
    return IsBlank(c) || c == '\r' || c == '\n';
}

} // namespace

bool EqualsIgnoringCase(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    for (;; ++a, ++b) {
        const unsigned char x = AsciiLower(*a);
        if (x != AsciiLower(*b))
            return false;
        // Both characters are equal here, so a zero means that both texts end together.
        if (!x)
            return true;
    }
}

int LeadingInt(const char* text)
{
    if (!text)
        return 0;
    while (IsBlank(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long n = 0;
    // Capping at 2147483648, one above INT_MAX, keeps long digit runs from overflowing and still
    // lets "-2147483648" come out as INT_MIN; without the sign the final clamp gives INT_MAX.
    for (; *text >= '0' && *text <= '9'; ++text)
        n = std::min<long long>(n * 10 + (*text - '0'), 1LL + INT_MAX);
    if (negative)
        n = -n;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

int LeadingInt(const QByteArray& text)
{
    // constData() ends in a NUL; an embedded one ends the number like any other non-digit.
    return LeadingInt(text.constData());
}

unsigned long long LeadingUnsigned(const char* text)
{
    unsigned long long value = 0;
    for (; text && *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        // The test comes before the multiplication, which could wrap. Once at the maximum, the
        // value stays there for all further digits.
        value = value > (~0ULL - digit) / 10 ? ~0ULL : value * 10 + digit;
    }
    return value;
}

QByteArray TrimBlanks(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsTrailingBlank(text[end - 1]))
        --end;
    return begin == 0 && end == text.size() ? text : text.mid(begin, end - begin);
}

void TrimBlanks(char* text)
{
    if (!text)
        return;
    size_t begin = 0;
    while (IsBlank(text[begin]))
        ++begin;
    size_t end = std::strlen(text);
    while (end > begin && IsTrailingBlank(text[end - 1]))
        --end;
    // The ranges may overlap, hence memmove: "  ab \n" has begin 2 and end 4, so two bytes move to
    // the front and the NUL goes to index 2.
    std::memmove(text, text + begin, end - begin);
    text[end - begin] = '\0';
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write goes on with the rest; a write of nothing counts as failure, or the loop
        // might never end.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

QByteArray FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // Measuring uses up `args`, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    QByteArray out;
    if (n > 0) {
        out.resize(n);
        std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    return out;
}

QByteArray DurationText(long long seconds)
{
    seconds = seconds < 0 ? 0 : seconds;
    if (seconds < 60)
        return QByteArray::number(seconds) + " s";
    if (seconds < 3600)
        return QByteArray::number(seconds / 60) + " min " + QByteArray::number(seconds % 60) + " s";
    // Seconds are dropped from an hour on: 3725 gives "1 h 2 min".
    return QByteArray::number(seconds / 3600) + " h " + QByteArray::number(seconds % 3600 / 60) + " min";
}

} // namespace ryx
