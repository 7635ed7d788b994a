#pragma once
// Frame times for the drawing benchmarks: how long one draw takes, and a nearest-rank
// percentile of a run's times.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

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

}  // namespace benchtiming
