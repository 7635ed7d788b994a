/*
 * Folds each model step's output into a streaming state that the caller owns. streamingUpdate
 * finds each part of the predictions by position, so the state must still have the cache and FIFO
 * lengths the step ran with. Embeddings and predictions move in parallel, frame by frame, from the
 * chunk to the FIFO to the cache. When the cache overflows, one frame-major score array passes
 * through scoring, disabling, boosting and selection in that order, with minus infinity marking
 * entries that must not be chosen.
 */
#include "sonavel/diarizer/sortformer/sortformer-state-updater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "sonavel/diarizer/sortformer/sortformer-error.hpp"

namespace sonavel {
namespace {

// Negated, it marks a score as unusable, and no finite boost can bring it back; positive, it makes
// the added silence slots win the selection.
constexpr float infinity = std::numeric_limits<float>::infinity();

std::string shortfall(std::string_view what, std::size_t required, std::size_t actual) {
    return fmt::format("{}{} > {}", what, required, actual);
}

}  // namespace

// Rejects configurations where a real candidate index could equal the marker for an unfilled slot.
// For example, 4 speakers with 100 + 50 + 10 + 3 = 163 frames use the indices 0 to 651, and
// maxIndex must be above 652.
SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(std::move(config)) {
    // The cache holds at most one FIFO's worth beyond capacity before it is compressed.
    const std::int64_t candidates = config_.numSpeakers * (config_.spkcacheLen + config_.fifoLen + config_.chunkLen +
                                                           config_.spkcacheSilFramesPerSpk);
    if (candidates >= config_.maxIndex) {
        throw SortformerError::configurationError(
            fmt::format("speaker cache candidates ({}) could reach the sentinel index {}", candidates, config_.maxIndex));
    }
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    // A strongly negative input overflows exp to infinity and so gives 0, not NaN.
    std::transform(values.begin(), values.end(), result.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return result;
}

// With 2 cache frames, 3 FIFO frames and a chunk of 1 left, 4 core and 1 right frames, prediction
// frames 0-1 belong to the cache, 2-4 to the FIFO and 5 to the left context; 6-9 are confirmed and
// 10 is tentative.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk, std::span<const float> preds,
                                                              std::int64_t leftContext, std::int64_t rightContext) const {
    const auto n = std::size_t(config_.numSpeakers);
    const auto d = std::size_t(config_.preEncoderDims);
    const auto cacheFrames = std::size_t(state.spkcacheLength);
    const auto fifoFrames = std::size_t(state.fifoLength);
    const std::int64_t chunkFrames = std::int64_t(chunk.size() / d);
    const std::int64_t core = chunkFrames - leftContext - rightContext;

    if (fifoFrames > 0) {
        const std::size_t required = n * (cacheFrames + fifoFrames);
        if (preds.size() < required) {
            throw SortformerError::insufficientPredsLength(
                shortfall("Not enough predictions for FIFO in streaming update: ", required, preds.size()));
        }
        // Replaces the stored values with the model's newest view of the same FIFO frames. The
        // core's predictions are appended to them below, which keeps this array in step with the
        // FIFO embeddings.
        state.fifoPreds.emplace(preds.begin() + std::ptrdiff_t(n * cacheFrames), preds.begin() + std::ptrdiff_t(required));
    }
    // A chunk shorter than its contexts has no core to append.
    if (core < 0 || leftContext < 0 || rightContext < 0) {
        throw SortformerError::insufficientChunkLength(fmt::format(
            "chunk of {} frames is shorter than its contexts ({} + {})", chunkFrames, leftContext, rightContext));
    }
    const auto left = std::size_t(leftContext), right = std::size_t(rightContext), coreFrames = std::size_t(core);
    if (chunk.size() < (left + coreFrames) * d) {
        throw SortformerError::insufficientChunkLength(shortfall("Not enough chunk embeddings for streaming update: ",
                                                                 (left + coreFrames) * d, chunk.size()));
    }
    const std::size_t p = cacheFrames + fifoFrames + left;
    // When only the right context is uncovered, the error names the tentative part; otherwise the
    // core itself is short.
    if (preds.size() < (p + coreFrames + right) * n) {
        if (preds.size() >= (p + coreFrames) * n) {
            throw SortformerError::insufficientPredsLength(shortfall(
                "Not enough predictions for tentative predictions in streaming update: ", (p + coreFrames + right) * n,
                preds.size()));
        }
        throw SortformerError::insufficientPredsLength(
            shortfall("Not enough predictions for chunk in streaming update: ", (p + coreFrames) * n, preds.size()));
    }
    const auto corePreds = preds.subspan(p * n, coreFrames * n);
    const auto tentative = preds.subspan((p + coreFrames) * n, right * n);

    // Only the core is stored. As SortformerFeatureLoader cuts chunks, the left context repeats
    // earlier frames and the right context returns in a later core, so storing either would
    // duplicate frames.
    state.fifo.insert(state.fifo.end(), chunk.begin() + std::ptrdiff_t(left * d),
                      chunk.begin() + std::ptrdiff_t((left + coreFrames) * d));
    state.fifoLength = std::int64_t(fifoFrames + coreFrames);
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), corePreds.begin(), corePreds.end());

    if (state.fifoLength > config_.fifoLen) {
        // Moves at least a whole update period, so that compression runs less often. With fifoLen
        // 40, a period of 30 and 46 frames held, the excess is 6 but 30 frames leave and 16 stay;
        // the outer minimum covers a period longer than the FIFO's content.
        const std::int64_t pop =
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        const auto popped = std::size_t(pop);
        // Copied, because the front of the FIFO is erased before these frames reach the cache.
        const std::vector<float> embs(state.fifo.begin(), state.fifo.begin() + std::ptrdiff_t(popped * d));
        const std::vector<float> poppedPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + std::ptrdiff_t(popped * n));
        // Must come before compression, which fills its silence slots with the mean learned here.
        updateSilenceProfile(state, embs, poppedPreds, pop);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + std::ptrdiff_t(popped * d));
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + std::ptrdiff_t(popped * n));
        state.fifoLength -= pop;
        state.spkcache.insert(state.spkcache.end(), embs.begin(), embs.end());
        state.spkcacheLength += pop;
        // Cached frames keep the predictions they were stored with, unlike FIFO frames, whose
        // values are refreshed at each step.
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The first overflow: the model's current view of the frames cached before.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + std::ptrdiff_t(cacheFrames * n));
                // The model's view covers the cache as it was before this step's append; the
                // popped frames' predictions bring the array up to spkcacheLength frames.
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return StreamingUpdateResult{std::vector<float>(corePreds.begin(), corePreds.end()),
                                 std::vector<float>(tentative.begin(), tentative.end()), config_.numSpeakers};
}

// Updates the mean in place without keeping past frames: a mean of 2 over 3 frames and a new value
// of 6 give (2 × 3 + 6) / 4 = 3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    const auto n = std::size_t(config_.numSpeakers);
    const auto d = std::size_t(config_.preEncoderDims);
    for (std::size_t f = 0; f < std::size_t(frameCount); ++f) {
        float sum = 0;
        for (std::size_t s = 0; s < n; ++s) sum += preds[f * n + s];
        // Silent means that the speakers' probabilities together stay below the threshold. Written
        // as a negation so that a NaN sum also skips the frame and cannot spoil the mean.
        if (!(sum < config_.silenceThreshold)) continue;
        const auto count = float(state.silenceFrameCount);
        for (std::size_t i = 0; i < d && i < state.meanSilenceEmbedding.size(); ++i) {
            state.meanSilenceEmbedding[i] = (state.meanSilenceEmbedding[i] * count + embs[f * d + i]) / (count + 1);
        }
        ++state.silenceFrameCount;
    }
}

// Scores how clearly a frame belongs to one speaker alone: log of its probability, plus log(1 - p)
// of the others, plus a constant that puts zero where the product is 0.5. With a threshold of
// 0.25, probabilities 0.9 and 0.1 score about 0.48 and -2.08, while 0.9 and 0.9 score -0.80 each,
// so overlapped speech ranks low.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const {
    const auto n = std::size_t(config_.numSpeakers);
    const float t = config_.predScoreThreshold;
    std::vector<float> scores(std::size_t(frameCount) * n);
    for (std::size_t f = 0; f < std::size_t(frameCount); ++f) {
        const auto frame = preds.subspan(f * n, n);
        float others = 0;
        // The clamp keeps log1p finite when a probability reaches 1, given a positive threshold.
        for (const float p : frame) others += std::log1p(-std::min(std::max(p, 0.0f), 1 - t));
        for (std::size_t s = 0; s < n; ++s) {
            const float p = frame[s];
            scores[f * n + s] = std::log(std::max(p, t)) - std::log1p(-std::min(std::max(p, 0.0f), 1 - t)) + others +
                                0.6931472f;
        }
    }
    return scores;
}

// Frames where the speaker is not active are always dropped. Active frames with a score of zero or
// less, typically overlap, are dropped only for a speaker with enough positive ones: with a
// minimum of 20, a speaker with 25 loses them and one with 5 keeps them.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
    const auto n = std::size_t(config_.numSpeakers);
    std::vector<std::int64_t> positives(n, 0);
    for (std::size_t f = 0; f < std::size_t(frameCount); ++f) {
        for (std::size_t s = 0; s < n; ++s) positives[s] += preds[f * n + s] > 0.5f && scores[f * n + s] > 0 ? 1 : 0;
    }
    // Needs the finished counts, since whether a frame is dropped depends on the speaker's total
    // over all frames.
    for (std::size_t f = 0; f < std::size_t(frameCount); ++f) {
        for (std::size_t s = 0; s < n; ++s) {
            float& score = scores[f * n + s];
            const float p = preds[f * n + s];
            if (p <= 0.5f || (score <= 0 && positives[s] >= minPosScores)) score = -infinity;
        }
    }
}

// Ranks each speaker separately, so a speaker with weak scores still gets its best frames lifted
// against the others. Fewer than k usable frames are all boosted, and a k of zero or less boosts
// none.
void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    const auto n = std::size_t(config_.numSpeakers);
    const auto frames = std::size_t(frameCount);
    const std::size_t take = std::min(std::size_t(std::max<std::int64_t>(k, 0)), frames);
    for (std::size_t s = 0; s < n; ++s) {
        std::vector<std::size_t> candidates;
        for (std::size_t f = 0; f < frames; ++f) {
            if (scores[f * n + s] != -infinity) candidates.push_back(f);
        }
        // Higher scores first; among equal ones the earlier frame.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](std::size_t a, std::size_t b) { return scores[a * n + s] > scores[b * n + s]; });
        for (std::size_t i = 0; i < std::min(take, candidates.size()); ++i) scores[candidates[i] * n + s] += scaleFactor;
    }
}

// Picks the k best speaker and frame pairs, then lists them by speaker and, within a speaker, by
// time. With 10 frames, index 23 is speaker 2, frame 3. A frame chosen for two speakers fills two
// slots.
SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(const std::vector<float>& scores,
                                                                    std::int64_t frameCount, std::int64_t k) const {
    const auto n = std::size_t(config_.numSpeakers);
    const auto frames = std::size_t(frameCount);
    const auto slots = std::size_t(k);
    // Speaker-major candidates s × M + f, highest score first, ties to the smaller index.
    std::vector<std::int64_t> order(n * frames);
    std::iota(order.begin(), order.end(), 0);
    const auto scoreOf = [&](std::int64_t index) {
        const auto s = std::size_t(index) / frames, f = std::size_t(index) % frames;
        return scores[f * n + s];
    };
    const std::size_t taken = std::min(slots, order.size());
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(taken), order.end(), [&](std::int64_t a, std::int64_t b) {
        const float sa = scoreOf(a), sb = scoreOf(b);
        return sa > sb || (sa == sb && a < b);
    });
    std::vector<std::int64_t> indices(order.begin(), order.begin() + std::ptrdiff_t(taken));
    for (auto& index : indices) {
        // The selection may reach unusable scores when too few frames qualify; such slots become
        // disabled rather than taking a bad frame.
        if (scoreOf(index) == -infinity) index = config_.maxIndex;
    }
    indices.resize(slots, config_.maxIndex);
    // The sentinel exceeds every real index, so unfilled slots end up last.
    std::sort(indices.begin(), indices.end());
    TopK result{std::vector<std::int64_t>(slots, 0), std::vector<bool>(slots, false)};
    const auto silenceStart = std::int64_t(frames) - config_.spkcacheSilFramesPerSpk;
    for (std::size_t j = 0; j < slots; ++j) {
        if (indices[j] == config_.maxIndex) {
            result.disabled[j] = true;
            continue;
        }
        const std::int64_t frame = indices[j] % std::int64_t(frames);
        // The trailing frames are the silence rows added by compressSpkcache; they have no
        // embedding in the cache, so their index must not be used.
        if (frame >= silenceStart) {
            result.disabled[j] = true;
        } else {
            result.indices[j] = frame;
        }
    }
    return result;
}

// Expects spkcachePreds to be set and to cover spkcacheLength frames, which streamingUpdate
// ensures before calling.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    const auto n = std::size_t(config_.numSpeakers);
    const auto d = std::size_t(config_.preEncoderDims);
    const std::int64_t frames = state.spkcacheLength;
    // Frames per speaker after its silence slots: 200 / 4 - 3 = 47. The rates scale this and
    // truncate, so 0.5 gives 23.
    const std::int64_t budget = config_.spkcacheLen / config_.numSpeakers - config_.spkcacheSilFramesPerSpk;
    const auto strong = std::int64_t(config_.strongBoostRate * float(budget));
    const auto weak = std::int64_t(config_.weakBoostRate * float(budget));
    const auto minPositives = std::int64_t(config_.minPosScoresRate * float(budget));
    // Disabled slots take the mean silence embedding: it must be a whole frame.
    if (state.meanSilenceEmbedding.size() != d) {
        throw SortformerError::invalidState(fmt::format("mean silence embedding holds {} values, {} needed",
                                                        state.meanSilenceEmbedding.size(), d));
    }
    const auto& preds = *state.spkcachePreds;

    auto scores = getLogPredScores(preds, frames);
    disableLowScores(preds, scores, frames, minPositives);
    // Entries past the capacity are the most recently added frames: with a capacity of 100 and 130
    // frames, 100 to 129 get the bonus.
    for (std::size_t i = std::size_t(config_.spkcacheLen) * n; i < scores.size(); ++i) scores[i] += config_.scoresBoostLatest;
    if (n >= 1 && frames > 0) {
        // The second call ranks scores that are already boosted, so the strong frames lead again
        // and gain both amounts, about 2.08, as far as the weak count reaches.
        if (strong >= 1) boostTopKScores(scores, frames, strong, 1.3862944f);
        if (weak >= 1) boostTopKScores(scores, frames, weak, 0.6931472f);
    }
    // Added after boosting so that the silence rows take no boost places. Their infinite scores
    // put them ahead of real frames, and their high frame numbers place them at the end of each
    // speaker's run.
    scores.resize(scores.size() + std::size_t(config_.spkcacheSilFramesPerSpk) * n, infinity);
    const auto chosen = getTopKIndices(scores, frames + config_.spkcacheSilFramesPerSpk, config_.spkcacheLen);

    std::vector<float> cache, cachePreds;
    cache.reserve(std::size_t(config_.spkcacheLen + config_.spkcacheUpdatePeriod) * d);
    for (std::size_t j = 0; j < chosen.indices.size(); ++j) {
        if (chosen.disabled[j]) {
            cache.insert(cache.end(), state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end());
            // Zero predictions make the next compression discard this slot's old silence instead
            // of keeping it as speech.
            cachePreds.insert(cachePreds.end(), n, 0.0f);
            continue;
        }
        const auto f = std::size_t(chosen.indices[j]);
        cache.insert(cache.end(), state.spkcache.begin() + std::ptrdiff_t(f * d), state.spkcache.begin() + std::ptrdiff_t((f + 1) * d));
        cachePreds.insert(cachePreds.end(), preds.begin() + std::ptrdiff_t(f * n), preds.begin() + std::ptrdiff_t((f + 1) * n));
    }
    // Replaced only after the loop, which still reads the old cache and, through the preds
    // reference, the old predictions.
    state.spkcache = std::move(cache);
    state.spkcachePreds = std::move(cachePreds);
    state.spkcacheLength = config_.spkcacheLen;
}

}  // namespace sonavel
