/*
 * Runs the small engine against TinyPack, a fake pack whose models record their inputs, to check
 * what the engine hands to them and keeps between calls. A prefill advances the KV position, and
 * generateDecodeFrame then advances that position and the Mimi frame while threading convolution
 * state from one frame to the next. Snapshots carry the KV state in and out as half-float bit
 * patterns. The remaining tests check what is refused, at which stage (loading, construction or a
 * call), and what the engine's counters read afterwards.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-engine.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "support/support.hpp"
#include "tiny-pack.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureDescription;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using Error = PocketTtsSmallEngine::EngineError;
using Precision = PocketTtsSmallMimiPrecision;
using testing::TinyPack;
using Options = testing::TinyPackOptions;

// Returns the exception's text, or an empty string if nothing was thrown. Another exception type
// escapes and fails the test, so the template argument also pins whether PocketTTSError or
// EngineError is raised.
template <typename Exception>
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    }
    return "";
}

// Row r is r + 1 followed by steps of 0.25, so the first value names the row, counted from 1.
// Quarters of such small numbers are exact in half floats too, which allows exact comparison after
// a trip through the cache.
std::vector<float> rows(int count) {
    std::vector<float> values;
    for (int r = 0; r < count; ++r)
        for (int c = 0; c < 4; ++c) values.push_back(static_cast<float>(r + 1) + 0.25f * static_cast<float>(c));
    return values;
}

TEST(PocketTtsSmallEngine, PrefillRunsInCallsOfTheModelsRowCount) {
    TinyPack pack;
    auto engine = pack.engine(Precision::fp16Fused);
    engine.prefill(rows(9), 0);
    // A count of 0 runs no model, even though rows were passed.
    EXPECT_TRUE(pack.calls().validLens.empty());
    engine.prefill(rows(9), 9);
    auto& calls = pack.calls();
    // Nine rows at four per call make 4, 4 and 1, starting at positions 0, 4 and 8.
    EXPECT_EQ(calls.validLens, (std::vector<float>{4, 4, 1}));
    EXPECT_EQ(calls.positions, (std::vector<float>{0, 4, 8}));
    // The model takes a fixed four rows, so the last call carries row 9 and then 12 zeros; the
    // valid length of 1 tells the model how much counts.
    const auto& last = calls.conditionings[2];
    EXPECT_EQ(std::vector<float>(last.begin(), last.begin() + 4), (std::vector<float>{9, 9.25f, 9.5f, 9.75f}));
    EXPECT_TRUE(std::all_of(last.begin() + 4, last.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(engine.position(), 9);
    const auto snapshot = engine.captureSnapshot();
    // Each slot takes two values, one head of two, so slot 8 starts at index 16.
    EXPECT_EQ(platform::floatFromFloat16(snapshot.kBuffers[0][8 * 2]), 9.0f);  // slot 8 holds row 9

    // 9 + 24 is 33, one over the limit. The refusal leaves the position at 9, which is why 23 more
    // rows can then reach exactly 32.
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prefill(rows(24), 24); }),
              "Processing failed: PocketTTS small: conditioning (9 + 24) exceeds the 32-slot KV cache");
    // Each row needs four values: two rows supply 8, and three would need 12.
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prefill(rows(2), 3); }),
              "Processing failed: PocketTTS small: conditioning holds 8 values, 3 rows need 12");
    engine.prefill(rows(23), 23);  // fills the cache exactly
    EXPECT_EQ(engine.position(), 32);

    // This model returns a position of its own, and the engine adopts it instead of adding the row
    // count: the second call starts at 104, and 205 remains at the end. Capacity is judged once,
    // from the starting position, so 104 doesn't stop the second call.
    TinyPack moving(Options{.newPosition = true});
    auto follower = moving.engine(Precision::fp16Fused);
    follower.prefill(rows(5), 5);
    EXPECT_EQ(moving.calls().positions, (std::vector<float>{0, 104}));
    EXPECT_EQ(follower.position(), 205);
}

TEST(PocketTtsSmallEngine, BothRoadsCyclePhasesAndThreadTheConvolutionState) {
    for (const auto precision : {Precision::fp16Fused, Precision::fp32}) {
        SCOPED_TRACE(caseName(precision));
        TinyPack pack;
        auto engine = pack.engine(precision);
        EXPECT_EQ(engine.convNames(), (std::vector<std::string>{"conv_a", "conv_b"}));
        engine.prefill(rows(2), 2);
        engine.beginUtterance();
        std::vector<PocketTtsSmallEngine::Frame> frames;
        // The sequence is one value short of the latent size 3 and the noise one value too long,
        // so both length adjustments are exercised in every frame.
        for (int f = 0; f < 10; ++f) frames.push_back(engine.generateDecodeFrame(std::vector<float>{1, 2}, std::vector<float>{0.5f, 0, 0, 9}));
        const auto& calls = pack.calls();
        // Phases 0 and 1 serve the start of an utterance once; after that 2 and 3 alternate for as
        // long as it lasts.
        EXPECT_EQ(calls.phases, (std::vector<int>{0, 1, 2, 3, 2, 3, 2, 3, 2, 3}));
        for (int f = 0; f < 10; ++f) {
            // The fake model raises the convolution state by one per frame, so frame f must see
            // the value f. A state that was dropped or handed over late would show here as a wrong
            // number.
            EXPECT_EQ(calls.convAInputs[f], (std::vector<float>{static_cast<float>(f), static_cast<float>(f)}));
            if (f > 0) {
                EXPECT_EQ(calls.convAInputArrays[f], calls.convAOutputArrays[f - 1]);  // handed on, not copied
            }
        }
        EXPECT_EQ(frames[3].latent, (std::vector<float>{6, 2, 0}));  // sequence padded, noise cut
        EXPECT_EQ(frames[3].audio.size(), 8u);
        EXPECT_EQ(frames[3].eosLogit, 5);  // element 0 of "is_eos": the position
        // Two prefilled rows plus ten frames; each frame takes one cache slot.
        EXPECT_EQ(engine.position(), 12);
        EXPECT_EQ(engine.mimiFrame(), 10);
        EXPECT_EQ(platform::readFloats(*engine.convState("conv_b")), std::vector<float>{10});

        // A new utterance zeroes the convolution state and the Mimi frame count but leaves the KV
        // position at 12, so the language context carries on.
        engine.beginUtterance();
        EXPECT_EQ(platform::readFloats(*engine.convState("conv_a")), (std::vector<float>{0, 0}));
        EXPECT_EQ(engine.mimiFrame(), 0);
        EXPECT_EQ(engine.position(), 12);
        // Empty sequence and noise are accepted. The phase restarts at 0 because it follows the
        // Mimi frame, not the KV position.
        const auto next = engine.generateDecodeFrame({}, {});
        EXPECT_EQ(pack.calls().phases.back(), 0);
        if (precision == Precision::fp16Fused) {
            EXPECT_EQ(frames[9].audio[2], 9);  // the Mimi state ran on through the frames
            EXPECT_EQ(next.audio[2], 0);       // and was zeroed with the utterance
        }
    }
}

TEST(PocketTtsSmallEngine, AFullCacheRefusesTheFrameWithoutRunningAModel) {
    TinyPack pack;
    auto engine = pack.engine(Precision::fp16Fused);
    // 31 rows and one frame fill the 32 slots, so the next frame has no slot left.
    engine.prefill(rows(31), 31);
    engine.generateDecodeFrame({}, {});
    EXPECT_EQ(engine.position(), 32);
    // Copied before the refused call, so that the comparison afterwards shows that no model ran.
    // The Mimi frame stays at 1 as well, so the refusal comes before any counter moves.
    const int frames = pack.calls().frames;
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.generateDecodeFrame({}, {}); }),
              "Processing failed: PocketTTS small: KV cache exhausted at position 32");
    EXPECT_EQ(pack.calls().frames, frames);
    EXPECT_EQ(engine.mimiFrame(), 1);
}

// The voice's floats against numpy's float16 conversion, cut or zero-padded to the 64-value buffers.
TEST(PocketTtsSmallEngine, VoiceSnapshotsAreNumpysHalfFloats) {
    TinyPack pack;
    auto engine = pack.engine(Precision::fp16Fused);
    // Edge values for rounding to half floats. 1 + 2^-11 is a tie and goes to the even neighbour
    // 1, while 1 + 3 * 2^-11 ties upward to 1 + 2^-9. 2^-24 is the smallest subnormal; 2^-25 ties
    // to 0, and 3 * 2^-26 rounds up to 2^-24. 65504 is the largest finite value, and 65520 already
    // becomes infinity.
    std::vector<float> special{1.0f + 0x1p-11f, 1.0f + 0x3p-11f, 0x1p-24f, 0x1p-25f, 0x3p-26f, 65504.0f, 65520.0f, 1e10f,
                               -std::numeric_limits<float>::infinity(), -0.0f, 0x1p-15f, 3.14159f};
    // A fixed seed keeps the random values the same from run to run.
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    // A prompt length of 32 equals the cache length and is the largest accepted; 33 is refused
    // further down.
    PocketTtsSmallVoice voice{"v", {}, {}, 32};
    for (int layer = 0; layer < 2; ++layer) {
        // 70 keys lose their last 6 in a 64-value buffer, while 20 values are followed by 44
        // zeros.
        std::vector<float> keys = special, values(20);
        while (keys.size() < 70) keys.push_back(normal(random));  // longer than a buffer
        for (float& v : values) v = normal(random);               // shorter
        voice.kLayers.push_back(keys);
        voice.vLayers.push_back(values);
    }
    testsupport::TemporaryFolder folder;
    std::string bytes;
    // All key layers come first, then all value layers. The comparison loop below reads numpy's
    // flat list in this same order, so the two must change together.
    for (const auto* layers : {&voice.kLayers, &voice.vLayers})
        for (const auto& layer : *layers) {
            std::string padded(64 * 4, '\0');
            std::memcpy(padded.data(), layer.data(), std::min<std::size_t>(layer.size(), 64) * 4);
            bytes += padded;
        }
    testsupport::writeFile(folder / "voice.f32", bytes);
    // The halves are printed as 16-bit integers, which makes the comparison bitwise: -0 and 0
    // differ, and infinities can be compared. The errstate block silences numpy's overflow warning
    // for the values that become infinite.
    const auto converted = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, numpy as np\n"
         "with np.errstate(over='ignore'):\n"
         "    h = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float16)\n"
         "sys.stdout.write(' '.join(str(v) for v in h.view(np.uint16)))\n",
         (folder / "voice.f32").string()});
    ASSERT_EQ(converted.status, 0) << converted.error;
    std::istringstream expected(converted.output);

    const auto snapshot = engine.fp16Snapshot(voice);
    EXPECT_EQ(snapshot.position, 32);
    for (const auto* buffers : {&snapshot.kBuffers, &snapshot.vBuffers})
        for (const auto& buffer : *buffers) {
            ASSERT_EQ(buffer.size(), 64u);
            for (const std::uint16_t half : buffer) {
                unsigned want = 0;
                expected >> want;
                EXPECT_EQ(half, want);
            }
        }

    // Writing the snapshot into the model state and reading it back must give the same bits and
    // position, with no conversion in between.
    engine.reset(snapshot);
    EXPECT_EQ(engine.captureSnapshot(), snapshot);
    engine.resetToZero();
    const auto zero = engine.captureSnapshot();
    EXPECT_EQ(zero.position, 0);
    EXPECT_EQ(zero.kBuffers[1], std::vector<std::uint16_t>(64, 0));

    PocketTtsSmallVoice tooLong = voice;
    tooLong.promptLength = 33;
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.fp16Snapshot(tooLong); }), "Processing failed: voice v prompt length 33 exceeds the KV cache");
    PocketTtsSmallVoice oneLayer = voice;
    oneLayer.kLayers.pop_back();
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.fp16Snapshot(oneLayer); }), "Processing failed: voice v has 1 layers, model has 2");
}

TEST(PocketTtsSmallEngine, StateBufferRefusals) {
    TinyPack pack;
    auto engine = pack.engine(Precision::fp16Fused);
    auto snapshot = engine.captureSnapshot();
    snapshot.position = 7;
    // The snapshot's buffer now has 63 values against the 64 of the model state. In the message
    // the snapshot's size is the expected one.
    snapshot.kBuffers[0].pop_back();
    EXPECT_EQ(failure<Error>([&] { engine.reset(snapshot); }), "PocketTTS small: state buffer 'k_cache0' has 64 elements, expected 63");
    // The snapshot asked for position 7, but a refused reset doesn't take the position over.
    EXPECT_EQ(engine.position(), 0);
    // The first key buffer is still too short here, yet the layer count is what gets reported, so
    // it is checked before the buffer sizes.
    snapshot.kBuffers.pop_back();
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.reset(snapshot); }),
              "Processing failed: PocketTTS small: snapshot holds 1 K and 2 V layers, the model has 2");

    // Such an engine can be built; the element type is checked when the state is written or read,
    // and both directions refuse it.
    TinyPack single(Options{.kType = MultiArrayDataType::float32});
    auto floatEngine = single.engine(Precision::fp16Fused);
    EXPECT_EQ(failure<Error>([&] { floatEngine.resetToZero(); }), "PocketTTS small: state buffer 'k_cache0' is not fp16");
    EXPECT_EQ(failure<Error>([&] { floatEngine.captureSnapshot(); }), "PocketTTS small: state buffer 'k_cache0' is not fp16");

    // Half-float values in a padded layout are refused too, since the buffers are treated as
    // gapless runs of elements.
    TinyPack padded(Options{.kLayout = platform::MultiArrayLayout::padded});
    auto paddedEngine = padded.engine(Precision::fp16Fused);
    EXPECT_EQ(failure<PocketTTSError>([&] { paddedEngine.resetToZero(); }),
              "Processing failed: PocketTTS small: state buffer 'k_cache0' is not densely packed");
    EXPECT_EQ(failure<PocketTTSError>([&] { paddedEngine.captureSnapshot(); }),
              "Processing failed: PocketTTS small: state buffer 'k_cache0' is not densely packed");
}

TEST(PocketTtsSmallEngine, LoadingAndDecoderDiscoveryRefusals) {
    {
        TinyPack pack;
        // The separate decoder is needed for fp32 alone: without its folder that precision is
        // refused with advice on what to do, while fp16Fused still loads and leaves mimiDecoder
        // empty.
        fs::remove_all(pack.path() / "mimi_decoder.mlmodelc");
        EXPECT_EQ(failure<PocketTTSError>([&] { PocketTtsSmallModels::load(pack.path(), platform::ComputeUnits::all, Precision::fp32); }),
                  "Model mimi_decoder.mlmodelc missing in " + pack.path().string() +
                      " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused) not found");
        const auto fused = PocketTtsSmallModels::load(pack.path(), platform::ComputeUnits::all, Precision::fp16Fused);
        EXPECT_FALSE(fused.mimiDecoder.has_value());
        EXPECT_EQ(fused.stateSource.configuration().functionName, "generate_decode");
        fs::remove_all(pack.path() / "pocket_state.mlmodelc");
        EXPECT_EQ(failure<PocketTTSError>([&] { PocketTtsSmallModels::load(pack.path(), platform::ComputeUnits::all, Precision::fp16Fused); }),
                  "Model pocket_state.mlmodelc missing in " + pack.path().string() + " not found");
    }
    {
        TinyPack pack;
        // The Mimi decoder stays on the CPU whatever units are requested, whereas the generate
        // model follows the request.
        const auto split = PocketTtsSmallModels::load(pack.path(), platform::ComputeUnits::cpuAndGPU, Precision::fp32);
        EXPECT_EQ(split.mimiDecoder->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
        EXPECT_EQ(split.generate->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
        // Works on a copy, so the loaded set stays intact; the constructor itself must notice that
        // a model needed for this precision is absent.
        auto noDecoder = split;
        noDecoder.mimiDecoder.reset();
        EXPECT_EQ(failure<Error>([&] { PocketTtsSmallEngine(noDecoder, pack.constants()); }),
                  "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded");
    }
    // With fp32 the decoder's audio size and convolution names are checked while the engine is
    // being built, so both of these packs fail before any frame.
    TinyPack wide(Options{.audioCount = 9});
    EXPECT_EQ(failure<Error>([&] { wide.engine(Precision::fp32); }), "PocketTTS small: output 'audio' has 9 elements, expected 8");
    TinyPack missing(Options{.decoderConvBOut = false});
    EXPECT_EQ(failure<Error>([&] { missing.engine(Precision::fp32); }), "PocketTTS small: mimi_decoder input 'conv_b_out' is not a multi-array");
    // With the fused model the audio length is checked per frame. 12 values are cut to the frame
    // size of 8, while 6 are too few and refuse the frame, although building the engine succeeded.
    TinyPack longer(Options{.fusedAudioCount = 12});
    EXPECT_EQ(longer.engine(Precision::fp16Fused).generateDecodeFrame({}, {}).audio.size(), 8u);
    TinyPack shorter(Options{.fusedAudioCount = 6});
    auto engine = shorter.engine(Precision::fp16Fused);
    EXPECT_EQ(failure<Error>([&] { engine.generateDecodeFrame({}, {}); }), "PocketTTS small: output 'audio' has 6 elements, expected 8");
    EXPECT_EQ(engine.mimiFrame(), 1);  // the frame had advanced before its audio was read
}

}  // namespace
}  // namespace sonavel
