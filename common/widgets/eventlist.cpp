/*
 * Keeps event lines in a table model and feeds it from a waiting queue. AppendLine and
 * RemoveFirstLine touch only m_pending and m_nPendingRemovals and arm one zero-delay timer; Flush
 * then hands both to Apply, which removes old rows before it adds new ones. LineCount includes the
 * waiting changes, while ShownLines and EventTexts read the model alone and lag behind until the
 * flush.
 */
#include "common/widgets/eventlist.h"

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
    if (!index.isValid() || size_t(index.row()) >= m_lines.size())
        return {};
    const Line& line = m_lines[size_t(index.row())];
    if (role == Qt::DisplayRole)
        return index.column() == 0 ? line.timeText : EventLog::OneLine(line.text);
    // A long event is cut by the column; its tooltip shows it whole.
    if (role == Qt::ToolTipRole && index.column() == 1)
        return line.text;
    return {};
}

QVariant CEventListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Date, time") : QStringLiteral("Event");
}

void CEventListModel::Apply(int removeFirst, std::deque<Line>& lines)
{
    // The count is meant for rows already in the model, so removal comes before the append and is
    // clamped to them.
    removeFirst = qMin(removeFirst, int(m_lines.size()));
    if (removeFirst > 0) {
        // Both ends of a row range are inclusive: with 5 rows, removing 2 announces 0 to 1, and
        // appending 3 to the 3 left announces 3 to 5.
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
    // Moving the texts out leaves the elements in the caller's queue; uncleared, the next flush
    // would add them again.
    lines.clear();
}

CEventListView::CEventListView(QWidget* parent, int timePadding, int rowPadding) : QTableView(parent), m_model(this)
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
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + rowPadding);
    QHeaderView* header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(true);
    // 120 px at first, wider where this platform's font would cut the seconds.
    const int timeWidth = fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00:00")) + timePadding;
    header->resizeSection(0, qMax(120, timeWidth));
}

CEventListView::~CEventListView()
{
    // Another sink may have been set since, so only this view's own registration is withdrawn.
    EventLog& log = EventLog::Instance();
    if (log.Sink() == this)
        log.SetSink(nullptr);
}

int CEventListView::LineCount() const
{
    return m_model.rowCount() - m_nPendingRemovals + int(m_pending.size());
}

void CEventListView::RemoveFirstLine()
{
    // Rows in the model are older than waiting lines, so they go first. With 3 rows and 2 waiting
    // lines, four calls mark all 3 rows and drop one waiting line, which never reaches the model;
    // LineCount is then 3 - 3 + 1 = 1.
    if (m_nPendingRemovals < m_model.rowCount())
        ++m_nPendingRemovals;
    else if (!m_pending.empty())
        m_pending.pop_front();
    ScheduleFlush();
}

void CEventListView::AppendLine(const QString& timeText, const QString& text)
{
    m_pending.push_back({timeText, text});
    ScheduleFlush();
}

void CEventListView::ScheduleFlush()
{
    if (m_bFlushScheduled)
        return;
    m_bFlushScheduled = true;
    // With the view as context, a flush still due is dropped when the view is destroyed.
    QTimer::singleShot(0, this, &CEventListView::Flush);
}

void CEventListView::Flush()
{
    m_bFlushScheduled = false;
    if (m_nPendingRemovals == 0 && m_pending.empty())
        return;
    // Read before Apply empties m_pending; a flush that only removes rows does not scroll to the
    // end.
    const bool added = !m_pending.empty();
    if (added)
        LinesArriving(m_pending);
    m_model.Apply(m_nPendingRemovals, m_pending);
    m_nPendingRemovals = 0;
    if (added)
        scrollToBottom();
}

void CEventListView::LinesArriving(const std::deque<CEventListModel::Line>& /*lines*/) {}

QStringList CEventListView::ShownLines() const
{
    QStringList lines;
    for (int r = 0; r < m_model.rowCount(); ++r)
        lines << m_model.index(r, 0).data().toString() + QLatin1Char('\t') + m_model.index(r, 1).data().toString();
    return lines;
}

QStringList CEventListView::EventTexts() const
{
    QStringList texts;
    // The tooltip role gives the text unchanged, where the display role passes it through OneLine.
    for (int r = 0; r < m_model.rowCount(); ++r)
        texts << m_model.index(r, 1).data(Qt::ToolTipRole).toString();
    return texts;
}

} // namespace ryx
