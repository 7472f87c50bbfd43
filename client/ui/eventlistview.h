#pragma once
// CRyxClientView: the event list that fills the main window ("Date, time", "Event"), over the
// shared CEventListView; its event column grows past the list (with a scroll bar) for a longer
// line. Interface thread only.

#include "common/widgets/eventlist.h"

namespace ryx::client {

class CRyxClientView : public CEventListView
{
    Q_OBJECT
    Q_DISABLE_COPY(CRyxClientView)
public:
    explicit CRyxClientView(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void LinesArriving(const std::deque<CEventListModel::Line>& lines) override;

private:
    // The event column fills the list, and grows past it for the widest line so far.
    void FitEventColumn();

    int m_nWidestEvent = 0;
};

} // namespace ryx::client
