// NeuTTS's top-k draw over 2^18 logits at k = 50, rising (every logit replaces a slot) and drawn
// at random (as a model's are: few replace one), against std::partial_sort of a copy of the same
// logits in the same run. Counters: nanoseconds per token of each.

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace {

const int described = benchreport::describe("std::partial_sort of a copy of the same logits",
                                              "mean time per iteration over Google Benchmark's automatic iteration count",
                                              "1");

constexpr std::size_t logitCount = std::size_t{1} << 18;
constexpr int candidates = 50;

std::vector<float> makeLogits(bool rising) {
    std::vector<float> logits(logitCount);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (std::size_t i = 0; i < logitCount; ++i) logits[i] = rising ? static_cast<float>(i) * 1e-4f : normal(random);
    return logits;
}

void topKDraw(benchmark::State& state) {
    const auto logits = makeLogits(state.range(0) != 0);
    sonavel::SplitMix64 rng(42);
    std::vector<float> copy;
    double sampled = 0, sorted = 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sonavel::sampleTopK(logits, candidates, 1.0f, std::nullopt, rng));
        const auto middle = std::chrono::steady_clock::now();
        copy = logits;
        std::partial_sort(copy.begin(), copy.begin() + candidates, copy.end(), std::greater<>());
        benchmark::DoNotOptimize(copy.data());
        const auto end = std::chrono::steady_clock::now();
        sampled += std::chrono::duration<double, std::nano>(middle - start).count();
        sorted += std::chrono::duration<double, std::nano>(end - middle).count();
        ++tokens;
    }
    state.counters["sampleTopK_ns_per_token"] = sampled / double(tokens);
    state.counters["partial_sort_ns_per_token"] = sorted / double(tokens);
}
BENCHMARK(topKDraw)->ArgName("rising")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
