/*
 * Runs the StyleTTS2 synthesizer over scripted stage models that record their inputs, then checks
 * what each stage was handed as well as the audio that comes back. The fixture writes the model
 * files into a temporary folder and loads a store over them; a test calls run() and afterwards
 * reads the record, which shows the inputs of the latest run. Failures are provoked by changing
 * the shared script between runs. The last test needs no models and calls the glue operations
 * directly.
 */
#include "sonavel/tts/styletts2/styletts2-synthesizer.hpp"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/styletts2/styletts2-diffusion.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "styletts2-stage-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using styletts2_testing::StageModels;

// Members are built in declaration order, so the folder and the stage models exist before the
// constructor body uses them. They are destroyed in reverse, so this fixture's hold on the store
// ends before the folder is destroyed.
class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // The files must be on disk before loadIfNeeded() reads them. The loop adds the three longer
    // token axes; the axis of 57 that short inputs land on is not among them and has to come from
    // the defaults.
    StyleTTS2SynthesizerTest() {
        const fs::path repository = folder / "models" / "styletts2";
        stages.writeDefaults(repository);
        for (const int t : {64, 128, 256}) stages.writeBucket(repository, t);
        store = std::make_shared<StyleTTS2ModelStore>(folder / "models", platform::ComputeUnits::cpuOnly);
        store->loadIfNeeded();
    }

    // Builds a new synthesizer for each call over the one loaded store. The 3 is the frame count
    // of mel, which holds 80 values for each frame; the two must change together.
    std::vector<float> run(std::vector<std::int32_t> ids, float alpha = 0.3f, float beta = 0.7f, std::uint64_t seed = 1) const {
        return StyleTTS2Synthesizer(store).synthesize(ids, mel, 3, alpha, beta, seed);
    }
    std::vector<float> recorded(const std::string& stage, const std::string& name) const {
        return stages.record->input(stage, name).values;
    }

    testsupport::TemporaryFolder folder;
    StageModels stages{"styletts2-chain-"};
    std::shared_ptr<StyleTTS2ModelStore> store;
    const std::vector<float> mel = std::vector<float>(80 * 3, 0.5f);
};

// The cases sit on both sides of the bucket edges: 57 tokens still fit the axis of 57, 58 move to
// 64, and 65 move to 128.
TEST_F(StyleTTS2SynthesizerTest, PadsTheTokenAxisToItsBucket) {
    struct Case {
        std::size_t tokens;
        std::size_t axis;
    };
    for (const Case c : {Case{1, 57}, Case{57, 57}, Case{58, 64}, Case{64, 64}, Case{65, 128}, Case{256, 256}}) {
        SCOPED_TRACE(c.tokens);
        std::vector<std::int32_t> ids(c.tokens);
        // Ids start at 1, so a 0 in the padded tokens can only be padding.
        std::iota(ids.begin(), ids.end(), 1);
        run(ids);
        // The text encoder gets the tokens at their real length, whereas bert gets them padded to
        // the bucket along with a mask.
        EXPECT_EQ(stages.record->input("text_encoder", "tokens").shape, (std::vector<std::size_t>{1, c.tokens}));
        EXPECT_EQ(recorded("text_encoder", "input_lengths"), std::vector<float>{static_cast<float>(c.tokens)});
        const auto padded = recorded("bert", "tokens");
        const auto mask = recorded("bert", "attention_mask");
        ASSERT_EQ(padded.size(), c.axis);
        for (std::size_t i = 0; i < c.axis; ++i) {
            EXPECT_EQ(padded[i], i < c.tokens ? static_cast<float>(i + 1) : 0.0f) << i;
            EXPECT_EQ(mask[i], i < c.tokens ? 1.0f : 0.0f) << i;
        }
        // The duration features keep the real positions of every channel: 100c + t.
        const auto dEn = recorded("duration_predictor", "d_en");
        // Two channels of c.tokens values each, with no padding between them. For 58 tokens, index
        // 57 holds 57 and index 58 already holds 100, the start of channel 1; had the padding been
        // kept, channel 1 would start at index 64.
        ASSERT_EQ(dEn.size(), 2 * c.tokens);
        EXPECT_EQ(dEn[c.tokens - 1], static_cast<float>(c.tokens - 1));
        EXPECT_EQ(dEn[c.tokens], 100.0f);
        // Unlike the duration features, the sampler's embedding keeps the padded axis.
        EXPECT_EQ(stages.record->input("fused_diffusion_sampler", "embedding").shape, (std::vector<std::size_t>{1, c.axis, 3}));
    }
    try {
        // One token more than the largest bucket holds, so the call has to fail instead of cutting
        // the text.
        run(std::vector<std::int32_t>(257, 5));
        ADD_FAILURE() << "ran";
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::noBucketAvailable);
        EXPECT_EQ(error.description(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    }
}

TEST_F(StyleTTS2SynthesizerTest, AlignsShiftsAndTrims) {
    // Before the delay the three ids spread over the frames as 5, 6, 6, 6, 7, 7. The delay repeats
    // the first frame and drops the last, which gives the 5, 5, 6, 6, 6, 7 expected below. The
    // second channel does the same with the token positions 0, 1 and 2.
    const auto audio = run({5, 6, 7});
    // Durations 1, 3 and 2: six frames, each token's features repeated, delayed by one frame.
    EXPECT_EQ(stages.record->input("decoder_pre", "asr").shape, (std::vector<std::size_t>{1, 2, 6}));
    const auto asr = recorded("decoder_pre", "asr");
    EXPECT_EQ(std::vector<float>(asr.begin(), asr.begin() + 6), (std::vector<float>{5, 5, 6, 6, 6, 7}));
    EXPECT_EQ(std::vector<float>(asr.begin() + 6, asr.end()), (std::vector<float>{0, 0, 1, 1, 1, 2}));
    const auto en = recorded("fused_f0n_har_source", "en");
    // Each value reads as ten times the token position plus the channel, so a mix-up of the two
    // axes would show at once. The frames follow the same repeat and delay as asr.
    EXPECT_EQ(en, (std::vector<float>{0, 0, 10, 10, 10, 20, 1, 1, 11, 11, 11, 21}));
    // The front part has two frames for each of the six aligned ones, hence 12, and the harmonic
    // source has 150 samples for each of those, hence 1800.
    EXPECT_EQ(stages.record->input("decoder_upsample", "x_pre").shape, (std::vector<std::size_t>{1, 512, 12}));
    EXPECT_EQ(stages.record->input("decoder_upsample", "har_source").shape, (std::vector<std::size_t>{1, 1, 1800}));
    EXPECT_EQ(recorded("decoder_pre", "f0_pred").size(), 12u);
    // 12 front-part frames of 150 samples; the 50-sample tail is gone.
    ASSERT_EQ(audio.size(), 1800u);
    // The length alone would also pass if the samples had been cut from the wrong end; a last
    // sample of 9 would mean the tail was kept.
    EXPECT_NE(audio.back(), 9.0f);
}

// The two weights act on separate halves of the 256 style values: alpha on the first 128, which go
// to the decoder as ref, and beta on the last 128, which go to the prosody stages as s. Weights of
// 0 and 1 isolate the reference and the sampled style.
TEST_F(StyleTTS2SynthesizerTest, AlphaAndBetaWeighTheSampledStyleAgainstTheReference) {
    const auto refS = [&] {
        std::vector<float> style(256);
        for (std::size_t i = 0; i < 256; ++i) style[i] = static_cast<float>(i) / 256.0f + 0.5f;
        return style;
    }();
    // Seeded like the runs below, so it predicts the noise they draw. The 1280 values are 256 for
    // the start plus 4 times 256 for the auxiliary steps.
    StyleTTS2NoiseSource source(99);
    const auto noise = source.nextGaussianArray(1280);

    // With both weights at 0 the sampled style drops out and the stages must receive the reference
    // exactly.
    run({5, 6}, 0.0f, 0.0f, 99);
    EXPECT_EQ(recorded("decoder_upsample", "ref"), std::vector<float>(refS.begin(), refS.begin() + 128));
    EXPECT_EQ(recorded("duration_predictor", "s"), std::vector<float>(refS.begin() + 128, refS.end()));
    // The sampler's noise: 256 values, then the next 1024 of the same stream.
    EXPECT_EQ(recorded("fused_diffusion_sampler", "noise_init"), std::vector<float>(noise.begin(), noise.begin() + 256));
    EXPECT_EQ(recorded("fused_diffusion_sampler", "noises_aux"), std::vector<float>(noise.begin() + 256, noise.end()));
    EXPECT_EQ(stages.record->input("fused_diffusion_sampler", "noises_aux").shape, (std::vector<std::size_t>{4, 1, 1, 256}));
    EXPECT_EQ(recorded("fused_diffusion_sampler", "features"), refS);

    // With both weights at 1 the reference drops out. The expected style is the initial noise
    // itself, because the scripted sampler hands that back as its result.
    run({5, 6}, 1.0f, 1.0f, 99);
    EXPECT_EQ(recorded("decoder_upsample", "ref"), std::vector<float>(noise.begin(), noise.begin() + 128));
    EXPECT_EQ(recorded("fused_f0n_har_source", "s"), std::vector<float>(noise.begin() + 128, noise.begin() + 256));

    // Seed 0 yields the same audio as the constant below. The weights of 0.5 let the noise reach
    // the style, so the different seed in the last check can change the audio.
    const auto zero = run({5, 6}, 0.5f, 0.5f, 0);
    EXPECT_EQ(zero, run({5, 6}, 0.5f, 0.5f, 0xDEADBEEFCAFEBABEull));
    EXPECT_NE(zero, run({5, 6}, 0.5f, 0.5f, 1));
}

// Each case bends one stage's output, and the error has to name that stage with the expected and
// the actual shape. The expected numbers follow from the three tokens: they use the axis of 57,
// and their six frames become 12 in the front part, so 6143 is one value short of 512 times 12.
TEST_F(StyleTTS2SynthesizerTest, AModelBreakingTheShapesFailsTheCallNamingItsStage) {
    using Script = styletts2_testing::StageScript;
    struct Case {
        std::string name;
        void (*breaks)(Script&);
        std::string description;
    };
    const std::vector<Case> cases = {
        {"style", [](Script& s) { s.styleValues = 255; }, "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 256], got 255 values"},
        {"bert", [](Script& s) { s.bertTokenAxisOffByOne = true; },
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 2, 58]"},
        {"logits", [](Script& s) { s.logitsOfRankTwo = true; },
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [3, 8]"},
        {"front", [](Script& s) { s.shortFrontPart = true; },
         "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 12], got 6143 values"},
        {"upsampler", [](Script& s) { s.noUpsamplerOutput = true; }, "StyleTTS2 decoder_upsample inference failed: no output value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *stages.script = Script{};
        // The script is changed in place behind its pointer, so the models already loaded see it
        // without a reload. It is reset before each case because a case sets only its own field.
        c.breaks(*stages.script);
        try {
            run({5, 6, 7});
            ADD_FAILURE() << "ran";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
    *stages.script = Script{};
    // Goes past run() because these cases need their own reference and frame count. A call that
    // does not throw yields "ran", which then fails the comparison with the expected message.
    const auto fails = [&](std::vector<std::int32_t> ids, std::vector<float> reference, std::size_t frames) {
        try {
            StyleTTS2Synthesizer(store).synthesize(ids, reference, frames, 0.3f, 0.7f, 1);
        } catch (const StyleTTS2Error& error) {
            return error.description();
        }
        return std::string("ran");
    };
    EXPECT_EQ(fails({}, mel, 3), "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
    // The mel holds 80 times 3 = 240 values, while four frames would need 320.
    EXPECT_EQ(fails({5}, mel, 4), "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, 4], got 240 values");
    // Comes last, since the checks above need a loaded store to reach their own errors.
    store->unload();
    EXPECT_EQ(fails({5}, mel, 3), "StyleTTS2 manager has not been initialized. Call initialize() first.");
}

// The duration of a token is the sum of its sigmoids, rounded, and at least 1. The four tokens sum
// to 0.3, 2.5, 0.49 and 1.5 and give 1, 3, 1 and 2: the two small sums would round to 0 and are
// raised to 1.
TEST(StyleTTS2GlueOpsTest, DurationsAlignmentAndShift) {
    // One bin per token whose sigmoid is the wanted sum.
    const std::vector<float> sums = {0.3f, 2.5f / 3.0f, 0.49f, 1.5f / 3.0f};
    auto logits = platform::MultiArray::make({1, 4, 3}, platform::MultiArrayDataType::float32);
    std::vector<float> values;
    for (const float sum : sums) {
        // log(s / (1 - s)) is the inverse of the sigmoid. A single sigmoid stays below 1, so 2.5
        // and 1.5 are spread evenly over three bins, while 0.3 and 0.49 sit in the first bin and
        // -40 makes the other two practically zero.
        for (int j = 0; j < 3; ++j) values.push_back(sum == 0.3f || sum == 0.49f ? (j == 0 ? std::log(sum / (1 - sum)) : -40.0f)
                                                                                  : std::log(sum / (1 - sum)));
    }
    platform::writeFloats(*logits, values);
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*logits), (std::vector<int>{1, 3, 1, 2}));

    // One row for each token and one column for each frame; every column holds a single 1, in the
    // row of the token that the frame belongs to.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix({1, 3, 2});
    EXPECT_EQ(alignment.totalFrames, 6u);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 0, 0, 0, 0, 0,  //
                                                    0, 1, 1, 1, 0, 0,  //
                                                    0, 0, 0, 0, 1, 1}));
    // The first frame is repeated and the last one dropped, so the length stays the same. A single
    // frame therefore maps to itself, and empty input stays empty.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(std::vector<float>{1, 2, 3}, 1, 3), (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(std::vector<float>{4}, 1, 1), (std::vector<float>{4}));
    EXPECT_TRUE(StyleTTS2GlueOps::hifiganShift({}, 0, 5).empty());
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // The sizes contradict each other: two values cannot fill 2 by 2, and the matrix has 18 values
    // where two tokens by six frames need 12.
    EXPECT_THROW(StyleTTS2GlueOps::matmulAligned(std::vector<float>{1, 2}, 2, 2, alignment.matrix, 6), std::invalid_argument);
}

}  // namespace
}  // namespace sonavel
