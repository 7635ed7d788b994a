/*
 * Checks the parts of LuxTTS synthesis one by one and then joined: token table, mel extractor,
 * solver arithmetic, model store, a single pass and spans with re-draws. Mel and noise values are
 * compared with a Python reference script. The engine tests run the real synthesizer over scripted
 * models, where the final state is simply noise plus velocity, so the vocoder input and the sample
 * counts can be predicted. Most frame counts are set through the speed, since a pass estimates
 * ceil(prompt frames / prompt tokens * text tokens / speed) new frames.
 */
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "luxtts-scripted-models.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/luxtts/luxtts-constants.hpp"
#include "sonavel/tts/luxtts/luxtts-continuation.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"
#include "sonavel/tts/luxtts/luxtts-mel-extractor.hpp"
#include "sonavel/tts/luxtts/luxtts-synthesizer.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "support/log-capture.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

const auto engineFailure = testing::failureText;

std::string runReference(const std::vector<std::string>& arguments) {
    return testing::runPythonScript("tests/sonavel/tts/luxtts/luxtts_reference.py", arguments);
}

using testing::numbersOf;

TEST(LuxTtsTokenizerTest, ReadsTheTableAndRefusesMalformedLines) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "tokens.txt";
    testsupport::writeFile(file, "_\t0\n");
    const LuxTtsTokenizer one(file);
    EXPECT_EQ(one.padId(), 0);
    EXPECT_EQ(one.vocabSize(), 1u);

    struct Case {
        std::string contents;
        std::string message;
    };
    // A line is a token, one tab and a whole number with nothing after it. The trailing space, the
    // second tab and the carriage return each make a line malformed, and the message repeats the
    // line as read, carriage return included. A repeated token is refused even with the same id.
    const std::vector<Case> cases = {
        {"", "tokens.txt has no pad token '_'"},
        {"a\t1\n", "tokens.txt has no pad token '_'"},
        {"_\t0\nab\n", "malformed tokens.txt line: ab"},
        {"_\t0\na\t1 \n", "malformed tokens.txt line: a\t1 "},
        {"_\t0\na\t1\t2\n", "malformed tokens.txt line: a\t1\t2"},
        {"_\t0\r\n", "malformed tokens.txt line: _\t0\r"},
        {"_\t0\na\t1\na\t1\n", "duplicate token: a"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        testsupport::writeFile(file, c.contents);
        EXPECT_EQ(engineFailure([&] { LuxTtsTokenizer{file}; }), "LuxTTS tokenizer failure: " + c.message);
    }
    // A result of 0 from rfind means the message starts with this text; the path and reason after
    // it are left open.
    EXPECT_EQ(engineFailure([&] { LuxTtsTokenizer{folder / "missing.txt"}; }).rfind("LuxTTS tokenizer failure: cannot read ", 0), 0u);

    // This table is odd but valid: an empty line is skipped, ids may carry a sign, a space can be
    // a token, and a token may have two scalars.
    testsupport::writeFile(file, "_\t0\n\na\t+7\n \t-3\ne\u0301\t9\ne\t4\n");
    const LuxTtsTokenizer table(file);
    EXPECT_EQ(table.tokenToId().at("a"), 7);
    EXPECT_EQ(table.tokenToId().at(" "), -3);
    testsupport::LogCapture log;
    EXPECT_EQ(table.tokenIds("ab"), std::vector<std::int64_t>{7});
    EXPECT_TRUE(log.contains("Skipped OOV phoneme tokens: b"));
    log.clear();
    EXPECT_TRUE(table.tokenIds("cbb").empty());
    // The skipped tokens are reported once each and in sorted order, not in the order "c b b" of
    // the input.
    EXPECT_EQ(log.messages("LuxTtsTokenizer"), std::vector<std::string>{"Skipped OOV phoneme tokens: b c"});
    // A decomposed letter is two scalars, each on its own: the table's two-scalar entry never matches.
    log.clear();
    EXPECT_EQ(table.tokenIds("e\u0301"), std::vector<std::int64_t>{4});
    // The list form looks up each entry whole, so here the two-scalar token does match and gives
    // 9, while the unknown "zz" is dropped.
    EXPECT_EQ(table.tokenIds(std::vector<std::string>{"a", "zz", "e\u0301"}), (std::vector<std::int64_t>{7, 9}));
}

TEST(LuxTtsMelExtractorTest, MatchesANumpyReference) {
    testsupport::TemporaryFolder folder;
    LuxTtsMelExtractor extractor;
    // The counts give 94, 4, 1 and 1 frames. The last three are shorter than the 1024-sample
    // window, so nearly everything there depends on how the edges are padded.
    for (const std::size_t count : {std::size_t{24000}, std::size_t{1000}, std::size_t{300}, std::size_t{128}}) {
        SCOPED_TRACE(count);
        // Tones over broadband noise, so that every band holds energy well above float rounding.
        std::vector<float> samples(count);
        std::uint32_t noise = 2024;
        for (std::size_t i = 0; i < count; ++i) {
            // The unsigned product wraps, which makes the sequence the same on every run. The top
            // 24 bits divided by 2^24 lie in [0, 1), so the noise stays within 0.025 of zero.
            noise = noise * 1664525u + 1013904223u;
            samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330.0 * i / 24000.0) + 0.1 * std::sin(2 * M_PI * 5100.0 * i / 24000.0) +
                                            0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
        }
        const auto input = folder / "in.f32", output = folder / "out.f32";
        testsupport::writeFile(input, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
        // The script prints the number of frames and writes the mel as raw floats, so the output
        // file can be read only after this call.
        const auto frames = numbersOf(runReference({"mel", input.string(), output.string()}));
        const std::string bytes = testsupport::readFile(output);
        std::vector<float> expected(bytes.size() / sizeof(float));
        std::memcpy(expected.data(), bytes.data(), bytes.size());
        const auto mel = extractor.extract(samples);
        // A fatal check, because the loop below indexes the reference by the extractor's own frame
        // count.
        ASSERT_EQ(mel.size(), static_cast<std::size_t>(frames.at(0)));
        for (std::size_t t = 0; t < mel.size(); ++t) {
            for (std::size_t b = 0; b < 100; ++b) {
                const float reference = expected[t * 100 + b];
                // 1e-4 in the log is 1e-4 relative in the band's magnitude.
                ASSERT_NEAR(mel[t][b], reference, 1e-4f) << t << " " << b;
            }
        }
    }
    // The count is (samples + 128) / 256 rounded down: 127 gives 255 / 256 = 0 and 384 gives 512 /
    // 256 = 2. frameCount() must agree with what extract() returns, since lengths are estimated
    // from it.
    for (const auto& [count, frames] : std::vector<std::pair<std::size_t, std::size_t>>{{127, 0}, {128, 1}, {383, 1}, {384, 2}, {120000, 469}}) {
        EXPECT_EQ(extractor.extract(std::vector<float>(count, 0.2f)).size(), frames) << count;
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(count), frames) << count;
    }
    const auto silence = extractor.extract(std::vector<float>(1000, 0.0f));
    // Magnitudes are held at 1e-7 or more before the logarithm, so silence gives a finite value
    // instead of minus infinity.
    for (const float value : silence.at(1)) EXPECT_FLOAT_EQ(value, std::log(1e-7f));
    EXPECT_EQ(LuxTtsMelExtractor::hannWindow()[0], 0.0f);
    // The window peaks at index 512, as 0.5 - 0.5 * cos(2 pi * 512 / 1024) = 1 requires for a
    // periodic window of 1024.
    EXPECT_FLOAT_EQ(LuxTtsMelExtractor::hannWindow()[512], 1.0f);
}

TEST(LuxTtsSolverTest, ScheduleFrameMapAndUpdate) {
    const auto steps = LuxTtsSolver::timeSteps(4, 0.5);
    // An even step u is bent to 0.5u / (1 - 0.5u): u = 0.25 gives 0.125 / 0.875 = 1/7 and u = 0.75
    // gives 0.375 / 0.625 = 0.6. Four steps need five times.
    const std::vector<double> expected = {0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 1e-15);
    const auto index = LuxTtsSolver::tokensIndex(10, 25);
    ASSERT_EQ(index.size(), 25u);
    // 25 / 10 rounds down to 2 frames per token. The 5 frames left over point at index 10, the pad
    // slot just after the last token.
    for (std::size_t f = 0; f < 25; ++f) EXPECT_EQ(index[f], f < 20 ? f / 2 : 10u) << f;
    EXPECT_EQ(engineFailure([] { LuxTtsSolver::tokensIndex(12, 10); }),
              "LuxTTS duration estimate is degenerate: features length 10 < token count 12 yields < 1 frame per token, which would collapse "
              "every frame onto the pad slot (prompt too short or too many tokens)");
    // 469 / 50 * 49 = 459.62 is rounded up to 460 generated frames.
    EXPECT_EQ(LuxTtsSolver::featuresLength(469, 50, 49, 1.0), 469 + 460);
    // The estimate is about 1e301 here, which no integer holds, so the result is empty instead of
    // an overflowed number.
    EXPECT_EQ(LuxTtsSolver::featuresLength(10, 1, 1, 1e-300), std::nullopt);
    // A constant velocity over the four steps moves the state by exactly one velocity.
    std::vector<double> x = {0.25, -1.0};
    const std::vector<double> v = {2.0, 0.5};
    // The step widths add up to 1, so the first value goes from 0.25 to 0.25 + 2.0. The last
    // argument marks the final step.
    for (int k = 0; k < 4; ++k) x = LuxTtsSolver::anchorEulerUpdate(x, v, steps[k], steps[k + 1], k == 3);
    EXPECT_NEAR(x[0], 2.25, 1e-12);
    EXPECT_NEAR(x[1], -0.5, 1e-12);
    EXPECT_EQ(LuxTtsError::notInitialized().description(), "LuxTTS is not initialized. Call initialize() first.");
}

class LuxTtsEngineTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        testing::registerLuxTtsScriptedModels(script);
    }

    void fill(const fs::path& repository, const std::string& variant = "gpu") const { testing::writeLuxTtsScriptedRepository(repository, variant); }
    std::shared_ptr<LuxTtsModelStore> loaded(std::optional<platform::ComputeUnits> units = std::nullopt) const {
        // With the cache filled first, loadIfNeeded() finds a complete repository and makes no
        // request to the hub.
        fill(models / "luxtts");
        auto store = std::make_shared<LuxTtsModelStore>(models, "gpu", units);
        store->loadIfNeeded();
        return store;
    }
    // A prompt of frames mel frames at the given rms (a 440 Hz tone).
    static std::vector<float> prompt(std::size_t frames, float rms = 0.2f) {
        // This is the smallest number of samples that gives the wanted frames: 10 frames need
        // 2432, as (2432 + 128) / 256 = 10. frames must be at least 1, or the unsigned subtraction
        // wraps.
        std::vector<float> samples(frames * 256 - 128);
        // A sine's peak is its rms times the square root of 2.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = rms * std::sqrt(2.0f) * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 24000.0));
        return samples;
    }
    std::vector<float> recorded(const std::string& name) { return script->recorded(name); }

    std::shared_ptr<testing::LuxTtsScript> script = std::make_shared<testing::LuxTtsScript>();
};

TEST_F(LuxTtsEngineTest, StoreLoadsTheVariantAndEachVocoderOnce) {
    EXPECT_THROW(LuxTtsModelStore(models, "gpu").vocoder(282), LuxTtsError);
    EXPECT_THROW(LuxTtsModelStore(models, "../gpu").loadIfNeeded(), std::invalid_argument);
    // Neither failure reached the hub: the bad variant name is refused before it can become part
    // of a path or a request.
    EXPECT_TRUE(hub->requests().empty());

    fill(repository(Repo::luxtts), "ane");
    fill(models / "luxtts", "ane");
    // The models are all cached, but one missing file is enough to make the store download the
    // repository.
    fs::remove(models / "luxtts" / "config.json");
    LuxTtsModelStore ane(models, "ane");
    ane.loadIfNeeded();
    EXPECT_TRUE(wasLogged("Downloading LuxTTS CoreML assets (ane/) from HuggingFace…"));
    EXPECT_EQ(ane.textEncoder().configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.fmDecoder().configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.vocoder(282).configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(ane.vocoder(282).bundle().filename(), "Vocoder282.mlmodelc");
    // 300 frames do not fit the 282 vocoder, so the next larger one is chosen.
    EXPECT_EQ(ane.vocoder(300).bundle().filename(), "Vocoder555.mlmodelc");
    EXPECT_EQ(ane.tokenizer()->padId(), 0);
    ane.unload();
    EXPECT_EQ(engineFailure([&] { ane.textEncoder(); }), "LuxTTS is not initialized. Call initialize() first.");
    // The 555 vocoder was already loaded by the request for 300 frames and can still be had after
    // unload(), unlike the encoder.
    EXPECT_NO_THROW(ane.vocoder(555));

    const auto cpu = loaded(platform::ComputeUnits::cpuOnly);
    EXPECT_TRUE(wasLogged("LuxTTS assets found in cache at " + (models / "luxtts").string()));
    EXPECT_EQ(cpu->textEncoder().configuration().computeUnits, platform::ComputeUnits::cpuOnly);
    EXPECT_EQ(cpu->vocoder(555).configuration().computeUnits, platform::ComputeUnits::cpuOnly);
}

TEST_F(LuxTtsEngineTest, APassConditionsOnThePromptAndFollowsTheNoiseToTheVocoder) {
    const LuxTtsSynthesizer synthesizer(loaded());
    // 10 prompt frames and tokens, 5 text tokens at speed 0.25: E = 10 + 20 = 30.
    const std::vector<std::int64_t> promptIds(10, 1), textIds = {1, 1, 1, 1, 1};
    const auto result = synthesizer.synthesize(promptIds, textIds, prompt(10), 0.25f, 7);
    EXPECT_EQ(result.promptFrames, 10u);
    EXPECT_EQ(result.generatedFrames, 20u);
    EXPECT_EQ(result.featuresLength, 30u);
    EXPECT_EQ(result.sampleRate, 48000);
    // 20 mel frames span 19 hops of 512 samples at 48 kHz.
    ASSERT_EQ(result.samples.size(), 19u * 512);

    // The frame map: 2 frames per token, frames 30 ... 29 none; the mask past E.
    const auto text = recorded("decoder.text_condition");
    // Encoder row i holds i, so the value is the token slot: frames 0 and 1 show 0, frames 28 and
    // 29 show 14.
    for (std::size_t f = 0; f < 30; ++f) EXPECT_EQ(text[f * 100], static_cast<float>(std::min<std::size_t>(f / 2, 15))) << f;
    EXPECT_EQ(text[30 * 100], 0.0f);
    const auto mask = recorded("decoder.padding_mask");
    EXPECT_EQ(mask[29], 0.0f);
    // A mask value of 1 marks unused places, so the first 1 stands at the length itself: frame 30
    // here, token 15 below.
    EXPECT_EQ(mask[30], 1.0f);
    EXPECT_EQ(recorded("decoder.guidance_scale"), std::vector<float>{3.0f});
    const auto tokenMask = recorded("encoder.padding_mask");
    EXPECT_EQ(tokenMask[14], 0.0f);
    EXPECT_EQ(tokenMask[15], 1.0f);
    {
        const std::lock_guard hold(script->lock);
        // The decoder runs at the start of each of the four steps. The fifth time, 1.0, is only
        // where the last step ends.
        ASSERT_EQ(script->times.size(), 4u);
        EXPECT_FLOAT_EQ(script->times[1], 1.0f / 7.0f);
        EXPECT_FLOAT_EQ(script->times[3], 0.6f);
    }
    // The prompt mel, scaled by 0.1, conditions its frames only.
    LuxTtsMelExtractor extractor;
    // The prompt's rms of 0.2 is already above the 0.1 level, so the synthesizer does not amplify
    // it and this mel matches its own.
    const auto mel = extractor.extract(prompt(10));
    const auto speech = recorded("decoder.speech_condition");
    EXPECT_FLOAT_EQ(speech[3 * 100 + 7], 0.1f * mel[3][7]);
    EXPECT_EQ(speech[10 * 100], 0.0f);

    // The vocoder sees 10 x (noise + velocity) of the generated frames, then ln 1e-7.
    const auto noise = numbersOf(runReference({"noise", "7", "3000"}));
    ASSERT_EQ(noise.size(), 3000u);
    const auto vocoderMel = recorded("vocoder.mel");
    ASSERT_EQ(vocoderMel.size(), 100u * 282);
    for (const std::size_t m : {std::size_t{0}, std::size_t{57}}) {
        for (const std::size_t j : {std::size_t{0}, std::size_t{19}}) {
            EXPECT_NEAR(vocoderMel[m * 282 + j], 10.0f * (static_cast<float>(noise[(10 + j) * 100 + m]) + 0.5f), 1e-4f) << m << " " << j;
        }
        EXPECT_FLOAT_EQ(vocoderMel[m * 282 + 20], std::log(1e-7f));
    }
    // Seed 0 and this constant draw the same noise, so a caller who passes either gets identical
    // audio.
    EXPECT_EQ(synthesizer.synthesize(promptIds, textIds, prompt(10), 0.25f, 0).samples,
              synthesizer.synthesize(promptIds, textIds, prompt(10), 0.25f, 0xDEADBEEFCAFEBABEull).samples);

    const fs::path out = folder / "luxtts.wav";
    testsupport::writeFile(out, AudioWAV::data(result.samples, result.sampleRate, false));
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), w.getnframes())", out.string()});
    EXPECT_EQ(read.output, fmt::format("48000 {}\n", result.samples.size()));
}

TEST_F(LuxTtsEngineTest, LoudnessClippingAndTheCut) {
    const LuxTtsSynthesizer synthesizer(loaded());
    const std::vector<std::int64_t> one = {1};
    script->vocoderGain = 1.0f;  // samples far outside [-1, 1]
    // The estimate is 100 / 40 = 2.5, rounded up to 3 frames. Aiming at a half keeps float
    // rounding from moving the count by one.
    const auto loud = synthesizer.synthesize(one, one, prompt(100, 0.2f), 100.0f / 2.5f, 3);
    const auto quiet = synthesizer.synthesize(one, one, prompt(100, 0.05f), 100.0f / 2.5f, 3);
    ASSERT_EQ(loud.samples.size(), quiet.samples.size());
    for (std::size_t i = 0; i < loud.samples.size(); i += 97) {
        EXPECT_LE(std::fabs(loud.samples[i]), 1.0f);
        // A quiet prompt is raised to 0.1 before the mel and the output brought back down.
        EXPECT_NEAR(quiet.samples[i], loud.samples[i] * 0.5f, 1e-3f) << i;
    }
    script->vocoderGain = 0.01f;
    script->vocoderSamples = 100;
    // The vocoder answers fewer samples than the 2 * 512 the three frames call for, and the cut
    // must stop at what is there.
    EXPECT_EQ(synthesizer.synthesize(one, one, prompt(100), 100.0f / 2.5f, 3).samples.size(), 100u);
}

TEST_F(LuxTtsEngineTest, BoundariesOfTokensFramesAndBuckets) {
    const LuxTtsSynthesizer synthesizer(loaded());
    const std::vector<std::int64_t> one = {1};
    const auto run = [&](std::size_t promptTokens, std::size_t textTokens, std::size_t frames, float speed) {
        return engineFailure([&] { synthesizer.synthesize(std::vector<std::int64_t>(promptTokens, 1), std::vector<std::int64_t>(textTokens, 1), prompt(frames), speed, 1); });
    };
    struct Case {
        std::string name;
        std::size_t promptTokens, textTokens, frames;
        float speed;
        std::string message;
    };
    const std::string tooLong = "LuxTTS input exceeds the fixed CoreML shape bucket: ";
    // The speeds aim half a frame below the wanted count, which rounding up then reaches. 255
    // tokens and the pad slot just fill 256. E 1024 is 469 + 555; E 1025 needs 556 new frames and
    // so breaks both frame limits, and the features length is the one reported. D 556 with 400
    // prompt frames totals 956, which leaves only the vocoder limit to fail.
    const std::vector<Case> cases = {
        {"B 255", 5, 250, 100, 5000.0f / 200.5f, "succeeded"},
        {"B 256", 6, 250, 100, 5000.0f / 200.5f, tooLong + "prompt + text tokens 256 + pad slot > 256"},
        {"E 1024", 1, 1, 469, 469.0f / 554.5f, "succeeded"},
        {"E 1025", 1, 1, 469, 469.0f / 555.5f, tooLong + "features length 1025 > 1024 frames (shorter text or shorter prompt required)"},
        {"D 1", 1, 1, 100, 200.0f, "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
        {"D 2", 1, 1, 100, 100.0f / 1.5f, "succeeded"},
        {"D 282", 1, 1, 100, 100.0f / 281.5f, "succeeded"},
        {"D 283", 1, 1, 100, 100.0f / 282.5f, "succeeded"},
        {"D 556", 1, 1, 400, 400.0f / 555.5f, tooLong + "generated frames 556 exceed the largest vocoder bucket (555)"},
        {"speed 0", 1, 1, 100, 0.0f, "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.promptTokens, c.textTokens, c.frames, c.speed), c.message);
    }
    // A speed so small the estimate leaves the integer range is a features length like any other.
    const auto tiny = run(1, 1, 100, 1e-38f);
    // 100 / 1e-38 is about 1e40. Its digits depend on float rounding, so only the two ends of the
    // message are compared.
    EXPECT_TRUE(tiny.starts_with(tooLong + "features length ") && tiny.ends_with("e+40 > 1024 frames (shorter text or shorter prompt required)")) << tiny;
    // Which bucket: D 282 in 282, D 283 in 555; D 2 keeps at most 512 samples.
    synthesizer.synthesize(one, one, prompt(100), 100.0f / 281.5f, 1);
    EXPECT_EQ(recorded("vocoder.mel").size(), 100u * 282);
    synthesizer.synthesize(one, one, prompt(100), 100.0f / 282.5f, 1);
    EXPECT_EQ(recorded("vocoder.mel").size(), 100u * 555);
    // Two frames span one hop, at most 512 samples.
    EXPECT_LE(synthesizer.synthesize(one, one, prompt(100), 100.0f / 1.5f, 1).samples.size(), 512u);

    // The prompt: empty, silent, too short, longer than five seconds.
    EXPECT_EQ(engineFailure([&] { synthesizer.synthesize(one, one, {}, 1.0f, 1); }), "LuxTTS prompt audio invalid: no samples");
    // 5000 samples are enough for 20 frames, so silence is the only reason left to refuse them.
    // The 127 samples below are loud but give no frame.
    EXPECT_EQ(engineFailure([&] { synthesizer.synthesize(one, one, std::vector<float>(5000, 0.0f), 1.0f, 1); }),
              "LuxTTS prompt audio invalid: prompt audio is silent");
    EXPECT_EQ(engineFailure([&] { synthesizer.synthesize(one, one, std::vector<float>(127, 0.3f), 1.0f, 1); }),
              "LuxTTS prompt audio invalid: prompt too short for one mel frame");
    EXPECT_EQ(engineFailure([&] { synthesizer.synthesize({}, one, prompt(10), 1.0f, 1); }), "LuxTTS tokenizer failure: prompt produced no tokens");
    // 2^40 cut to 32 bits would be 0, the pad id in this table, so the id has to be refused and
    // not converted.
    EXPECT_EQ(engineFailure([&] { synthesizer.synthesize(one, std::vector<std::int64_t>{1LL << 40}, prompt(10), 1.0f, 1); }),
              "LuxTTS tokenizer failure: token id 1099511627776 does not fit 32 bits");
    auto longPrompt = prompt(470);
    // resize() shortens the 120192 samples to 120001, one more than five seconds. The speed then
    // asks for 101 generated frames, which fits the buckets.
    longPrompt.resize(120001, 0.1f);
    EXPECT_EQ(synthesizer.synthesize(one, one, longPrompt, 469.0f / 100.5f, 1).promptFrames, 469u);
}

TEST_F(LuxTtsEngineTest, SpansAreRedrawnUntilTheirPausesAreCalledForAndJoined) {
    const LuxTtsSynthesizer synthesizer(loaded());
    const AudioConverter converter(24000.0);
    script->pauseWhenPositive = true;
    // Without velocity the final state is the noise itself, so the sign of one noise value decides
    // whether the scripted vocoder pauses.
    script->velocity = 0.0f;
    // 100 prompt frames and tokens, 100 text tokens: 100 generated frames, 99 x 512 samples.
    const LuxTtsContinuation::TokenIds promptIds(100, 1), text(100, 1);
    const auto promptAudio = prompt(100);
    // A pass pauses when its first generated mel value, noise value 100 x 100 of its seed, is positive.
    const auto pauses = [](std::uint64_t seed) { return SeededGaussianNoise(seed).nextGaussianArray(100 * 100 + 1).back() > 0.0f; };
    // A re-draw adds 1 to the seed, so the search looks for a start whose first two passes pause
    // and whose third does not.
    std::uint64_t seed = 1;
    while (!(pauses(seed) && pauses(seed + 1) && !pauses(seed + 2))) ++seed;
    const auto request = [&](std::vector<LuxTtsContinuation::TokenIds> spans, int maxRedraws, std::uint64_t from) {
        return LuxTtsContinuation::SpanRequest{std::move(spans), promptIds, promptAudio, {2}, {2, 3}, 1.0f, from, maxRedraws, {}};
    };

    // The third pass (re-draw 2) is the first without the pause; a single span comes back untrimmed.
    testsupport::LogCapture log;
    // The passes run at seed, seed + 1 and seed + 2. Three re-draws are allowed, but drawing stops
    // at the first pass with no excess pause.
    const auto kept = LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({text}, 3, seed));
    EXPECT_EQ(kept.redraws, 2);
    EXPECT_EQ(kept.residualPauses, 0);
    EXPECT_EQ(kept.samples, synthesizer.synthesize(promptIds, text, promptAudio, 1.0f, seed + 2).samples);
    EXPECT_TRUE(log.contains("LuxTTS span 1/1: 1 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 2)"));

    // No re-draws allowed: the first pass with its pause, silently.
    log.clear();
    const auto first = LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({text}, 0, seed));
    EXPECT_EQ(first.redraws, 0);
    // The leftover pause is still counted in the result, although nothing is logged when no
    // re-draw was allowed.
    EXPECT_EQ(first.residualPauses, 1);
    EXPECT_TRUE(log.messages("LuxTtsManager").empty());
    // A comma inside the span allows the pause.
    LuxTtsContinuation::TokenIds withComma = text;
    // Token 2 is in both lists of the request. One such token in the middle of the span permits
    // one pause, so the first pass is accepted.
    withComma[50] = 2;
    EXPECT_EQ(LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({withComma}, 3, seed)).redraws, 0);

    // Every pass pausing: the first kept after all re-draws, with the warning.
    std::uint64_t stubborn = 1;
    while (!(pauses(stubborn) && pauses(stubborn + 1) && pauses(stubborn + 2))) ++stubborn;
    log.clear();
    const auto cleanest = LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({text}, 2, stubborn));
    // Two re-draws after the first pass make three passes, and all three pause.
    EXPECT_EQ(cleanest.redraws, 2);
    EXPECT_EQ(cleanest.residualPauses, 1);
    EXPECT_TRUE(log.contains("LuxTTS span 1/1: 1 spurious pause(s) remain after 2 re-draws; keeping the cleanest pass"));

    // Two spans: the second drawn at seed + 64 (wrapping), joined over a 1440-sample crossfade.
    script->pauseWhenPositive = false;
    {
        const std::lock_guard hold(script->lock);
        // The script has gathered a value from every earlier pass; after clearing, the two entries
        // below belong to the two spans.
        script->firstNoise.clear();
    }
    const std::uint64_t top = 0xFFFFFFFFFFFFFFC0ull;  // + 64 wraps to 0
    const LuxTtsContinuation::TokenIds half(50, 1);
    const auto joined = LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({half, half}, 0, top));
    {
        const std::lock_guard hold(script->lock);
        ASSERT_EQ(script->firstNoise.size(), 2u);
        EXPECT_EQ(script->firstNoise[0], SeededGaussianNoise(top).nextGaussian());
        EXPECT_EQ(script->firstNoise[1], SeededGaussianNoise(0).nextGaussian());
    }
    const auto one = synthesizer.synthesize(promptIds, half, promptAudio, 1.0f, top);
    EXPECT_EQ(joined.promptFrames, 100u);
    EXPECT_EQ(joined.generatedFrames, one.generatedFrames * 2);
    // Each span has 50 frames, so 49 * 512 = 25088 samples, and the joined audio has 50176 - 1440
    // = 48736. Nothing else is trimmed.
    EXPECT_EQ(joined.samples.size(), 2 * one.samples.size() - 1440);
    // The crossfade begins at sample 25088 - 1440 = 23648, so the first 1000 samples must be those
    // of the first span alone.
    EXPECT_EQ(std::vector<float>(joined.samples.begin(), joined.samples.begin() + 1000), std::vector<float>(one.samples.begin(), one.samples.begin() + 1000));

    platform::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(LuxTtsContinuation::synthesizeSpans(synthesizer, converter, request({half}, 0, 1), cancelled.token()), platform::CancellationError);
}

}  // namespace
}  // namespace sonavel
