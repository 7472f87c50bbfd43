#include "server/ui/serverview.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QTimer>

namespace ryx {

int CEventListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

int CEventListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant CEventListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= m_lines.size())
        return {};
    const Line& line = m_lines[size_t(index.row())];
    return index.column() == 0 ? line.timeText : line.text;
}

QVariant CEventListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Date, time") : QStringLiteral("Event");
}

void CEventListModel::Apply(int removeFirst, std::deque<Line>& lines)
{
    removeFirst = qMin(removeFirst, int(m_lines.size()));
    if (removeFirst > 0) {
        beginRemoveRows({}, 0, removeFirst - 1);
        m_lines.erase(m_lines.begin(), m_lines.begin() + removeFirst);
        endRemoveRows();
    }
    if (lines.empty())
        return;
    const int first = int(m_lines.size());
    beginInsertRows({}, first, first + int(lines.size()) - 1);
    for (Line& line : lines)
        m_lines.push_back(std::move(line));
    endInsertRows();
    lines.clear();
}

CRyxServerView::CRyxServerView(QWidget* parent) : QTableView(parent), m_model(this)
{
    setObjectName(QStringLiteral("eventList"));
    setModel(&m_model);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSortingEnabled(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setSortIndicatorShown(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setStretchLastSection(true);
    // 120 px at first, wider where this platform's font would cut the seconds.
    const int timeWidth = fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00:00")) + 12;
    setColumnWidth(0, qMax(120, timeWidth));
    EventLog::Instance().SetSink(this);
}

CRyxServerView::~CRyxServerView()
{
    EventLog& log = EventLog::Instance();
    if (log.Sink() == this)
        log.SetSink(nullptr);
}

int CRyxServerView::LineCount() const
{
    return m_model.rowCount() - m_nPendingRemovals + int(m_pending.size());
}

void CRyxServerView::RemoveFirstLine()
{
    if (m_nPendingRemovals < m_model.rowCount())
        ++m_nPendingRemovals;
    else if (!m_pending.empty())
        m_pending.pop_front();
    ScheduleFlush();
}

void CRyxServerView::AppendLine(const QString& timeText, const QString& text)
{
    m_pending.push_back({timeText, EventLog::OneLine(text)});
    ScheduleFlush();
}

void CRyxServerView::ScheduleFlush()
{
    if (m_bFlushScheduled)
        return;
    m_bFlushScheduled = true;
    QTimer::singleShot(0, this, &CRyxServerView::Flush);
}

void CRyxServerView::Flush()
{
    m_bFlushScheduled = false;
    if (m_nPendingRemovals == 0 && m_pending.empty())
        return;
    const bool added = !m_pending.empty();
    m_model.Apply(m_nPendingRemovals, m_pending);
    m_nPendingRemovals = 0;
    if (added)
        scrollToBottom();
}

QStringList CRyxServerView::ShownLines() const
{
    QStringList lines;
    for (int r = 0; r < m_model.rowCount(); ++r)
        lines << m_model.index(r, 0).data().toString() + QLatin1Char('\t') + m_model.index(r, 1).data().toString();
    return lines;
}

} // namespace ryx
