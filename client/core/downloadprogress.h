#pragma once
// How far a download of the client is, in words, and the console's line of it on standard error.

#include <QString>

#include <cstdio>

namespace ryx {

// "1.5 MiB of 4.0 MiB (37 %), 9.5 MiB/s"; without a total the bytes alone, without time no rate.
QString DownloadProgressText(qint64 bytes, qint64 total, qint64 elapsedMs);

// The console's progress line: on a terminal one line rewritten in place, otherwise (with
// --progress) a line each time. At most once a second, and once more at the end.
class ConsoleProgress
{
public:
    // `shown`: a terminal, or asked for; else nothing is ever written.
    ConsoleProgress(std::FILE* stream, bool terminal, bool shown)
        : m_stream(stream), m_bTerminal(terminal), m_bShown(shown)
    {
    }

    void Show(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended);

private:
    std::FILE* m_stream;
    bool m_bTerminal;
    bool m_bShown;
    qint64 m_nLastMs = -1; // when the line was last written; -1: no download under way
};

} // namespace ryx
