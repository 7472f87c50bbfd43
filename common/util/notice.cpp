#include "common/util/notice.h"

#include "common/util/eventlog.h"

#include <atomic>

namespace ryx {

namespace {
std::atomic<OperatorNotice*> g_notice{nullptr};
}

void SetOperatorNotice(OperatorNotice* notice)
{
    g_notice.store(notice);
}

OperatorNotice* GetOperatorNotice()
{
    return g_notice.load();
}

void ShowNotice(const QString& text, bool wait)
{
    if (OperatorNotice* notice = g_notice.load()) {
        notice->ShowNotice(text, wait);
        return;
    }
    // Without windows nobody can press OK: the notice becomes a logged event line.
    EventLog::Instance().AddEvent(text, true);
}

} // namespace ryx
