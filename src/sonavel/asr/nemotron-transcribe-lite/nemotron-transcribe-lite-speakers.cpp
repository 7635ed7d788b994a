/*
 * Labels each recognised word with a speaker index by looking up per-frame diarizer probabilities
 * around the word's start time. speakers() runs the whole path: it brings the probabilities onto
 * the encoder's frame grid, clears speakers with too little activity, and then walks the words in
 * order. The three helpers are pure functions that return new vectors, so each step can replace
 * the previous one's result. The order matters, because activity is counted on the averaged and
 * padded frames. The one thing carried between words is the last chosen speaker, the fallback when
 * no active speaker is in reach.
 */
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-speakers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace sonavel::NemotronTranscribeLiteSpeakers {
namespace {

using namespace NemotronTranscribeLiteConfig;

constexpr std::int64_t diarizerFramesPerRecogniserFrame = 8;

}  // namespace

// Seventeen frames at factor 8 give (17 + 7) / 8 = 3 output frames, the last covering frame 16
// alone.
std::vector<float> downsample(std::span<const float> probabilities, std::int64_t frames, std::int64_t speakers,
                              std::int64_t factor) {
    if (frames <= 0 || speakers <= 0 || factor <= 0) return {};
    const std::int64_t outFrames = (frames + factor - 1) / factor;
    std::vector<float> out(std::size_t(outFrames * speakers), 0.0f);
    const auto valueAt = [&](std::int64_t index) {
        // A missing value adds 0 to the sum but its frame still counts in the divisor, so a short
        // input lowers the mean instead of reading past the end.
        return index < std::int64_t(probabilities.size()) ? probabilities[std::size_t(index)] : 0.0f;
    };
    for (std::int64_t i = 0; i < outFrames; ++i) {
        const std::int64_t first = i * factor;
        const std::int64_t last = std::min(frames, first + factor);
        for (std::int64_t s = 0; s < speakers; ++s) {
            float sum = 0;
            for (std::int64_t f = first; f < last; ++f) sum += valueAt(f * speakers + s);
            out[std::size_t(i * speakers + s)] = sum / float(last - first);
        }
    }
    return out;
}

std::vector<float> align(std::span<const float> probabilities, std::int64_t speakers, std::int64_t n) {
    if (speakers <= 0 || n <= 0) return {};
    // Integer division leaves out an incomplete last frame: 7 values for 2 speakers are 3 frames.
    const auto have = std::int64_t(probabilities.size()) / speakers;
    const auto width = std::size_t(speakers);
    if (have == 0) return std::vector<float>(std::size_t(n) * width, 0.0f);
    if (have >= n) return {probabilities.begin(), probabilities.begin() + std::ptrdiff_t(std::size_t(n) * width)};
    std::vector<float> out(probabilities.begin(), probabilities.begin() + std::ptrdiff_t(std::size_t(have) * width));
    // The view points into the input and not into out, so it stays valid when the inserts below
    // make out reallocate.
    const auto lastFrame = probabilities.subspan(std::size_t(have - 1) * width, width);
    for (std::int64_t f = have; f < n; ++f) out.insert(out.end(), lastFrame.begin(), lastFrame.end());
    return out;
}

std::vector<float> dropShortSpeakers(std::span<const float> probabilities, std::int64_t speakers, float threshold,
                                     std::int64_t minFrames) {
    std::vector<float> out(probabilities.begin(), probabilities.end());
    if (speakers <= 0) return out;
    const auto frames = std::int64_t(out.size()) / speakers;
    if (frames == 0) return out;
    for (std::int64_t s = 0; s < speakers; ++s) {
        std::int64_t active = 0;
        // The comparison is strict: a value equal to the threshold does not count as active.
        for (std::int64_t f = 0; f < frames; ++f) active += out[std::size_t(f * speakers + s)] > threshold ? 1 : 0;
        if (active >= minFrames) continue;
        for (std::int64_t f = 0; f < frames; ++f) out[std::size_t(f * speakers + s)] = 0.0f;
    }
    return out;
}

std::vector<std::int64_t> speakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                   std::span<const float> probabilities, std::int64_t diarizerFrames,
                                   std::int64_t encoderFrames, std::int64_t speakerCount) {
    auto p = downsample(probabilities, diarizerFrames, speakerCount, diarizerFramesPerRecogniserFrame);
    p = align(p, speakerCount, encoderFrames);
    p = dropShortSpeakers(p, speakerCount, speakerActivityThreshold, minSpeakerFrames);
    // Without speakers or encoder frames p is empty, and every word then gets speaker 0. Without
    // diarizer frames align still supplies zero frames, so the words go through the loop and keep
    // the initial 0.
    const std::int64_t frames = speakerCount > 0 ? std::int64_t(p.size()) / speakerCount : 0;
    std::vector<std::int64_t> result;
    result.reserve(words.size());
    if (frames == 0) return std::vector<std::int64_t>(words.size(), 0);

    // The clearly active speaker of a frame with the highest probability (lowest index on ties).
    const auto activeIn = [&](std::int64_t frame) -> std::optional<std::int64_t> {
        std::optional<std::int64_t> best;
        for (std::int64_t s = 0; s < speakerCount; ++s) {
            const float value = p[std::size_t(frame * speakerCount + s)];
            // best is tested first because it is dereferenced in the second half. The strict
            // comparison keeps the lower index when two values are equal.
            if (value > speakerActivityThreshold && (!best || value > p[std::size_t(frame * speakerCount + *best)])) best = s;
        }
        return best;
    };
    std::int64_t previous = 0;
    for (const auto& word : words) {
        std::int64_t chosen = previous;
        if (std::isfinite(word.start)) {
            // Rounds towards zero, so a start slightly before 0 still lands on frame 0.
            const double position = std::trunc(word.start / encoderFrameSeconds);
            // Far before the first frame nothing is in reach; past the last, the last frame.
            const std::int64_t unreachable = -(speakerSearchFrames + 1);
            // The limits are compared as doubles before the cast, since converting a double
            // outside the integer's range is undefined. From the lower limit even centre +
            // speakerSearchFrames is -1, so no frame is examined and the previous speaker stays.
            const std::int64_t centre = position > double(frames - 1)     ? frames - 1
                                        : position < double(unreachable) ? unreachable
                                                                         : std::int64_t(position);
            // Searches outwards and stops at the first frame with an active speaker. From centre
            // 10 the order is 10, 9, 11, 8, 12, so at equal distance the earlier frame wins even
            // if the later one has a higher probability.
            for (std::int64_t k = 0; k <= speakerSearchFrames; ++k) {
                std::optional<std::int64_t> found;
                for (const std::int64_t frame : {centre - k, centre + k}) {
                    if (frame < 0 || frame >= frames) continue;
                    if ((found = activeIn(frame))) break;
                }
                if (found) {
                    chosen = *found;
                    break;
                }
            }
        }
        result.push_back(chosen);
        previous = chosen;
    }
    return result;
}

}  // namespace sonavel::NemotronTranscribeLiteSpeakers
