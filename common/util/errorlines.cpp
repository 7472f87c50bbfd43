#include "common/util/errorlines.h"

#include <cstring>

namespace ryx {

namespace {

bool IsWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "error" in any case as a word of its own ending at `end`.
bool ErrorWordBefore(QByteArrayView line, qsizetype end)
{
    static constexpr char kWord[] = "error";
    constexpr qsizetype size = sizeof kWord - 1;
    if (end < size || (end > size && IsWordByte(line[end - size - 1])))
        return false;
    for (qsizetype i = 0; i < size; ++i) {
        if ((line[end - size + i] | 0x20) != kWord[i])
            return false;
    }
    return true;
}

// The program before "make: ***", "make[2]: ***", "/usr/bin/gmake: ***".
bool MakeBefore(QByteArrayView line, qsizetype end)
{
    QByteArrayView program = line.first(end);
    if (program.endsWith(']')) {
        const qsizetype open = program.lastIndexOf('[');
        if (open < 0)
            return false;
        program = program.first(open);
    }
    return program.endsWith("make");
}

} // namespace

bool IsErrorLine(QByteArrayView line)
{
    if (line.startsWith("fatal:") || line.startsWith("FAILED: ") || line.startsWith("CMake Error"))
        return true;
    // Every other form has a colon: one pass from colon to colon, as this runs for every line.
    const char* data = line.data();
    const qsizetype size = line.size();
    if (size == 0)
        return false;
    for (const void* found = std::memchr(data, ':', static_cast<size_t>(size)); found;) {
        const qsizetype at = static_cast<const char*>(found) - data;
        const QByteArrayView after = line.sliced(at + 1);
        if (ErrorWordBefore(line, at) || (after.startsWith(" ***") && MakeBefore(line, at)) ||
            after.startsWith(" undefined reference to"))
            return true;
        found = std::memchr(data + at + 1, ':', static_cast<size_t>(size - at - 1));
    }
    return false;
}

} // namespace ryx
