#pragma once
// Turns the streaming diarizer's per-frame activity of eight speaker slots into speaker
// turns of one channel. A value owned and mutated by one channel's diarizer; it keeps the
// eight run starts and the finished turns, never the probabilities.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription {

class SpeakerSegmenter {
public:
    static constexpr int slots = 8;
    // A slot is active in a frame when its probability is strictly above this.
    static constexpr float threshold = 0.5f;
    // Seconds per frame.
    static constexpr double frameSeconds = 0.01;

    // prefix: "mic:" or "sys:", put before the slot number to make a speaker id.
    explicit SpeakerSegmenter(std::string prefix);

    // Consumes frameCount frames of probabilities, frame-major (slot s of frame f is
    // element f * 8 + s); extra values are ignored. Throws std::invalid_argument for a
    // negative count or too few values, consuming nothing.
    void append(std::span<const float> probabilities, std::int64_t frameCount);
    // Ends every active run at the current frame count.
    void finish();
    // The finished turns and, for every run still active and long enough, a provisional
    // turn up to now; by start, equal starts by speaker id.
    std::vector<SpeakerTurn> turns() const;

    // Whether a run of this many frames becomes a turn: n * 0.01 >= 0.2 in single
    // precision, so 20 frames are dropped and 21 kept.
    static bool longEnough(std::int64_t frameCount);

    const std::string& prefix() const { return prefix_; }
    std::int64_t frames() const { return frames_; }

private:
    SpeakerTurn turn(int slot, std::int64_t first, std::int64_t end) const;

    std::string prefix_;
    std::int64_t frames_ = 0;  // frames appended so far: the index of the next frame
    std::array<std::optional<std::int64_t>, slots> open_;  // first frame of each active run
    std::vector<SpeakerTurn> closed_;  // in the order their runs finished
};

}  // namespace transcription
