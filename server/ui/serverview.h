#pragma once
// CRyxServerView: the server's event list, which is the event log's sink from its construction.
// The list and its batching are the shared CEventListView. Interface thread only.

#include "common/widgets/eventlist.h"

namespace ryx::server {

class CRyxServerView : public CEventListView
{
    Q_OBJECT
    Q_DISABLE_COPY(CRyxServerView)
public:
    // Registers itself as the event log's sink; unregisters when destroyed.
    explicit CRyxServerView(QWidget* parent);
};

} // namespace ryx::server
