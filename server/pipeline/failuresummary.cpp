/*
 * Condenses a command's output to the lines that explain its failure. Add numbers each line and
 * keeps three bounded stores: the latest lines as possible context, the picked error part and the
 * tail. Lines merges the last two by number, so overlaps appear once and gaps can be counted.
 * GitErrorLines works on a complete list instead and shares the hint rules with Add.
 */
#include "server/pipeline/failuresummary.h"

#include <algorithm>
#include <cstring>

namespace ryx {

namespace {

// How far back the lines before a git error line are taken as its hints.
constexpr int kMaxHints = 3;

bool IsGitError(QByteArrayView line)
{
    return line.startsWith("fatal:") || line.startsWith("error:");
}

// What git and ssh say just before an error line: "hint:" lines and lines such as "Host key
// verification failed.", but not git's own notes of what it does.
bool IsGitHint(QByteArrayView line)
{
    // Tested before IsErrorLine, so a hint whose text happens to look like an error still counts
    // as a hint.
    if (line.startsWith("hint:"))
        return true;
    if (line.isEmpty() || line[0] == ' ' || line[0] == '\t' || IsErrorLine(line))
        return false;
    for (const char* note : {"Cloning into ", "From ", "$ ", "= "}) {
        if (line.startsWith(note))
            return false;
    }
    return true;
}

// How many of the lines just before `end` in `lines` are hints.
template <typename Lines, typename Text> int HintsBefore(const Lines& lines, qsizetype end, Text text)
{
    // Counts back without a gap: the first line that is no hint ends the run, even if hints lie
    // before it.
    int count = 0;
    while (count < kMaxHints && end - count > 0 && IsGitHint(text(lines[end - count - 1])))
        ++count;
    return count;
}

} // namespace

QList<QByteArray> GitErrorLines(const QList<QByteArray>& lines)
{
    QList<QByteArray> found;
    qsizetype next = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!IsGitError(lines[i]))
            continue;
        // `next` keeps a line from being listed twice: after an error at 2, one at 4 reaches back
        // to 3 at most.
        const qsizetype from = std::max(next, i - HintsBefore(lines, i, [](const QByteArray& l) { return l; }));
        for (qsizetype k = from; k <= i; ++k)
            found << lines[k];
        next = i + 1;
    }
    return found;
}

void FailureSummary::Pick(qint64 index, const QByteArray& line)
{
    // Contexts of close errors overlap, so a number not above the last picked one is skipped. Once
    // ErrorPart lines are held, later errors show only if they are in the tail.
    if (m_picked.size() < static_cast<size_t>(ErrorPart) && (m_picked.empty() || index > m_picked.back().first))
        m_picked.emplace_back(index, line);
}

void FailureSummary::Add(const QByteArray& line)
{
    const qint64 index = m_nCount++;
    if (IsErrorLine(line)) {
        qsizetype before = Context;
        // Three hints before a git error widen the context from 2 lines to 3.
        if (IsGitError(line))
            before = std::max<qsizetype>(before,
                                         HintsBefore(m_recent, static_cast<qsizetype>(m_recent.size()),
                                                     [](const Numbered& n) -> const QByteArray& { return n.second; }));
        // The error line itself always fits in what is left.
        const qsizetype room = ErrorPart - static_cast<qsizetype>(m_picked.size()) - 1;
        // With 18 lines picked, room is 1: the nearest line before and the error line fill the
        // part. With 20 picked it is -1, hence the max with 0 below.
        before = std::min({before, room, static_cast<qsizetype>(m_recent.size())});
        for (auto it = m_recent.end() - std::max<qsizetype>(before, 0); it != m_recent.end(); ++it)
            Pick(it->first, it->second);
        Pick(index, line);
        m_nAfter = Context;
    } else if (m_nAfter > 0) {
        Pick(index, line);
        --m_nAfter;
    }
    // Stored only after the checks above, so a line is never its own context.
    m_recent.emplace_back(index, line);
    if (m_recent.size() > static_cast<size_t>(std::max(Context, kMaxHints)))
        m_recent.pop_front();
    m_tail.emplace_back(index, line);
    if (m_tail.size() > static_cast<size_t>(TailLines))
        m_tail.pop_front();
}

void FailureSummary::Clear()
{
    *this = FailureSummary();
}

QByteArray FailureSummary::LeftOut(qint64 count)
{
    return "... " + QByteArray::number(count) + " lines left out ...";
}

QList<QByteArray> FailureSummary::Lines() const
{
    QList<QByteArray> lines;
    qint64 next = 0;
    const auto add = [&lines, &next](const Numbered& n) {
        if (n.first > next)
            lines << LeftOut(n.first - next);
        lines << n.second;
        next = n.first + 1;
    };
    const qint64 tailStart = m_nCount - static_cast<qint64>(m_tail.size());
    for (const Numbered& n : m_picked) {
        if (n.first < tailStart)
            add(n);
    }
    for (const Numbered& n : m_tail)
        add(n);
    return lines;
}

QList<QByteArray> FailureSummary::Of(const QList<QByteArray>& lines)
{
    FailureSummary summary;
    for (const QByteArray& line : lines)
        summary.Add(line);
    return summary.Lines();
}

} // namespace ryx
