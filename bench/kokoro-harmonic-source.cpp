// The version 3 harmonic source (waveform and spectrum) for a 200-frame chunk (400 F0 values,
// the largest decoder bucket of the published asset folders) and for 4000 F0 values (1.2 M
// samples, the most it accepts), each against a numpy implementation of the same formulas
// timed in the same run: counters oursMs and numpyMs, each the quickest of its runs (five of
// numpy's), and their ratio.

#include <chrono>
#include <random>
#include <sstream>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-native-source.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace {

// Makes a repeatable pitch curve, runs the native source over it in the benchmark loop, then
// writes the same curve to a file for a Python process that times the numpy version. Both sides
// keep their minimum rather than a mean, so a run disturbed by other load does not shift the
// result. The two draw their weights from different generators, so their times can be compared but
// their output values cannot.
const int described = benchreport::describe("numpy on the same formulas (numpyMs, ratio ours / numpy)",
                                              "the quickest of each side's runs (five of numpy's)",
                                              "1 (numpy may use every processor of the mask)");

using sonavel::KokoroAneV3NativeSource;

// Reads raw float32 pitch values from the file named by its argument, calls source() once untimed,
// then prints the best of the timed calls in milliseconds as its only output. The strided view
// takes 20-sample windows every 5 samples without copying: 400 pitch values give N = 120000,
// padded to 120020, and T = 24001 windows, the last starting at 120000 and ending exactly at the
// padded length. Changing the padding or T alone would make the view read past the array.
constexpr const char* numpySource = R"(
import sys, time
import numpy as np
f32 = np.float32
rng = np.random.default_rng(1)
w = rng.normal(0, 0.3, 9).astype(f32); bias = f32(0.01)
basis = rng.normal(0, 0.3, (22, 20)).astype(f32)
f0 = np.fromfile(sys.argv[1], dtype=f32)
def source():
    C = len(f0); N = 300 * C
    pos = (np.arange(N).astype(f32) + f32(0.5)) * f32(0.0033333334) - f32(0.5)
    pos = np.maximum(np.minimum(pos, f32(C - 1)), f32(0))
    i = pos.astype(np.int64); i1 = np.minimum(i + 1, C - 1); t = pos - i.astype(f32)
    u = (f0 > f32(10)).astype(f32); a = (u * f32(0.003) + (f32(1) - u) * f32(0.033333335)) * f32(0.01)
    acc = np.full(N, bias, dtype=f32)
    for h in range(1, 10):
        r = (f0 * f32(h)) / f32(24000)
        s = np.zeros(C, dtype=f32)
        for _ in range(300): s = s + r
        phi = np.cumsum((s / f32(300)).astype(np.float64)).astype(f32) * f32(6.2831855) * f32(300)
        theta = (f32(1) - t) * phi[i] + t * phi[i1]
        acc = acc + w[h - 1] * (np.repeat(a, 300) + np.repeat(u, 300) * (np.sin(theta) * f32(0.1)))
    wave = np.tanh(acc)
    padded = np.concatenate([np.full(10, wave[0], dtype=f32), wave, np.full(10, wave[-1], dtype=f32)])
    T = N // 5 + 1
    M = np.lib.stride_tricks.as_strided(padded, shape=(20, T), strides=(4, 20))
    S = basis @ M
    im = S[11:].copy(); im[0] = 0; im[10] = 0
    return np.sqrt(S[:11] ** 2 + im ** 2 + f32(1e-14)), np.arctan2(im, S[:11])
source()
best = 1e9
for _ in range(5):
    start = time.perf_counter(); source(); best = min(best, time.perf_counter() - start)
print(best * 1000)
)";

// The fixed seed gives the same curve for the same count. Indices 0 to 2 of each 17 are zero, so
// the source meets both sides of the threshold of 10 that the numpy script applies; the others lie
// between 80 and 300.
std::vector<float> pitch(std::size_t count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> hertz(80.0f, 300.0f);
    std::vector<float> f0(count);
    for (std::size_t k = 0; k < count; ++k) f0[k] = k % 17 < 3 ? 0.0f : hertz(random);
    return f0;
}

// The weights and bases are random but seeded, with the same spread of 0.3 and bias of 0.01 as in
// the numpy script.
KokoroAneV3NativeSource source() {
    std::mt19937 random(1);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    KokoroAneV3NativeSource::Parameters p;
    for (auto& v : p.linearWeights) v = normal(random);
    p.linearBias = 0.01f;
    for (auto& v : p.realBasis) v = normal(random);
    for (auto& v : p.imagBasis) v = normal(random);
    return KokoroAneV3NativeSource(p);
}

double numpyMilliseconds(const std::vector<float>& f0) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFloats(folder / "f0.f32", f0);
    const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, (folder / "f0.f32").string()});
    // A failed Python run, for instance without numpy installed, yields -1, which then shows as
    // numpyMs and makes the ratio negative instead of stopping the benchmark.
    if (run.status != 0) return -1;
    return std::stod(run.output);
}

void harmonicSource(benchmark::State& state) {
    const auto f0 = pitch(static_cast<std::size_t>(state.range(0)));
    const auto native = source();
    double quickest = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The waveform is computed inside the timed span too, because the numpy source() also
        // covers both steps.
        auto spectrum = native.spectrum(native.waveform(f0));
        benchmark::DoNotOptimize(spectrum.data());
        quickest = std::min(quickest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Runs after the state loop, so the Python process adds nothing to the benchmark's own time.
    const double numpyMs = numpyMilliseconds(f0);
    state.counters["oursMs"] = quickest;
    state.counters["numpyMs"] = numpyMs;
    state.counters["ratio"] = quickest / numpyMs;
    // Each pitch value stands for 300 samples: 400 values make 120000, and 4000 make 1200000.
    state.counters["samples"] = static_cast<double>(300 * f0.size());
}

BENCHMARK(harmonicSource)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
