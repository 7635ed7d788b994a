/*
 * Runs the manager end to end against four scripted in-process models: preprocessor, encoder, CIF
 * weights and decoder. A token id is planted in the first sample of a frame, travels through the
 * first value of the features, encoder rows and acoustic embeddings, and comes back as the top
 * logit. The models and the tests share one script object: a test sets it up before a call and
 * reads what the models recorded afterwards. The fixture registers the models first and loads the
 * manager on first use.
 */
#include "sonavel/asr/paraformer/paraformer-manager.hpp"

#include <cmath>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// At 16 kHz a frame lasts 60 ms, so frame 5 starts at sample 4800, or 0.30 s.
constexpr std::size_t paraformerSamplesPerFrame = 960;

// What the scripted chain does, and what it saw. Frame t of the front end carries the
// scaled sample t × 960 in its first value and d / 1000 in value d, the encoder copies the
// first value into row t of "enc_out" (0.25 elsewhere), the CIF weights are scripted per
// frame, and the decoder answers slot i with a one-hot at the rounded first value of
// acoustic embedding i, so the text shows which frames fired.
struct ParaformerScript {
    std::size_t featureWidth = 560;
    bool featuresRankTwo = false;
    bool withFeatures = true;
    std::size_t encoderWidth = 512;
    std::optional<std::size_t> encoderFrames;  // none: the bucket
    MultiArrayDataType encoderType = MultiArrayDataType::float32;
    bool withEncoderOutput = true;
    std::vector<float> alphas;  // per frame; 0 past the end
    std::optional<std::size_t> alphaCount;  // none: the bucket
    bool withAlphas = true;
    std::size_t vocabularySize = 8;
    MultiArrayDataType logitsType = MultiArrayDataType::float32;
    bool logitsRankTwo = false;
    std::optional<std::size_t> logitsRows;  // none: 128
    bool withLogits = true;

    // From here on the models write what they observed. The CIF model also reads bucketSeen back
    // as its default count of weights, so the encoder has to run before it. The lengths start at
    // -1 so that a model that did not run is not taken for one that was given 0.
    std::size_t bucketSeen = 0;
    std::int32_t speechLengths = -1;
    bool speechTailIsZero = false;
    bool alphasGotEncoderOutput = false;
    int decoderCalls = 0;
    std::int32_t elen = -1;
    std::int32_t tn = -1;
    std::size_t acRowsUsed = 0;  // rows holding anything
    bool encRowsMatch = false;
};

// `at(0)` throws on an empty array, so a scalar input without a value fails the run instead of
// reading past the end.
std::int32_t paraformerScalar(const platform::FeatureProvider& inputs, std::string_view name) {
    return platform::readInt32s(*inputs.requiredFeature(name)).at(0);
}

// The closures copy the shared pointer, not the script. A test can therefore assign a fresh value
// through `*script` and the registered models see it, while pointing the fixture at another object
// would leave them on the old one.
void registerParaformerScript(const std::shared_ptr<ParaformerScript>& script) {
    platform::BuiltInModel preprocessor;
    preprocessor.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        // The division keeps whole frames only: 9600 samples give 10 frames and 500 give none.
        const std::size_t frames = waveform.size() / paraformerSamplesPerFrame;
        platform::BuiltInModel::Outputs outputs;
        if (!script->withFeatures) return outputs;
        auto features = script->featuresRankTwo ? MultiArray::make({frames, script->featureWidth}, MultiArrayDataType::float32)
                                                : MultiArray::make({1, frames, script->featureWidth}, MultiArrayDataType::float32);
        for (std::size_t t = 0; t < frames; ++t) {
            // The flat index is the same for both ranks because the leading dimension is 1. A
            // planted 3.25 / 32768 has to arrive here as 3.25, so the waveform must already be
            // scaled by 32768.
            features->setValue(t * script->featureWidth, waveform[t * paraformerSamplesPerFrame]);
            for (std::size_t d = 1; d < script->featureWidth; ++d) features->setValue(t * script->featureWidth + d, d / 1000.0);
        }
        outputs["features"] = features;
        return outputs;
    };
    platform::BuiltInModel encoder;
    encoder.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto speech = inputs.requiredFeature("speech");
        const std::size_t bucket = speech->shape()[1];
        script->bucketSeen = bucket;
        script->speechLengths = paraformerScalar(inputs, "speech_lengths");
        const auto values = platform::readFloats(*speech);
        const std::size_t valid = std::size_t(script->speechLengths);
        // With 10 valid frames in a bucket of 128, the values from 10 × 560 on must be zero
        // padding. Leftovers from an earlier call would show here.
        script->speechTailIsZero = std::all_of(values.begin() + std::ptrdiff_t(valid * 560), values.end(),
                                               [](float v) { return v == 0; });
        platform::BuiltInModel::Outputs outputs;
        if (!script->withEncoderOutput) return outputs;
        const std::size_t frames = script->encoderFrames.value_or(bucket), width = script->encoderWidth;
        // Rows 8 values apart in storage beyond their width, as a padded network output may be.
        auto storage = MultiArray::make({frames * (width + 8) + 8}, MultiArrayDataType::float32);
        // A width of 512 makes rows start 520 values apart, so a reader that takes them as packed
        // is off by 8 values from row 1 on. The view only borrows its memory, and the callback
        // holds `storage` so that it outlives this function.
        auto encOut = MultiArray::borrowing(storage->dataPointer(), storage->storageByteCount(), {1, frames, width},
                                            MultiArrayDataType::float32, {frames * (width + 8), width + 8, 1},
                                            [storage] {});
        for (std::size_t t = 0; t < frames; ++t) {
            for (std::size_t d = 0; d < width; ++d) {
                // `t < bucket` keeps the read inside `values` if a script asks for more encoder
                // frames than the input has.
                const bool fromSpeech = d == 0 && t < bucket;
                encOut->setValue(t * width + d, fromSpeech ? values[t * 560] : 0.25);
            }
        }
        // Codes such as 3.25 and the filler 0.25 are exact in half precision, so the conversion
        // changes neither the ids nor the equality test in the decoder.
        outputs["enc_out"] = script->encoderType == MultiArrayDataType::float32
                                 ? encOut
                                 : platform::convertedCopy(*encOut, script->encoderType);
        return outputs;
    };
    platform::BuiltInModel cifAlphas;
    cifAlphas.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto encOut = inputs.requiredFeature("enc_out");
        // The weights model must get the encoder output with the whole bucket of rows, not one cut
        // to the valid length.
        script->alphasGotEncoderOutput = encOut->shape().size() == 3 && encOut->shape()[1] == script->bucketSeen;
        platform::BuiltInModel::Outputs outputs;
        if (!script->withAlphas) return outputs;
        const std::size_t count = script->alphaCount.value_or(script->bucketSeen);
        auto alphas = MultiArray::make({1, count}, MultiArrayDataType::float32);
        // The smaller bound covers a script with fewer weights than frames as well as an
        // `alphaCount` below the list, such as 4 against 10 weights.
        for (std::size_t j = 0; j < std::min(count, script->alphas.size()); ++j) alphas->setValue(j, script->alphas[j]);
        outputs["alphas"] = alphas;
        return outputs;
    };
    platform::BuiltInModel decoder;
    decoder.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        ++script->decoderCalls;
        script->elen = paraformerScalar(inputs, "elen");
        script->tn = paraformerScalar(inputs, "tn");
        const auto ac = platform::readFloats(*inputs.requiredFeature("ac"));
        const auto enc = platform::readFloats(*inputs.requiredFeature("enc"));
        EXPECT_EQ(inputs.requiredFeature("ac")->shape(), (MultiArray::Shape{1, 128, 512}));
        EXPECT_EQ(inputs.requiredFeature("enc")->shape(), (MultiArray::Shape{1, 512, 512}));
        // Counted afresh on each run, because one script serves several decoder calls.
        script->acRowsUsed = 0;
        for (std::size_t i = 0; i < 128; ++i) {
            if (std::any_of(ac.begin() + std::ptrdiff_t(i * 512), ac.begin() + std::ptrdiff_t((i + 1) * 512),
                            [](float v) { return v != 0; }))
                ++script->acRowsUsed;
        }
        // Encoder rows in the first elen slots (0.25 past the first value), zeros after them.
        script->encRowsMatch = true;
        for (std::size_t i = 0; i < 512; ++i) {
            const float expected = i < std::size_t(script->elen) ? 0.25f : 0.0f;
            // Value 0 holds the planted id and is left out. The encoder fills its whole bucket
            // with 0.25, so with elen 10 the rows 10 to 127 are zero only if the valid rows alone
            // were copied. Looking at both value 1 and value 511 also catches rows read with the
            // wrong spacing.
            if (enc[i * 512 + 1] != expected || enc[i * 512 + 511] != expected) script->encRowsMatch = false;
        }
        platform::BuiltInModel::Outputs outputs;
        if (!script->withLogits) return outputs;
        const std::size_t rows = script->logitsRows.value_or(128), width = script->vocabularySize;
        auto logits = script->logitsRankTwo ? MultiArray::make({rows, width}, MultiArrayDataType::float32)
                                            : MultiArray::make({1, rows, width}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < rows; ++i) {
            // A first value of 3.25 rounds to id 3. The row index is held at 127, the last
            // acoustic slot, in case a script asks for more logits rows. An empty slot reads 0 and
            // so answers id 0, which gives no text.
            const auto id = std::size_t(std::lround(ac[std::min<std::size_t>(i, 127) * 512]));
            // The chosen id gets 4.0 and the others at most -1.0, so the maximum has no tie even
            // after conversion to half precision.
            for (std::size_t v = 0; v < width; ++v) logits->setValue(i * width + v, v == id ? 4.0 : -1.0 - 0.01 * double(v));
        }
        outputs["logits"] = script->logitsType == MultiArrayDataType::float32
                                ? logits
                                : platform::convertedCopy(*logits, script->logitsType);
        return outputs;
    };
    // These names must match the ones the fixture writes into the bundles and later unregisters.
    platform::registerBuiltInModel("test-paraformer-preprocessor", std::move(preprocessor));
    platform::registerBuiltInModel("test-paraformer-encoder", std::move(encoder));
    platform::registerBuiltInModel("test-paraformer-cif-alphas", std::move(cifAlphas));
    platform::registerBuiltInModel("test-paraformer-decoder", std::move(decoder));
}

// A quarter above the id, so that rounding reads it back from the scaled sample and a
// 16-bit file, which stores it truncated, keeps it.
float paraformerTokenCode(int token) { return (float(token) + 0.25f) / 32768.0f; }

// Samples of frames × 960 whose frame t carries tokens[t] (0 past the list) in its first
// sample; a token's frame gets the CIF weight 1 when fires is set.
struct ParaformerUtterance {
    std::vector<float> samples;
    std::vector<float> alphas;
};

// For 10 frames and {3, 4, 5}, samples 0, 960 and 1920 carry the codes and frames 0 to 2 weigh 1,
// while the rest stays 0. A weight of exactly 1 fires within its own frame, so an embedding holds
// one id unmixed with its neighbours. Tokens past the frame count are dropped.
ParaformerUtterance paraformerUtterance(std::size_t frames, const std::vector<int>& tokens) {
    ParaformerUtterance utterance{std::vector<float>(frames * paraformerSamplesPerFrame), std::vector<float>(frames)};
    for (std::size_t t = 0; t < tokens.size() && t < frames; ++t) {
        utterance.samples[t * paraformerSamplesPerFrame] = paraformerTokenCode(tokens[t]);
        utterance.alphas[t] = 1.0f;
    }
    return utterance;
}

class ParaformerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerParaformerScript(script);
        platform::writeBuiltInModelBundle(folder / "ParaformerPreprocessor.mlmodelc", "test-paraformer-preprocessor");
        platform::writeBuiltInModelBundle(folder / "ParaformerEncoder.mlmodelc", "test-paraformer-encoder");
        platform::writeBuiltInModelBundle(folder / "ParaformerCifAlphas.mlmodelc", "test-paraformer-cif-alphas");
        platform::writeBuiltInModelBundle(folder / "ParaformerDecoder.mlmodelc", "test-paraformer-decoder");
        testsupport::writeFile(folder / "vocab.json",
                               R"(["<blank>", "<s>", "</s>", "\u2581你", "好", "\u2581ok", "he@@"])");  // 7 has no piece
    }
    void TearDown() override {
        for (const char* name : {"test-paraformer-preprocessor", "test-paraformer-encoder", "test-paraformer-cif-alphas",
                                 "test-paraformer-decoder"})
            platform::unregisterBuiltInModel(name);
    }
    // Loaded on the first call and kept for the rest of the test. Looped cases therefore share one
    // manager, and anything it carried over from one call would disturb the next result.
    ParaformerManager& manager() {
        if (!manager_) manager_.emplace(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
        return *manager_;
    }
    // The weights go into the script first because the CIF model reads them during the run. A test
    // that calls the manager directly has to set `script->alphas` itself or rely on those of an
    // earlier call.
    std::string transcribe(const ParaformerUtterance& utterance) {
        script->alphas = utterance.alphas;
        return manager().transcribe(utterance.samples);
    }

    std::shared_ptr<ParaformerScript> script = std::make_shared<ParaformerScript>();
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
    std::optional<ParaformerManager> manager_;
};

TEST_F(ParaformerManagerTest, TheFiredFramesSpellTheTextInEitherPrecisionOfTheOutputs) {
    struct Case {
        const char* name;
        std::vector<int> tokens;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"word starts become blanks, the first one trimmed", {3, 4, 5}, "你好 ok"},
        {"special ids and ids without a piece give no text", {3, 0, 4, 1, 7, 5, 2}, "你好 ok"},
        {"continuation marks stay", {6, 5}, "he@@ ok"},
        {"only special ids", {0, 1, 2}, ""},
    };
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(platform::dataTypeName(type)) + ": " + c.name);
            script->encoderType = type;
            script->logitsType = type;
            EXPECT_EQ(transcribe(paraformerUtterance(10, c.tokens)), c.text);
            // Special ids drop out only when the text is built: the second case still sends 7
            // embeddings to the decoder.
            EXPECT_EQ(script->tn, std::int32_t(c.tokens.size()));
            EXPECT_EQ(script->acRowsUsed, c.tokens.size());
            EXPECT_EQ(script->elen, 10);
            EXPECT_TRUE(script->encRowsMatch);
            EXPECT_TRUE(script->alphasGotEncoderOutput);
        }
    }
}

TEST_F(ParaformerManagerTest, FramesPickTheEncoderBucketAndAreCutAfter512) {
    struct Case {
        std::size_t frames;
        std::size_t bucket;
        std::int32_t used;
    };
    // The counts sit on both sides of the limits: 128 frames still fit the smallest bucket, while
    // 129 need the next one. Of 600 frames the last 88 are cut, and the token in frame 0 survives.
    for (const Case c : {Case{10, 128, 10}, Case{128, 128, 128}, Case{129, 256, 129}, Case{512, 512, 512},
                         Case{600, 512, 512}}) {
        SCOPED_TRACE(c.frames);
        // Keeps the messages of one case out of the check of the next.
        log.clear();
        EXPECT_EQ(transcribe(paraformerUtterance(c.frames, {5})), "ok");
        EXPECT_EQ(script->bucketSeen, c.bucket);
        EXPECT_EQ(script->speechLengths, c.used);
        EXPECT_TRUE(script->speechTailIsZero);
        EXPECT_EQ(script->elen, c.used);
        const auto warnings = log.messages("ParaformerManager");
        if (c.frames > 512) {
            EXPECT_EQ(warnings, std::vector<std::string>{"audio too long (600 frames); truncating to 512"});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(ParaformerManagerTest, NoFramesGiveNoTokensWithoutRunningTheDecoder) {
    // 500 samples are less than one frame of 960, so the preprocessor returns features with zero
    // frames rather than none at all.
    EXPECT_EQ(manager().transcribe(std::vector<float>(500, 0.1f)), "");
    EXPECT_TRUE(manager().transcribeWithTimestamps(std::vector<float>(500, 0.1f)).empty());
    EXPECT_TRUE(manager().transcribe(std::vector<float>{}).empty());
    EXPECT_EQ(script->decoderCalls, 0);
    // The field starts at 0, so 128 shows that the encoder did run, in its smallest bucket, and
    // that only the decoder was skipped.
    EXPECT_EQ(script->bucketSeen, 128u);
}

TEST_F(ParaformerManagerTest, OnlyTheFirst128EmbeddingsReachTheDecoder) {
    std::vector<int> tokens;
    for (int i = 0; i < 140; ++i) tokens.push_back(3 + i % 3);
    std::string expected;
    // Follows the ids 3, 4 and 5 in turn. Slot 127 has 127 % 3 = 1, so the text ends with 好 and
    // the 12 later fires are lost. The `substr(1)` below drops the leading blank that the manager
    // trims.
    for (int i = 0; i < 128; ++i) expected += i % 3 == 0 ? " 你" : i % 3 == 1 ? "好" : " ok";
    EXPECT_EQ(transcribe(paraformerUtterance(150, tokens)), expected.substr(1));
    EXPECT_EQ(script->tn, 128);
    EXPECT_EQ(script->acRowsUsed, 128u);
    EXPECT_EQ(script->bucketSeen, 256u);
}

TEST_F(ParaformerManagerTest, OutputsMissingOrSmallerThanTheReadsFailWithoutReadingPastThem) {
    struct Case {
        const char* name;
        std::function<void(ParaformerScript&)> setUp;
        std::string message;
    };
    // The limits in the messages follow from the 10 frames and 3 tokens used below: the encoder
    // rows and the weights must cover 10 frames, the logits 3 fired slots. That is why 4 weights
    // or 2 logits rows are too few, although the models normally return a whole bucket or 128
    // rows.
    const std::vector<Case> cases = {
        {"no features", [](ParaformerScript& s) { s.withFeatures = false; },
         "Paraformer preprocessor produced no `features`"},
        {"narrow features", [](ParaformerScript& s) { s.featureWidth = 80; },
         "Paraformer preprocessor `features` has shape [1, 10, 80], expected [1, frames, 560]"},
        {"rank-two features", [](ParaformerScript& s) { s.featuresRankTwo = true; },
         "Paraformer preprocessor `features` has shape [10, 560], expected [1, frames, 560]"},
        {"no encoder output", [](ParaformerScript& s) { s.withEncoderOutput = false; },
         "Paraformer encoder produced no `enc_out`"},
        {"narrow encoder rows", [](ParaformerScript& s) { s.encoderWidth = 256; },
         "Paraformer encoder `enc_out` has shape [1, 128, 256], expected [1, at least 10, 512]"},
        {"fewer encoder frames", [](ParaformerScript& s) { s.encoderFrames = 6; },
         "Paraformer encoder `enc_out` has shape [1, 6, 512], expected [1, at least 10, 512]"},
        {"no weights", [](ParaformerScript& s) { s.withAlphas = false; }, "Paraformer CifAlphas produced no `alphas`"},
        {"fewer weights", [](ParaformerScript& s) { s.alphaCount = 4; },
         "Paraformer CifAlphas `alphas` holds 4 values, expected 10"},
        {"no logits", [](ParaformerScript& s) { s.withLogits = false; }, "Paraformer decoder produced no `logits`"},
        {"rank-two logits", [](ParaformerScript& s) { s.logitsRankTwo = true; },
         "Paraformer decoder `logits` has shape [128, 8], expected [1, at least 3, vocabulary]"},
        {"fewer logits rows", [](ParaformerScript& s) { s.logitsRows = 2; },
         "Paraformer decoder `logits` has shape [1, 2, 8], expected [1, at least 3, vocabulary]"},
        {"no vocabulary values", [](ParaformerScript& s) { s.vocabularySize = 0; },
         "Paraformer decoder `logits` has shape [1, 128, 0], expected [1, at least 3, vocabulary]"},
    };
    const auto utterance = paraformerUtterance(10, {3, 4, 5});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *script = ParaformerScript{};
        // The script was just reset through the pointer, so the registered models see the defaults
        // with a single setting changed.
        c.setUp(*script);
        try {
            transcribe(utterance);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: " + c.message);
        }
        // The weights stored by the call above are still in the script, so the timed variant meets
        // the same bad output and must fail too.
        EXPECT_THROW(manager().transcribeWithTimestamps(utterance.samples), ASRError);
    }
    *script = ParaformerScript{};
    EXPECT_EQ(transcribe(utterance), "你好 ok");  // nothing of a failed call stays behind
}

// Bursts of a 440 Hz tone over silence; the token frames also carry their ids.
TEST_F(ParaformerManagerTest, TimedSegmentsLieOnTheVoicedBurstsNearTheirFires) {
    // 34 frames are 32640 samples, or 2.04 s, which leaves silence after the last burst ends at
    // 1.50 s.
    auto utterance = paraformerUtterance(34, {});
    const std::pair<double, double> bursts[] = {{0.30, 0.50}, {0.75, 0.95}, {1.30, 1.50}};
    for (const auto& [from, to] : bursts) {
        // The burst from 0.30 s to 0.50 s covers samples 4800 to 7999, the end being exclusive.
        // Rounding keeps a product that falls just below a whole number from losing a sample.
        for (auto i = std::size_t(std::lround(from * 16000)); i < std::size_t(std::lround(to * 16000)); ++i)
            utterance.samples[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 16000));
    }
    const std::pair<std::size_t, int> tokenFrames[] = {{5, 3}, {13, 4}, {22, 5}};
    for (const auto& [frame, token] : tokenFrames) {
        // Written after the tone, which would otherwise replace the id. Other frames inside a
        // burst also carry tone in their first sample, but their weight is 0, so it does not reach
        // an embedding.
        utterance.samples[frame * paraformerSamplesPerFrame] = paraformerTokenCode(token);
        utterance.alphas[frame] = 1.0f;
    }
    script->alphas = utterance.alphas;
    const auto segments = manager().transcribeWithTimestamps(utterance.samples);
    ASSERT_EQ(segments.size(), 3u);
    const char* texts[] = {"你", "好", "ok"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].text, texts[i]);
        // Frame 13 starts at 0.78 s, 30 ms after its burst, and frame 22 at 1.32 s, 20 ms after.
        // Both exceed the 15 ms allowed, so times taken straight from the frame grid would fail
        // and the edges have to follow the signal.
        EXPECT_NEAR(segments[i].startTime, bursts[i].first, 0.015);
        EXPECT_NEAR(segments[i].endTime, bursts[i].second, 0.015);
    }
}

TEST_F(ParaformerManagerTest, AFileIsConvertedToSixteenKilohertzMonoFirst) {
    const auto utterance = paraformerUtterance(10, {3, 4, 5});
    script->alphas = utterance.alphas;
    const fs::path wav = folder / "clip.wav";
    // The 16-bit file stores 3.25 as 3, which still rounds to id 3. Written at 16000 Hz, the
    // planted samples keep their places 960 apart.
    testsupport::writeFile(wav, AudioWAV::data(utterance.samples, 16000, false));
    EXPECT_EQ(manager().transcribe(wav), "你好 ok");
    EXPECT_EQ(manager().transcribeWithTimestamps(wav).size(), 3u);
    EXPECT_ANY_THROW(manager().transcribe(folder / "missing.wav"));
}

}  // namespace
}  // namespace sonavel
