#pragma once
// Small text and descriptor helpers shared by both programs. Texts are 8-bit; case rules are
// ASCII only, so UTF-8 names never fold into each other.

#include <QByteArray>

#include <cstddef>

namespace ryx {

inline unsigned char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : static_cast<unsigned char>(c);
}

// Equal without regard to ASCII case; two nulls are equal, a null equals nothing else.
bool EqualsIgnoringCase(const char* a, const char* b);

// The decimal number at the start of `text` as atoi reads it: blanks and tabs skipped, an
// optional sign, 0 without digits; out-of-range numbers stop at the int limits.
int LeadingInt(const char* text);
int LeadingInt(const QByteArray& text);
// The decimal digits at the very start of `text` (no blanks, no sign), saturating.
unsigned long long LeadingUnsigned(const char* text);

// Without leading blanks and tabs and without trailing blanks, tabs, CRs and LFs.
QByteArray TrimBlanks(const QByteArray& text);
// The same in place.
void TrimBlanks(char* text);

// Writes all `size` bytes, retrying after signals; false on the first error.
bool WriteAll(int fd, const char* data, size_t size);
// How long `seconds` took, as people read it: "45 s", "2 min 3 s", "1 h 2 min" (negative: 0 s).
QByteArray DurationText(long long seconds);

// printf into a new text of whatever length it takes.
[[gnu::format(printf, 1, 2)]] QByteArray FormatText(const char* format, ...);

} // namespace ryx
