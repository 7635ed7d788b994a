/*
 * Checks the numbers that the streaming diarizer's sizes rest on: corrected settings, preset
 * values, buffer capacities and the split of a signal into chunks. Lengths in the configuration
 * count 80 ms output frames, each covering 8 mel frames, and the expected values follow from that
 * ratio. The loader test applies the default configuration to real audio and compares each chunk
 * with a spectrogram of the whole signal. The remaining checks cover state release, frame counts
 * of an update and error texts.
 */
#include "sonavel/diarizer/sortformer/sortformer-config.hpp"

#include <gtest/gtest.h>

#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/diarizer/sortformer/sortformer-types.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {
namespace {

using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// Varies only the settings under test and keeps the others fixed. No variant is passed, which is
// why modelVariant is expected to be absent afterwards.
SortformerConfig clamped(std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen,
                         std::int64_t updatePeriod, std::int64_t silenceFrames = 3) {
    return SortformerConfig::clamped(std::nullopt, ModelPrecision::fp16, chunkLen, 1, 7, fifoLen, spkcacheLen, updatePeriod,
                                     0.2f, silenceFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfigTest, TheInitialiserCorrectsThreeSettingsInOrder) {
    struct Case {
        std::string name;
        SortformerConfig config;
        std::int64_t chunkLen, spkcacheLen, updatePeriod;
    };
    // The update period is held between the chunk length and FIFO plus chunk, so 100 becomes 40 +
    // 6 = 46 and 2 becomes 6. The last case fixes the order: chunk 0 first becomes 1, and only
    // then do both bounds of the period equal 1. Bounds taken from the uncorrected chunk would
    // leave the period at 0.
    const std::vector<Case> cases = {
        {"chunk 0", clamped(0, 40, 188, 31), 1, 188, 31},
        {"small cache", clamped(6, 40, 10, 31), 6, 16, 31},
        {"period above FIFO + chunk", clamped(6, 40, 188, 100), 6, 188, 46},
        {"period below chunk", clamped(6, 40, 188, 2), 6, 188, 6},
        {"period after the chunk's own correction", clamped(0, 0, 188, 0), 1, 188, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.config.chunkLen, test.chunkLen);
        EXPECT_EQ(test.config.spkcacheLen, test.spkcacheLen);
        EXPECT_EQ(test.config.spkcacheUpdatePeriod, test.updatePeriod);
        EXPECT_EQ(test.config.numSpeakers, 4);
        EXPECT_EQ(test.config.preEncoderDims, 512);
        EXPECT_FALSE(test.config.modelVariant);
    }
    // Presets are stored as they are, and the defaults are fastV2_1's.
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig());
}

TEST(SortformerConfigTest, PresetsAndTheirDerivedSizes) {
    struct Case {
        SortformerConfig config;
        Variant variant;
        std::int64_t chunkLen, rightContext, fifoLen, updatePeriod, chunkMelFrames;
    };
    // The mel window is left context, chunk and right context times 8. With a left context of 1,
    // that gives (1 + 6 + 7) * 8 = 112, (1 + 340 + 40) * 8 = 3048 and (1 + 25 + 7) * 8 = 264.
    const std::vector<Case> cases = {
        {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31, 112},
        {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31, 112},
        {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144, 112},
        {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144, 112},
        {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340, 3048},
        {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340, 3048},
        {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31, 264},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(ModelNames::Sortformer::name(test.variant));
        const auto& config = test.config;
        EXPECT_EQ(config.modelVariant, test.variant);
        EXPECT_EQ(config.chunkLen, test.chunkLen);
        EXPECT_EQ(config.chunkRightContext, test.rightContext);
        EXPECT_EQ(config.fifoLen, test.fifoLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, test.updatePeriod);
        EXPECT_EQ(config.spkcacheLen, 188);
        EXPECT_EQ(config.chunkMelFrames(), test.chunkMelFrames);
        EXPECT_EQ(config.coreFrames(), test.chunkLen * 8);
        EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
        EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(test.variant), config);  // the catalogue reads them
    }
    // Moving the left context frame into the chunk keeps 0 + 7 + 7 = 14 frames, so the input
    // shapes still agree. The balanced preset has the same mel window but a FIFO of 188 instead of
    // 40, which is enough to make it incompatible.
    auto split = SortformerConfig::defaultConfig();
    split.chunkLen = 7;
    split.chunkLeftContext = 0;
    EXPECT_TRUE(SortformerConfig::defaultConfig().isCompatible(split));
    EXPECT_FALSE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::balancedV2()));
}

TEST(SortformerConfigTest, StatesAndErrors) {
    const SortformerStreamingState state(SortformerConfig::defaultConfig());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // Room is reserved for a full cache plus one update period, and for a full FIFO plus one
    // chunk, at 512 values per frame. The comparison is a lower bound because a vector may reserve
    // more than it was asked for.
    EXPECT_GE(state.spkcache.capacity(), std::size_t((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), std::size_t((40 + 6) * 512));
    EXPECT_FALSE(state.spkcachePreds);
    // Cleanup runs on a copy because the original is const. It leaves the silence embedding empty,
    // not 512 zeros as in a new state.
    auto released = state;
    released.fifoPreds = std::vector<float>(8, 0.5f);
    released.fifoLength = 2;
    released.cleanup();
    EXPECT_TRUE(released.meanSilenceEmbedding.empty());
    EXPECT_EQ(released.fifoLength, 0);
    EXPECT_FALSE(released.fifoPreds);

    // Four values make one frame, so 24 values are 6 confirmed frames and 8 values are 2 tentative
    // ones.
    const StreamingUpdateResult result{std::vector<float>(24, 0.0f), std::vector<float>(8, 0.0f), 4};
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 2);

    EXPECT_EQ(SortformerError::invalidState("no FIFO").description(), "Invalid state: no FIFO");
    EXPECT_EQ(SortformerError::modelLoadFailed("x").description(), "Failed to load Sortformer model: x");
    EXPECT_EQ(SortformerError::insufficientPredsLength("3").description(), "Insufficient preds length: 3");
    EXPECT_EQ(SortformerError::notInitialized().description(),
              "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_EQ(SortformerError::invalidAudioData().description(), "Invalid audio data provided.");
}

TEST(SortformerFeatureLoaderTest, OneSecondGivesThreeChunksWithTheirContexts) {
    std::vector<float> audio(16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * float(std::sin(0.05 * double(i)));
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_EQ(loader.featLength, 101);
    EXPECT_EQ(loader.numChunks, 3);
    struct Expected {
        std::int64_t core, left, right;
    };
    // The cores 48, 48 and 5 add up to all 101 frames. The right context would be 7 * 8 = 56
    // frames but is cut to what remains: 101 - 48 = 53, then 101 - 96 = 5, then 0. The left
    // context is 8 frames, except at the start, where nothing comes before.
    const std::vector<Expected> expected = {{48, 0, 53}, {48, 8, 5}, {5, 8, 0}};
    // Each chunk is a window of the whole signal's frames, as one spectrogram gives them.
    const auto whole = AudioMelSpectrogram().computeFlatTransposed(audio);
    // Position of the current core in the whole signal. The second chunk has its core at 48, so
    // its window starts at 40 and its 61 frames end at 101.
    std::int64_t start = 0;
    for (const auto& chunk : expected) {
        const auto next = loader.next();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->leftOffset, chunk.left);
        EXPECT_EQ(next->rightOffset, chunk.right);
        const std::int64_t frames = chunk.left + chunk.core + chunk.right;
        EXPECT_EQ(next->length, frames);
        ASSERT_EQ(next->features.size(), std::size_t(frames * 128));
        const auto first = whole.mel.begin() + std::ptrdiff_t((start - chunk.left) * 128);
        EXPECT_TRUE(std::equal(next->features.begin(), next->features.end(), first));
        // Advances by the core alone, because neighbouring windows overlap in their contexts.
        start += chunk.core;
    }
    EXPECT_FALSE(loader.next());
    // Empty audio yields no chunk even on the first call.
    EXPECT_FALSE(SortformerFeatureLoader(SortformerConfig::defaultConfig(), {}).next());
}

}  // namespace
}  // namespace sonavel
