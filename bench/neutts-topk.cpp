// NeuTTS's top-k draw over 2^18 rising logits at k = 50 (the worst case of its one pass: every
// logit replaces a slot and rescans them), against std::partial_sort of a copy of the same
// logits in the same run. Counters: nanoseconds per token of each.

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "sonavel/tts/shared/seeded-random.hpp"

namespace {

constexpr std::size_t logitCount = std::size_t{1} << 18;
constexpr int candidates = 50;

std::vector<float> risingLogits() {
    std::vector<float> logits(logitCount);
    for (std::size_t i = 0; i < logitCount; ++i) logits[i] = static_cast<float>(i) * 1e-4f;
    return logits;
}

void topKDraw(benchmark::State& state) {
    const auto logits = risingLogits();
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
BENCHMARK(topKDraw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
