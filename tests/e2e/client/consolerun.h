#pragma once
// What one run of RyxClient --console left: its exit code and both output streams.

#include <QByteArray>
#include <QByteArrayList>

namespace ryx::test {

struct ConsoleRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The last line of standard output: the outcome in words.
    QByteArray LastLine() const
    {
        const QByteArray text = out.trimmed();
        return text.mid(text.lastIndexOf('\n') + 1);
    }
    QByteArray Both() const { return out + "\n---\n" + err; }
    QByteArrayList OutLines() const { return out.split('\n'); }
};

} // namespace ryx::test
