#pragma once
// Frame times for the drawing benchmarks: how long one draw takes, on the clock or in the
// process's processor time, and a nearest-rank percentile of a run's times.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <time.h>

namespace benchtiming {

inline double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())));
    return values[index];
}

template <class Draw>
double millisecondsOf(Draw&& draw) {
    const auto start = std::chrono::steady_clock::now();
    draw();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The process's processor time that one draw takes, in milliseconds: a draw handed to
// another thread and waited for counts that thread's work, not the time others' processes
// held the core meanwhile.
template <class Draw>
double processorMillisecondsOf(Draw&& draw) {
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    const double start = now();
    draw();
    return now() - start;
}

// A draw's time on the clock and in processor time, each kept with the run's others.
template <class Draw>
void timeInto(std::vector<double>& clock, std::vector<double>& processor, Draw&& draw) {
    processor.push_back(processorMillisecondsOf([&] { clock.push_back(millisecondsOf(draw)); }));
}

}  // namespace benchtiming
