// Log-mel frames of 30 s of 16 kHz noise: the LFM3-Audio front end against the shared FFT
// front end (FFTW) on the same audio in the same run. Counters: milliseconds of each per
// 30 s, and their ratio (LFM3-Audio / shared).

#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace {

// Feeds one seeded noise buffer to two log-mel front ends, one after the other in each iteration,
// and sums the time of each separately. Taking turns exposes both to much the same machine load.
// The reported iteration time contains both, so only the counters separate them.
const int described = benchreport::describe("the shared FFT front end (AudioMelSpectrogram over FFTW) on the same 30 s (sharedFftMs)",
                                              "mean over 10 iterations, the two in turn in each",
                                              "1");

void logMel30Seconds(benchmark::State& state) {
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    // 30 s at 16000 samples per second is 480000 samples.
    std::vector<float> audio(480000);
    for (auto& sample : audio) sample = normal(random);

    // Both front ends are constructed before the loop, so their setup is not timed.
    const sonavel::LFM3AudioLogMel lfm3;
    sonavel::AudioMelSpectrogram::Configuration configuration;
    // 400 samples are 25 ms at 16 kHz. Fields not set here keep the defaults of the configuration.
    configuration.nFFT = 400;
    configuration.winLength = 400;
    configuration.preemph = 0;
    configuration.windowPeriodic = true;
    sonavel::AudioMelSpectrogram fft(configuration);

    double lfm3Seconds = 0, fftSeconds = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto ours = lfm3(audio);
        lfm3Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        const auto shared = fft.computeFlat(audio);
        fftSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames = ours.frames;
        benchmark::DoNotOptimize(shared.mel.data());
    }
    const double runs = double(state.iterations());
    state.counters["frames"] = double(frames);
    state.counters["lfm3Ms"] = lfm3Seconds * 1000 / runs;
    state.counters["sharedFftMs"] = fftSeconds * 1000 / runs;
    // A ratio of the two totals, so the number of runs cancels out; above 1 the LFM3-Audio front
    // end is the slower one.
    state.counters["lfm3OverSharedFft"] = lfm3Seconds / fftSeconds;
}

BENCHMARK(logMel30Seconds)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
