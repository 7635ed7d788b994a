/*
 * Turns the length and energy of a recording into an ordered list of windows for a speech model.
 * The layout is settled first, then the window starts (a fixed grid, or positions moved into quiet
 * audio), then for some versions the end of speech, and last the windows built from these. The
 * steps share the sample source and the sample count and change no state, so energy is read from
 * the source again by each query. Starts have to arrive in rising order, because the window
 * builder walks them once from front to back.
 */
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonavel {
namespace {

constexpr std::int64_t frame = ChunkProcessor::frameSamples;
// Far below the point where start + window arithmetic could overflow (about 228 years of audio).
constexpr std::int64_t largestSampleCount = std::int64_t(1) << 56;

// Rounds down to the encoder's frame grid: 239840 samples hold 187.375 frames and give 239360.
std::int64_t wholeFrames(std::int64_t samples) { return samples / frame * frame; }

struct Candidate {
    // Always a whole multiple of frame, taken as the boundary between two frames.
    std::int64_t position;
    float score;
};

}  // namespace

WindowFrames WindowFrames::of(const PlannedWindow& window) {
    // Warm-up counts as decoded range, mel context does not. With start 207360, warm-up 145920 and
    // audioEnd 300000 the result is frames 48 to 234; the partial last frame is left out.
    const std::int64_t first = window.warmupSamples > 0 ? window.start - window.warmupSamples : window.start;
    return {first / frame, window.audioEnd / frame};
}

ChunkProcessor::ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples,
                               double overlapSeconds, std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames)
    : sampleSource_(std::move(sampleSource)),
      totalSamples_(totalSamples),
      logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {
    // NaN compares false with everything, so it needs the isfinite test. The upper bound keeps the
    // later conversion of the overlap to a 64-bit sample count in range.
    if (!std::isfinite(overlapSeconds) || overlapSeconds < 0 || overlapSeconds * 16000.0 > double(largestSampleCount)) {
        throw std::invalid_argument("chunk overlap must be a finite, non-negative number of seconds");
    }
    // A negative totalSamples is accepted and behaves like empty audio: the plan then holds no
    // windows.
    if (totalSamples > largestSampleCount || melContextSamples < 0 || melContextSamples > maxModelSamples ||
        noMelWarmupPrefixFrames < 0 || noMelWarmupPrefixFrames > maxModelSamples) {
        throw std::invalid_argument("chunk window arithmetic out of range");
    }
}

bool ChunkProcessor::isMiddleVersion(std::optional<AsrModelVersion> version) {
    // Works by exclusion, so a version added to the enum counts as middle unless it is listed
    // here. A missing version does not count.
    return version && *version != AsrModelVersion::v2 && *version != AsrModelVersion::tdtCtc110m &&
           *version != AsrModelVersion::tdtJa;
}

float ChunkProcessor::sumOfSquares(std::int64_t from, std::int64_t to) const {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, totalSamples_);
    float sum = 0;
    // Capped at 256 frames, so a long range is read in blocks instead of being held in memory
    // whole.
    std::vector<float> buffer(std::size_t(std::min<std::int64_t>(std::max<std::int64_t>(to - from, 0), 327680)));
    for (std::int64_t at = from; at < to;) {
        const std::int64_t count = std::min<std::int64_t>(to - at, std::int64_t(buffer.size()));
        // The buffer is reused, so clearing it makes samples the source leaves unwritten count as
        // silence, not as leftovers of the previous block.
        std::fill(buffer.begin(), buffer.begin() + count, 0.0f);
        sampleSource_->copySamples(buffer.data(), at, count);
        for (std::int64_t i = 0; i < count; ++i) sum += buffer[std::size_t(i)] * buffer[std::size_t(i)];
        at += count;
    }
    return sum;
}

float ChunkProcessor::meanSquare(std::int64_t from, std::int64_t to) const {
    from = std::max<std::int64_t>(from, 0);
    to = std::min(to, totalSamples_);
    // An empty range scores 0, which callers read as silence. Otherwise the divisor is the clamped
    // length, so a range hanging over either end of the audio is not made to look quieter.
    if (to <= from) return 0;
    return sumOfSquares(from, to) / float(to - from);
}

ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    const std::int64_t context = melChunkContext ? melContextSamples_ : 0;
    // Without mel context this gives 187 frames (239360 samples), with 1280 samples of context 186
    // frames. The lower bound of one frame holds when the context uses up the whole model input.
    const std::int64_t chunk = wholeFrames(std::max<std::int64_t>(maxModelSamples - context - 160, frame));
    // Mel context and a warm-up prefix exclude each other in a layout.
    const std::int64_t warmup = !melChunkContext && isMiddleVersion(modelVersion) ? noMelWarmupPrefixFrames_ * frame : 0;
    return {chunk, strideSamples(chunk), context, warmup};
}

std::int64_t ChunkProcessor::strideSamples(std::int64_t forChunkSamples) const {
    // Capping the overlap at half the chunk keeps the windows moving forward however large the
    // setting is. With 2 seconds the overlap is 32000 samples, exactly 25 frames, and a chunk of
    // 239360 advances by 207360.
    const std::int64_t overlap = wholeFrames(std::min(forChunkSamples / 2, std::int64_t(overlapSeconds_ * 16000.0)));
    return wholeFrames(std::max(forChunkSamples - overlap, frame));
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t stride) const {
    std::vector<ChunkStartDecision> starts{{0, false, false}};
    // The start at 0 is there even for empty audio. A stride of 0 or less would never end the
    // loop, so it adds no further starts.
    for (std::int64_t start = stride; stride > 0 && start < totalSamples_; start += stride) starts.push_back({start, false, false});
    return starts;
}

// Picks each start by falling through four choices: a late pause if preferred, a very quiet
// boundary within 50 frames of the target, a fairly quiet one within 6 frames, and the grid
// position itself. Each choice depends on the previous start, so the starts cannot be computed
// independently.
std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t stride,
                                                                          bool canUseWarmupPrefix, bool preferLatePause) const {
    const std::int64_t total = totalSamples_;
    std::vector<ChunkStartDecision> starts{{0, false, false}};
    const std::vector<float> sums = preferLatePause ? frameEnergySums() : std::vector<float>{};
    std::int64_t previous = 0;
    std::int64_t target = stride;
    while (stride > 0 && target < total) {
        if (preferLatePause) {
            if (const auto cut = latestPauseCut(previous, chunkSamples, sums)) {
                starts.push_back({*cut, false, true});
                previous = *cut;
                // After a pause cut the grid restarts from the cut, whereas the other choices
                // leave later targets where they were.
                target = *cut + stride;
                continue;
            }
        }
        const std::int64_t earliest = previous + frame;
        // Keeps the new start at least 6 frames before the previous chunk's nominal end. From
        // previous 0 and chunk 239360 the latest start is 231680, frame 181.
        const std::int64_t latest = previous + chunkSamples - 7680;
        const std::int64_t targetFrame = target / frame;
        const std::int64_t lastFrame = (total - 1) / frame;
        const std::int64_t grid = std::min(latest, std::max(targetFrame * frame, earliest));
        struct Search {
            std::optional<Candidate> best;
            float median = 0;
        };
        const auto search = [&](std::int64_t radius) {
            std::vector<Candidate> candidates;
            // For a target of 207360 (frame 162) and radius 50 this covers frames 112 to 212, of
            // which those after frame 181 are then skipped as too late. Starting at 1 leaves a
            // full frame before each boundary.
            for (std::int64_t k = std::max<std::int64_t>(1, targetFrame - radius); k <= std::min(targetFrame + radius, lastFrame); ++k) {
                const std::int64_t position = k * frame;
                if (position <= previous || position > latest) continue;
                candidates.push_back({position, meanSquare(position - frame, position + frame)});
            }
            Search found;
            for (const auto& candidate : candidates) {
                // The strict comparison lets the earliest of equally quiet boundaries win.
                if (!found.best || candidate.score < found.best->score) found.best = candidate;
            }
            if (!candidates.empty()) {
                std::vector<float> scores;
                for (const auto& candidate : candidates) scores.push_back(candidate.score);
                std::ranges::sort(scores);
                // For an even count this is the upper of the two middle scores.
                found.median = scores[scores.size() / 2];
            }
            return found;
        };
        ChunkStartDecision decision{grid, false, false};
        const Search quiet = search(50);
        const auto passes = [](const Search& found, float share) {
            // The limit is relative to the surrounding level, so it adapts to quiet and loud
            // recordings. If the median is 0, only a boundary of pure zeros passes.
            return found.best && (found.median > 0 ? found.best->score <= share * found.median : found.best->score <= 0);
        };
        if (passes(quiet, 0.05f)) {
            decision = {quiet.best->position, canUseWarmupPrefix && shouldUseWarmupPrefix(quiet.best->position), true};
            const std::int64_t previousEnd = quiet.best->position + chunkSamples - 7680;
            // An earlier start also pulls forward the latest start open to the following window.
            // If both that point and the grid position are loud, above 0.8 of the median, the
            // quiet boundary is given up for the grid, without warm-up or pause cut.
            if (canUseWarmupPrefix && quiet.median > 0 && decision.useWarmupPrefix && quiet.best->position < grid &&
                previousEnd < total && boundaryEnergyScore(grid, frame) > 0.8f * quiet.median &&
                boundaryEnergyScore(previousEnd, frame) > 0.8f * quiet.median) {
                decision = {grid, false, false};
            }
        } else {
            const Search fallback = search(6);
            // Only the start moves: this weaker dip is not treated as a pause, so the window
            // before it keeps its overlap.
            if (passes(fallback, 0.35f)) decision.start = fallback.best->position;
        }
        // A chunk of 7680 samples or less puts latest at or before previous, so the start is
        // forced forward here. It may equal total, which the window builder takes as the end.
        if (decision.start <= previous) decision = {std::min(total, previous + stride), decision.useWarmupPrefix, false};
        starts.push_back(decision);
        previous = decision.start;
        // Advancing from the target and not from the chosen start keeps shifts from adding up over
        // a long recording.
        target += stride;
    }
    return starts;
}

std::vector<float> ChunkProcessor::frameEnergySums() const {
    if (totalSamples_ <= 0) return {};
    // Rounds up, so the last sum may cover only part of a frame.
    const std::int64_t frames = (totalSamples_ + frame - 1) / frame;
    std::vector<float> sums(std::size_t(frames), 0.0f);
    constexpr std::int64_t batchFrames = 256;
    std::vector<float> buffer(std::size_t(batchFrames * frame));
    for (std::int64_t first = 0; first < frames; first += batchFrames) {
        const std::int64_t from = first * frame;
        const std::int64_t count = std::min(batchFrames * frame, totalSamples_ - from);
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        sampleSource_->copySamples(buffer.data(), from, count);
        for (std::int64_t i = 0; i < count; ++i) {
            sums[std::size_t(first + i / frame)] += buffer[std::size_t(i)] * buffer[std::size_t(i)];
        }
    }
    return sums;
}

std::optional<std::int64_t> ChunkProcessor::latestPauseCut(std::int64_t previousStart, std::int64_t chunkSamples,
                                                           const std::vector<float>& sums) const {
    // The peak is taken over the whole window but cuts are sought only in its last 80000 samples,
    // so quiet is judged against the loudest part of the window, not just its tail.
    const std::int64_t limit = std::min(totalSamples_, previousStart + chunkSamples);
    const std::int64_t searchStart = std::max(previousStart + frame, previousStart + chunkSamples - 80000);
    if (searchStart >= limit - frame) return std::nullopt;
    struct Boundary {
        std::int64_t position;
        float energy;
    };
    std::vector<Boundary> boundaries;
    // Starting one frame after previousStart keeps k - 1 valid, and stopping a frame before the
    // limit means both frames at a boundary are complete. That makes the fixed divisor of two
    // frames a true mean square.
    for (std::int64_t k = (previousStart + frame) / frame; k * frame <= limit - frame && k < std::int64_t(sums.size()); ++k) {
        boundaries.push_back({k * frame, (sums[std::size_t(k - 1)] + sums[std::size_t(k)]) / 2560.0f});
    }
    float peak = 0;
    for (const auto& boundary : boundaries) peak = std::max(peak, boundary.energy);
    if (boundaries.empty() || peak <= 0) return std::nullopt;
    // Works in RMS, then squares to match the energies. A peak energy of 0.01 has RMS 0.1 and
    // gives 0.018, or 0.000324 squared; below a peak RMS of about 0.022 the floor of 0.004 takes
    // over.
    const float root = std::max(0.18f * std::sqrt(peak), 0.004f);
    const float threshold = root * root;
    std::vector<Boundary> candidates;
    for (const auto& boundary : boundaries) {
        if (boundary.position >= searchStart) candidates.push_back(boundary);
    }
    if (candidates.size() < 3) return std::nullopt;
    for (std::int64_t i = std::int64_t(candidates.size()) - 1; i >= 0;) {
        if (candidates[std::size_t(i)].energy > threshold) {
            --i;
            continue;
        }
        std::int64_t j = i;
        while (j > 0 && candidates[std::size_t(j - 1)].energy <= threshold) --j;
        // Rounds toward the earlier boundary: a run over indices 10 to 13 is cut at 11. A run
        // reaching back past searchStart counts only from there.
        if (i - j + 1 >= 3) return candidates[std::size_t((j + i) / 2)].position;
        i = j - 1;
    }
    return std::nullopt;
}

// Reads blocks of 320 samples and stops at the first with RMS of 0.003 or more. The answer is
// false only after ten quiet blocks; running out of audio before that gives true.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t at) const {
    std::int64_t offset = 0;
    while (true) {
        const std::int64_t position = at + offset;
        if (position >= totalSamples_) return true;
        const std::int64_t n = totalSamples_ - position >= 320 ? 320 : std::min(8000 - offset, totalSamples_ - position);
        if (n < 1) return true;
        if (std::sqrt(meanSquare(position, position + n)) >= 0.003f) return true;
        offset += n;
        if (offset >= 3200) return false;
    }
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const {
    // With a half window of one frame this matches the scores of the start search, so it can be
    // compared with their median.
    return meanSquare(centeredAt - halfWindowSamples, centeredAt + halfWindowSamples);
}

std::int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples_ < 1) return totalSamples_;
    for (std::int64_t end = totalSamples_;;) {
        // Blocks are counted back from the end of the audio, not from the frame grid. With 100000
        // samples and two quiet blocks at the end the result is 97440.
        const std::int64_t blockStart = end >= frame ? end - frame : 0;
        if (std::sqrt(meanSquare(blockStart, end)) >= 0.0005f) return end;
        if (end <= frame) return totalSamples_;
        end = blockStart;
    }
}

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> levels;
    const auto sums = frameEnergySums();
    for (std::int64_t k = 0; (k + 1) * frame <= totalSamples_; ++k) {
        // Frames of pure zeros are left out so that digital silence does not drag the percentile
        // down.
        if (sums[std::size_t(k)] > 0) levels.push_back(std::sqrt(sums[std::size_t(k)] / float(frame)));
    }
    if (levels.empty()) return 0.008f;
    std::ranges::sort(levels);
    const std::size_t n = levels.size();
    // The 75th percentile: index 7 of 10 sorted levels.
    const float level = levels[std::min(n - 1, std::size_t(double(n) * 0.75))];
    // A level of 0.02 gives 0.006, while 0.05 would give 0.015 and is held to 0.008.
    return std::min(std::max(0.3f * level, 0.0005f), 0.008f);
}

std::vector<PlannedWindow> ChunkProcessor::windowPlan(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& starts,
                                                      std::optional<std::int64_t> speechEnd, bool preferLatePause) const {
    const std::int64_t total = totalSamples_;
    const std::int64_t chunk = layout.chunkSamples;
    const bool hasSpeechEnd = speechEnd.has_value();
    const std::int64_t speech = speechEnd.value_or(total);
    const std::int64_t effectiveEnd = std::min(speech, total);
    std::vector<PlannedWindow> windows;
    std::int64_t start = starts.empty() ? 0 : starts[0].start;
    bool warmupAllowed = !starts.empty() && starts[0].useWarmupPrefix;
    if (start >= total) return windows;
    for (std::size_t i = 0;; ++i) {
        // Warm-up is taken out of the chunk length, so a warmed window owns less new audio. The
        // first window has nothing before it to warm up on.
        std::int64_t warm = i > 0 && warmupAllowed ? std::min(start, layout.warmupPrefixSamples) : 0;
        if (hasSpeechEnd && start + std::max(chunk - warm, frame) >= total && start > 0) {
            const std::int64_t remaining = effectiveEnd - start;
            if (remaining > 0) {
                // Fills the unused room of a window that reaches the end with earlier audio. For
                // chunk 239360, start 207360 and speech to 300000, 92640 samples remain and 114
                // whole frames, 145920 samples, become warm-up. Rounding down keeps the shortened
                // window reaching the end of speech.
                const std::int64_t spare = (chunk - remaining) / frame * frame;
                if (spare > 0) warm = std::max(warm, std::min(spare, start / frame * frame));
            }
        }
        const std::int64_t end = start + std::max(chunk - warm, frame);
        const std::int64_t chunkEnd = std::min(end, total);
        if (chunkEnd <= start) break;
        std::int64_t audioEnd = hasSpeechEnd && end >= total ? std::min(chunkEnd, speech) : chunkEnd;
        if (preferLatePause && end < total && i + 1 < starts.size() && starts[i + 1].pauseCut) {
            // The window stops at the pause where the next one starts, so the two share no audio
            // there unless the next has warm-up or context.
            audioEnd = std::min(audioEnd, starts[i + 1].start);
        }
        // A window that would start at or after the end of speech has nothing to read and ends the
        // plan.
        if (audioEnd <= start) break;
        windows.push_back({std::int64_t(i), start, warm, i > 0 && warm == 0 ? layout.melContextSamples : 0, chunkEnd, audioEnd,
                           end >= total});
        if (end >= total) break;
        if (i + 1 < starts.size()) {
            start = starts[i + 1].start;
            warmupAllowed = starts[i + 1].useWarmupPrefix;
        } else {
            // Once the given starts run out, the plan continues by plain strides without warm-up.
            start += layout.strideSamples;
            warmupAllowed = false;
        }
        if (start >= total) break;
    }
    return windows;
}

std::vector<PlannedWindow> ChunkProcessor::plan(bool melChunkContext, std::optional<AsrModelVersion> modelVersion,
                                                bool hasEncoderLadder) const {
    const ChunkLayout layout = chunkLayout(melChunkContext, modelVersion);
    const bool silenceAligned = layout.warmupPrefixSamples > 0 || (!melChunkContext && isMiddleVersion(modelVersion));
    const auto starts = silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                                   layout.warmupPrefixSamples > 0, hasEncoderLadder)
                                       : regularChunkStarts(layout.strideSamples);
    const bool hasSpeechEnd = isMiddleVersion(modelVersion) || modelVersion == AsrModelVersion::tdtJa;
    const auto speechEnd = hasSpeechEnd ? std::optional<std::int64_t>(speechEndSamples()) : std::nullopt;
    // The pause preference must match the one given to the start search: without it the builder
    // ignores pauseCut and keeps the overlap.
    return windowPlan(layout, starts, speechEnd, hasEncoderLadder);
}

}  // namespace sonavel
