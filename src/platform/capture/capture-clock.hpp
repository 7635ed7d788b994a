#pragma once
// The one clock of capture: seconds on CLOCK_MONOTONIC. The microphone, the system audio
// and the screen frames are all timed on it, so their times can be set side by side.

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

double captureClockSeconds();
// The same clock in whole nanoseconds, for deadlines kept exactly (a frame timer's).
std::int64_t captureClockNanoseconds();

// Times the buffers of one capture stream. A buffer's time follows the stream's sample
// count from its first read, so that jitter in when reads happen never reaches the
// times; once a second the measured times (clock at the read minus the latency the
// server reports) are compared with the counted ones, and when their median differs by
// more than driftToleranceSeconds the count is re-anchored to them. Clock drift and lost
// samples therefore show in the times, within about a second.
class CaptureStreamClock {
public:
    static constexpr double driftToleranceSeconds = 0.002;
    static constexpr double windowSeconds = 1.0;

    explicit CaptureStreamClock(double sampleRate);

    // The time of the first of the next frameCount frames, given the time measured for it.
    double place(std::int64_t frameCount, double measuredSeconds);
    std::int64_t framesRead() const { return framesRead_; }

private:
    double predicted() const;

    double sampleRate_;
    std::optional<double> anchorSeconds_;
    std::int64_t anchorFrame_ = 0;
    std::int64_t framesRead_ = 0;
    std::int64_t windowFrames_ = 0;
    std::vector<double> offsets_;  // measured minus counted, this window
};

}  // namespace platform
