#include "client/ui/eventlistview.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>

namespace ryx {

int EventListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

int EventListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant EventListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_lines.size()))
        return {};
    const Line& line = m_lines[size_t(index.row())];
    if (role == Qt::DisplayRole)
        return index.column() == 0 ? line.timeText : EventLog::OneLine(line.text);
    // A long event is cut by the column; its tooltip shows it whole.
    if (role == Qt::ToolTipRole && index.column() == 1)
        return line.text;
    return {};
}

QVariant EventListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Date, time") : QStringLiteral("Event");
}

void EventListModel::Append(std::deque<Line>& lines)
{
    if (lines.empty())
        return;
    const int first = int(m_lines.size());
    beginInsertRows(QModelIndex(), first, first + int(lines.size()) - 1);
    for (Line& line : lines)
        m_lines.push_back(std::move(line));
    lines.clear();
    endInsertRows();
}

void EventListModel::RemoveFirst()
{
    if (m_lines.empty())
        return;
    beginRemoveRows(QModelIndex(), 0, 0);
    m_lines.pop_front();
    endRemoveRows();
}

CRyxClientView::CRyxClientView(QWidget* parent) : QTableView(parent), m_model(this)
{
    setObjectName(QStringLiteral("eventList"));
    setModel(&m_model);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);

    QHeaderView* header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setSortIndicatorShown(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(true);
    // 120 px is the starting width; with this platform's fonts it must still show the seconds.
    const int timeWidth = fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00:00")) + 16;
    header->resizeSection(0, qMax(120, timeWidth));
}

int CRyxClientView::LineCount() const
{
    return m_model.rowCount() + int(m_pending.size());
}

void CRyxClientView::RemoveFirstLine()
{
    if (m_model.rowCount() > 0)
        m_model.RemoveFirst();
    else if (!m_pending.empty())
        m_pending.pop_front();
}

void CRyxClientView::AppendLine(const QString& timeText, const QString& text)
{
    m_pending.push_back({timeText, text});
    if (m_bFlushPosted)
        return;
    m_bFlushPosted = true;
    QMetaObject::invokeMethod(this, &CRyxClientView::FlushLines, Qt::QueuedConnection);
}

void CRyxClientView::FlushLines()
{
    m_bFlushPosted = false;
    if (m_pending.empty())
        return;
    const QFontMetrics metrics = fontMetrics();
    for (const EventListModel::Line& line : m_pending)
        m_nWidestEvent = qMax(m_nWidestEvent, metrics.horizontalAdvance(EventLog::OneLine(line.text)) + 16);
    m_model.Append(m_pending);
    FitEventColumn();
    scrollToBottom();
}

void CRyxClientView::FitEventColumn()
{
    QHeaderView* header = horizontalHeader();
    const int room = viewport()->width() - header->sectionSize(0);
    const bool wider = m_nWidestEvent > room;
    header->setStretchLastSection(!wider);
    if (wider)
        header->resizeSection(1, m_nWidestEvent);
}

void CRyxClientView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    FitEventColumn();
}

QStringList CRyxClientView::EventTexts() const
{
    QStringList texts;
    for (int row = 0; row < m_model.rowCount(); ++row)
        texts << m_model.index(row, 1).data(Qt::ToolTipRole).toString();
    return texts;
}

} // namespace ryx
