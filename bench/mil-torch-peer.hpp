#pragma once
// What the model benchmarks share: one input of random values (named weight x) through a
// written bundle, timed by the benchmark, then torch's run of the same weights in the same
// process's minutes. The torch script puts its result in outputs['y'] and its time, from
// best(f), in outputs['ms'], and on all cores in outputs['msAll']: counters torchMs,
// torchAllThreadsMs and maxDifference (of the two results). Ours runs on QUILLBAY_ML_THREADS.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace milbench {

inline void predictAgainstTorch(benchmark::State& state, const std::filesystem::path& bundle, miltest::NamedWeights& weights,
                                std::vector<std::int64_t> inputShape, const std::string& output, const char* torchScript) {
    const auto model = platform::Model::load(bundle);
    auto& x = weights.add("x", std::move(inputShape), 1.0f);
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(x)}});
    std::vector<float> result;
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        result = platform::readFloats(*outputs.requiredFeature(output));
        benchmark::DoNotOptimize(result);
    }
    const auto peer = miltest::runTimedTorch(torchScript, weights.arrays);
    state.counters["torchMs"] = peer.count("ms") ? peer.at("ms").values[0] : -1;
    state.counters["torchAllThreadsMs"] = peer.count("msAll") ? peer.at("msAll").values[0] : -1;
    state.counters["maxDifference"] = peer.count("y") ? miltest::maxDifference(result, peer.at("y").values) : -1;
}

}  // namespace milbench
