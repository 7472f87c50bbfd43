#pragma once
// ryx-bench's rows for what a build's command costs as the machine runs more processes: a no-op
// build with about 1000 extra sleeping processes, beside the same build without them and `true`
// run directly, all in the same run.

#include <QString>

#include <functional>

namespace bench {

using AddRowFunction = std::function<void(const QString& figure, const QString& measured, const QString& reference,
                                          double ratio, const QString& goal, bool met)>;

// Starts `serverBin` --headless in a folder of its own with a project whose command is `true`,
// and adds its rows through `addRow`. Throws CheckFailed (benchsupport.h) when a step fails; every
// process it started is ended on the way out.
void MeasureBuildsAmongProcesses(const QString& serverBin, const AddRowFunction& addRow);

} // namespace bench
