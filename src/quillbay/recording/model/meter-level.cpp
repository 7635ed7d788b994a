/*
 * Turns a block's RMS into a meter level, keeps the peak between two readings and eases the shown
 * level toward its target.
 */
#include "quillbay/recording/model/meter-level.hpp"

#include <algorithm>
#include <cmath>

namespace quillbay {

namespace {
constexpr float silentRMS = 1e-7f;
}

float MeterLevel::dBFS(float rms) {
    return rms > silentRMS ? 20 * std::log10(rms) : -140;
}

float MeterLevel::display(float rms) {
    // Written as a negation so that not-a-number also ends here.
    if (!(rms > silentRMS)) return 0;
    const float dB = 20 * std::log10(rms);
    // The bounds sit 0.001 dB inside the floor and the ceiling.
    if (dB <= floorDBFS + 0.001f) return 0;
    if (dB >= ceilingDBFS - 0.001f) return 1;
    // An rms of 0.02 is about -34 dB, 21/43 or 0.49 of the range, which the exponent lifts to
    // about 0.56.
    return std::pow((dB - floorDBFS) / (ceilingDBFS - floorDBFS), curve);
}

bool MeterLevel::isHeard(float micRMS) {
    return micRMS > heardRMS;
}

void MeterPeakHold::add(float value) {
    if (std::isnan(value)) return;
    latest = value;
    peak = std::max(value, peak.value_or(value));
}

float MeterPeakHold::take() {
    // With nothing added since the last take, the latest value repeats instead of the meter
    // dropping to 0.
    const float value = peak.value_or(latest);
    peak.reset();
    return value;
}

float MeterBallistics::step(float from, float toward, double dt) {
    if (!(dt > 0) || std::isnan(toward) || toward == from) return from;
    const double tau = toward > from ? attackSeconds : releaseSeconds;
    // The exponential makes the result independent of how time is sliced: after one tau, about 63%
    // of the gap is closed.
    const auto factor = static_cast<float>(1 - std::exp(-dt / tau));
    return from + (toward - from) * factor;
}

}  // namespace quillbay
