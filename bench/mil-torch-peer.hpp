#pragma once
// What the model benchmarks share: one input of random values (named weight x) through a
// written bundle, timed by the benchmark and as the peers are (one run, then the median of
// five: counter oursMs), then torch's run of the same weights in the same process's minutes.
// The torch script puts its result in outputs['y'] and its time, from median(f), in
// outputs['ms'], and on every processor the process may run on in outputs['msAll'], and ONNX
// Runtime's, from ort(f, [x]), in outputs['ortMs'] and outputs['ortAllMs']: counters torchMs,
// torchAllThreadsMs, ortMs, ortAllThreadsMs and maxDifference (of ours and torch's results).
// Ours runs on QUILLBAY_ML_THREADS, else on every processor the process may run on.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench-report.hpp"
#include "platform/ml/mil/pass-guard.hpp"
#include "platform/ml/mil/step-threads.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace milbench {

// The peers, statistic and threads of a benchmark timed against torch and ONNX Runtime.
inline int describeAgainstTorchAndOrt() {
    return benchreport::describe("torch (torchMs) and ONNX Runtime (ortMs) on the same weights, one thread, and on "
                                 "all (torchAllThreadsMs, ortAllThreadsMs)",
                                 "ours: up to 80 warm-up predictions (20 s at most), then one run and the median of "
                                 "five (oursMs; Time is the mean per iteration); the peers: one run, then the median of five",
                                 benchreport::modelPoolThreads() + " (run with QUILLBAY_ML_THREADS=1 to compare); "
                                 "the peers 1, and every processor in the affinity mask for the All counters");
}

// Runs a model's prediction f until the model has settled how it runs: the first
// predictions of a shape try each step on the pool and alone, the program with the graph's
// passes and without, and then a short plan whole on the pool and alone. As many runs as
// those trials take at most, or fewer once 20 s have gone.
template <class F>
void warmUp(F&& f) {
    constexpr std::size_t settling = platform::mil::PassGuard::mostRuns + platform::mil::StepThreads::mostTrialRuns;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < settling && (k == 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(20)); ++k) f();
}

// The median of times, the mean of the middle two of an even count; -1 if there are none or
// any is missing (negative).
inline double medianOf(std::vector<double> times) {
    if (times.empty() || std::ranges::any_of(times, [](double t) { return t < 0; })) return -1;
    std::ranges::sort(times);
    const std::size_t middle = times.size() / 2;
    return times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
}

// One run of f, then the median of five, in milliseconds: how every side is timed.
template <class F>
double medianMs(F&& f) {
    f();
    std::vector<double> times;
    for (int k = 0; k < 5; ++k) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return medianOf(std::move(times));
}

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
    warmUp([&] { benchmark::DoNotOptimize(model.prediction(features)); });
    state.counters["oursMs"] = medianMs([&] { benchmark::DoNotOptimize(model.prediction(features)); });
    const auto peer = miltest::runTimedTorch(torchScript, weights.arrays);
    const auto figure = [&](const char* name) { return peer.count(name) ? peer.at(name).values[0] : -1; };
    state.counters["torchMs"] = figure("ms");
    state.counters["torchAllThreadsMs"] = figure("msAll");
    state.counters["ortMs"] = figure("ortMs");
    state.counters["ortAllThreadsMs"] = figure("ortAllMs");
    state.counters["maxDifference"] = peer.count("y") ? miltest::maxDifference(result, peer.at("y").values) : -1;
}

}  // namespace milbench
