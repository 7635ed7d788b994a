#pragma once
// The level meter of a recording: the RMS of a block on a decibel scale between 0 and 1,
// the loudest level between two readings, and the smoothing of the level shown.

#include <optional>

namespace quillbay {

namespace MeterLevel {

inline constexpr float floorDBFS = -55;  // dBFS shown as level 0
inline constexpr float ceilingDBFS = -12;  // dBFS shown as level 1
inline constexpr float curve = 0.8f;  // exponent of the level curve
inline constexpr float heardRMS = 0.005f;  // microphone RMS above which sound counts as heard (about -46 dBFS)

// 20·log10(rms), or -140 for rms not above 1e-7.
float dBFS(float rms);
// The meter level between 0 and 1; 0 for silence, negatives and not-a-number.
float display(float rms);
bool isHeard(float micRMS);

}  // namespace MeterLevel

// The loudest value added since the last take.
struct MeterPeakHold {
    std::optional<float> peak;
    float latest = 0;

    // Not-a-number values are ignored.
    void add(float value);
    // The peak, else the latest value; the peak is cleared.
    float take();
};

namespace MeterBallistics {

inline constexpr double attackSeconds = 0.015;  // time constant of a rising level
inline constexpr double releaseSeconds = 0.12;  // time constant of a falling level

// One step of dt seconds from value toward target.
float step(float from, float toward, double dt);

}  // namespace MeterBallistics

}  // namespace quillbay
