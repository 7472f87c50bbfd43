/*
 * Shows operator notices as message boxes, either directly or through a call queued to this
 * object's thread.
 */
#include "server/ui/windownotice.h"

#include "server/ui/modal.h"

#include <QThread>

namespace ryx::server {

CWindowNotice::CWindowNotice(QObject* parent) : QObject(parent)
{
    SetOperatorNotice(this);
}

CWindowNotice::~CWindowNotice()
{
    // Another target may have been registered since; that one stays.
    if (GetOperatorNotice() == this)
        SetOperatorNotice(nullptr);
}

void CWindowNotice::ShowNotice(const QString& text, bool wait)
{
    const bool here = QThread::currentThread() == thread();
    // Shown directly because a blocking queued call to the caller's own thread would deadlock.
    if (here && wait) {
        ShowMessageBox(nullptr, text);
        return;
    }
    QMetaObject::invokeMethod(
        this, [text] { ShowMessageBox(nullptr, text); }, wait ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

} // namespace ryx::server
