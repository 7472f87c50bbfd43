#pragma once
// ryx-bench's rows of build output, git no-change builds and connection memory: a server of
// their own in a temporary program folder, each figure beside its reference from the same run.

#include <QString>

#include <functional>
#include <sched.h>

namespace ryx::benchrows {

struct SpeedRow
{
    QString figure, measured, reference;
    double ratio = 0; // 0: no ratio
    QString goal;
    bool met = true;
    bool judged = true; // false: a figure without a goal of its own
};

// `serverCpus` (null: nothing pinned) for the servers; this thread's CPUs are the clients'.
// A failed check throws CheckFailed (benchsupport.h) after what was started is ended.
void MeasureOutputGitAndMemory(const QString& serverBin, const QString& clientBin, const cpu_set_t* serverCpus,
                               const std::function<void(const SpeedRow&)>& add);

} // namespace ryx::benchrows
