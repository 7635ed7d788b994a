// One hour of audio through the long-audio path of the offline TDT recogniser with 1, 2, 4
// and 8 workers. The synthetic encoder spends a fixed CPU time per window (the rest of the
// models cost nearly nothing), so the speed-up over one worker shows how well the pool
// overlaps windows; it is reported against the ideal (the worker count, bounded by the
// cores) in the same run.

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "support/support.hpp"

namespace {

using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr double encoderMilliseconds = 20;  // CPU time of one encoder call
constexpr std::int64_t hourSamples = 3600LL * 16000;
constexpr int tokenEvery = 6;  // frames

double threadCpuMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

std::shared_ptr<MultiArray> scalarArray(MultiArray::Shape shape, MultiArrayDataType type, double value) {
    auto array = MultiArray::make(std::move(shape), type);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

BuiltInModel model(BuiltInModel::Run run) {
    BuiltInModel built;
    built.functions["main"].run = std::move(run);
    return built;
}

// The audio holds a token id (1 to 1000) as the level of every sixth frame.
float levelOf(int id) { return float(id) / 1024.0f; }

struct Fixture {
    testsupport::TemporaryFolder folder;
    std::shared_ptr<MultiArray> state = scalarArray({2, 1, 640}, MultiArrayDataType::float32, 0);
    std::vector<std::shared_ptr<MultiArray>> projections;
    std::vector<std::shared_ptr<MultiArray>> tokenIds;
    std::shared_ptr<MultiArray> one = scalarArray({1, 1, 1}, MultiArrayDataType::int32, 1);
    std::shared_ptr<MultiArray> probability = scalarArray({1, 1, 1}, MultiArrayDataType::float32, 0.9);
    std::shared_ptr<const sonavel::ArrayAudioSampleSource> audio;
    std::optional<sonavel::AsrModels> models;

    Fixture() {
        for (int id = 0; id <= 1024; ++id) {
            projections.push_back(scalarArray({1, 640, 1}, MultiArrayDataType::float32, id));
            tokenIds.push_back(scalarArray({1, 1, 1}, MultiArrayDataType::int32, id));
        }
        std::vector<float> samples(std::size_t(hourSamples), 0.0f);
        for (std::int64_t f = 0, id = 1; (f + 1) * 1280 <= hourSamples; f += tokenEvery, id = id % 1000 + 1) {
            std::fill(samples.begin() + f * 1280, samples.begin() + (f + 1) * 1280, levelOf(int(id)));
        }
        audio = std::make_shared<sonavel::ArrayAudioSampleSource>(std::move(samples));

        platform::registerBuiltInModel("bench-hour-preprocessor", model([](const FeatureProvider& inputs, platform::ModelState*) {
            const auto signal = inputs.requiredFeature("audio_signal");
            const auto length = std::int64_t(inputs.requiredFeature("audio_length")->value(0));
            const std::size_t melFrames = signal->count() / 160 + 1;
            auto mel = MultiArray::make({1, 1, melFrames}, MultiArrayDataType::float32);
            const float* audio = signal->data<float>();
            for (std::size_t m = 0; m < melFrames && std::int64_t(m * 160) < length; ++m) mel->data<float>()[m] = audio[m * 160];
            return BuiltInModel::Outputs{{"mel", mel}, {"mel_length", scalarArray({1}, MultiArrayDataType::int32, double(length / 160 + 1))}};
        }));
        BuiltInModel encoder = model([](const FeatureProvider& inputs, platform::ModelState*) {
            const double begin = threadCpuMilliseconds();
            const auto mel = inputs.requiredFeature("mel");
            const auto melLength = std::int64_t(inputs.requiredFeature("mel_length")->value(0));
            const std::size_t frames = (mel->count() + 7) / 8;
            auto encoder = MultiArray::make({1, 1024, frames}, MultiArrayDataType::float32);
            for (std::size_t f = 0; f < frames; ++f) {
                const float level = std::int64_t(f * 8) < melLength ? mel->data<float>()[f * 8] : 0.0f;
                encoder->setValue(f, level > 0 ? std::round(level * 1024.0f) : -1.0);
            }
            volatile double sink = 0;
            while (threadCpuMilliseconds() - begin < encoderMilliseconds) sink = sink + 1;
            return BuiltInModel::Outputs{{"encoder", encoder}, {"encoder_length", scalarArray({1}, MultiArrayDataType::int32, double((melLength + 7) / 8))}};
        });
        // The inputs the pipeline hands an encoder are the ones it declares.
        encoder.functions["main"].inputs = {
            {"mel", {.multiArrayConstraint = platform::MultiArrayConstraint::ranged({{1, 1}, {1, 1}, {1, std::nullopt}})}},
            {"mel_length", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)}},
        };
        platform::registerBuiltInModel("bench-hour-encoder", std::move(encoder));
        platform::registerBuiltInModel("bench-hour-decoder", model([this](const FeatureProvider& inputs, platform::ModelState*) {
            const int token = inputs.requiredFeature("targets")->data<std::int32_t>()[0];
            return BuiltInModel::Outputs{{"decoder", projections[std::size_t(token)]}, {"h_out", state}, {"c_out", state}};
        }));
        platform::registerBuiltInModel("bench-hour-joint", model([this](const FeatureProvider& inputs, platform::ModelState*) {
            const float frame = inputs.requiredFeature("encoder_step")->data<float>()[0];
            const float fed = inputs.requiredFeature("decoder_step")->data<float>()[0];
            const bool emit = frame > 0 && frame != fed;
            return BuiltInModel::Outputs{{"token_id", tokenIds[emit ? std::size_t(frame) : 1024]}, {"token_prob", probability}, {"duration", one}};
        }));
        for (const auto& [name, file] : {std::pair{"bench-hour-preprocessor", "Preprocessor.mlmodelc"}, std::pair{"bench-hour-encoder", "Encoder.mlmodelc"},
                                         std::pair{"bench-hour-decoder", "Decoder.mlmodelc"}, std::pair{"bench-hour-joint", "JointDecision.mlmodelc"}}) {
            platform::writeBuiltInModelBundle(folder / file, name);
        }
        const auto load = [&](const char* file) { return platform::Model::load(folder / file); };
        sonavel::TokenVocabulary vocabulary;
        for (int id = 0; id < 1024; ++id) vocabulary[id] = "\u2581w" + std::to_string(id);
        models = sonavel::AsrModels{load("Encoder.mlmodelc"), load("Preprocessor.mlmodelc"), load("Decoder.mlmodelc"),
                                    load("JointDecision.mlmodelc"), std::nullopt, {}, sonavel::AsrModels::defaultConfiguration(),
                                    std::move(vocabulary), sonavel::AsrModelVersion::v2};
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double oneWorkerSeconds = 0;

void Hour(benchmark::State& state) {
    const int workers = int(state.range(0));
    sonavel::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    const sonavel::AsrManager manager(config, fixture().models);
    const sonavel::ChunkProcessor processor(fixture().audio, hourSamples);
    double seconds = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = processor.process(manager, start);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(seconds);
    }
    if (workers == 1) oneWorkerSeconds = seconds;
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    state.counters["workers"] = workers;
    state.counters["cores"] = cores;
    state.counters["tokens"] = double(tokens);
    state.counters["realtime"] = 3600.0 / seconds;
    state.counters["speedup"] = oneWorkerSeconds > 0 ? oneWorkerSeconds / seconds : 0;
    state.counters["ideal"] = std::min<double>(workers, cores);
}
BENCHMARK(Hour)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
