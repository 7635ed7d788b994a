// One 15 s window through the offline TDT recogniser's whole pipeline (array cache,
// preprocessor, encoder choice, greedy decoding, token timings) on synthetic models that
// cost nothing and hand back prepared outputs, against a bare loop making the same
// model calls with the same inputs. Both report the realtime multiple (audio seconds per
// second of work); their ratio is what the pipeline itself costs.

#include <atomic>
#include <memory>

#include <benchmark/benchmark.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "support/support.hpp"

namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using sonavel::AsrModelVersion;

constexpr double windowSeconds = 15.0;
constexpr std::size_t encoderFrames = 188;
constexpr int tokenEvery = 3;  // a token every third frame: 62 tokens in the window

std::shared_ptr<MultiArray> filled(MultiArray::Shape shape, MultiArrayDataType type, double value) {
    auto array = MultiArray::make(std::move(shape), type);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

struct Calls {
    std::atomic<int> decoder{0};
    std::atomic<int> joint{0};
};

// Prepared outputs: the mel, the encoder output (element 0 of frame f is its token, or -1),
// one projection per token, and the joint's scalars.
struct Prepared {
    std::shared_ptr<MultiArray> mel = filled({1, 128, 1501}, MultiArrayDataType::float32, 0.1);
    std::shared_ptr<MultiArray> melLength = filled({1}, MultiArrayDataType::int32, 1501);
    std::shared_ptr<MultiArray> encoder = MultiArray::make({1, 1024, encoderFrames}, MultiArrayDataType::float32);
    std::shared_ptr<MultiArray> encoderLength = filled({1}, MultiArrayDataType::int32, double(encoderFrames));
    std::shared_ptr<MultiArray> state = filled({2, 1, 640}, MultiArrayDataType::float32, 0.0);
    std::vector<std::shared_ptr<MultiArray>> projections;  // by token id, 0 to 8192
    std::shared_ptr<MultiArray> one = filled({1, 1, 1}, MultiArrayDataType::int32, 1);
    std::shared_ptr<MultiArray> probability = filled({1, 1, 1}, MultiArrayDataType::float32, 0.9);
    std::vector<std::shared_ptr<MultiArray>> tokens;  // token_id arrays by id
    Calls calls;

    Prepared() {
        for (std::size_t f = 0; f < encoderFrames; ++f) encoder->setValue(f, f % tokenEvery == 0 ? double(f) : -1.0);
        for (int id = 0; id <= 8192; ++id) {
            projections.push_back(filled({1, 640, 1}, MultiArrayDataType::float32, double(id)));
            tokens.push_back(filled({1, 1, 1}, MultiArrayDataType::int32, double(id)));
        }
    }
};

Prepared& prepared() {
    static Prepared instance;
    return instance;
}

BuiltInModel model(BuiltInModel::Run run) {
    BuiltInModel built;
    built.functions["main"].run = std::move(run);
    return built;
}

struct Fixture {
    testsupport::TemporaryFolder folder;
    sonavel::AsrModels models = make();

    sonavel::AsrModels make() {
        auto& p = prepared();
        platform::registerBuiltInModel("bench-preprocessor", model([&p](const FeatureProvider&, platform::ModelState*) {
                                           return BuiltInModel::Outputs{{"mel", p.mel}, {"mel_length", p.melLength}};
                                       }));
        BuiltInModel encoder = model([&p](const FeatureProvider&, platform::ModelState*) {
            return BuiltInModel::Outputs{{"encoder", p.encoder}, {"encoder_length", p.encoderLength}};
        });
        encoder.functions["main"].inputs["mel"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 128, 1501})};
        platform::registerBuiltInModel("bench-encoder", std::move(encoder));
        platform::registerBuiltInModel("bench-decoder", model([&p](const FeatureProvider& inputs, platform::ModelState*) {
                                           ++p.calls.decoder;
                                           const int token = inputs.requiredFeature("targets")->data<std::int32_t>()[0];
                                           return BuiltInModel::Outputs{{"decoder", p.projections[std::size_t(token)]},
                                                                        {"h_out", p.state}, {"c_out", p.state}};
                                       }));
        platform::registerBuiltInModel("bench-joint", model([&p](const FeatureProvider& inputs, platform::ModelState*) {
                                           ++p.calls.joint;
                                           const float frame = inputs.requiredFeature("encoder_step")->data<float>()[0];
                                           const float fed = inputs.requiredFeature("decoder_step")->data<float>()[0];
                                           const bool emit = frame >= 0 && frame != fed;
                                           return BuiltInModel::Outputs{{"token_id", p.tokens[emit ? std::size_t(frame) : 8192]},
                                                                        {"token_prob", p.probability},
                                                                        {"duration", p.one}};
                                       }));
        for (const auto& [name, file] : {std::pair{"bench-preprocessor", "Preprocessor.mlmodelc"}, std::pair{"bench-encoder", "Encoder.mlmodelc"},
                                         std::pair{"bench-decoder", "Decoder.mlmodelc"}, std::pair{"bench-joint", "JointDecisionv3.mlmodelc"}}) {
            platform::writeBuiltInModelBundle(folder / file, name);
        }
        const auto load = [&](const char* file) { return platform::Model::load(folder / file); };
        sonavel::TokenVocabulary vocabulary;
        for (int id = 0; id < 8192; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
        return sonavel::AsrModels{load("Encoder.mlmodelc"), load("Preprocessor.mlmodelc"), load("Decoder.mlmodelc"),
                                  load("JointDecisionv3.mlmodelc"), std::nullopt, {}, sonavel::AsrModels::defaultConfiguration(),
                                  std::move(vocabulary), AsrModelVersion::v3};
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Calls one pass makes, counted on the first pass.
std::pair<int, int> callsPerWindow = {0, 0};

void Pipeline(benchmark::State& state) {
    const sonavel::AsrManager manager({}, fixture().models);
    const std::vector<float> samples(240000, 0.01f);
    int decoderBefore = prepared().calls.decoder;
    int jointBefore = prepared().calls.joint;
    std::size_t tokens = 0;
    for (auto _ : state) {
        sonavel::TdtDecoderState decoderState(2);
        const auto result = manager.executeMLInferenceWithTimings(samples, std::nullopt, std::nullopt, decoderState, {});
        const auto& h = result.hypothesis;
        const auto timings = manager.createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
        tokens = timings.size();
        benchmark::DoNotOptimize(timings.data());
        if (callsPerWindow.first == 0) {
            callsPerWindow = {prepared().calls.decoder - decoderBefore, prepared().calls.joint - jointBefore};
        }
    }
    state.counters["realtime"] = benchmark::Counter(windowSeconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tokens"] = double(tokens);
    state.counters["decoder_calls"] = callsPerWindow.first;
    state.counters["joint_calls"] = callsPerWindow.second;
}
BENCHMARK(Pipeline)->Unit(benchmark::kMillisecond);

// The same model calls with prepared inputs and nothing around them.
void BareCalls(benchmark::State& state) {
    if (callsPerWindow.first == 0) {
        state.SkipWithError("run Pipeline first");
        return;
    }
    const auto& models = fixture().models;
    const platform::DictionaryFeatureProvider audio({{"audio_signal", filled({1, 240000}, MultiArrayDataType::float32, 0.01)},
                                                     {"audio_length", filled({1}, MultiArrayDataType::int32, 240000)}});
    const platform::DictionaryFeatureProvider mel({{"mel", prepared().mel}, {"mel_length", prepared().melLength}});
    const platform::DictionaryFeatureProvider step({{"targets", filled({1, 1}, MultiArrayDataType::int32, 8192)},
                                                    {"target_length", filled({1}, MultiArrayDataType::int32, 1)},
                                                    {"h_in", prepared().state}, {"c_in", prepared().state}});
    const platform::DictionaryFeatureProvider joint({{"encoder_step", filled({1, 1024, 1}, MultiArrayDataType::float32, -1)},
                                                     {"decoder_step", filled({1, 640, 1}, MultiArrayDataType::float32, 0)}});
    for (auto _ : state) {
        benchmark::DoNotOptimize(models.preprocessor.prediction(audio));
        benchmark::DoNotOptimize(models.encoder->prediction(mel));
        for (int i = 0; i < callsPerWindow.first; ++i) benchmark::DoNotOptimize(models.decoder.prediction(step));
        for (int i = 0; i < callsPerWindow.second; ++i) benchmark::DoNotOptimize(models.joint.prediction(joint));
    }
    state.counters["realtime"] = benchmark::Counter(windowSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BareCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
