#pragma once
// Starts of the real RyxServer --headless with big settings files, beside a start with an empty
// one in the same run: the rows of ryx-bench for the configuration's load.

#include <QProcess>
#include <QString>

#include <functional>
#include <vector>

namespace bench {

struct StartRow
{
    QString figure, measured, reference;
    double ratio = 0; // 0: none
    QString goal;
    bool met = false;
};

// `prepare` is applied to each server process before it starts (its CPUs, its end with ours).
// A failed check throws CheckFailed.
std::vector<StartRow> ConfigStartRows(const QString& serverBin, const std::function<void(QProcess&)>& prepare);

} // namespace bench
