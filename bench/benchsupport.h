#pragma once
// Timing helpers shared by the benchmarks: repeated runs, best and median, printed figures.

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

struct Timing
{
    double bestMs = 0;
    double medianMs = 0;
};

// Runs `f` `runs` times and keeps the best and the median wall time.
template <class F> Timing Measure(int runs, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        f();
        ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

// A benchmark whose own check fails prints why and stops: its figures would mean nothing. Only
// for benchmarks that start no process: std::exit runs no destructor of the stack.
inline void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::exit(1);
    }
}

// A failed check of a benchmark that started processes or made folders: thrown up to main, so
// that the destructors of their owners end and remove them on the way.
struct CheckFailed
{
    const char* what;
};

inline void Check(bool ok, const char* what)
{
    if (!ok)
        throw CheckFailed{what};
}

inline double Ratio(double slow, double fast)
{
    return fast > 0 ? slow / fast : 0;
}

} // namespace bench
