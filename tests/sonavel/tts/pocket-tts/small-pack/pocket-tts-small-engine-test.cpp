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

// The tiny pack: dModel 4, 2 layers of 1 kv head of 2, a 32-slot cache, 4 prefill rows a
// call, ldim 3, frames of 8 samples, a Mimi capacity of 6 at 3 tokens a frame (2 phases of
// its own, then 2 cycling: 4 in all), convolution state "conv_a" [1, 2] and "conv_b" [1].
struct Options {
    bool newPosition = false;  // prefill answers "new_position" (position + rows + 100)
    platform::MultiArrayLayout kLayout = platform::MultiArrayLayout::dense;
    MultiArrayDataType kType = MultiArrayDataType::float16;
    std::size_t audioCount = 8;      // the decoder's declared "audio" elements
    bool decoderConvBOut = true;     // the decoder declares "conv_b_out"
    std::size_t fusedAudioCount = 8;  // the elements "generate_decode" gives
};

// What the scripted models saw.
struct Calls {
    std::mutex lock;
    std::vector<float> validLens, positions;
    std::vector<std::vector<float>> conditionings;
    std::vector<int> phases;
    std::vector<std::vector<float>> convAInputs;
    std::vector<const MultiArray*> convAInputArrays, convAOutputArrays;
    int frames = 0;
};

FeatureDescription fixed(MultiArray::Shape shape) { return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape))}; }

std::shared_ptr<MultiArray> floats(MultiArray::Shape shape, std::span<const float> values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32);
    platform::writeFloats(*array, values);
    return array;
}

int hotIndex(const MultiArray& phase) {
    const auto values = platform::readFloats(phase);
    return static_cast<int>(std::max_element(values.begin(), values.end()) - values.begin());
}

class TinyPack {
public:
    explicit TinyPack(Options options = {}) : options_(options), name_(fmt::format("tiny-pack-{}", counter()++)) {
        writeDescriptions();
        registerModels();
    }
    ~TinyPack() {
        platform::unregisterBuiltInModel(name_ + "-state");
        platform::unregisterBuiltInModel(name_ + "-decoder");
    }

    std::shared_ptr<const PocketTtsSmallConstants> constants() const {
        return std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(folder_.path()));
    }
    PocketTtsSmallEngine engine(Precision precision) const {
        return PocketTtsSmallEngine(PocketTtsSmallModels::load(folder_.path(), platform::ComputeUnits::all, precision), constants());
    }
    const fs::path& path() const { return folder_.path(); }
    Calls& calls() const { return *calls_; }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> value{0};
        return value;
    }

    void writeDescriptions() {
        testsupport::writeFile(folder_ / "arch.json", R"({"model_id": "tiny", "d_model": 4, "num_layers": 2, "num_heads": 1,
            "num_kv_heads": 1, "head_dim": 2, "attn_dim": 2, "kv_dim": 2, "ff_dim": 8, "z_dim": 3, "ldim": 3,
            "flow_type": "lsd", "rope_max_period": 10000, "eos_threshold": -4, "temperature": 0.7,
            "min_frames_before_eos": 2, "text_vocab": 10, "insert_bos_before_voice": false, "sample_rate": 24000,
            "frame_size": 8, "upsample_stride": 8, "mimi_decoder_dim": 4, "mimi_decoder_layers": 1,
            "mimi_decoder_heads": 1, "mimi_decoder_head_dim": 4, "mimi_decoder_context": 6})");
        testsupport::writeFile(folder_ / "pocket_state.json", R"({"functions": ["prefill", "generate", "generate_decode"],
            "kv_cache_len": 32, "cond_prefill_t_max": 4, "mimi_phases": 4, "mimi_capacity": 6, "mimi_tokens_per_frame": 3,
            "mimi_conv_io": {"conv_a": [1, 2], "conv_b": [1]}, "mimi_state": {"mimi_kv": [1, 3]}})");
        const fs::path bin = folder_ / "constants_bin";
        fs::create_directories(bin);
        testsupport::writeFile(bin / "bos_emb.bin", std::string(12, '\0'));
        testsupport::writeFile(bin / "text_embed_table.bin", std::string(160, '\0'));
        testsupport::writeFile(folder_ / "corpus.txt", "one two three four five six\n");
        const auto trained = testsupport::runCommand({"spm_train", "--input=" + (folder_ / "corpus.txt").string(),
                                                      "--model_prefix=" + (bin / "tokenizer").string(), "--vocab_size=20",
                                                      "--hard_vocab_limit=false", "--model_type=unigram"});
        EXPECT_EQ(trained.status, 0) << trained.error;
    }

    void registerModels() {
        BuiltInModel state;
        for (int layer = 0; layer < 2; ++layer) {
            state.state[fmt::format("k_cache{}", layer)] = {.shape = {1, 32, 1, 2}, .dataType = layer == 0 ? options_.kType : MultiArrayDataType::float16,
                                                            .layout = layer == 0 ? options_.kLayout : platform::MultiArrayLayout::dense};
            state.state[fmt::format("v_cache{}", layer)] = {.shape = {1, 32, 1, 2}, .dataType = MultiArrayDataType::float16,
                                                            .layout = platform::MultiArrayLayout::dense};
        }
        state.state["mimi_kv"] = {.shape = {1, 3}, .dataType = MultiArrayDataType::float16, .layout = platform::MultiArrayLayout::dense};
        const auto calls = calls_;
        const bool newPosition = options_.newPosition;

        BuiltInModel::Function prefill{
            .inputs = {{"conditioning", fixed({1, 4, 4})}, {"valid_len", fixed({1})}, {"position", fixed({1})}},
            .outputs = {},
            .run = [calls, newPosition](const platform::FeatureProvider& inputs, platform::ModelState* state) {
                const float rows = platform::readFloats(*inputs.requiredFeature("valid_len"))[0];
                const float position = platform::readFloats(*inputs.requiredFeature("position"))[0];
                const auto conditioning = platform::readFloats(*inputs.requiredFeature("conditioning"));
                // Each row's first value lands in k_cache0 at its slot, so snapshots show what came in.
                auto cache = state->buffer("k_cache0");
                for (int r = 0; r < static_cast<int>(rows); ++r) {
                    const std::vector<float> value{conditioning[static_cast<std::size_t>(r) * 4]};
                    const auto slot = static_cast<std::size_t>(position + static_cast<float>(r));
                    if (cache->dataType() == MultiArrayDataType::float16 && slot < 32) platform::writeFloats(*cache, value, slot * 2);
                }
                std::lock_guard guard(calls->lock);
                calls->validLens.push_back(rows);
                calls->positions.push_back(position);
                calls->conditionings.push_back(conditioning);
                BuiltInModel::Outputs outputs;
                if (newPosition) outputs["new_position"] = floats({1}, std::vector<float>{position + rows + 100});
                return outputs;
            }};
        const auto step = [calls](const platform::FeatureProvider& inputs) {
            const auto sequence = platform::readFloats(*inputs.requiredFeature("sequence"));
            const auto noise = platform::readFloats(*inputs.requiredFeature("latent_init"));
            const float position = platform::readFloats(*inputs.requiredFeature("position"))[0];
            std::vector<float> latent(3);
            for (int i = 0; i < 3; ++i) latent[i] = sequence[i] + 10 * noise[i];
            std::lock_guard guard(calls->lock);
            ++calls->frames;
            return BuiltInModel::Outputs{{"latent_final", floats({1, 4}, std::vector<float>{latent[0], latent[1], latent[2], 99})},
                                         {"is_eos", floats({2}, std::vector<float>{position, -1})}};
        };
        // Audio carries the phase and conv_a's first value; each "_out" is its input + 1.
        const auto decode = [calls](const platform::FeatureProvider& inputs, BuiltInModel::Outputs& outputs, std::size_t audioCount) {
            const int phase = hotIndex(*inputs.requiredFeature("phase"));
            const auto convA = platform::readFloats(*inputs.requiredFeature("conv_a"));
            const auto convB = platform::readFloats(*inputs.requiredFeature("conv_b"));
            std::vector<float> audio(audioCount, 0.5f);
            audio[0] = static_cast<float>(phase);
            audio[1] = convA[0];
            outputs["audio"] = floats({1, audioCount}, audio);
            outputs["conv_a_out"] = floats({1, 2}, std::vector<float>{convA[0] + 1, convA[1] + 1});
            outputs["conv_b_out"] = floats({1}, std::vector<float>{convB[0] + 1});
            std::lock_guard guard(calls->lock);
            calls->phases.push_back(phase);
            calls->convAInputs.push_back(convA);
            calls->convAInputArrays.push_back(inputs.requiredFeature("conv_a").get());
            calls->convAOutputArrays.push_back(outputs["conv_a_out"].get());
        };
        state.functions["prefill"] = prefill;
        state.functions["generate"] = {
            .inputs = {{"sequence", fixed({1, 1, 3})}, {"latent_init", fixed({1, 3})}, {"position", fixed({1})}},
            .outputs = {},
            .run = [step](const platform::FeatureProvider& inputs, platform::ModelState*) { return step(inputs); }};
        const std::size_t fusedAudio = options_.fusedAudioCount;
        state.functions["generate_decode"] = {
            .inputs = {{"sequence", fixed({1, 1, 3})}, {"latent_init", fixed({1, 3})}, {"position", fixed({1})},
                       {"phase", fixed({1, 4})}, {"conv_a", fixed({1, 2})}, {"conv_b", fixed({1})}},
            .outputs = {},
            .run = [step, decode, fusedAudio](const platform::FeatureProvider& inputs, platform::ModelState* state) {
                auto outputs = step(inputs);
                decode(inputs, outputs, fusedAudio);
                // The Mimi state counts the frames since it was last zeroed.
                auto mimi = state->buffer("mimi_kv");
                const float frames = platform::readFloats(*mimi)[0];
                platform::writeFloats(*mimi, std::vector<float>{frames + 1});
                outputs["audio"]->setValue(2, frames);
                return outputs;
            }};
        state.defaultFunction = "generate";
        platform::registerBuiltInModel(name_ + "-state", std::move(state));
        platform::writeBuiltInModelBundle(folder_ / "pocket_state.mlmodelc", name_ + "-state");

        BuiltInModel decoder;
        decoder.functions["main"] = {
            .inputs = {{"latent", fixed({1, 3})}, {"phase", fixed({1, 4})}, {"conv_a", fixed({1, 2})}, {"conv_b", fixed({1})}},
            .outputs = {{"audio", fixed({1, options_.audioCount})}, {"conv_a_out", fixed({1, 2})}},
            .run = [decode](const platform::FeatureProvider& inputs, platform::ModelState*) {
                BuiltInModel::Outputs outputs;
                decode(inputs, outputs, 8);
                return outputs;
            }};
        if (options_.decoderConvBOut) decoder.functions["main"].outputs["conv_b_out"] = fixed({1});
        platform::registerBuiltInModel(name_ + "-decoder", std::move(decoder));
        platform::writeBuiltInModelBundle(folder_ / "mimi_decoder.mlmodelc", name_ + "-decoder");
    }

    Options options_;
    std::string name_;
    testsupport::TemporaryFolder folder_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

template <typename Exception>
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& error) {
        return error.what();
    }
    return "";
}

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
    EXPECT_TRUE(pack.calls().validLens.empty());
    engine.prefill(rows(9), 9);
    auto& calls = pack.calls();
    EXPECT_EQ(calls.validLens, (std::vector<float>{4, 4, 1}));
    EXPECT_EQ(calls.positions, (std::vector<float>{0, 4, 8}));
    const auto& last = calls.conditionings[2];
    EXPECT_EQ(std::vector<float>(last.begin(), last.begin() + 4), (std::vector<float>{9, 9.25f, 9.5f, 9.75f}));
    EXPECT_TRUE(std::all_of(last.begin() + 4, last.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(engine.position(), 9);
    const auto snapshot = engine.captureSnapshot();
    EXPECT_EQ(platform::floatFromFloat16(snapshot.kBuffers[0][8 * 2]), 9.0f);  // slot 8 holds row 9

    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prefill(rows(24), 24); }),
              "Processing failed: PocketTTS small: conditioning (9 + 24) exceeds the 32-slot KV cache");
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prefill(rows(2), 3); }),
              "Processing failed: PocketTTS small: conditioning holds 8 values, 3 rows need 12");
    engine.prefill(rows(23), 23);  // fills the cache exactly
    EXPECT_EQ(engine.position(), 32);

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
        for (int f = 0; f < 10; ++f) frames.push_back(engine.generateDecodeFrame(std::vector<float>{1, 2}, std::vector<float>{0.5f, 0, 0, 9}));
        const auto& calls = pack.calls();
        EXPECT_EQ(calls.phases, (std::vector<int>{0, 1, 2, 3, 2, 3, 2, 3, 2, 3}));
        for (int f = 0; f < 10; ++f) {
            EXPECT_EQ(calls.convAInputs[f], (std::vector<float>{static_cast<float>(f), static_cast<float>(f)}));
            if (f > 0) {
                EXPECT_EQ(calls.convAInputArrays[f], calls.convAOutputArrays[f - 1]);  // handed on, not copied
            }
        }
        EXPECT_EQ(frames[3].latent, (std::vector<float>{6, 2, 0}));  // sequence padded, noise cut
        EXPECT_EQ(frames[3].audio.size(), 8u);
        EXPECT_EQ(frames[3].eosLogit, 5);  // element 0 of "is_eos": the position
        EXPECT_EQ(engine.position(), 12);
        EXPECT_EQ(engine.mimiFrame(), 10);
        EXPECT_EQ(platform::readFloats(*engine.convState("conv_b")), std::vector<float>{10});

        engine.beginUtterance();
        EXPECT_EQ(platform::readFloats(*engine.convState("conv_a")), (std::vector<float>{0, 0}));
        EXPECT_EQ(engine.mimiFrame(), 0);
        EXPECT_EQ(engine.position(), 12);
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
    engine.prefill(rows(31), 31);
    engine.generateDecodeFrame({}, {});
    EXPECT_EQ(engine.position(), 32);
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
    std::vector<float> special{1.0f + 0x1p-11f, 1.0f + 0x3p-11f, 0x1p-24f, 0x1p-25f, 0x3p-26f, 65504.0f, 65520.0f, 1e10f,
                               -std::numeric_limits<float>::infinity(), -0.0f, 0x1p-15f, 3.14159f};
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    PocketTtsSmallVoice voice{"v", {}, {}, 32};
    for (int layer = 0; layer < 2; ++layer) {
        std::vector<float> keys = special, values(20);
        while (keys.size() < 70) keys.push_back(normal(random));  // longer than a buffer
        for (float& v : values) v = normal(random);               // shorter
        voice.kLayers.push_back(keys);
        voice.vLayers.push_back(values);
    }
    testsupport::TemporaryFolder folder;
    std::string bytes;
    for (const auto* layers : {&voice.kLayers, &voice.vLayers})
        for (const auto& layer : *layers) {
            std::string padded(64 * 4, '\0');
            std::memcpy(padded.data(), layer.data(), std::min<std::size_t>(layer.size(), 64) * 4);
            bytes += padded;
        }
    testsupport::writeFile(folder / "voice.f32", bytes);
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
    snapshot.kBuffers[0].pop_back();
    EXPECT_EQ(failure<Error>([&] { engine.reset(snapshot); }), "PocketTTS small: state buffer 'k_cache0' has 64 elements, expected 63");
    EXPECT_EQ(engine.position(), 0);
    snapshot.kBuffers.pop_back();
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.reset(snapshot); }),
              "Processing failed: PocketTTS small: snapshot holds 1 K and 2 V layers, the model has 2");

    TinyPack single(Options{.kType = MultiArrayDataType::float32});
    auto floatEngine = single.engine(Precision::fp16Fused);
    EXPECT_EQ(failure<Error>([&] { floatEngine.resetToZero(); }), "PocketTTS small: state buffer 'k_cache0' is not fp16");
    EXPECT_EQ(failure<Error>([&] { floatEngine.captureSnapshot(); }), "PocketTTS small: state buffer 'k_cache0' is not fp16");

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
        const auto split = PocketTtsSmallModels::load(pack.path(), platform::ComputeUnits::cpuAndGPU, Precision::fp32);
        EXPECT_EQ(split.mimiDecoder->configuration().computeUnits, platform::ComputeUnits::cpuOnly);
        EXPECT_EQ(split.generate->configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
        auto noDecoder = split;
        noDecoder.mimiDecoder.reset();
        EXPECT_EQ(failure<Error>([&] { PocketTtsSmallEngine(noDecoder, pack.constants()); }),
                  "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded");
    }
    TinyPack wide(Options{.audioCount = 9});
    EXPECT_EQ(failure<Error>([&] { wide.engine(Precision::fp32); }), "PocketTTS small: output 'audio' has 9 elements, expected 8");
    TinyPack missing(Options{.decoderConvBOut = false});
    EXPECT_EQ(failure<Error>([&] { missing.engine(Precision::fp32); }), "PocketTTS small: mimi_decoder input 'conv_b_out' is not a multi-array");
    TinyPack longer(Options{.fusedAudioCount = 12});
    EXPECT_EQ(longer.engine(Precision::fp16Fused).generateDecodeFrame({}, {}).audio.size(), 8u);
    TinyPack shorter(Options{.fusedAudioCount = 6});
    auto engine = shorter.engine(Precision::fp16Fused);
    EXPECT_EQ(failure<Error>([&] { engine.generateDecodeFrame({}, {}); }), "PocketTTS small: output 'audio' has 6 elements, expected 8");
    EXPECT_EQ(engine.mimiFrame(), 1);  // the frame had advanced before its audio was read
}

}  // namespace
}  // namespace sonavel
