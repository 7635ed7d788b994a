/*
 * Follows frames through the streaming state kept by SortformerStateUpdater: the core frames of
 * each chunk enter the FIFO, overflow moves to the speaker cache, and a cache past its limit is
 * compressed. Each synthetic embedding carries its frame number in its first value, so a test can
 * tell where a stored frame came from. Compression is compared slot by slot with a numpy script
 * run as a separate process. Smaller tests fix the silence average, the error texts, the order of
 * ties and the sigmoid.
 */
#include "sonavel/diarizer/sortformer/sortformer-state-updater.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Buffers are flat and row by row: speaker s of row r is at r * speakers + s, and an embedding row
// starts at r * dims.
constexpr std::size_t speakers = 4, dims = 512;

// Embedding frames whose first value names the frame: chunk k, frame j gives 1000 k + j.
std::vector<float> chunkEmbeddings(std::size_t chunk, std::size_t frames) {
    std::vector<float> values(frames * dims, 0.0f);
    // Chunk and frame can be read back as long as a chunk has fewer than 1000 frames. The largest
    // number used, 59013, is still exact in a float.
    for (std::size_t j = 0; j < frames; ++j) values[j * dims] = float(1000 * chunk + j);
    return values;
}

// Predictions of one step over cache, FIFO and chunk frames: speaker s of row r is
// ((r + s + step) mod 10) / 10, so that some rows are silent and some speakers strong.
std::vector<float> stepPredictions(std::size_t rows, std::size_t step) {
    std::vector<float> values(rows * speakers);
    for (std::size_t r = 0; r < rows; ++r) {
        // Row 1, speaker 2, step 0 gives (3 + 14) mod 10 = 7, so 0.7. As 3 and 10 share no factor,
        // ten rows in a row take each speaker through all ten values.
        for (std::size_t s = 0; s < speakers; ++s) values[r * speakers + s] = float((r * 3 + s * 7 + step) % 10) / 10.0f;
    }
    return values;
}

TEST(SortformerStateUpdaterTest, ChunksFillTheFifoThenTheCacheThenCompressIt) {
    const auto config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);

    // The first chunk: 14 frames, one of left and seven of right context.
    auto preds = stepPredictions(14, 0);
    // Of the 14 rows, row 0 is left context, rows 1 to 6 are the core and rows 7 to 13 are right
    // context. With four speakers the confirmed values are 4 to 27 and the tentative ones 28 to
    // 55; only the six core frames enter the FIFO.
    auto result = updater.streamingUpdate(state, chunkEmbeddings(0, 14), preds, 1, 7);
    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin() + 4, preds.begin() + 28));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 28, preds.end()));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);

    std::vector<std::int64_t> cacheLengths;
    // The bound of 60 ends the loop even if the cache never changes seven times; the comparison of
    // cacheLengths then reports it.
    for (std::size_t chunk = 1; chunk < 60 && cacheLengths.size() < 7; ++chunk) {
        const std::int64_t before = state.spkcacheLength;
        // Predictions cover cache, FIFO and chunk in that order, so the row count must be taken
        // from the lengths as they stand before the update.
        const auto rows = std::size_t(state.spkcacheLength + state.fifoLength) + 14;
        preds = stepPredictions(rows, chunk);
        updater.streamingUpdate(state, chunkEmbeddings(chunk, 14), preds, 1, 7);
        if (chunk == 6) {
            // The seventh chunk brings the FIFO to 42: 31 frames move, 11 stay.
            EXPECT_EQ(state.fifoLength, 11);
            EXPECT_EQ(state.spkcacheLength, 31);
            // The cache has no predictions while it has not been compressed; after the loop they
            // must exist.
            EXPECT_FALSE(state.spkcachePreds);
            // Frame 0 of chunk 0 was left context and never entered the FIFO, so the oldest stored
            // frame is number 1.
            EXPECT_EQ(state.spkcache[0], 1.0f);  // chunk 0's first core frame
        }
        if (state.spkcacheLength != before) cacheLengths.push_back(state.spkcacheLength);
        EXPECT_LE(state.fifoLength, config.fifoLen);
        EXPECT_EQ(state.fifo.size(), std::size_t(state.fifoLength) * dims);
    }
    // Six moves of 31, then the seventh: 217 frames compressed to 188.
    EXPECT_EQ(cacheLengths, (std::vector<std::int64_t>{31, 62, 93, 124, 155, 186, 188}));
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188 * speakers);
    EXPECT_EQ(state.spkcache.size(), 188 * dims);
}

TEST(SortformerStateUpdaterTest, SilentFramesAreAveragedBelowTheThreshold) {
    const auto config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> embs(2 * dims, 0.0f);
    embs[0] = 4.0f;
    embs[dims] = 8.0f;
    // The limit is strict: a frame whose sum is 0.2 no longer counts as silent.
    const std::vector<float> preds = {0.1f, 0.05f, 0.04f, 0.0f, 0.05f, 0.05f, 0.05f, 0.05f};  // sums 0.19 and 0.2
    updater.updateSilenceProfile(state, embs, preds, 2);
    // Had the second frame counted as well, the count would be 2 and the mean (4 + 8) / 2 = 6.
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_EQ(state.meanSilenceEmbedding[0], 4.0f);
    // The mean runs on from the earlier call: (4 * 1 + 4) / 2 = 4. embs still holds two frames, so
    // the frame count argument decides how many are read.
    updater.updateSilenceProfile(state, embs, {preds.data(), 4}, 1);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding[0], 4.0f);
}

TEST(SortformerStateUpdaterTest, ShortInputsAreRefusedWithTheirCounts) {
    const auto config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    struct Case {
        std::string name;
        std::size_t chunkFrames;
        std::size_t predValues;
        std::int64_t fifo;
        std::string description;
    };
    // The needed values add up along the rows: 2 * 4 = 8 for the FIFO, (1 + 6) * 4 = 28 up to the
    // end of the core, 14 * 4 = 56 with the right context. Input too short for several parts is
    // reported for the first of them, as the FIFO case with 4 values shows.
    const std::vector<Case> cases = {
        {"right context", 14, 14 * 4 - 1, 0,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 56 > 55"},
        {"core", 14, 6 * 4, 0, "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 24"},
        {"FIFO", 14, 4, 2, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 4"},
        {"contexts", 5, 14 * 4, 0, "Insufficient chunk length: chunk of 5 frames is shorter than its contexts (1 + 7)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        SortformerStreamingState state(config);
        state.fifoLength = test.fifo;
        state.fifo.assign(std::size_t(test.fifo) * dims, 0.0f);
        try {
            updater.streamingUpdate(state, chunkEmbeddings(0, test.chunkFrames), std::vector<float>(test.predValues, 0.5f),
                                    1, 7);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.description(), test.description);
        }
        // A refused update must leave the FIFO length as it was.
        EXPECT_EQ(state.fifoLength, test.fifo);
    }

    auto huge = SortformerConfig::defaultConfig();
    huge.spkcacheLen = 30000;
    // The configuration is refused on construction, before any state exists.
    EXPECT_THROW(SortformerStateUpdater{huge}, SortformerError);
}

// Score, disable, boosts and top-k written again in numpy.
constexpr const char* compressionOracle = R"PY(
import sys
import numpy as np
f32 = np.float32
vals = sys.stdin.read().split()
M = int(vals[0]); p = np.array(vals[1:], dtype=f32).reshape(M, 4)
K, sil, t = 188, 3, f32(0.25)
B = K // 4 - sil
strong, weak, minpos = int(f32(0.75) * f32(B)), int(f32(1.5) * f32(B)), int(f32(0.5) * f32(B))
l1 = np.log1p(-np.minimum(np.maximum(p, f32(0)), f32(1) - t)).astype(f32)
s = (np.log(np.maximum(p, t)) - l1 + l1.sum(axis=1, keepdims=True) + f32(0.6931472)).astype(f32)
pos = ((p > 0.5) & (s > 0)).sum(axis=0)
s[p <= 0.5] = -np.inf
s[(s <= 0) & (p > 0.5) & (pos[None, :] >= minpos)] = -np.inf
s[K:] += f32(0.05)
for k, boost in ((strong, f32(1.3862944)), (weak, f32(0.6931472))):
    for spk in range(4):
        cand = [f for f in range(M) if s[f, spk] != -np.inf]
        cand.sort(key=lambda f: (-s[f, spk], f))
        for f in cand[:min(k, M)]: s[f, spk] += boost
s = np.concatenate([s, np.full((sil, 4), np.inf, dtype=f32)])
Mt = M + sil
flat = s.T.reshape(-1)
order = sorted(range(len(flat)), key=lambda i: (-flat[i], i))[:K]
idx = sorted(99999 if flat[i] == -np.inf else i for i in order)
idx += [99999] * (K - len(idx))
out = []
for i in sorted(idx):
    if i == 99999 or i % Mt >= Mt - sil: out.append(-1)
    else: out.append(i % Mt)
print(" ".join(str(v) for v in out))
)PY";

// The script gives each speaker 188 / 4 - 3 = 44 slots as its base, hence boosts for its best 33
// and then its best 66 frames. Predictions of 0.5 or less are ruled out, frames from 188 on gain
// 0.05, and three infinitely scored silence rows per speaker are sure of a slot.
TEST(SortformerStateUpdaterTest, CompressionAgreesWithNumpy) {
    const auto config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    // A fixed seed repeats the same three trials on every run with the same standard library.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> uniform(0, 1);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        constexpr std::size_t frames = 217;
        SortformerStreamingState state(config);
        state.spkcacheLength = frames;
        std::vector<float> preds(frames * speakers);
        // Speaker 3 never speaks in the first trial: only its silence slots are left.
        for (std::size_t i = 0; i < preds.size(); ++i) {
            preds[i] = trial == 0 && i % speakers == 3 ? 0.3f * uniform(random) : uniform(random);
        }
        state.spkcachePreds = preds;
        state.spkcache = chunkEmbeddings(0, frames);
        // No frame number is negative, so -1 marks a slot filled from the mean silence beyond
        // doubt.
        state.meanSilenceEmbedding.assign(dims, -1.0f);

        std::ostringstream input;
        // Nine significant digits bring a float back unchanged, so both sides score the same
        // numbers.
        input.precision(9);
        input << frames;
        for (const float p : preds) input << " " << p;
        const auto oracle = testsupport::runCommand({testsupport::systemPython(), "-c", compressionOracle}, input.str());
        ASSERT_EQ(oracle.status, 0) << oracle.error;
        std::istringstream expected(oracle.output);
        // One entry per slot, -1 for silence or an unfilled slot. The script sorts by speaker
        // first and frame second, with 217 + 3 = 220 rows per speaker: flat index 225 is speaker
        // 1, frame 5.
        std::vector<std::int64_t> frameOfSlot;
        for (std::int64_t v; expected >> v;) frameOfSlot.push_back(v);
        ASSERT_EQ(frameOfSlot.size(), 188u);

        updater.compressSpkcache(state);
        ASSERT_EQ(state.spkcacheLength, 188);
        for (std::size_t j = 0; j < 188; ++j) {
            const float first = state.spkcache[j * dims];
            if (frameOfSlot[j] < 0) {
                EXPECT_EQ(first, -1.0f) << j;  // mean silence
                EXPECT_EQ((*state.spkcachePreds)[j * speakers], 0.0f) << j;
            } else {
                EXPECT_EQ(first, float(frameOfSlot[j])) << j;
                // The prediction row has to move together with its embedding.
                EXPECT_EQ((*state.spkcachePreds)[j * speakers], preds[std::size_t(frameOfSlot[j]) * speakers]) << j;
            }
        }
    }
}

TEST(SortformerStateUpdaterTest, EqualScoresGoToTheEarlierFrame) {
    auto config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    std::vector<float> scores(8 * speakers, -std::numeric_limits<float>::infinity());
    scores[3 * speakers] = 2.0f;
    scores[5 * speakers] = 2.0f;
    // Only frames 3 and 5 of speaker 0 have finite scores, and they are equal. With k = 1 the
    // boost of 1 goes to frame 3 alone, giving 3; a sort that ignored the frame index could pick
    // either.
    updater.boostTopKScores(scores, 8, 1, 1.0f);
    EXPECT_EQ(scores[3 * speakers], 3.0f);
    EXPECT_EQ(scores[5 * speakers], 2.0f);
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), std::vector<float>{0.5f});
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

}  // namespace
}  // namespace sonavel
