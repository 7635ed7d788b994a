#include "sonavel/diarizer/nemotron3/nemotron3-state-updater.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"

namespace sonavel {
namespace {

// Model outputs for a state: every packed row r gets embedding values r + 1000 × chunk
// (so that frames can be told apart after they move), the given probabilities, and 10 ms
// rows numbered 10 000 + row.
struct Outputs {
    std::vector<float> embeddings, predictions, highRes;
};

Outputs outputsFor(const Nemotron3Config& config, int chunk, float probability = 0.1f) {
    Outputs outputs;
    const int d = config.preEncoderDims, n = config.numSpeakers, total = config.packedFrames();
    outputs.embeddings.resize(std::size_t(config.chunkEncFrames()) * d);
    for (int w = 0; w < config.chunkEncFrames(); ++w) {
        std::fill_n(outputs.embeddings.begin() + std::ptrdiff_t(w) * d, d, float(w + 1000 * chunk));
    }
    outputs.predictions.assign(std::size_t(total) * n, probability);
    outputs.highRes.resize(std::size_t(total) * config.upsampleFactor * n);
    for (std::size_t i = 0; i < outputs.highRes.size(); ++i) outputs.highRes[i] = float(10'000 + i / std::size_t(n));
    return outputs;
}

// The frame tags (first value of each live frame) of a frame-major array.
std::vector<float> tags(const std::vector<float>& frames, int count, int dims) {
    std::vector<float> found;
    for (int f = 0; f < count; ++f) found.push_back(frames[std::size_t(f) * dims]);
    return found;
}

TEST(Nemotron3StateUpdaterTest, TheFifoFillsThenPoursIntoTheCacheUntilItIsCompressed) {
    const auto config = Nemotron3Config::fast();
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(config);
    struct Step {
        int fifo, cache;
        bool compressed;
    };
    // Each chunk adds its 9 core frames; a FIFO of more than 40 pours 40 into the cache.
    const std::vector<Step> steps = {{9, 0, false},   {18, 0, false},  {27, 0, false},  {36, 0, false},  {5, 40, false},
                                     {14, 40, false}, {23, 40, false}, {32, 40, false}, {1, 80, false},  {10, 80, false}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto outputs = outputsFor(config, int(i));
        const int before = state.spkcacheLength + state.fifoLength;
        const auto result = updater.update(state, outputs.embeddings, 13, outputs.predictions, outputs.highRes, 0, 4);
        EXPECT_EQ(result.frameCount, 72);
        EXPECT_EQ(result.numSpeakers, 8);
        // The chunk's 10 ms rows start after the cache and FIFO rows.
        EXPECT_EQ(result.probabilities.front(), float(10'000 + 8 * before));
        EXPECT_EQ(result.probabilities.back(), float(10'000 + 8 * before + 71));
        EXPECT_EQ(state.fifoLength, steps[i].fifo);
        EXPECT_EQ(state.spkcacheLength, steps[i].cache);
        EXPECT_EQ(state.spkcacheCompressed, steps[i].compressed);
    }
    // The oldest frames went first, in order: chunk 0's core, then chunk 1's, ...
    const auto cached = tags(state.spkcache, 80, 512);
    EXPECT_EQ(cached[0], 0.0f);
    EXPECT_EQ(cached[8], 8.0f);
    EXPECT_EQ(cached[9], 1000.0f);
    EXPECT_EQ(tags(state.fifo, 1, 512)[0], 8008.0f);  // the last frame of chunk 8

    // 240 cached frames and a pop of 40 overflow the cache: it is compressed to 264.
    state.spkcacheLength = 240;
    state.fifoLength = 36;
    const auto outputs = outputsFor(config, 50, 0.9f);
    updater.update(state, outputs.embeddings, 13, outputs.predictions, outputs.highRes, 0, 4);
    EXPECT_EQ(state.spkcacheLength, 264);
    EXPECT_TRUE(state.spkcacheCompressed);
    EXPECT_EQ(state.fifoLength, 5);
}

TEST(Nemotron3StateUpdaterTest, ACacheFilledExactlyIsNotCompressedAndAnEmptyChunkEmptiesTheFifo) {
    const auto config = Nemotron3Config::fast();
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 224;
    state.fifoLength = 36;
    auto outputs = outputsFor(config, 1);
    updater.update(state, outputs.embeddings, 13, outputs.predictions, outputs.highRes, 0, 4);
    EXPECT_EQ(state.spkcacheLength, 264);
    EXPECT_FALSE(state.spkcacheCompressed);

    // No valid frame beyond the left context: nothing to return, and the FIFO moves on whole.
    Nemotron3StreamingState idle(config);
    idle.spkcacheLength = 10;
    idle.fifoLength = 20;
    outputs = outputsFor(config, 2);
    const auto result = updater.update(idle, outputs.embeddings, 0, outputs.predictions, outputs.highRes, 0, 4);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(idle.fifoLength, 0);
    EXPECT_EQ(idle.spkcacheLength, 30);
}

TEST(Nemotron3StateUpdaterTest, CompressionKeepsEachSpeakersBestFramesThenItsSilence) {
    // Two speakers, a cache of 8: a quota of 4 per speaker, one of them silence.
    Nemotron3Config config(1, 0, 0, 4, 8, 2, "small.mlmodelc");
    config.numSpeakers = 2;
    config.preEncoderDims = 3;
    const Nemotron3StateUpdater updater(config, {-1.0f, -1.0f, -1.0f});
    std::vector<float> embs, preds;
    for (int f = 0; f < 10; ++f) {
        embs.insert(embs.end(), {float(f), 0, 0});
        // Frame 0 is likely for both speakers; the others for neither.
        preds.insert(preds.end(), {f == 0 ? 0.9f : 0.1f, f == 0 ? 0.9f : 0.1f});
    }
    const auto cache = updater.compressSpkcache(embs, preds, 10);
    // Speaker 0's group: frame 0 then silence; speaker 1's the same; the rest silence.
    EXPECT_EQ(tags(cache.embeddings, 8, 3), (std::vector<float>{0, -1, 0, -1, -1, -1, -1, -1}));
    EXPECT_EQ(cache.predictions, (std::vector<float>{0.9f, 0.9f, 0, 0, 0.9f, 0.9f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Nemotron3StateUpdaterTest, WeakFramesDropOnceASpeakerHasEnoughStrongOnes) {
    const auto config = Nemotron3Config::fast();  // at least 16 positive frames drop the weak ones
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    for (const int strong : {15, 16}) {
        SCOPED_TRACE(strong);
        const int frames = 270;
        std::vector<float> embs(std::size_t(frames) * 512), preds(std::size_t(frames) * 8, 0.01f);
        for (int f = 0; f < frames; ++f) std::fill_n(embs.begin() + std::ptrdiff_t(f) * 512, 512, float(f));
        for (int f = 0; f < strong; ++f) preds[std::size_t(f) * 8] = 0.95f;  // score > 0 for speaker 0
        const int weak = 100;  // likely, but shared with speaker 1: a score below 0
        preds[std::size_t(weak) * 8] = 0.6f;
        preds[std::size_t(weak) * 8 + 1] = 0.6f;
        const auto cache = updater.compressSpkcache(embs, preds, frames);
        const auto kept = tags(cache.embeddings, 264, 512);
        // Speaker 0's group comes first: its strong frames in time order, then (while it has
        // fewer than 16 strong ones) the weak frame, then its silence slot.
        for (int f = 0; f < strong; ++f) EXPECT_EQ(kept[std::size_t(f)], float(f));
        EXPECT_EQ(kept[std::size_t(strong)], strong < 16 ? float(weak) : -1.0f);
        // Speaker 1 has no strong frame: the weak one stays eligible for it.
        EXPECT_EQ(std::count(kept.begin(), kept.end(), float(weak)), strong < 16 ? 2 : 1);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), -1.0f), 264 - strong - (strong < 16 ? 2 : 1));
    }
}

TEST(Nemotron3StateUpdaterTest, CachedFramesAreScoredFreshUntilTheFirstCompression) {
    const auto config = Nemotron3Config::fast();
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, -1.0f));
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        Nemotron3StreamingState state(config);
        state.spkcacheLength = 240;
        state.fifoLength = 36;
        state.spkcacheCompressed = compressed;
        for (int f = 0; f < 240; ++f) {
            std::fill_n(state.spkcache.begin() + std::ptrdiff_t(f) * 512, 512, float(5000 + f));
            state.spkcachePreds[std::size_t(f) * 8 + 2] = 0.97f;  // stored: speaker 2 speaks
        }
        // The model's fresh view of the cached frames: nobody speaks.
        const auto outputs = outputsFor(config, 1, 0.1f);
        updater.update(state, outputs.embeddings, 13, outputs.predictions, outputs.highRes, 0, 4);
        const auto kept = tags(state.spkcache, 264, 512);
        const auto old = std::count_if(kept.begin(), kept.end(), [](float tag) { return tag >= 5000; });
        EXPECT_EQ(old, compressed ? 240 : 0);
    }
}

TEST(Nemotron3StateUpdaterTest, OutputsShorterThanTheStateNeedsAreRefused) {
    const auto config = Nemotron3Config::fast();
    const Nemotron3StateUpdater updater(config, std::vector<float>(512, 0.0f));
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 100;
    const auto outputs = outputsFor(config, 0);
    const std::vector<float> shortPredictions(50 * 8, 0.5f);
    const auto before = state;
    EXPECT_THROW(updater.update(state, outputs.embeddings, 13, shortPredictions, outputs.highRes, 0, 4), Nemotron3Error);
    EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace sonavel
