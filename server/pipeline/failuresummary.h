#pragma once
// What a failed build shows of its failing command's output: the lines that look like errors,
// with a little context, then the last lines, with a marker wherever lines were left out. Plain
// text in, plain text out: nothing here knows the server, so a client can mark the same lines.

#include "common/util/errorlines.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace ryx {

// git's error lines among `lines`: each "fatal:" and "error:" line with the hint lines right
// before it ("hint: ...", or what ssh says, as "Host key verification failed."), in order.
QList<QByteArray> GitErrorLines(const QList<QByteArray>& lines);

// Fed one line at a time, so a command of any length costs a bounded memory.
class FailureSummary
{
public:
    static constexpr int ErrorPart = 20; // lines, error lines and their context together
    static constexpr int Context = 2;    // lines before and after each error line
    static constexpr int TailLines = 40;

    void Add(const QByteArray& line);
    void Clear();
    // The error part, then the last TailLines lines, each line once, with
    // "... N lines left out ..." in each gap.
    QList<QByteArray> Lines() const;
    qint64 Count() const { return m_nCount; }

    static QList<QByteArray> Of(const QList<QByteArray>& lines);
    static QByteArray LeftOut(qint64 count);

private:
    using Numbered = std::pair<qint64, QByteArray>;
    void Pick(qint64 index, const QByteArray& line);

    qint64 m_nCount = 0;
    // Lines before the current one that an error line may still take as its context or hints.
    std::deque<Numbered> m_recent;
    std::vector<Numbered> m_picked;
    int m_nAfter = 0;
    std::deque<Numbered> m_tail;
};

} // namespace ryx
