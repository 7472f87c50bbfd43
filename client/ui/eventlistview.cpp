/*
 * Keeps the event column wide enough for the longest line seen. Arriving lines can raise that
 * width and a resize changes the room; both paths end in FitEventColumn(), which chooses between
 * stretching and a fixed width.
 */
#include "client/ui/eventlistview.h"

#include <QHeaderView>
#include <QResizeEvent>

namespace ryx::client {

CRyxClientView::CRyxClientView(QWidget* parent) : CEventListView(parent, 16, 6)
{
    setTextElideMode(Qt::ElideRight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    horizontalHeader()->setHighlightSections(false);
}

void CRyxClientView::LinesArriving(const std::deque<CEventListModel::Line>& lines)
{
    const QFontMetrics metrics = fontMetrics();
    for (const CEventListModel::Line& line : lines)
        m_nWidestEvent = qMax(m_nWidestEvent, metrics.horizontalAdvance(EventLog::OneLine(line.text)) + 16);
    FitEventColumn();
}

void CRyxClientView::FitEventColumn()
{
    QHeaderView* header = horizontalHeader();
    // With a viewport of 500 and a first column of 120 the room is 380: a widest line of 300 lets
    // the column stretch, one of 600 makes it 600 wide and scrollable.
    const int room = viewport()->width() - header->sectionSize(0);
    const bool wider = m_nWidestEvent > room;
    // Stretching is switched off before the resize, since a stretched last section takes its width
    // from the header's free space.
    header->setStretchLastSection(!wider);
    if (wider)
        header->resizeSection(1, m_nWidestEvent);
}

void CRyxClientView::resizeEvent(QResizeEvent* event)
{
    CEventListView::resizeEvent(event);
    FitEventColumn();
}

} // namespace ryx::client
