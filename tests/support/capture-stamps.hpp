#pragma once
// Whether the host times a capture stamped on its buffers follow the sample count. A lost
// or repeated stretch of samples moves every later stamp by its length. On a loaded machine
// the server's latency figure lags, so stamps wander by tens of milliseconds; stamping by
// arrival instead of capture time would put them off by whole deliveries (up to seconds).

#include <cstddef>
#include <span>
#include <utility>

namespace testsupport {

struct CaptureStamps {
    double largestDeviation = 0;  // seconds, of any buffer's offset from the typical offset
    double driftBetweenEnds = 0;  // seconds, between the typical offsets of the first and last quarter
};

// Each buffer is (index of its first sample, host time in seconds).
CaptureStamps captureStamps(std::span<const std::pair<std::size_t, double>> buffers, double sampleRate);

}  // namespace testsupport
