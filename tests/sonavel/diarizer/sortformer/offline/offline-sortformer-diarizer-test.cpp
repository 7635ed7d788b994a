/*
 * Tests the whole-file Sortformer diarizer with a model whose correct answer can be computed from
 * the mel features. The model works out that truth for its window, rotates the speaker slots by
 * the window's number and fills the frames beyond the valid ones with a false value. Merged
 * predictions that equal the unrotated truth therefore show that the diarizer matched slots across
 * windows and dropped the filler. A shared script records the mel length of each window, and its
 * length is also the window number, so it has to be cleared before a new recording. Further tests
 * cover windows without overlap, refusals, empty input, resampling and loading from a hub
 * repository.
 */
#include "sonavel/diarizer/sortformer/offline/offline-sortformer-diarizer.hpp"

#include <cmath>
#include <mutex>
#include <numbers>

#include <gtest/gtest.h>

#include "../../../shared/captured-log.hpp"
#include "../../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Eight mel frames make one output frame, so a full window gives 3072 / 8 = 384.
constexpr std::size_t windowMel = 3072;

// The truth of output frame i: speaker s rises with how far mel quarter s (bins 32 s to
// 32 s + 31) of frames 8 i to 8 i + 7 stands above the mean of the four quarters.
std::vector<float> truthOf(std::span<const float> frameMajorMel, std::size_t frames) {
    // Rounds up, so leftover mel frames get an output of their own: 1000 gives 125 and 801 gives
    // 101.
    const std::size_t outputs = (frames + 7) / 8;
    std::vector<float> truth(outputs * 4);
    for (std::size_t i = 0; i < outputs; ++i) {
        // The last group may be short and is averaged over the frames it has. With 801 frames,
        // output 100 covers frame 800 alone.
        const std::size_t last = std::min(frames, 8 * i + 8);
        float quarters[4] = {};
        for (std::size_t t = 8 * i; t < last; ++t) {
            for (std::size_t d = 0; d < 128; ++d) quarters[d / 32] += frameMajorMel[t * 128 + d] / float(32 * (last - 8 * i));
        }
        const float mean = (quarters[0] + quarters[1] + quarters[2] + quarters[3]) / 4;
        // Four equal quarters give a sigmoid of -3, about 0.05; a quarter must stand 1.5 above the
        // mean to reach 0.5.
        for (std::size_t s = 0; s < 4; ++s) truth[i * 4 + s] = 1.0f / (1.0f + std::exp(-(2.0f * (quarters[s] - mean) - 3.0f)));
    }
    return truth;
}

// Shared by a test and the model it registered. Clearing melLengths also restarts the slot
// rotation at zero.
struct Script {
    std::mutex lock;
    std::vector<std::int32_t> melLengths;  // "mel_length" of every window
    std::size_t outputFrames = 384;  // frames of "speaker_preds" the model gives
};

// The windowed model: the truth of its valid frames with the slots of window k rotated by k,
// and 0.77 in the frames past them, which the diarizer must ignore.
platform::BuiltInModel windowedModel(std::shared_ptr<Script> script) {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"mel", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 128, windowMel})}},
                   {"mel_length", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed(
                                       {1}, MultiArrayDataType::int32)}}};
    main.run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto featureMajor = platform::readFloats(*inputs.requiredFeature("mel"));
        const auto length = std::size_t(platform::readInt32s(*inputs.requiredFeature("mel_length"))[0]);
        std::size_t window = 0;
        std::size_t frames = 0;
        {
            // Guards only the shared script; the window number and frame count are copied out so
            // the computation runs without the lock.
            std::lock_guard guard(script->lock);
            window = script->melLengths.size();
            script->melLengths.push_back(std::int32_t(length));
            frames = script->outputFrames;
        }
        std::vector<float> frameMajor(windowMel * 128);
        for (std::size_t f = 0; f < 128; ++f) {
            for (std::size_t t = 0; t < windowMel; ++t) {
                // The input holds all times of bin 0, then of bin 1, and so on, while truthOf
                // wants all bins of one time together.
                frameMajor[t * 128 + f] = featureMajor[f * windowMel + t];
                // Frames past the valid count arrive zeroed.
                if (t >= length && featureMajor[f * windowMel + t] != 0) throw std::runtime_error("stale mel frame");
            }
        }
        const auto truth = truthOf(frameMajor, length);
        std::vector<float> preds(frames * 4, 0.77f);
        // Bounded by both counts, because a test can ask for fewer output frames than the truth
        // might fill.
        for (std::size_t i = 0; i < truth.size() / 4 && i < frames; ++i) {
            // In window 1 speaker 0 lands in slot 1 and speaker 3 wraps round to slot 0.
            for (std::size_t s = 0; s < 4; ++s) preds[i * 4 + (s + window) % 4] = truth[i * 4 + s];
        }
        auto out = MultiArray::make({1, frames, 4}, MultiArrayDataType::float32);
        platform::writeFloats(*out, preds);
        return platform::BuiltInModel::Outputs{{"speaker_preds", out}};
    };
    return model;
}

// Four tones, one in each mel quarter, taking turns of 1.7 s, with pauses.
std::vector<float> fourVoices(std::size_t samples) {
    const double frequencies[] = {300, 1200, 2500, 5500};
    std::vector<float> audio(samples, 0.0f);
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = double(n) / 16000;
        const auto turn = std::size_t(t / 1.7);
        // Each turn of 1.7 s is a tone for 1.4 s and then about 0.3 s of silence.
        if (std::fmod(t, 1.7) > 1.4) continue;
        // Every group of four turns uses each voice once, in a shifted order: turns 0 to 3 take
        // voices 0, 3, 2, 1 and turns 4 to 7 take 1, 0, 3, 2.
        const double f = frequencies[(turn * 3 + turn / 4) % 4];
        audio[n] = 0.3f * float(std::sin(2 * std::numbers::pi * f * t));
    }
    return audio;
}

class OfflineSortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerBuiltInModel("test-sortformer-offline", windowedModel(script));
        platform::writeBuiltInModelBundle(folder / "SortformerOffline_v2.1.mlmodelc", "test-sortformer-offline");
    }
    void TearDown() override { platform::unregisterBuiltInModel("test-sortformer-offline"); }
    // Gives each caller a new diarizer on the bundle written in SetUp; only the script is shared
    // between them.
    std::unique_ptr<OfflineSortformerDiarizer> ready(OfflineSortformerConfig config = {}) {
        auto diarizer = std::make_unique<OfflineSortformerDiarizer>(config);
        diarizer->initialize(folder / "SortformerOffline_v2.1.mlmodelc", platform::ComputeUnits::cpuOnly);
        return diarizer;
    }
    std::shared_ptr<Script> script = std::make_shared<Script>();
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
};

// Samples giving exactly this many centred mel frames (hop 160, window 400, FFT 512).
std::size_t samplesFor(std::size_t melFrames) { return (melFrames - 1) * 160 - 112 + 50; }

TEST_F(OfflineSortformerDiarizerTest, MergedWindowsEqualTheUnpermutedTruth) {
    struct Case {
        std::size_t melFrames;
        std::vector<std::int32_t> windows;  // mel frames each window was given
    };
    // The default overlap moves a window on by 2272 frames. At 3072 frames a whole window is still
    // left at the start, so a second one follows with 3072 - 2272 = 800. At 8000 the last window
    // starts at 6816 and holds 1184.
    const std::vector<Case> cases = {
        {1000, {1000}},
        {3072, {3072, 800}},  // the stop test asks for fewer than a window's frames left
        {3073, {3072, 801}},
        {8000, {3072, 3072, 3072, 1184}},  // windows 2272 mel frames apart
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.melFrames);
        // Without this the second case would start with a rotated first window, and the merged
        // slots would no longer match the truth.
        script->melLengths.clear();
        // For 1000 frames this is 999 × 160 - 112 + 50 = 159778 samples.
        const auto audio = fourVoices(samplesFor(c.melFrames));
        AudioMelSpectrogram mel;
        const auto features = mel.computeFlatTransposed(audio);
        // Confirms the sample arithmetic first, since the truth below is computed for exactly this
        // many frames.
        ASSERT_EQ(std::size_t(features.melLength), c.melFrames);
        const auto truth = truthOf(features.mel, c.melFrames);

        auto diarizer = ready();
        const auto timeline = diarizer->processComplete(audio);
        EXPECT_EQ(script->melLengths, c.windows);
        const auto merged = timeline->finalizedPredictions();
        ASSERT_EQ(merged.size(), truth.size());
        // The match holds only if every window's rotation was undone and no 0.77 filler reached
        // the result.
        for (std::size_t i = 0; i < truth.size(); ++i) ASSERT_NEAR(merged[i], truth[i], 1e-5) << "value " << i;
        // The whole file has been seen, so nothing may remain tentative.
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
        EXPECT_TRUE(timeline->hasSegments());
    }
}

TEST_F(OfflineSortformerDiarizerTest, WithoutOverlapTheSlotsAreTakenAsTheyCome) {
    const auto audio = fourVoices(samplesFor(4000));
    AudioMelSpectrogram mel;
    const auto truth = truthOf(mel.computeFlatTransposed(audio).mel, 4000);
    // A negative overlap has to act like none: both values give windows of 3072 and 928 frames.
    for (std::int64_t overlap : {0, -5}) {
        SCOPED_TRACE(overlap);
        script->melLengths.clear();
        auto diarizer = ready(OfflineSortformerConfig::make(ModelNames::Sortformer::ModelPrecision::fp16, overlap));
        const auto merged = diarizer->processComplete(audio)->finalizedPredictions();
        EXPECT_EQ(script->melLengths, (std::vector<std::int32_t>{3072, 928}));
        ASSERT_EQ(merged.size(), truth.size());
        // The second window starts at output frame 384 with its slots rotated by one.
        EXPECT_FLOAT_EQ(merged[383 * 4 + 2], truth[383 * 4 + 2]);
        // Frame 400 is frame 16 of the second window. Its truth is found one slot further on, with
        // speaker 3 in slot 0, so the rotation was left in place.
        for (std::size_t s = 0; s < 4; ++s) EXPECT_FLOAT_EQ(merged[400 * 4 + (s + 1) % 4], truth[400 * 4 + s]);
    }
}

TEST_F(OfflineSortformerDiarizerTest, RefusalsAndEmptyInput) {
    OfflineSortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    try {
        bare.processComplete(std::vector<float>(16000, 0.1f));
        // Reached only if nothing was thrown; FAIL also leaves the test at once.
        FAIL() << "expected notInitialized";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::notInitialized);
        EXPECT_EQ(error.description(), "Sortformer diarizer not initialized. Call initialize() first.");
    }

    auto diarizer = ready();
    EXPECT_TRUE(diarizer->isAvailable());
    const auto empty = diarizer->processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFrames(), 0);
    // The timeline has 4 speakers and steps of 0.08 s, which is 8 mel frames of 10 ms.
    EXPECT_EQ(empty->config(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Empty audio must not cost a prediction.
    EXPECT_TRUE(script->melLengths.empty());

    // 48 kHz is brought to 16 kHz before the features: 10 s gives 1001 mel frames.
    const auto first = diarizer->processComplete(std::vector<float>(480000, 0.0f), 48000.0);
    EXPECT_EQ(script->melLengths, (std::vector<std::int32_t>{1001}));
    // Saved before the next call so that a timeline shared between calls would show up as a
    // changed count.
    const auto framesBefore = first->numFrames();
    diarizer->processComplete(fourVoices(samplesFor(500)));
    EXPECT_EQ(first->numFrames(), framesBefore);  // each call has its own timeline

    // A model that gives fewer than a window's 384 x 4 values is refused, never read past.
    script->outputFrames = 383;
    try {
        // 500 mel frames need only 63 output frames, yet 383 × 4 = 1532 values are refused: the
        // check is against the full window's 1536, not the valid part.
        diarizer->processComplete(fourVoices(samplesFor(500)));
        FAIL() << "expected inferenceFailed";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed);
    }
}

class OfflineSortformerHubTest : public testing::HubFixture {
protected:
    void TearDown() override {
        // Removes this class's own model, then hands over to the base, whose clean-up would not
        // run if the override left it out.
        platform::unregisterBuiltInModel("test-hub-sortformer-offline");
        HubFixture::TearDown();
    }
};

TEST_F(OfflineSortformerHubTest, ThePrecisionsBundleComesFromTheSortformerRepository) {
    platform::registerBuiltInModel("test-hub-sortformer-offline", windowedModel(std::make_shared<Script>()));
    // The path inside the repository has to be the one that the palettized precision asks for
    // below.
    platform::writeBuiltInModelBundle(repository(Repo::sortformer) / "v3/palettized/SortformerOffline_v2.1.mlmodelc",
                                      "test-hub-sortformer-offline");
    const auto config = OfflineSortformerConfig::make(ModelNames::Sortformer::ModelPrecision::palettized, 100);
    const auto loaded = OfflineSortformerModels::loadFromHuggingFace(config, models, platform::ComputeUnits::cpuOnly, {},
                                                                     context());
    // The loaded bundle keeps its path within the repository, under the models folder.
    EXPECT_EQ(loaded.mainModel().bundle(), models / "sortformer" / "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    OfflineSortformerDiarizer diarizer(config);
    // Starts from models already loaded instead of a bundle path.
    diarizer.initialize(loaded);
    EXPECT_TRUE(diarizer.isAvailable());
    // 800 mel frames at 8 per output give 100 frames.
    EXPECT_EQ(diarizer.processComplete(fourVoices(samplesFor(800)))->numFrames(), 100);
}

}  // namespace
}  // namespace sonavel
