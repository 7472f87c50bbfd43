#pragma once
// Operator notices: what the Windows programs showed in a modal message box.
// With windows a notice is a box on the interface thread; headless and console it is an
// event line (also to the log file) and nothing waits.

#include <QString>

namespace ryx {

class OperatorNotice
{
public:
    virtual ~OperatorNotice() = default;
    // Called on any thread. A windowed implementation shows the box on the interface thread;
    // it waits for the operator only when `wait` is true and the caller holds no lock.
    virtual void ShowNotice(const QString& text, bool wait) = 0;
};

// The process-wide notice target; null restores the default (an event line to list and file).
void SetOperatorNotice(OperatorNotice* notice);
OperatorNotice* GetOperatorNotice();

// Shows `text` through the registered target, or as an event line when none is registered.
void ShowNotice(const QString& text, bool wait = false);

} // namespace ryx
