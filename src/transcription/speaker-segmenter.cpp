/*
 * Runs one small state machine per slot: a frame above the threshold opens a run, the first frame
 * that is not closes it, and runs that are long enough become turns. Frame numbers continue across
 * appends, so a run may span several calls. Reading the turns leaves open runs open, while
 * finishing closes them.
 */
#include "transcription/speaker-segmenter.hpp"

#include <algorithm>
#include <stdexcept>

namespace transcription {

SpeakerSegmenter::SpeakerSegmenter(std::string prefix) : prefix_(std::move(prefix)) {}

bool SpeakerSegmenter::longEnough(std::int64_t frameCount) {
    // Must stay in single precision: in double precision 20 frames would reach 0.2 and be kept.
    const float seconds = static_cast<float>(frameCount) * 0.01f;
    return seconds >= 0.2f;
}

SpeakerTurn SpeakerSegmenter::turn(int slot, std::int64_t first, std::int64_t end) const {
    return {prefix_ + std::to_string(slot), static_cast<double>(first) * frameSeconds,
            static_cast<double>(end) * frameSeconds};
}

void SpeakerSegmenter::append(std::span<const float> probabilities, std::int64_t frameCount) {
    // Divides the size instead of multiplying the count, so a huge count cannot overflow, and
    // checks before any state changes.
    if (frameCount < 0 || probabilities.size() / slots < static_cast<std::uint64_t>(frameCount)) {
        throw std::invalid_argument("speaker segmenter: fewer probabilities than frames");
    }
    for (std::int64_t f = 0; f < frameCount; ++f) {
        const std::int64_t frame = frames_ + f;
        for (int s = 0; s < slots; ++s) {
            const float p = probabilities[static_cast<std::size_t>(f) * slots + s];
            if (p > threshold) {
                if (!open_[s]) open_[s] = frame;
            } else if (open_[s]) {
                // Not-a-number lands here too: it is not above the threshold.
                if (longEnough(frame - *open_[s])) closed_.push_back(turn(s, *open_[s], frame));
                open_[s].reset();
            }
        }
    }
    frames_ += frameCount;
}

void SpeakerSegmenter::finish() {
    for (int s = 0; s < slots; ++s) {
        if (!open_[s]) continue;
        if (longEnough(frames_ - *open_[s])) closed_.push_back(turn(s, *open_[s], frames_));
        open_[s].reset();
    }
}

std::vector<SpeakerTurn> SpeakerSegmenter::turns() const {
    std::vector<SpeakerTurn> out = closed_;
    for (int s = 0; s < slots; ++s) {
        if (open_[s] && longEnough(frames_ - *open_[s])) out.push_back(turn(s, *open_[s], frames_));
    }
    // Finished turns are stored by when they ended, so a long run can stand after a shorter one
    // that began later.
    std::stable_sort(out.begin(), out.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.speaker < b.speaker;
    });
    return out;
}

}  // namespace transcription
