// The unified recognisers' shared pieces: configuration and family, the normalised mel
// front end against a numpy computation, the greedy decoder and the streaming windower.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "sonavel/asr/streaming/eou-test-models.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/unified/unified-front-end.hpp"
#include "sonavel/asr/parakeet/unified/unified-rnnt-decoder.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "unified-test-models.hpp"

namespace sonavel {
namespace {

using Family = UnifiedModelFamily;
using Frames = std::vector<std::vector<std::int64_t>>;
using Emission = UnifiedRnntDecoder::Emission;

// A missing blank index is filled from the family, 4095 for the multilingual one and 1024 for the
// English one, while a given index such as 7 wins over it.
TEST(UnifiedConfigTest, TheBlankDefaultsToTheFamilysAndTheDerivedValuesTruncate) {
    auto make = [](std::optional<std::int64_t> blank, Family family) {
        return UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, blank, 10, true, family);
    };
    EXPECT_EQ(make(std::nullopt, Family::nemotronMultilingual(NemotronUnifiedLanguage::de)).blankIdx, 4095);
    EXPECT_EQ(make(std::nullopt, Family::parakeetEnglish()).blankIdx, 1024);
    EXPECT_EQ(make(7, Family::nemotronMultilingual(NemotronUnifiedLanguage::en)).blankIdx, 7);
    struct Case {
        std::int64_t chunk, right, latency, window;
        const char* suffix;
    };
    // The figures follow from frames of 1280 samples, 80 ms at 16 kHz. For chunk 7 and look-ahead
    // 1 the latency is (7 + 1) * 80 = 640 ms, and with 70 frames of left context the window is (70
    // + 7 + 1) * 1280 = 99840 samples.
    for (const auto& c : std::vector<Case>{{13, 13, 2080, 122880, "70_13_13"},
                                           {7, 7, 1120, 107520, "70_7_7"},
                                           {2, 2, 320, 94720, "70_2_2"},
                                           {7, 1, 640, 99840, "70_7_1"}}) {
        auto config = UnifiedConfig::parakeetEnglish(c.chunk, c.right);
        EXPECT_EQ(config.latencyMs(), c.latency);
        EXPECT_EQ(config.windowSamples(), c.window);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
    }
    // One frame of 100 samples at 16 kHz lasts 6.25 ms, so the integer latency is 6. The usual
    // 1280-sample frame gives exactly 80 ms and could not show the truncation.
    auto tiny = UnifiedConfig::make(0, 1, 0, 16000, 100, 128, 2, 640, std::nullopt, 10, true, Family::parakeetEnglish());
    EXPECT_EQ(tiny.latencyMs(), 6);
}

TEST(UnifiedModelFamilyTest, NamesRepositoriesAndPrompts) {
    const auto english = Family::parakeetEnglish();
    const auto automatic = Family::nemotronMultilingual(NemotronUnifiedLanguage::automatic);
    EXPECT_EQ(english.displayName(), "Parakeet Unified 0.6B");
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::en).displayName(), "Nemotron Unified ASR 0.6B (en)");
    // The encoder's file name depends on family and precision but not on language, so automatic
    // and sv share one file. int8 adds a suffix and fp16 adds none.
    EXPECT_EQ(automatic.offlineEncoderFile(UnifiedEncoderPrecision::int8), "nemotron_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::sv).offlineEncoderFile(UnifiedEncoderPrecision::int8),
              "nemotron_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(english.offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
    EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_7_1"),
              "parakeet_unified_encoder_streaming_70_7_1.mlmodelc");
    EXPECT_EQ(automatic.decoderFile(), "nemotron_unified_decoder.mlmodelc");
    EXPECT_EQ(english.jointDecisionFile(), "parakeet_unified_joint_decision_single_step.mlmodelc");
    EXPECT_EQ(english.repo(), Repo::parakeetUnified);
    EXPECT_EQ(automatic.repo(), Repo::nemotronUnified);
    // Prompt 0 is a real id, so a caller has to ask whether the optional holds a value, not
    // whether the id is non-zero.
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::en).promptId(), std::optional<std::int64_t>(0));
    EXPECT_EQ(automatic.promptId(), std::optional<std::int64_t>(127));
    EXPECT_FALSE(english.promptId().has_value());
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::fr), Family::nemotronMultilingual(NemotronUnifiedLanguage::fr));
    EXPECT_NE(Family::nemotronMultilingual(NemotronUnifiedLanguage::fr), Family::nemotronMultilingual(NemotronUnifiedLanguage::de));
    EXPECT_NE(Family::nemotronMultilingual(NemotronUnifiedLanguage::fr), english);

    EXPECT_EQ(allNemotronUnifiedLanguages().size(), 26u);
    EXPECT_EQ(rawValue(allNemotronUnifiedLanguages().front()), "auto");
    EXPECT_EQ(rawValue(allNemotronUnifiedLanguages().back()), "uk");
    for (auto language : allNemotronUnifiedLanguages()) {
        EXPECT_EQ(nemotronUnifiedLanguageFromRawValue(rawValue(language)), language);
    }
    EXPECT_EQ(promptId(NemotronUnifiedLanguage::mt), 102);
    // Raw values are matched with their case, so upper-case spellings parse to nothing.
    EXPECT_FALSE(nemotronUnifiedLanguageFromRawValue("EN"));
    EXPECT_FALSE(unifiedEncoderPrecisionFromRawValue("FP16"));
    EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
}

TEST(UnifiedFeatureProviders, AnswerOnlyTheNamesTheyHold) {
    // The arrays are never filled, since the checks ask which array comes back and not what it
    // holds.
    auto array = [] { return platform::MultiArray::make({1}, platform::MultiArrayDataType::int32); };
    auto targets = array(), length = array(), h = array(), c = array();
    UnifiedDecoderFeatureProvider decoder(targets, length, h, c);
    EXPECT_EQ(decoder.featureValue("targets"), targets);
    EXPECT_EQ(decoder.featureValue("target_length"), length);
    EXPECT_EQ(decoder.featureValue("h_in"), h);
    EXPECT_EQ(decoder.featureValue("c_in"), c);
    // Near misses must give null. "hxyz" and "cell" have the first letter and the length of "h_in"
    // and "c_in", so a lookup that compares less than the whole name fails here.
    for (const char* other : {"token", "hxyz", "cell", "t", ""}) EXPECT_EQ(decoder.featureValue(other), nullptr) << other;
    UnifiedJointDecisionFeatureProvider joint(h, c);
    EXPECT_EQ(joint.featureValue("encoder_step"), h);
    EXPECT_EQ(joint.featureValue("decoder_step"), c);
    EXPECT_EQ(joint.featureValue("encoder"), nullptr);
    // The prompt array is optional. Without it the provider must also leave prompt_id out of its
    // feature names, so that the names it offers and the values it returns agree.
    UnifiedEncoderFeatureProvider withoutPrompt(h, c);
    EXPECT_EQ(withoutPrompt.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(withoutPrompt.featureValue("prompt_id"), nullptr);
    UnifiedEncoderFeatureProvider withPrompt(h, c, targets);
    EXPECT_EQ(withPrompt.featureValue("prompt_id"), targets);
}

// Speech is synthesised once for the suite and converted to 16 kHz mono 32-bit floats, the raw
// layout that readFloats loads into speech_. The tests need espeak-ng, sox and a system Python to
// run.
class UnifiedFeatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::runTool({"espeak-ng", "-w", (folder_->path() / "speech.wav").string(),
                              "Seven quiet otters paddle past the harbour lights at dawn."});
        testsupport::runTool({"sox", (folder_->path() / "speech.wav").string(), "-r", "16000", "-c", "1", "-e",
                              "floating-point", "-b", "32", "-t", "raw", (folder_->path() / "speech.raw").string()});
        speech_ = testsupport::readFloats(folder_->path() / "speech.raw");
    }
    static void TearDownTestSuite() { delete folder_; }

    // The oracle's bin-major values for the window.
    static std::vector<double> oracle(const std::vector<float>& window, std::int64_t validCount, std::int64_t& validFrames) {
        const auto signal = folder_->path() / "window.raw";
        const auto output = folder_->path() / "oracle.raw";
        testsupport::writeFloats(signal, window);
        const auto script = testsupport::sourceDirectory() / "tests/sonavel/asr/unified/unified-features-oracle.py";
        auto job = platform::JsonValue::object({{"signal", platform::JsonValue::string(signal.string())},
                                                {"output", platform::JsonValue::string(output.string())},
                                                {"validCount", platform::JsonValue::integer(validCount)},
                                                {"nMels", platform::JsonValue::integer(128)}});
        auto result = testsupport::runCommand({testsupport::systemPython(), script.string()}, job.dump());
        // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which a
        // function with a return type does not allow.
        EXPECT_EQ(result.status, 0) << result.error;
        validFrames = std::stoll(result.output);
        auto bytes = testsupport::readFile(output);
        std::vector<double> values(bytes.size() / sizeof(double));
        std::memcpy(values.data(), bytes.data(), bytes.size());
        return values;
    }

    // Created during static initialisation, so the folder exists before SetUpTestSuite writes the
    // speech files into it.
    static inline testsupport::TemporaryFolder* folder_ = new testsupport::TemporaryFolder();
    static inline std::vector<float> speech_;
};

// The extractor is sized for a full window of 107520 samples. At a hop of 160 samples that makes
// 107520 / 160 + 1 = 673 frames, and the output keeps this shape however few samples are valid.
TEST_F(UnifiedFeatures, MatchTheNormalisedLogMelOfTheRecipe) {
    const auto config = UnifiedConfig::parakeetEnglish(7, 7);
    UnifiedMelExtractor extractor(config, config.windowSamples());
    ASSERT_EQ(extractor.totalFrames(), 673);
    // The 40000-sample case needs real speech throughout its valid part, so shorter audio stops
    // the test here.
    ASSERT_GE(speech_.size(), 40000u);
    for (std::int64_t validCount : {std::int64_t{107520}, std::int64_t{40000}, std::int64_t{330}, std::int64_t{159}, std::int64_t{0}}) {
        SCOPED_TRACE(validCount);
        std::vector<float> window(107520, 0.0f);
        // Samples past the copied speech stay zero. For the full window validCount may exceed the
        // speech, and the zeros after it then count as valid input.
        std::copy_n(speech_.begin(), std::min<std::size_t>(speech_.size(), static_cast<std::size_t>(validCount)), window.begin());
        auto [mel, length] = extractor.features(window, validCount);
        std::int64_t validFrames = 0;
        auto expected = oracle(window, validCount, validFrames);
        EXPECT_EQ(platform::readInt32s(*length)[0], validFrames);
        // The five cases give 672, 250, 2, 0 and 0 valid frames. Even a full window has one frame
        // fewer than the 673 in the output, and 159 samples fall one short of a first frame.
        EXPECT_EQ(validFrames, std::min<std::int64_t>(673, validCount / 160));
        ASSERT_EQ(mel->shape(), (platform::MultiArray::Shape{1, 128, 673}));
        auto values = platform::readFloats(*mel);
        ASSERT_EQ(values.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::abs(values[i] - expected[i]));
        EXPECT_LT(worst, validFrames > 2 ? 2e-3 : 1e-6);
        // With at most one valid frame the whole output must be exactly zero, not merely within
        // the tolerance.
        if (validFrames <= 1) {
            EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
        }
    }
}

class UnifiedDecoderTest : public ::testing::Test {
protected:
    // Models are loaded and config is read at the time of the call, so a test changes config first
    // and then asks for a decoder. Decoders made this way start with fresh hypotheses but share
    // the scripted models' state, including its counters and switches.
    UnifiedRnntDecoder decoder() {
        return UnifiedRnntDecoder(platform::Model::load(models.folder() / config.family.decoderFile()),
                                  platform::Model::load(models.folder() / config.family.jointDecisionFile()), config);
    }
    // The order of these members matters: models is built from config and folder, and is destroyed
    // before the folder that holds its files.
    UnifiedConfig config = UnifiedConfig::parakeetEnglish(7, 7);
    testsupport::TemporaryFolder folder;
    unifiedtests::UnifiedTestModels models{folder / "models", config};
};

// The decoder carries its last token and recurrent state from one call to the next, so decoding
// frames 0 to 6 and then 7 to 13 must equal one pass over all 14. The cut falls between tokens 3
// and 4, which sit on neighbouring frames.
TEST_F(UnifiedDecoderTest, ConsecutiveRangesContinueOneHypothesis) {
    const Frames frames = {{0}, {}, {1, 2}, {}, {}, {}, {3}, {4}, {}, {5, 0}, {}, {}, {}, {2}};
    auto encoded = eoutests::scriptedEncoderOutput(frames);
    auto whole = decoder();
    auto expected = whole.decode(*encoded, 0, 14, 100);
    ASSERT_EQ(expected.size(), 8u);
    // Tokens 1 and 2 share frame 2, so the third emission is token 2 at 100 + 2 = 102. The
    // scripted joint gives token n a confidence of 0.5 + n / 100, here 0.52.
    EXPECT_EQ(expected[2], (Emission{2, 102, 0.52f}));
    auto split = decoder();
    auto first = split.decode(*encoded, 0, 7, 100);
    // The offset stays 100 for the second part, because emitted frames are the offset plus the
    // index in the encoder output, not the index in the range.
    auto second = split.decode(*encoded, 7, 14, 100);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, expected);
    EXPECT_EQ(split.lastToken(), whole.lastToken());
    EXPECT_EQ(platform::readFloats(split.hState()), platform::readFloats(whole.hState()));
}

TEST_F(UnifiedDecoderTest, SymbolLimitsEmptyRangesAndFailures) {
    auto encoded = eoutests::scriptedEncoderOutput({{0}, {1}, {2}});
    // No symbols a frame: no joint call at all.
    config.maxSymbolsPerFrame = 0;
    auto none = decoder();
    EXPECT_TRUE(none.decode(*encoded, 0, 3, 0).empty());
    EXPECT_EQ(models.state().jointCalls.load(), 0);

    // A joint that never answers blank gives exactly the limit on every frame.
    config.maxSymbolsPerFrame = 3;
    models.state().jointNeverBlank = true;
    auto greedy = decoder();
    // Two frames at three symbols each give six emissions. Indices 2 and 3 straddle the step from
    // frame 1 to frame 2, reported as 11 and 12 with the offset of 10.
    auto emissions = greedy.decode(*encoded, 1, 3, 10);
    ASSERT_EQ(emissions.size(), 6u);
    EXPECT_EQ(emissions[2].frame, 11);
    EXPECT_EQ(emissions[3].frame, 12);

    // An empty range and a failing call leave the state as it was.
    models.state().jointNeverBlank = false;
    // The symbol limit of 3 still holds here. Decoding frame 0 first gives the decoder a token and
    // a state that later calls could disturb.
    auto rnnt = decoder();
    rnnt.decode(*encoded, 0, 1, 0);
    const auto token = rnnt.lastToken();
    const auto h = platform::readFloats(rnnt.hState());
    EXPECT_TRUE(rnnt.decode(*encoded, 2, 2, 0).empty());
    // The failure is set two joint calls ahead so that it strikes after decoding of the range has
    // begun. State must therefore be committed when a call succeeds, not token by token, or the
    // retry below would start from a half-finished hypothesis.
    models.state().jointFailsAtCall = models.state().jointCalls.load() + 2;
    EXPECT_THROW(rnnt.decode(*encoded, 1, 3, 0), std::runtime_error);
    EXPECT_EQ(rnnt.lastToken(), token);
    EXPECT_EQ(platform::readFloats(rnnt.hState()), h);
    EXPECT_EQ(rnnt.decode(*encoded, 1, 2, 0), (std::vector<Emission>{{1, 1, 0.51f}}));
}

// Chunk and look-ahead are 7 * 1280 = 8960 samples each. A plan holds the start and end sample,
// the start as a frame number, and the look-ahead frames, which are 0 in the final flush.
TEST(UnifiedWindower, PlansWindowsOfContextChunkAndLookAhead) {
    UnifiedStreamingWindower windower{.config = UnifiedConfig::parakeetEnglish(7, 7)};
    using Plan = UnifiedStreamingWindower::WindowPlan;
    // The first window needs chunk plus look-ahead, 17920 samples. One sample fewer yields no plan
    // and must leave consumedSamples alone.
    EXPECT_FALSE(windower.nextWindow(17919, false));
    EXPECT_EQ(windower.consumedSamples, 0);
    EXPECT_EQ(windower.nextWindow(17920, false), (Plan{0, 17920, 0, 7}));
    // Later windows need just one more chunk, 17920 + 8960 = 26880. The next would end at 35840,
    // so 30000 samples are not enough.
    EXPECT_EQ(windower.nextWindow(26880, false), (Plan{0, 26880, 0, 7}));
    EXPECT_FALSE(windower.nextWindow(30000, false));
    // Jumping ahead brings the window to its full length. It ends at 107520 + 8960 = 116480 and
    // starts 107520 samples earlier, at 8960, which is frame 7.
    windower.consumedSamples = 107520;
    EXPECT_EQ(windower.nextWindow(200000, false), (Plan{8960, 116480, 7, 7}));
    // A final call: ordinary windows while a whole chunk is pending, then the flush.
    EXPECT_EQ(windower.nextWindow(130000, true), (Plan{17920, 125440, 14, 7}));
    // After 125440 just 4560 samples remain, less than a chunk, so the rest is flushed. A full
    // window back from 130000 would start at 22480, which is rounded up to the frame boundary 18 *
    // 1280 = 23040.
    EXPECT_EQ(windower.nextWindow(130000, true), (Plan{23040, 130000, 18, 0}));
    EXPECT_TRUE(windower.finalFlushEmitted);
    EXPECT_FALSE(windower.nextWindow(200000, true));

    UnifiedStreamingWindower empty{.config = UnifiedConfig::parakeetEnglish(7, 7)};
    EXPECT_FALSE(empty.nextWindow(0, true));
    UnifiedStreamingWindower exact{.config = UnifiedConfig::parakeetEnglish(7, 7)};
    // The ordinary window already reaches the end of the audio, but its look-ahead frames have not
    // been decoded. The final call must therefore plan the same samples again with a look-ahead of
    // 0, and do so once.
    ASSERT_TRUE(exact.nextWindow(17920, false));
    EXPECT_EQ(exact.nextWindow(17920, true), (Plan{0, 17920, 0, 0}));
    EXPECT_FALSE(exact.nextWindow(17920, true));
    UnifiedStreamingWindower shortStream{.config = UnifiedConfig::parakeetEnglish(7, 7)};
    // A stream shorter than the first window still gets its flush, over whatever samples there
    // are.
    EXPECT_EQ(shortStream.nextWindow(5000, true), (Plan{0, 5000, 0, 0}));
}

}  // namespace
}  // namespace sonavel
