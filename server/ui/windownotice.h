#pragma once
// Operator notices as modal boxes on the interface thread. A caller on another thread waits for
// the OK only when it asks to (and then holds no lock, as the notice interface requires); a
// notice asked for on the interface thread without waiting is shown once the event loop runs,
// so no box opens inside code that holds g_serverLock.

#include "common/util/notice.h"

#include <QObject>

namespace ryx::server {

class CWindowNotice : public QObject, public OperatorNotice
{
    Q_OBJECT
    Q_DISABLE_COPY(CWindowNotice)
public:
    // Lives on the interface thread. Registers itself as the notice target; unregisters when
    // destroyed.
    explicit CWindowNotice(QObject* parent = nullptr);
    ~CWindowNotice() override;

    void ShowNotice(const QString& text, bool wait) override;
};

} // namespace ryx::server
