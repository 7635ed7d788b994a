/*
 * Runs text through a speech pipeline of duration predictor, text encoder, vector estimator and
 * vocoder, with scripted models standing behind each stage, and compares what reached the models
 * and what audio came out with values worked out by hand. The fixture writes the scripted bundles
 * into a model folder. Tests then use either a synthesizer over a loaded store, which handles one
 * chunk, or a manager, which also splits the text and joins the audio. Script settings are changed
 * before a run and the record is read after it. The record keeps growing within a test, so later
 * checks compare against counts taken beforehand.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../shared/synthesis-test-support.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-manager.hpp"
#include "sonavel/tts/supertonic3/supertonic3-multi-array.hpp"
#include "supertonic3-test-models.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;
using supertonic3_testing::Supertonic3Models;
using supertonic3_testing::supertonic3Uniforms;

// count noise values drawn from source as the sampler draws them.
std::vector<float> supertonic3Noise(const UniformSource& source, std::size_t count) {
    // Drawing advances the source, so repeated calls with one source return consecutive stretches
    // of its sequence. To replay noise from the beginning, pass a newly made source.
    std::vector<float> values(count);
    for (float& value : values) value = latentNoiseValue(source);
    return values;
}

// Script and record are shared with the registered model functions, so a test can alter the
// behaviour of models that are already loaded.
class Supertonic3SynthesisTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The bundles go below the models path, so they are written only after the base class has
        // done its own setup.
        scripted.write(repoFolder());
    }
    fs::path repoFolder() const { return models / "supertonic-3"; }
    // Loading happens here because infer does not load by itself: on an unloaded store it fails as
    // not initialized.
    std::shared_ptr<Supertonic3ModelStore> loadedStore(Supertonic3VectorEstimator option = Supertonic3VectorEstimator::defaultValue()) const {
        auto store = std::make_shared<Supertonic3ModelStore>(models, ComputeUnits::cpuOnly, option);
        store->loadIfNeeded();
        return store;
    }
    // The default source is made anew on each call, so every synthesizer built this way starts
    // from the same noise. The identity indexer makes a character's id equal to its code point.
    Supertonic3Synthesizer synthesizer(std::shared_ptr<Supertonic3ModelStore> store, UniformSource uniform = supertonic3Uniforms()) const {
        return Supertonic3Synthesizer(std::move(store), Supertonic3UnicodeProcessor(supertonic3_testing::supertonic3IdentityIndexer()),
                                      std::move(uniform));
    }
    Supertonic3Manager manager(UniformSource uniform = supertonic3Uniforms(), ComputeUnits units = ComputeUnits::cpuOnly) const {
        return Supertonic3Manager(models, units, Supertonic3VectorEstimator::defaultValue(), {std::move(uniform), platform::FolderEnvironment::live()});
    }
    void setDuration(float seconds) const {
        // The scripted models read these settings under the same lock while they run.
        const std::lock_guard hold(scripted.script->lock);
        scripted.script->duration = seconds;
    }

    Supertonic3Models scripted{"supertonic3-synthesis-"};
    const Supertonic3VoiceStyle style = supertonic3_testing::supertonic3Voice();
};

// Follows three paragraphs from token ids to a WAV file, checking the exact tensors at each stage.
// Exact float comparison works because the scripted estimator only halves, which changes the
// exponent and leaves the digits alone.
TEST_F(Supertonic3SynthesisTest, ThreeChunksThroughEveryStageJoinedBySilence) {
    auto engine = manager(supertonic3Uniforms(), ComputeUnits::all);
    engine.initialize();
    EXPECT_TRUE(wasLogged("Supertonic-3 ready (compute units: all)"));
    const auto result = engine.synthesize("One.\n\nTwo.\n\nThree.", "en", style, 8, 1.0f, 0.05f);

    const auto& record = *scripted.record;
    ASSERT_EQ(record.durationTextIds.size(), 3u);
    EXPECT_EQ(record.encoderRuns, 3u);
    // The language tags are part of the encoded text: 13 ids for "<en>One.</en>", then zeros up to
    // the fixed length of 128.
    std::vector<std::int32_t> ids(128, 0);
    const std::u32string prepared = U"<en>One.</en>";
    std::copy(prepared.begin(), prepared.end(), ids.begin());
    EXPECT_EQ(record.durationTextIds[0], ids);
    EXPECT_EQ(record.durationStyleShapes[0], (platform::MultiArray::Shape{1, 8, 16}));

    // One second: W 44100, T 15, C 144, padded to the 128 bucket; eight halvings per chunk.
    const auto expectedSource = supertonic3Uniforms();
    // Three chunks of eight steps give 24 calls. The size checks are ASSERTs because the loop
    // below indexes into these vectors.
    ASSERT_EQ(record.estimatorCalls.size(), 24u);
    ASSERT_EQ(record.vocoderShapes.size(), 3u);
    // The mask marks the 15 real frames with ones and the 113 padded ones with zeros.
    std::vector<float> mask(128, 0.0f);
    std::fill_n(mask.begin(), 15, 1.0f);
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        SCOPED_TRACE(chunk);
        // One source serves the whole synthesis, so chunk 1 continues where chunk 0 stopped, 144 x
        // 15 = 2160 noise values further on. Padding consumes no draws; if it did, the later
        // chunks would no longer match.
        const auto noise = supertonic3Noise(expectedSource, 144 * 15);
        for (std::size_t step = 0; step < 8; ++step) {
            const auto& call = record.estimatorCalls[chunk * 8 + step];
            EXPECT_EQ(call.currentStep, static_cast<float>(step));
            EXPECT_EQ(call.totalStep, 8.0f);
            EXPECT_EQ(call.latentShape, (platform::MultiArray::Shape{1, 144, 128}));
            EXPECT_EQ(call.latentMask, mask);
            EXPECT_EQ(call.styleShape, (platform::MultiArray::Shape{1, 50, 256}));
            EXPECT_EQ(call.textMaskCount, 128u);
            ASSERT_EQ(call.textEmb.size(), 256u * 128u);
            // The scripted encoder writes i / 1000 at index i, so index 5 shows that its output
            // arrived in order.
            EXPECT_EQ(call.textEmb[5], 0.005f);
            // Step n sees the noise after n halvings: full size at step 0, an eighth of it at step
            // 3.
            const float scale = std::ldexp(1.0f, -static_cast<int>(step));
            for (std::size_t c = 0; c < 144; ++c) {
                for (std::size_t t = 0; t < 128; ++t) {
                    // The two layouts differ in row length: 128 per channel in the padded tensor,
                    // 15 in the noise. Channel 1, frame 0 is index 128 in one and index 15 in the
                    // other.
                    ASSERT_EQ(call.noisyLatent[c * 128 + t], t < 15 ? noise[c * 15 + t] * scale : 0.0f) << step << " " << c << " " << t;
                }
            }
        }
        // The padding is removed again before the vocoder, which gets 15 frames and not 128.
        EXPECT_EQ(record.vocoderShapes[chunk], (platform::MultiArray::Shape{1, 144, 15}));
        std::vector<float> final(noise);
        // Eight halvings divide by 2^8 = 256.
        for (float& value : final) value /= 256.0f;
        EXPECT_EQ(record.vocoderLatents[chunk], final);
        // The vocoder's 15 x 3072 samples cut to 44100; channel 0 of frame j / 3072.
        const std::size_t start = chunk * (44100 + 2205);
        // The indices sit on both sides of the first frame boundary and on the last sample kept,
        // which falls in frame 44099 / 3072 = 14.
        for (const std::size_t j : {std::size_t{0}, std::size_t{3071}, std::size_t{3072}, std::size_t{44099}}) {
            ASSERT_EQ(result.samples.at(start + j), final[j / 3072]) << j;
        }
        if (chunk < 2) {
            for (std::size_t j = 44100; j < 44100 + 2205; ++j) ASSERT_EQ(result.samples[start + j], 0.0f) << j;
        }
    }
    // Silence lies only between chunks, so three chunks have two gaps: 132300 + 4410 = 136710
    // samples, and 3 + 2 x 0.05 = 3.1 seconds.
    ASSERT_EQ(result.samples.size(), 3u * 44100u + 2u * 2205u);
    EXPECT_FLOAT_EQ(result.duration, 3.1f);

    const fs::path out = folder / "supertonic3.wav";
    testsupport::writeFile(out, AudioWAV::data(result.samples, 44100, false));
    // Python's wave module reads the header independently of the code that wrote it, and its frame
    // count must equal the sample count.
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), w.getnchannels(), w.getnframes())", out.string()});
    EXPECT_EQ(read.output, fmt::format("44100 1 {}\n", result.samples.size()));
}

// Length is the predicted duration divided by the speed. It fixes both the latent frames, rounded
// up to whole blocks of 3072 samples, and the point where the vocoder output is cut.
TEST_F(Supertonic3SynthesisTest, DurationSpeedStepsAndTrimOfOneChunk) {
    struct Case {
        std::string name;
        float predicted;
        float speed;
        int steps;
        std::size_t frameSamples;
        float duration;
        std::size_t samples;
        std::size_t frames;  // of the latent the vocoder gets
    };
    // At speed 2, 1 s becomes 0.5 s, or 22050 samples, and 22050 / 3072 = 7.2 needs 8 frames. A
    // speed of 0.05 turns 0.5 s into 10 s, hence 144 frames. With 1000 samples per frame the
    // vocoder yields only 15000, which are kept without filling up to 44100, while the reported
    // duration stays 1 s.
    const std::vector<Case> cases = {
        {"speed 2 halves", 1.0f, 2.0f, 8, 3072, 0.5f, 22050, 8},
        {"speed 0 acts as 0.05", 0.5f, 0.0f, 2, 3072, 10.0f, 441000, 144},
        {"negative speed acts as 0.05", 0.5f, -3.0f, 2, 3072, 10.0f, 441000, 144},
        {"floor of 0.05 s", 0.01f, 1.0f, 1, 3072, 0.05f, 2205, 1},
        {"short vocoder output whole", 1.0f, 1.0f, 1, 1000, 1.0f, 15000, 15},
        {"zero steps", 1.0f, 1.0f, 0, 3072, 1.0f, 44100, 15},
    };
    const auto store = loadedStore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDuration(c.predicted);
        {
            const std::lock_guard hold(scripted.script->lock);
            scripted.script->vocoderFrameSamples = c.frameSamples;
        }
        // The record carries over from case to case, so the difference gives the estimator calls
        // of this case alone.
        const std::size_t callsBefore = scripted.record->estimatorCalls.size();
        const auto result = synthesizer(store).infer("Hello.", "en", style, c.steps, c.speed);
        EXPECT_FLOAT_EQ(result.duration, c.duration);
        EXPECT_EQ(result.samples.size(), c.samples);
        EXPECT_EQ(scripted.record->estimatorCalls.size() - callsBefore, static_cast<std::size_t>(c.steps));
        EXPECT_EQ(scripted.record->vocoderShapes.back(), (platform::MultiArray::Shape{1, 144, c.frames}));
        if (c.steps == 0) {
            // The noise itself goes to the vocoder, unpadded.
            EXPECT_EQ(scripted.record->vocoderLatents.back(), supertonic3Noise(supertonic3Uniforms(), 144 * c.frames));
        }
    }
}

// With the dynamic estimator the latent keeps its true 15 frames and the mask holds ones only,
// unlike the padding to 128 seen with the default option.
TEST_F(Supertonic3SynthesisTest, DynamicEstimatorRunsUnpaddedThroughStridedOutputs) {
    const auto store = loadedStore(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    const auto result = synthesizer(store).infer("Hello.", "en", style, 3, 1.0f);
    ASSERT_EQ(scripted.record->estimatorCalls.size(), 3u);
    EXPECT_EQ(scripted.record->estimatorCalls[0].latentShape, (platform::MultiArray::Shape{1, 144, 15}));
    EXPECT_EQ(scripted.record->estimatorCalls[0].latentMask, std::vector<float>(15, 1.0f));
    // The estimator answers float64 in padded rows of 16: read through the strides.
    auto final = supertonic3Noise(supertonic3Uniforms(), 144 * 15);
    // Three steps halve three times, so the noise is divided by 8.
    for (float& value : final) value /= 8.0f;
    EXPECT_EQ(scripted.record->vocoderLatents.back(), final);
    EXPECT_EQ(result.samples.size(), 44100u);

    auto exact = Supertonic3MultiArray::makeFloat32(std::vector<float>(6, 1.0f), {1, 2, 3});
    // A matching shape returns the very same array, since the comparison is between pointers.
    // Another shape is accepted when the element count agrees, as with 1 x 2 x 3 and 1 x 6, and
    // refused when it does not.
    EXPECT_EQ(Supertonic3Synthesizer::reshape(exact, {1, 2, 3}), exact);
    const auto reshaped = Supertonic3Synthesizer::reshape(exact, {1, 6});
    EXPECT_EQ(reshaped->shape(), (platform::MultiArray::Shape{1, 6}));
    EXPECT_EQ(sonavel::testing::failureText([&] { Supertonic3Synthesizer::reshape(exact, {1, 144, 15}); }),
              "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 15], got count=6");
    EXPECT_EQ(sonavel::testing::failureText([&] { Supertonic3MultiArray::makeInt32(std::vector<std::int32_t>(127), {1, 128}); }),
              "Supertonic3 makeInt32 tensor shape mismatch: expected 128 (shape [1, 128]), got 127");
}

// Each failure must surface as its own message and stop the run before later stages.
TEST_F(Supertonic3SynthesisTest, StageFailuresEndTheChunk) {
    const auto store = loadedStore();
    const auto failure = sonavel::testing::failureText;
    for (const float predicted : {NAN, INFINITY}) {
        setDuration(predicted);
        EXPECT_EQ(failure([&] { synthesizer(store).infer("Hello.", "en", style, 8, 1.0f); }),
                  fmt::format("Supertonic3 duration_predictor inference failed: predicted duration {} is not finite", std::isnan(predicted) ? "nan" : "inf"));
    }
    // A duration that is not finite is caught straight after the predictor, before the text
    // encoder runs.
    EXPECT_EQ(scripted.record->encoderRuns, 0u);
    setDuration(1.0f);

    const std::size_t durationRuns = scripted.record->durationTextIds.size();
    auto shortStyle = style;
    // The style needs 1 x 50 x 256 = 12800 values. One missing value is noticed before the
    // duration predictor runs, as is a negative step count, so the run count stays put.
    shortStyle.ttlValues.pop_back();
    EXPECT_EQ(failure([&] { synthesizer(store).infer("Hello.", "en", shortStyle, 8, 1.0f); }),
              "Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 (Supertonic3 makeFloat32 tensor shape "
              "mismatch: expected 12800 (shape [1, 50, 256]), got 12799)");
    EXPECT_EQ(scripted.record->durationTextIds.size(), durationRuns);
    EXPECT_EQ(failure([&] { synthesizer(store).infer("Hello.", "en", style, -1, 1.0f); }),
              "Supertonic3 totalSteps tensor shape mismatch: expected a step count of at least 0, got -1");
    EXPECT_EQ(scripted.record->durationTextIds.size(), durationRuns);
    {
        const std::lock_guard hold(scripted.script->lock);
        scripted.script->vocoderOmitsWav = true;
    }
    EXPECT_EQ(failure([&] { synthesizer(store).infer("Hello.", "en", style, 1, 1.0f); }), "Supertonic3 vocoder inference failed: missing 'wav' output");
    // Unloading comes last because nothing in this test loads the store again.
    store->unload();
    EXPECT_EQ(failure([&] { synthesizer(store).infer("Hello.", "en", style, 1, 1.0f); }), Supertonic3Error::notInitialized().description());
}

TEST_F(Supertonic3SynthesisTest, ManagerChunksByLanguageAndJoinsWithSilence) {
    auto engine = manager();
    const auto failure = sonavel::testing::failureText;
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_EQ(failure([&] { engine.synthesize("Hello.", "en", style); }), Supertonic3Error::notInitialized().description());
    engine.initialize();
    EXPECT_TRUE(engine.isAvailable());

    const auto one = engine.synthesize("Hello there.", "en", style, 2, 1.0f, 0.05f);
    // A single chunk gets no silence, although 0.05 s was asked for.
    EXPECT_EQ(one.samples.size(), 44100u);
    EXPECT_EQ(one.duration, 1.0f);

    struct Case {
        float silence;
        std::size_t samples;
        float duration;
    };
    // Two chunks give 88200 samples. Negative silence inserts no samples but still enters the
    // duration, 2 - 0.5 = 1.5; 0.1 s adds 4410 samples and gives 2.1.
    for (const Case& c : {Case{0.0f, 88200, 2.0f}, Case{-0.5f, 88200, 1.5f}, Case{0.1f, 88200 + 4410, 2.1f}}) {
        SCOPED_TRACE(c.silence);
        const auto two = engine.synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, c.silence);
        EXPECT_EQ(two.samples.size(), c.samples);
        EXPECT_FLOAT_EQ(two.duration, c.duration);
    }

    // 60 characters: one chunk at 70, two at 57 for Korean and Japanese only.
    const std::string sixty = std::string(29, 'a') + ". " + std::string(28, 'b') + ".";
    for (const auto& [language, chunks] : std::vector<std::pair<std::string, std::size_t>>{{"en", 1}, {"ko", 2}, {"ja", 2}, {"fr", 1}}) {
        SCOPED_TRACE(language);
        const std::size_t before = scripted.record->durationTextIds.size();
        // The duration predictor runs once per chunk, which makes its run count the chunk count.
        // Zero steps spare the estimator work.
        engine.synthesize(sixty, language, style, 0, 1.0f, 0.0f);
        EXPECT_EQ(scripted.record->durationTextIds.size() - before, chunks);
    }
    // Language codes are case-sensitive: "KO" is refused although "ko" works.
    EXPECT_EQ(failure([&] { engine.synthesize(sixty, "KO", style); }), Supertonic3Error::unsupportedLanguage("KO").description());

    // Refused before any model runs.
    const std::size_t before = scripted.record->durationTextIds.size();
    EXPECT_EQ(failure([&] { engine.synthesize(" \n\t ", "xx", style); }), "Supertonic3 received empty text after normalization.");
    EXPECT_EQ(failure([&] { engine.synthesize("Hello.", "en", style, -2); }),
              "Supertonic3 totalSteps tensor shape mismatch: expected a step count of at least 0, got -2");
    // 3e38 is finite itself, but multiplied by 44100 it exceeds the float range. Comparing rfind
    // at position 0 with 0 tests for a prefix, so the printed number is left open.
    for (const float silence : {NAN, INFINITY, 3e38f}) {
        EXPECT_EQ(failure([&] { engine.synthesize("Hello.", "en", style, 8, 1.0f, silence); }).rfind("Supertonic3 silenceDuration tensor shape mismatch: expected a finite number of seconds, got ", 0),
                  0u);
    }
    EXPECT_EQ(scripted.record->durationTextIds.size(), before);

    // Ready: a second initialize touches nothing, not even a folder that has gone.
    fs::rename(repoFolder(), folder / "moved");
    EXPECT_NO_THROW(engine.initialize());
    EXPECT_TRUE(engine.isAvailable());
    // The folder has to be back before the initialize that follows cleanup, since that one loads
    // the models again.
    fs::rename(folder / "moved", repoFolder());
    engine.cleanup();
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_EQ(failure([&] { engine.synthesize("Hello.", "en", style); }), Supertonic3Error::notInitialized().description());
    engine.initialize();
    EXPECT_EQ(engine.synthesize("Hello.", "en", style, 0, 1.0f).samples.size(), 44100u);

    // A cleanup between two stages of a running synthesis: the next stage finds no model.
    {
        const std::lock_guard hold(scripted.script->lock);
        // The hook runs inside the duration predictor, so the models disappear after the first
        // stage has begun and before the encoder is looked up.
        scripted.script->afterDuration = [&engine] { engine.cleanup(); };
    }
    const std::size_t encoded = scripted.record->encoderRuns;
    EXPECT_EQ(failure([&] { engine.synthesize("Hello.", "en", style); }), Supertonic3Error::notInitialized().description());
    EXPECT_EQ(scripted.record->encoderRuns, encoded);
    EXPECT_FALSE(engine.isAvailable());
}

TEST_F(Supertonic3SynthesisTest, AnUnreadableIndexerLeavesTheManagerUninitialised) {
    const auto failure = sonavel::testing::failureText;
    // Both texts are valid JSON of the wrong form: an object instead of an array, and an array
    // with a string among the numbers.
    for (const std::string content : {"{}", "[1, \"a\"]"}) {
        testsupport::writeFile(repoFolder() / "unicode_indexer.json", content);
        auto engine = manager();
        EXPECT_EQ(failure([&] { engine.initialize(); }).rfind("Supertonic3 unicode_indexer.json load failed: [json.exception.", 0), 0u);
        EXPECT_FALSE(engine.isAvailable());
    }
    fs::remove(repoFolder() / "unicode_indexer.json");
    // The file is removed first because a directory cannot be created where a regular file exists.
    fs::create_directories(repoFolder() / "unicode_indexer.json");  // there, but not a file
    EXPECT_EQ(failure([&] { Supertonic3Manager::downloadAndCreate(models, ComputeUnits::cpuOnly); }).rfind("Supertonic3 unicode_indexer.json load failed: ", 0), 0u);
    fs::remove_all(repoFolder() / "unicode_indexer.json");
    // Writing the bundles again restores a good indexer, and downloadAndCreate then returns a
    // manager that needs no separate initialize.
    scripted.write(repoFolder());
    EXPECT_TRUE(Supertonic3Manager::downloadAndCreate(models, ComputeUnits::cpuOnly)->isAvailable());
}

}  // namespace
}  // namespace sonavel
