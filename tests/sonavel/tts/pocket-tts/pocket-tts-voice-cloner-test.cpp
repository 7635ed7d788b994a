/*
 * Exercises the voice cloner through scripted Mimi encoders whose output follows from the input
 * samples, then the saved voice files and the synthesizer's model store binding. Audio goes
 * through an encoder, is cut to the frames that cover it and may be reprojected through two
 * matrices; the expected values are worked out here or by numpy. The fixture gives the cloning
 * tests a temporary folder and a 125-frame encoder. Some tests also need sox and a system Python
 * with numpy.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

#include <cmath>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-context.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace cloner = PocketTtsVoiceCloner;

// Turns a failure into its description, so that a test can compare the whole message; "no error"
// stands for an action that returned. Only PocketTTSError is caught: another exception leaves the
// helper and fails the test.
std::string clonerFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.description();
    }
    return "no error";
}

// A sine of the given length at 24 kHz: the encoder reads the first sample of each frame.
std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    // The angle grows by 1920 * 0.001 = 1.92 from one frame's first sample to the next, so
    // neighbouring frames start at clearly different values: 0 for frame 0, about 0.47 for frame
    // 1.
    for (std::size_t k = 0; k < count; ++k) samples[k] = 0.5f * std::sin(0.001f * static_cast<float>(k));
    return samples;
}

// What the scripted encoder should give at one frame and column: the frame's first sample plus
// 0.01 a column. With the tone, frame 1 and column 7 give about 0.47 + 0.07 = 0.54. A frame
// starting at or past the end of the audio counts as 0.
float expectedRow(const std::vector<float>& samples, std::size_t frame, std::size_t column) {
    const float first = frame * 1920 < samples.size() ? samples[frame * 1920] : 0.0f;
    return first + 0.01f * static_cast<float>(column);
}

class VoiceCloning : public ::testing::Test {
protected:
    // Must stay ahead of the encoder: members are built in order and destroyed in reverse, so the
    // folder is there when the model is made in it and outlives it.
    testsupport::TemporaryFolder folder;
    platform::Model encoder = testing::loadedModel(folder.path(), "encoder", testing::scriptedMimiEncoder(125, 1024));
};

TEST_F(VoiceCloning, KeepsTheFramesThatCoverTheAudio) {
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // A frame covers 1920 samples and a started one counts whole: 24000 / 1920 = 12.5 gives 13,
    // and 36000 gives 18.75, so 19. 240000 fills 125 exactly; 300000 would need 157 but stops at
    // 125.
    const Case cases[] = {{24000, 13}, {36000, 19}, {240000, 125}, {300000, 125}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto samples = tone(c.samples);
        const auto voice = cloner::cloneVoice(samples, encoder, std::nullopt);
        EXPECT_EQ(voice.promptLength, c.frames);
        // Asserted rather than expected, since the read of the last row below would run past the
        // end of a shorter vector.
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
        EXPECT_FALSE(voice.cacheSnapshot);
        const auto last = static_cast<std::size_t>(c.frames - 1);
        // For 24000 samples this is index 12 * 1024 + 7 = 12295, which comes from sample 12 * 1920
        // = 23040.
        EXPECT_FLOAT_EQ(voice.audioPrompt[last * 1024 + 7], expectedRow(samples, last, 7));
    }
    // An encoder giving fewer frames than the audio covers: all of them.
    const auto few = testing::loadedModel(folder.path(), "few", testing::scriptedMimiEncoder(10, 1024));
    EXPECT_EQ(cloner::cloneVoice(tone(240000), few, std::nullopt).promptLength, 10);

    // One sample under the 24000 minimum is refused. The message rounds 23999 / 24000 to one
    // decimal, so the length it gives also reads 1.0s.
    EXPECT_EQ(clonerFailure([&] { cloner::cloneVoice(tone(23999), encoder, std::nullopt); }),
              "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    platform::BuiltInModel noOutput;
    // The prediction succeeds but returns no outputs, so the cloner itself has to notice that the
    // conditioning is missing.
    noOutput.functions["main"] = {.run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; }};
    const auto silent = testing::loadedModel(folder.path(), "silent", std::move(noOutput));
    EXPECT_EQ(clonerFailure([&] { cloner::cloneVoice(tone(24000), silent, std::nullopt); }),
              "Processing failed: Failed to get conditioning output from encoder");
}

TEST_F(VoiceCloning, APaddedHalfPrecisionOutputReadsLikeAPackedOne) {
    // 1000 columns pad every row of the runtime's own half-precision array to 1008.
    const auto half = testing::loadedModel(folder.path(), "half", testing::scriptedMimiEncoder(30, 1000, 0, platform::MultiArrayDataType::float16));
    const auto packed = testing::loadedModel(folder.path(), "packed", testing::scriptedMimiEncoder(30, 1000));
    // 48000 / 1920 = 25 frames, fewer than the 30 both encoders give, so the padded array is cut
    // to length as well.
    const auto samples = tone(48000);
    const auto fromHalf = cloner::cloneVoice(samples, half, std::nullopt);
    const auto fromPacked = cloner::cloneVoice(samples, packed, std::nullopt);
    ASSERT_EQ(fromHalf.audioPrompt.size(), 25u * 1000);
    // A stride of 997 is three short of a row, so the column moves with each check: 0, then 997,
    // then 994 of row 1. Reading 1008-wide rows as 1000 wide would shift the rows after the first.
    // The tolerance grows with values above 1, as half precision keeps about 11 significant bits.
    for (std::size_t k = 0; k < fromHalf.audioPrompt.size(); k += 997)
        EXPECT_NEAR(fromHalf.audioPrompt[k], fromPacked.audioPrompt[k], 2e-3f * std::max(1.0f, std::abs(fromPacked.audioPrompt[k])));
    // A width the projection does not take, and an output of too low a rank, are refused.
    cloner::SpeakerProjection projection{std::vector<float>(32768, 0.0f), std::vector<float>(32768, 0.0f)};
    EXPECT_NE(clonerFailure([&] { cloner::cloneVoice(samples, packed, projection); }), "no error");
    platform::BuiltInModel flat;
    flat.functions["main"] = {.run = [](const platform::FeatureProvider&, platform::ModelState*) {
        return platform::BuiltInModel::Outputs{{"conditioning", platform::MultiArray::make({125, 1024}, platform::MultiArrayDataType::float32)}};
    }};
    const auto rankTwo = testing::loadedModel(folder.path(), "rank-two", std::move(flat));
    EXPECT_NE(clonerFailure([&] { cloner::cloneVoice(samples, rankTwo, std::nullopt); }), "no error");
}

TEST_F(VoiceCloning, ReprojectsAsNumpyDoes) {
    cloner::SpeakerProjection projection;
    for (std::size_t k = 0; k < 32768; ++k) {
        projection.encoderRecoverPinv.push_back(std::sin(0.37f * static_cast<float>(k)) * 0.05f);
        projection.targetProj.push_back(std::cos(0.11f * static_cast<float>(k)) * 0.05f);
    }
    const auto samples = tone(30000);
    const auto voice = cloner::cloneVoice(samples, encoder, projection);
    ASSERT_EQ(voice.promptLength, 16);
    const auto raw = cloner::cloneVoice(samples, encoder, std::nullopt);
    const auto write = [&](const char* name, const std::vector<float>& values) {
        // The floats go out as they lie in memory and the script reads them as little-endian, so
        // the host must be little-endian too.
        testsupport::writeFile(folder / name, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * 4));
    };
    write("c.bin", raw.audioPrompt);
    write("p.bin", projection.encoderRecoverPinv);
    write("t.bin", projection.targetProj);
    // Each row goes from 1024 values down to 32 through p and back to 1024 through the transpose
    // of t. numpy works in double precision, which leaves the tolerance below to the cloner's
    // rounding.
    const auto script = "import numpy as np, sys\n"
                        "d = sys.argv[1]\n"
                        "c = np.fromfile(d + '/c.bin', dtype='<f4').reshape(-1, 1024).astype(np.float64)\n"
                        "p = np.fromfile(d + '/p.bin', dtype='<f4').reshape(1024, 32).astype(np.float64)\n"
                        "t = np.fromfile(d + '/t.bin', dtype='<f4').reshape(1024, 32).astype(np.float64)\n"
                        "print(' '.join(repr(v) for v in (c @ p @ t.T).ravel()))\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, folder.path().string()});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream values(result.output);
    std::size_t k = 0;
    // Reading stops at the first thing that is not a number, so the count is compared after the
    // loop; short output would otherwise pass. The assert inside keeps longer output from reading
    // past the voice.
    for (double expected; values >> expected; ++k) {
        ASSERT_LT(k, voice.audioPrompt.size());
        EXPECT_NEAR(voice.audioPrompt[k], expected, 1e-4 + 1e-4 * std::abs(expected)) << k;
    }
    EXPECT_EQ(k, voice.audioPrompt.size());
    EXPECT_TRUE(cloner::reproject({}, 0, projection).empty());
}

TEST_F(VoiceCloning, ClonesFromAFileAndSavesWhatNumpyReads) {
    // 1.5 s of stereo at 22,050 Hz, made by sox: 36,000 samples once at 24 kHz mono.
    const auto audio = folder / "reference.wav";
    const auto made = testsupport::runCommand({"sox", "-n", "-r", "22050", "-c", "2", "-b", "16", audio.string(), "synth", "1.5", "sine", "300"});
    ASSERT_EQ(made.status, 0) << made.error;
    const auto voice = cloner::cloneVoice(audio, encoder, std::nullopt);
    EXPECT_EQ(voice.promptLength, 19);

    const auto file = folder / "voice.bin";
    cloner::saveVoice(voice, file);
    // 19 frames * 1024 floats * 4 bytes = 77824. The file is bare floats with no header, so
    // loading has to work out the frame count from the size.
    EXPECT_EQ(fs::file_size(file), 77824u);
    const auto script = "import numpy as np, sys\n"
                        "v = np.fromfile(sys.argv[1], dtype='<f4')\n"
                        "print(v.size, repr(float(v[1024 * 18 + 5])))\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string()});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream out(result.output);
    std::size_t count = 0;
    double value = 0;
    out >> count >> value;
    EXPECT_EQ(count, 19u * 1024);
    EXPECT_FLOAT_EQ(static_cast<float>(value), voice.audioPrompt[1024 * 18 + 5]);
    const auto loaded = cloner::loadVoice(file);
    EXPECT_EQ(loaded.promptLength, 19);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);

    testsupport::writeFile(folder / "empty.wav", "");
    EXPECT_TRUE(clonerFailure([&] { cloner::cloneVoice(folder / "empty.wav", encoder, std::nullopt); }).starts_with("Processing failed: Failed to load audio file: "));
}

TEST(PocketTtsVoiceFiles, ClonedVoiceFileSizes) {
    testsupport::TemporaryFolder folder;
    struct Case {
        std::size_t bytes;
        std::string outcome;
    };
    // A frame is 4096 bytes. 4095 bytes hold only 1023 whole floats and are refused; 4097 hold
    // 1024 and an odd byte, which is dropped, so one frame loads. An empty file is refused
    // although 0 divides evenly, and 125 frames is the largest size accepted.
    const Case cases[] = {
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
        {4097, "1"},
        {125 * 4096, "125"},
        {126 * 4096, "Processing failed: Voice file too large: 126 frames (max 125)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        testsupport::writeFile(folder / "v.bin", std::string(c.bytes, '\0'));
        std::string outcome;
        // A voice that loads is reported by its frame count and a refusal by its description, so
        // one string a case covers both.
        try {
            outcome = std::to_string(cloner::loadVoice(folder / "v.bin").promptLength);
        } catch (const PocketTTSError& error) {
            outcome = error.description();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    // A snapshot voice saves as an empty file, which does not load.
    PocketTtsVoiceData snapshotVoice;
    snapshotVoice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{};
    cloner::saveVoice(snapshotVoice, folder / "snapshot.bin");
    EXPECT_EQ(fs::file_size(folder / "snapshot.bin"), 0u);
}

TEST(PocketTtsContext, BindingsNestRestoreAndBelongToTheirThread) {
    using namespace PocketTtsSynthesizer;
    const auto outer = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16,
                                                             PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{});
    const auto inner = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::german, std::nullopt, PocketTtsPrecision::fp16,
                                                             PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{});
    EXPECT_EQ(clonerFailure([] { requiredModelStore(); }), "Processing failed: PocketTtsSynthesizer requires a model store context.");
    // withModelStore hands back what the action returns, here the language read after both inner
    // scopes have ended.
    const auto language = withModelStore(outer, [&] {
        EXPECT_EQ(requiredModelStore(), outer);
        withModelStore(inner, [&] {
            EXPECT_EQ(requiredModelStore(), inner);
            // Another thread sees its own binding, none here.
            std::thread([&] { EXPECT_EQ(Context::modelStore(), nullptr); }).join();
        });
        EXPECT_EQ(requiredModelStore(), outer);
        // The outer binding has to come back when the action throws, not just when it returns.
        EXPECT_THROW(withModelStore(inner, [] { throw std::runtime_error("inside"); }), std::runtime_error);
        EXPECT_EQ(requiredModelStore(), outer);
        return requiredModelStore()->language();
    });
    EXPECT_EQ(language, PocketTtsLanguage::english);
    EXPECT_EQ(Context::modelStore(), nullptr);
}

}  // namespace
}  // namespace sonavel
