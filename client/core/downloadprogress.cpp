#include "client/core/downloadprogress.h"

namespace ryx {

namespace {

QString MiB(qint64 bytes)
{
    return QString::asprintf("%.1f MiB", double(bytes) / (1024.0 * 1024.0));
}

} // namespace

QString DownloadProgressText(qint64 bytes, qint64 total, qint64 elapsedMs)
{
    QString text = total > 0 ? QStringLiteral("%1 of %2 (%3 %)")
                                   .arg(MiB(bytes), MiB(total))
                                   .arg(int(qMin<qint64>(bytes, total) * 100 / total))
                             : MiB(bytes);
    if (elapsedMs > 0)
        text += QString::asprintf(", %.1f MiB/s", double(bytes) * 1000.0 / double(elapsedMs) / (1024.0 * 1024.0));
    return text;
}

void ConsoleProgress::Show(qint64 bytes, qint64 total, qint64 elapsedMs, bool ended)
{
    if (!m_bShown)
        return;
    if (!ended && m_nLastMs >= 0 && elapsedMs - m_nLastMs < 1000)
        return;
    m_nLastMs = ended ? -1 : elapsedMs;
    const QByteArray line =
        (QStringLiteral("Downloading the new client: ") + DownloadProgressText(bytes, total, elapsedMs)).toUtf8();
    // A terminal's line is rewritten in place ("\r", then the rest of the old one erased) and
    // ends with the download.
    if (m_bTerminal)
        std::fprintf(m_stream, "\r%s\033[K%s", line.constData(), ended ? "\n" : "");
    else
        std::fprintf(m_stream, "%s\n", line.constData());
    std::fflush(m_stream);
}

} // namespace ryx
