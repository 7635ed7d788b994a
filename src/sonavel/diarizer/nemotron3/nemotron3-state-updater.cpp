/*
 * Moves a stream's state past one chunk: the chunk's core frames yield the output probabilities
 * and join the FIFO, the oldest FIFO frames move on to the speaker cache, and an overfull cache is
 * compressed to its fixed length. Compression scores each frame for each speaker, drops weak
 * scores, boosts the best ones and keeps the top slots, with silence between the speakers. The
 * state belongs to the caller, and the updater's own methods are const. Updates have to follow the
 * stream's chunk order, because the state's lengths say where the cache, FIFO and chunk rows lie
 * in the model's predictions.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-state-updater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"

namespace sonavel {
namespace {

constexpr float ln2 = 0.6931472f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// A longer array passes: the model's outputs cover the full packed size, and only the leading live
// rows are read.
void requireLength(std::span<const float> values, std::size_t needed, const char* name) {
    if (values.size() < needed) {
        throw Nemotron3Error::invalidState(fmt::format("{} holds {} values, {} needed", name, values.size(), needed));
    }
}

// rows [first, first + count) of a frame-major array of width values per row.
std::span<const float> rows(std::span<const float> values, int first, int count, int width) {
    // subspan does not check its bounds, so update measures the arrays with requireLength before
    // cutting rows from them.
    return values.subspan(std::size_t(first) * width, std::size_t(count) * width);
}

}  // namespace

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {}

// The state must still have the lengths it had when the model ran on it. The length checks come
// before the first write, so an output that is too short throws and leaves the state as it was.
Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                                   int chunkEncLength, std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, int lc, int rc) const {
    const int n = config_.numSpeakers;
    const int d = config_.preEncoderDims;
    const int u = config_.upsampleFactor;
    const int s = state.spkcacheLength;
    const int f = state.fifoLength;
    const int core = config_.chunkEncFrames() - lc - rc;
    // Valid core frames, without either context. With 14 encoder frames, lc 1 and rc 7 the core is
    // 6: a full chunk gives min(13, 6) = 6, a final chunk of 4 valid frames gives 3, and one no
    // longer than lc gives 0.
    const int v = std::min(std::max(chunkEncLength - lc, 0), core);

    requireLength(predictions, std::size_t(s + f + lc + v) * n, "speaker_preds");
    requireLength(highResPredictions, std::size_t(u) * (s + f + lc + v) * n, "speaker_preds_10ms");
    requireLength(chunkEmbeddings, std::size_t(lc + v) * d, "chunk_pre_encode_embs");
    if (silenceEmbedding_.size() < std::size_t(d)) {
        throw Nemotron3Error::invalidState(fmt::format("the silence embedding holds {} values, {} needed", silenceEmbedding_.size(), d));
    }

    // The predictions are packed without gaps: s cache rows, f FIFO rows, then the chunk with its
    // left context first. The core therefore starts at row s + f + lc, and at u times that row in
    // the 10 ms output.
    const auto freshCachePreds = rows(predictions, 0, s, n);
    const auto freshFifoPreds = rows(predictions, s, f, n);
    const auto corePreds = rows(predictions, s + f + lc, v, n);
    const auto probabilities = rows(highResPredictions, u * (s + f + lc), u * v, n);
    Nemotron3ChunkResult result{{probabilities.begin(), probabilities.end()}, u * v, n};

    // FIFO admission: the live FIFO followed by the chunk's core frames.
    const int joined = f + v;
    int popped = 0;
    if (v == 0) {
        popped = f;  // nothing new: the whole FIFO moves on
    } else if (joined > config_.fifoLen) {
        // Pops at least a whole update period, so that the FIFO gains room for several chunks and
        // the cache is not touched on each one. With fifoLen 40, period 30, f 40 and v 6, joined
        // is 46, the excess is 6, 30 frames are popped and 16 stay.
        popped = std::min(std::max(joined - config_.fifoLen, config_.spkcacheUpdatePeriod), joined);
    }
    // The join is a separate copy because the FIFO is zeroed below, while its popped frames are
    // still needed for the cache. FIFO frames take the probabilities of this chunk's run, not the
    // stored fifoPreds.
    std::vector<float> joinedEmbs(state.fifo.begin(), state.fifo.begin() + std::ptrdiff_t(f) * d);
    const auto coreEmbs = rows(chunkEmbeddings, lc, v, d);
    joinedEmbs.insert(joinedEmbs.end(), coreEmbs.begin(), coreEmbs.end());
    std::vector<float> joinedPreds(freshFifoPreds.begin(), freshFifoPreds.end());
    joinedPreds.insert(joinedPreds.end(), corePreds.begin(), corePreds.end());

    std::fill(state.fifo.begin(), state.fifo.end(), 0.0f);
    std::fill(state.fifoPreds.begin(), state.fifoPreds.end(), 0.0f);
    std::copy(joinedEmbs.begin() + std::ptrdiff_t(popped) * d, joinedEmbs.end(), state.fifo.begin());
    std::copy(joinedPreds.begin() + std::ptrdiff_t(popped) * n, joinedPreds.end(), state.fifoPreds.begin());
    state.fifoLength = joined - popped;

    // Cache admission of the popped frames.
    const int candidates = s + popped;
    // An exact fit is still appended; only a real excess is compressed.
    if (candidates > config_.spkcacheLen) {
        std::vector<float> embs(state.spkcache.begin(), state.spkcache.begin() + std::ptrdiff_t(s) * d);
        embs.insert(embs.end(), joinedEmbs.begin(), joinedEmbs.begin() + std::ptrdiff_t(popped) * d);
        std::vector<float> preds;
        // Compression reorders frames and puts silence among them, so from then on the kept
        // probabilities travel with their frames. Before that the cache is still in time order and
        // the model's latest view of it is used.
        if (state.spkcacheCompressed) {
            preds.assign(state.spkcachePreds.begin(), state.spkcachePreds.begin() + std::ptrdiff_t(s) * n);
        } else {
            preds.assign(freshCachePreds.begin(), freshCachePreds.end());
        }
        preds.insert(preds.end(), joinedPreds.begin(), joinedPreds.begin() + std::ptrdiff_t(popped) * n);
        auto compressed = compressSpkcache(embs, preds, candidates);
        std::fill(state.spkcache.begin(), state.spkcache.end(), 0.0f);
        std::fill(state.spkcachePreds.begin(), state.spkcachePreds.end(), 0.0f);
        std::copy(compressed.embeddings.begin(), compressed.embeddings.end(), state.spkcache.begin());
        std::copy(compressed.predictions.begin(), compressed.predictions.end(), state.spkcachePreds.begin());
        // The cache counts as full even when some slots hold only silence.
        state.spkcacheLength = config_.spkcacheLen;
        state.spkcacheCompressed = true;
    } else if (popped > 0) {
        std::copy(joinedEmbs.begin(), joinedEmbs.begin() + std::ptrdiff_t(popped) * d,
                  state.spkcache.begin() + std::ptrdiff_t(s) * d);
        std::copy(joinedPreds.begin(), joinedPreds.begin() + std::ptrdiff_t(popped) * n,
                  state.spkcachePreds.begin() + std::ptrdiff_t(s) * n);
        state.spkcacheLength = candidates;
    }
    return result;
}

// Expects frameCount rows in both arrays, cached frames first and popped ones after. A frame
// chosen for two speakers fills two slots.
Nemotron3StateUpdater::CompressedCache Nemotron3StateUpdater::compressSpkcache(std::span<const float> embs,
                                                                               std::span<const float> preds,
                                                                               int frameCount) const {
    const int n = config_.numSpeakers;
    const int d = config_.preEncoderDims;
    // Each speaker's share of the cache, less its silence frames, sets the limits below, and the
    // casts truncate. With spkcacheLen 188, 4 speakers and 3 silence frames, quota is 47 and base
    // 44; a strong rate of 0.75 then boosts 33 frames per speaker.
    const int quota = config_.spkcacheLen / n;
    const float base = float(quota - config_.spkcacheSilFramesPerSpk);
    const int strong = int(config_.strongBoostRate * base);
    const int weak = int(config_.weakBoostRate * base);
    const int minPositive = int(config_.minPosScoresRate * base);

    std::vector<float> scores = logPredScores(preds, frameCount);
    disableLowScores(preds, scores, frameCount, minPositive);
    if (config_.scoresBoostLatest > 0 && config_.spkcacheLen < frameCount) {
        // Rows from spkcacheLen on are the newest, and the bonus helps them compete with frames
        // that have long been in the cache.
        for (auto at = scores.begin() + std::ptrdiff_t(config_.spkcacheLen) * n; at != scores.end(); ++at) {
            if (*at != negativeInfinity) *at += config_.scoresBoostLatest;
        }
    }
    // The second pass ranks the already boosted scores, so a frame taken by both gains 3 × ln 2,
    // about 2.08, in total.
    boostTopKScores(scores, frameCount, strong, 2.0f);
    boostTopKScores(scores, frameCount, weak, 1.0f);
    // The reserved silence frames outrank every real frame for every speaker.
    const int silence = config_.spkcacheSilFramesPerSpk;
    // Added only after the boosts, so that these rows do not use up any speaker's top k. With 4
    // speakers and 3 silence frames they claim 12 slots.
    scores.insert(scores.end(), std::size_t(silence) * n, std::numeric_limits<float>::infinity());
    const Slots slots = topKIndices(scores, frameCount + silence, config_.spkcacheLen);

    CompressedCache cache{std::vector<float>(std::size_t(config_.spkcacheLen) * d, 0.0f),
                          std::vector<float>(std::size_t(config_.spkcacheLen) * n, 0.0f)};
    for (int slot = 0; slot < config_.spkcacheLen; ++slot) {
        auto into = cache.embeddings.begin() + std::ptrdiff_t(slot) * d;
        // Reserved silence and unfilled slots look the same here: both get the silence embedding
        // and keep their zero probabilities.
        if (slots.disabled[slot]) {
            std::copy(silenceEmbedding_.begin(), silenceEmbedding_.begin() + d, into);
            continue;
        }
        const int frame = slots.indices[slot];
        const auto from = embs.begin() + std::ptrdiff_t(frame) * d;
        std::copy(from, from + d, into);
        // The plain probabilities are kept, not the boosted scores, so boosts do not pile up over
        // successive compressions.
        const auto row = preds.begin() + std::ptrdiff_t(frame) * n;
        std::copy(row, row + n, cache.predictions.begin() + std::ptrdiff_t(slot) * n);
    }
    return cache;
}

std::vector<float> Nemotron3StateUpdater::logPredScores(std::span<const float> preds, int frameCount) const {
    const int n = config_.numSpeakers;
    const float floor = config_.predScoreThreshold;
    const auto clippedLog = [floor](float x) {
        return std::log(std::clamp(x, floor, std::numeric_limits<float>::max()));
    };
    std::vector<float> scores(std::size_t(frameCount) * n);
    for (int f = 0; f < frameCount; ++f) {
        const float* row = preds.data() + std::size_t(f) * n;
        float others = 0;
        // The sum includes s itself, which the subtraction below takes out again. One NaN in the
        // row makes the sum NaN and so rules out the frame for every speaker.
        for (int j = 0; j < n; ++j) others += clippedLog(1.0f - row[j]);
        for (int s = 0; s < n; ++s) {
            const float score = clippedLog(row[s]) - clippedLog(1.0f - row[s]) + others + ln2;
            // A NaN probability scores like a frame that can never be chosen.
            scores[std::size_t(f) * n + s] = std::isnan(score) ? negativeInfinity : score;
        }
    }
    return scores;
}

void Nemotron3StateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                                             int minPosScores) const {
    const int n = config_.numSpeakers;
    // The counts must be complete before the second loop, since whether a frame is dropped depends
    // on the speaker's total over all frames.
    std::vector<int> positives(n, 0);
    for (int f = 0; f < frameCount; ++f) {
        for (int s = 0; s < n; ++s) {
            const std::size_t at = std::size_t(f) * n + s;
            if (preds[at] > 0.5f && scores[at] > 0) ++positives[s];
        }
    }
    for (int f = 0; f < frameCount; ++f) {
        for (int s = 0; s < n; ++s) {
            const std::size_t at = std::size_t(f) * n + s;
            // Written as a negation so that a NaN probability is dropped too.
            if (!(preds[at] > 0.5f)) {
                // A speaker's frames at or below zero, typically overlapped speech, go only when
                // enough positive ones remain; a speaker with few keeps them as candidates.
                scores[at] = negativeInfinity;
            } else if (scores[at] <= 0 && positives[s] >= minPosScores) {
                scores[at] = negativeInfinity;
            }
        }
    }
}

// Raises each speaker's k best scores by scaleFactor × ln 2. Disabled frames are not candidates,
// so a speaker with fewer than k usable frames has just those boosted. Equal scores favour the
// earlier frame, which keeps the result deterministic.
void Nemotron3StateUpdater::boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const {
    if (k <= 0 || frameCount <= 0) return;
    const int n = config_.numSpeakers;
    std::vector<int> frames;
    for (int s = 0; s < n; ++s) {
        frames.clear();
        for (int f = 0; f < frameCount; ++f) {
            if (scores[std::size_t(f) * n + s] != negativeInfinity) frames.push_back(f);
        }
        const auto taken = std::min<std::size_t>(std::size_t(std::min(k, frameCount)), frames.size());
        std::partial_sort(frames.begin(), frames.begin() + std::ptrdiff_t(taken), frames.end(), [&](int a, int b) {
            const float x = scores[std::size_t(a) * n + s], y = scores[std::size_t(b) * n + s];
            return x > y || (x == y && a < b);
        });
        for (std::size_t i = 0; i < taken; ++i) scores[std::size_t(frames[i]) * n + s] += scaleFactor * ln2;
    }
}

Nemotron3StateUpdater::Slots Nemotron3StateUpdater::topKIndices(const std::vector<float>& scores, int frameCount, int k) const {
    const int n = config_.numSpeakers;
    // Flattened index s × frameCount + f, speaker-major; best scores first, the smaller
    // index first among equal ones.
    const auto score = [&](int flat) { return scores[std::size_t(flat % frameCount) * n + flat / frameCount]; };
    std::vector<int> order(std::size_t(frameCount) * n);
    std::iota(order.begin(), order.end(), 0);
    const auto kept = std::min<std::size_t>(order.size(), std::size_t(std::max(k, 0)));
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(kept), order.end(), [&](int a, int b) {
        const float x = score(a), y = score(b);
        return x > y || (x == y && a < b);
    });
    // maxIndex marks an unfilled slot and has to be larger than any flat index, or the sort below
    // would not put these slots last.
    std::vector<int> slots(std::size_t(std::max(k, 0)), config_.maxIndex);
    for (std::size_t i = 0; i < kept; ++i) {
        if (score(order[i]) != negativeInfinity) slots[i] = order[i];
    }
    // Slots group by speaker, each speaker's frames in time order, unfilled slots last.
    std::sort(slots.begin(), slots.end());
    Slots result{std::vector<int>(slots.size(), 0), std::vector<bool>(slots.size(), true)};
    // frameCount includes the silence rows that compressSpkcache appended, so they are the last
    // ones. As they have the highest frame numbers, they end each speaker's group.
    const int silenceFrom = frameCount - config_.spkcacheSilFramesPerSpk;
    for (std::size_t j = 0; j < slots.size(); ++j) {
        if (slots[j] == config_.maxIndex) continue;
        const int frame = slots[j] % frameCount;
        if (frame >= silenceFrom) continue;
        result.indices[j] = frame;
        result.disabled[j] = false;
    }
    return result;
}

}  // namespace sonavel
