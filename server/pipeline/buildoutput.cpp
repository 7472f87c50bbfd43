/*
 * Copies a build's output to three places: a log file, a summary of the current step, and the
 * client through callbacks. Open picks a new file and prunes old ones. After that, Command, Line
 * and End all go through Write, which feeds the step summary and a pending buffer that Flush
 * empties into the descriptor. Without an open file the summary and the sending still work, so a
 * build can go on without its log. The first file error is reported through NoteIncomplete.
 */
#include "server/pipeline/buildoutput.h"

#include "common/net/connectsoc.h"
#include "common/net/protocol.h"
#include "common/util/eventlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace ryx {

namespace {

// Names this class writes; anything else in the folder is left alone.
const QRegularExpression& LogFileName()
{
    // Group 1 is the time stamp, group 2 the number after it; group 2 is empty for the first file
    // of a second, which callers count as 1.
    static const QRegularExpression name(QStringLiteral("^(\\d{8}-\\d{6})(?:-(\\d+))?\\.log$"));
    return name;
}

// Lines kept back before they are written anyway.
constexpr qsizetype kPendingMax = 65536;

} // namespace

BuildOutput::BuildOutput(const QByteArray& project, int sendMode, std::function<void(const QByteArray&)> sendLine,
                         std::function<void(const QByteArray&)> sendNotice)
    : m_project(project), m_nSendMode(sendMode), m_sendLine(std::move(sendLine)), m_sendNotice(std::move(sendNotice))
{
}

void BuildOutput::NoteIncomplete(const QString& what, int error)
{
    if (m_bIncomplete)
        return;
    // Set before anything is reported, so later failures of the same build stay silent.
    m_bIncomplete = true;
    const QString text = QStringLiteral("%1: the build log is incomplete: %2: %3")
                             .arg(QString::fromUtf8(m_project), what, QString::fromLocal8Bit(std::strerror(error)));
    AddEvent(text, true, EventPriority::Warning);
    if (m_sendNotice)
        m_sendNotice(LogMessage(text.toUtf8()));
}

BuildOutput::~BuildOutput()
{
    // Writes out what is still pending; after an explicit Close this does nothing.
    Close();
}

QString BuildOutput::SafeName(const QByteArray& project)
{
    QString name;
    for (qsizetype i = 0; i < project.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(project[i]);
        // "%" is not plain either and becomes %25, so a name that already contains %2F can't
        // collide with an encoded "/". Encoding a leading dot turns ".." into "%2E.", which can't
        // climb out of the builds folder.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain)
            name += QChar(c);
        else
            name += QStringLiteral("%%1").arg(c, 2, 16, QChar('0')).toUpper();
    }
    // An empty name would make the path the builds folder itself.
    return name.isEmpty() ? QStringLiteral("%00") : name;
}

QByteArray BuildOutput::Cut(QByteArray text, qsizetype size)
{
    if (text.size() > size) {
        qsizetype cut = size;
        // Bytes of the form 10xxxxxx continue a character. With 61 C3 A9 and size 2, the byte at 2
        // is A9, so the cut steps back to 1 and only 61 remains.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.truncate(cut);
    }
    return text;
}

QByteArray BuildOutput::LogMessage(const QByteArray& text)
{
    QByteArray message = proto::LOG + text;
    // A NUL would end the message early; one byte stands for it.
    message.replace('\0', '?');
    // The limit covers the "LOG " word as well as the text.
    return Cut(message, CConnectSoc::MaxBody);
}

bool BuildOutput::Open(const QString& programFolder, const QByteArray& header, int keep)
{
    if (programFolder.isEmpty())
        return false;
    const QString folder = QDir(programFolder).filePath(QStringLiteral("builds/") + SafeName(m_project));
    if (!QDir().mkpath(folder)) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        NoteIncomplete(QStringLiteral("cannot create %1").arg(folder), error);
        return false;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // After every file of the same second, even when the first ones were pruned already: a
    // reused lower number would sort as the oldest and be pruned at once.
    int first = 1;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        const QRegularExpressionMatch m = LogFileName().match(name);
        // With the unnumbered file and a -3 of this second present, first becomes 4.
        if (m.hasMatch() && m.captured(1) == stamp)
            first = std::max(first, (m.captured(2).isEmpty() ? 1 : m.captured(2).toInt()) + 1);
    }
    for (int n = first; n < first + 1000 && m_fd < 0; ++n) {
        const QString path =
            QDir(folder).filePath(stamp + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".log"));
        // O_EXCL: a second build of the same second never writes into the first one's file.
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            if (errno == EEXIST)
                continue;
            const int error = errno;
            NoteIncomplete(QStringLiteral("cannot create %1").arg(path), error);
            return false;
        }
        m_path = path;
    }
    if (m_fd < 0)
        return false;
    // Runs after the new file exists, so that file counts among those kept.
    Prune(folder, keep);
    Write(header);
    // The header is no line of any step.
    m_step.Clear();
    return true;
}

void BuildOutput::Prune(const QString& folder, int keep)
{
    QDir dir(folder);
    struct Entry
    {
        QString stamp;
        int n;
        QString name;
    };
    std::vector<Entry> entries;
    for (const QString& name : dir.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = LogFileName().match(name);
        if (m.hasMatch())
            entries.push_back({m.captured(1), m.captured(2).isEmpty() ? 1 : m.captured(2).toInt(), name});
    }
    // At least one is kept, so a keep of 0 or less does not delete the log just opened.
    const size_t kept = static_cast<size_t>(std::max(keep, 1));
    if (entries.size() <= kept)
        return;
    // Numbers are compared as integers: as text, -10 would sort before -2.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n; });
    // With 5 entries and 3 kept, indexes 0 and 1 go, the two oldest.
    for (size_t i = 0; i + kept < entries.size(); ++i)
        dir.remove(entries[i].name);
}

void BuildOutput::Write(const QByteArray& line, bool flush)
{
    // Comes before the descriptor check, so a failure summary exists even when no log file could
    // be opened.
    m_step.Add(line);
    if (m_fd < 0)
        return;
    m_pending += line;
    m_pending += '\n';
    if (flush || m_pending.size() >= kPendingMax)
        Flush();
}

void BuildOutput::Flush()
{
    // write may take only part of the buffer; the loop goes on from the first byte not yet
    // written.
    for (qsizetype done = 0; m_fd >= 0 && done < m_pending.size();) {
        const ssize_t n = ::write(m_fd, m_pending.constData() + done, static_cast<size_t>(m_pending.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A full disk loses lines of the file, not the build; the build says so.
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is reported in its place.
            NoteIncomplete(QStringLiteral("cannot write %1").arg(m_path), n < 0 ? errno : ENOSPC);
            break;
        }
        done += n;
    }
    // Also drops what a failed write left over, so the buffer can't grow and a later flush starts
    // with new lines.
    m_pending.clear();
}

void BuildOutput::Send(const QByteArray& line)
{
    if (!m_sendLine)
        return;
    QByteArray text = line;
    // A NUL would end the message early; one byte stands for it.
    text.replace('\0', '?');
    // Leaves room for the "LOG " word put before the line; sizeof counts the closing NUL, hence
    // the - 1.
    m_sendLine(Cut(text, CConnectSoc::MaxBody - static_cast<qsizetype>(sizeof proto::LOG - 1)));
}

void BuildOutput::Step()
{
    m_step.Clear();
}

void BuildOutput::Command(const QByteArray& commandLine)
{
    // Flushes at once, along with any earlier lines still pending, so the file keeps their order.
    Write(QByteArrayLiteral("$ ") + commandLine);
}

void BuildOutput::Line(const QByteArray& line)
{
    // Stays in the buffer until a Flush, a flushing Write or kPendingMax bytes.
    Write(line, false);
    if (m_nSendMode == SendEveryLine)
        Send(line);
}

void BuildOutput::End(const ProcessEnd& end)
{
    Write(QByteArrayLiteral("= ") + end.Text());
}

void BuildOutput::SendSummary()
{
    // In SendEveryLine mode the client already has these lines.
    if (m_nSendMode != SendSummaryOnFailure || m_bSummarySent)
        return;
    m_bSummarySent = true;
    for (const QByteArray& line : m_step.Lines())
        Send(line);
}

void BuildOutput::Close()
{
    Flush();
    if (m_fd >= 0 && ::close(m_fd) != 0)
        NoteIncomplete(QStringLiteral("cannot close %1").arg(m_path), errno);
    // Reset even when close failed: the descriptor must not be closed twice, and a repeated Close
    // then finds nothing to do.
    m_fd = -1;
}

} // namespace ryx
