/*
 * Gives capture times on the monotonic clock. CaptureStreamClock derives each read's time from the
 * frames counted since an anchor, so jitter in single reads does not show, and moves the anchor
 * when a window of measurements disagrees.
 */
#include "platform/capture/capture-clock.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace platform {

double captureClockSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::int64_t captureClockNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

CaptureStreamClock::CaptureStreamClock(double sampleRate) : sampleRate_(sampleRate) {}

double CaptureStreamClock::predicted() const {
    // At 48000 Hz, 24000 frames past an anchor of 10.0 seconds gives 10.5.
    return *anchorSeconds_ + double(framesRead_ - anchorFrame_) / sampleRate_;
}

double CaptureStreamClock::place(std::int64_t frameCount, double measuredSeconds) {
    if (!anchorSeconds_) {
        anchorSeconds_ = measuredSeconds;
        anchorFrame_ = framesRead_;
    }
    offsets_.push_back(measuredSeconds - predicted());
    windowFrames_ += frameCount;
    if (double(windowFrames_) >= windowSeconds * sampleRate_) {
        // The median ignores a few late reads, and a dropout that covers most of the
        // window moves it at once.
        auto middle = offsets_.begin() + std::ptrdiff_t(offsets_.size() / 2);
        std::nth_element(offsets_.begin(), middle, offsets_.end());
        double offset = *middle;
        if (std::abs(offset) > driftToleranceSeconds) {
            // The time moves before the frame, because predicted() still needs the old
            // anchorFrame_.
            anchorSeconds_ = predicted() + offset;
            anchorFrame_ = framesRead_;
        }
        offsets_.clear();
        windowFrames_ = 0;
    }
    // Taken before the count grows, so it is the time of this read's first frame, any correction
    // included.
    double time = predicted();
    framesRead_ += frameCount;
    return time;
}

}  // namespace platform
