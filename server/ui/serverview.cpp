/*
 * Connects the event list to the event log once the base list is built.
 */
#include "server/ui/serverview.h"

namespace ryx::server {

CRyxServerView::CRyxServerView(QWidget* parent) : CEventListView(parent, 12, 4)
{
    EventLog::Instance().SetSink(this);
}

} // namespace ryx::server
