/*
 * Turns each buffer into an offset, its stamp less the time its sample index stands for, which
 * stays constant in a steady capture. Medians of those offsets then give the spread and the drift.
 */
#include "support/capture-stamps.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace testsupport {

namespace {

// Takes a copy because nth_element reorders it. The values must not be empty; an even count gives
// the upper of the middle two.
double median(std::vector<double> values) {
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

CaptureStamps captureStamps(std::span<const std::pair<std::size_t, double>> buffers, double sampleRate) {
    CaptureStamps stamps;
    if (buffers.size() < 2) return stamps;
    std::vector<double> offsets;
    for (auto& [index, time] : buffers) offsets.push_back(time - double(index) / sampleRate);
    const double typical = median(offsets);
    for (double offset : offsets) stamps.largestDeviation = std::max(stamps.largestDeviation, std::abs(offset - typical));
    // Medians shrug off late stamps; a stretch lost in between moves the whole last quarter.
    const auto quarter = std::max<std::ptrdiff_t>(1, std::ptrdiff_t(offsets.size() / 4));
    // A quarter is at least one buffer, so neither median is ever empty.
    const double first = median({offsets.begin(), offsets.begin() + quarter});
    const double last = median({offsets.end() - quarter, offsets.end()});
    stamps.driftBetweenEnds = std::abs(last - first);
    return stamps;
}

}  // namespace testsupport
