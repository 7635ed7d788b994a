/*
 * Gives each decoded piece a start and end time by combining the frame weights with the loudness
 * of the audio. The weights are upsampled and fired again to get a rough time per piece, and an
 * energy envelope supplies the voiced stretches. segments() then goes through the pieces from left
 * to right, snapping each to the voiced run nearest its fire, or placing it right after the
 * previous one when there is none. Each end limits where the next search begins, so the pieces
 * must be handled in order. Finally, pieces with continuation marks are merged into words.
 */
#include "sonavel/asr/paraformer/paraformer-timestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "sonavel/asr/paraformer/paraformer-cif.hpp"

namespace sonavel::ParaformerTimestamps {
namespace {

constexpr int upsampling = 3;  // upsampled steps per encoder frame
// Slightly below one, so a sum that float rounding leaves just short of 1 still fires.
constexpr float fireThreshold = 0.9999f;
// Keeps the rescaling from dividing by zero when the weights sum to nothing.
constexpr float smallestWeightSum = 0.000001f;
constexpr double stepSeconds = 0.02;  // one upsampled step: 60 ms per encoder frame
constexpr double hopSeconds = 0.01;  // one envelope frame
constexpr int smoothingWindow = 3;
constexpr float loudnessPercentile = 0.1f;
constexpr float loudnessFactor = 2.5f;
constexpr float quietestLoudness = 0.0001f;
constexpr float typicalGapPercentile = 0.5f;
constexpr float lengthWithoutGaps = 0.6f;
constexpr double shortestLastLength = 0.4;
constexpr double searchLengths = 1.5;
constexpr double searchSlack = 0.15;
constexpr std::int64_t shortestVoicedRun = 3;
constexpr double shortestPlacedLength = 0.1;
constexpr std::string_view continuation = "@@";
constexpr std::string_view wordStart = "\u2581";

struct Span {
    std::string text;
    double start = 0;
    double end = 0;
};

// Ids missing from the vocabulary and empty pieces are skipped along with the special ids. The
// remaining count, not the number of tokens, is what the fires are matched to.
std::vector<std::string> pieces(std::span<const int> tokenIds, const TokenIdMap& vocabulary) {
    std::vector<std::string> found;
    for (const int id : tokenIds) {
        if (id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId) continue;
        const auto piece = vocabulary.find(id);
        if (piece != vocabulary.end() && !piece->second.empty()) found.push_back(piece->second);
    }
    return found;
}

// The fires of the upsampled weights, rescaled once so that they sum to one more than the
// pieces when the first count is off.
std::vector<int> fires(std::span<const float> alphas, std::size_t pieceCount) {
    std::vector<float> upsampled;
    upsampled.reserve(alphas.size() * upsampling + 1);
    // Each weight is repeated, not divided by three, so the total roughly triples and the first
    // count is often too high.
    for (const float alpha : alphas) upsampled.insert(upsampled.end(), upsampling, alpha);
    upsampled.push_back(ParaformerConfig::cifTailThreshold);
    auto found = cifWoHiddenFireIndices(upsampled, fireThreshold);
    if (found.size() == pieceCount + 1) return found;
    float sum = 0;
    for (const float weight : upsampled) sum += weight;
    // For two weights of 1 and two pieces the upsampled sum is 6.45 and the first pass fires 6
    // times instead of 3. Scaling by 3 / 6.45, about 0.465, moves the fires to steps 2, 4 and 6.
    // The second count is not checked again, so the caller must cope with a different one.
    const float scale = float(pieceCount + 1) / std::max(sum, smallestWeightSum);
    for (float& weight : upsampled) weight *= scale;
    return cifWoHiddenFireIndices(upsampled, fireThreshold);
}

std::int64_t frameOf(double seconds) { return std::int64_t(seconds / hopSeconds); }

// The voiced run (frames strictly above loudness, at least three) between frames first and
// last whose middle lies nearest fireFrame; the earlier one on a tie.
std::optional<std::pair<std::int64_t, std::int64_t>> nearestVoicedRun(const std::vector<float>& envelope, float loudness,
                                                                      std::int64_t first, std::int64_t last,
                                                                      std::int64_t fireFrame) {
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    std::int64_t bestDistance = 0;
    const auto consider = [&](std::int64_t runStart, std::int64_t runEnd) {
        if (runEnd - runStart + 1 < shortestVoicedRun) return;
        // Twice the distance from the run's middle to the fire, which keeps half frames in
        // integers: run 10 to 13 with fire 12 gives |23 - 24| = 1, half a frame.
        const std::int64_t distance = std::llabs(runStart + runEnd - 2 * fireFrame);
        // Runs arrive in time order, so the strict comparison leaves the earlier one in place on a
        // tie.
        if (!best || distance < bestDistance) {
            best = std::pair{runStart, runEnd};
            bestDistance = distance;
        }
    };
    std::optional<std::int64_t> runStart;
    for (std::int64_t k = first; k <= last; ++k) {
        if (envelope[std::size_t(k)] > loudness) {
            if (!runStart) runStart = k;
        } else if (runStart) {
            consider(*runStart, k - 1);
            runStart.reset();
        }
    }
    // A run still open at the end of the window has met no quiet frame to close it, so it is
    // considered here.
    if (runStart) consider(*runStart, last);
    return best;
}

std::vector<TimestampedSegment> joined(const std::vector<Span>& spans) {
    const auto dropWordStart = [](std::string& text) {
        if (text.starts_with(wordStart)) text.erase(0, wordStart.size());
    };
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        std::string text = spans[i].text;
        const double start = spans[i].start;
        double end = spans[i].end;
        // Loops because the appended piece may itself end in a mark: "a@@", "b@@", "c" become
        // "abc", from the start of the first to the end of the last. A mark on the final piece is
        // just removed.
        while (text.ends_with(continuation)) {
            text.resize(text.size() - continuation.size());
            if (i + 1 < spans.size()) {
                std::string next = spans[++i].text;
                dropWordStart(next);
                text += next;
                end = spans[i].end;
            }
        }
        dropWordStart(text);
        // A piece that consisted only of marks is empty by now and yields no segment.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

}  // namespace

// Returns the steps at which the running sum reaches the threshold, at most one fire per step. It
// subtracts 1 and not the threshold, so any excess carries over to the next fire.
std::vector<int> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold) {
    std::vector<int> indices;
    float sum = 0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            indices.push_back(int(i));
            sum -= 1.0f;
        }
    }
    return indices;
}

std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec) {
    // At 16 kHz and 0.01 s a block has 160 samples. The lower limits prevent a negative value from
    // being converted to an unsigned one and a block size of zero from dividing below.
    const std::size_t hop = std::max<std::size_t>(1, std::size_t(std::max(0.0, sampleRate * hopSec)));
    if (hop >= audio.size()) return {};
    // An incomplete last block is left out: 1000 samples give 6 values and the last 40 samples are
    // ignored.
    std::vector<float> envelope(audio.size() / hop);
    for (std::size_t block = 0; block < envelope.size(); ++block) {
        double squares = 0;
        for (const float sample : audio.subspan(block * hop, hop)) squares += double(sample) * sample;
        envelope[block] = float(std::sqrt(squares / double(hop)));
    }
    return envelope;
}

std::vector<float> smooth(std::span<const float> values, int window) {
    const std::size_t count = values.size();
    if (window <= 1 || std::size_t(window) >= count) return {values.begin(), values.end()};
    const std::size_t half = std::size_t(window / 2);
    std::vector<float> smoothed(count);
    for (std::size_t i = 0; i < count; ++i) {
        // At the edges the window shrinks and the divisor with it, so the first of many values is
        // the mean of two for window 3 and is not pulled towards zero.
        const std::size_t from = i >= half ? i - half : 0;
        const std::size_t to = std::min(count - 1, i + half);
        float sum = 0;
        for (std::size_t j = from; j <= to; ++j) sum += values[j];
        smoothed[i] = sum / float(to - from + 1);
    }
    return smoothed;
}

float percentile(std::span<const float> values, float q) {
    if (values.empty()) return 0;
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const auto last = std::int64_t(sorted.size()) - 1;
    // Takes an existing value without interpolating: for 6 values and q 0.5 the position 2.5
    // becomes index 2, the third smallest. The clamp keeps a q outside 0 to 1 within the array.
    const auto index = std::clamp(std::int64_t(q * float(last)), std::int64_t{0}, last);
    return sorted[std::size_t(index)];
}

std::vector<TimestampedSegment> segments(std::span<const int> tokenIds, const TokenIdMap& vocabulary,
                                         std::span<const float> alphas, std::span<const float> audio) {
    const auto texts = pieces(tokenIds, vocabulary);
    if (texts.empty()) return {};
    const auto fireIndices = fires(alphas, texts.size());
    // The last fire only closes the sequence, so timing one piece takes at least two.
    if (fireIndices.size() < 2) return {};
    std::vector<double> fireTimes;
    for (const int index : fireIndices) fireTimes.push_back(index * stepSeconds);

    const auto envelope = smooth(energyEnvelope(audio, double(ParaformerConfig::sampleRate), hopSeconds), smoothingWindow);
    // The quiet part of the recording sets the level: a 10th percentile of 0.002 gives 0.005. The
    // floor keeps near-silent audio from counting as voiced.
    const float loudness =
        envelope.empty() ? quietestLoudness
                         : std::max(loudnessFactor * percentile(envelope, loudnessPercentile), quietestLoudness);

    // Covers both mismatches: surplus fires are ignored, and pieces without a fire get no segment.
    const std::size_t timed = std::min(fireTimes.size() - 1, texts.size());
    std::vector<float> gaps;
    for (std::size_t k = 1; k < timed; ++k) gaps.push_back(float(fireTimes[k] - fireTimes[k - 1]));
    const double typicalLength = timed < 2 ? double(lengthWithoutGaps) : 2.0 * double(percentile(gaps, typicalGapPercentile));
    const double duration = double(audio.size()) / double(ParaformerConfig::sampleRate);

    std::vector<Span> spans;
    double previousEnd = 0;
    for (std::size_t i = 0; i < timed; ++i) {
        const double fireTime = fireTimes[i];
        // The last piece has no following fire to measure to, so its length is estimated from
        // twice the median gap, at least 0.4 s, and cut to the audio that is left.
        const double length = i + 1 < timed ? fireTimes[i + 1] - fireTime
                                             : std::min(std::max(typicalLength, shortestLastLength), duration - fireTime);
        // With fires at 1.0 and 1.4 s the search reaches 1.0 + 1.5 × 0.4 + 0.15 = 1.75 s, or the
        // end of the audio if that comes first.
        const double windowEnd = std::min(fireTime + searchLengths * length + searchSlack, duration);
        std::optional<std::pair<std::int64_t, std::int64_t>> run;
        if (!envelope.empty() && previousEnd < windowEnd) {
            const std::int64_t first = std::max<std::int64_t>(0, frameOf(previousEnd));
            const auto frames = std::int64_t(envelope.size());
            // The previous end can lie beyond the envelope, which lacks the incomplete last block.
            // The clamps below keep last from falling before first or past the final frame.
            if (first < frames) {
                const std::int64_t last = std::min(std::max(frameOf(windowEnd), first), frames - 1);
                run = nearestVoicedRun(envelope, loudness, first, last, frameOf(fireTime));
            }
        }
        Span span{texts[i]};
        if (run) {
            span.start = double(run->first) * hopSeconds;
            span.end = double(run->second) * hopSeconds;
        } else {
            // Without a voiced run the piece follows the previous one directly, for at least 0.1 s
            // unless the audio ends sooner.
            span.start = previousEnd;
            span.end = std::min(previousEnd + std::max(length, shortestPlacedLength), duration);
        }
        previousEnd = span.end;
        spans.push_back(std::move(span));
    }
    return joined(spans);
}

}  // namespace sonavel::ParaformerTimestamps
