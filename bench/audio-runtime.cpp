// Throughput of the speech package's audio runtime on one hour of 48 kHz stereo audio:
// log-mel frames per second, conversion of whole files and arrays to 16 kHz mono, and the
// file-backed source. Log-mel is measured against its peer in the same iterations, the two in
// turn: a minimal log-mel of FFTW3's r2c transform and only each band's non-zero weights
// (counter ofPeer: its time over ours). Peak memory is the process's resident high-water mark
// since its case began (each case starts it afresh; nan where the kernel cannot), so a case
// run after another reports its own. Pages of a mapped source count as resident once read.

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "bench-report.hpp"
#include "platform/host/host-facts.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "sonavel/shared/audio-source-factory.hpp"
#include "support/audio-tools.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace {

constexpr double hourSeconds = 3600;

const int described = benchreport::describe(
    "logMelFrames: a minimal FFTW3 log-mel of the same minute (ofPeer, its time over ours); the conversions and the "
    "file-backed source have none (xRealtime, audio seconds per second)",
    "logMelFrames: totals over Google Benchmark's iterations (at least 2 s); the others: one pass of the hour; peakRssMB: the "
    "case's own resident peak",
    "1");

// The resident peak since the case called startPeak().
double peakResidentMegabytes() {
    const auto peak = platform::currentProcessMemory().peakResidentBytes;
    return peak ? double(*peak) / (1024.0 * 1024.0) : std::nan("");
}

bool peakStarted = false;
void startPeak() { peakStarted = platform::resetPeakResident(); }
double casePeakMegabytes() { return peakStarted ? peakResidentMegabytes() : std::nan(""); }

// One hour made once per process: a different sweep on each channel, as WAV and as AAC
// in M4A (the recorder's format). Temporary files of the benchmarks go there too.
struct HourOfAudio {
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable temporary{"TMPDIR", folder.path().string()};
    std::filesystem::path wav = folder / "hour.wav";
    std::filesystem::path m4a = folder / "hour.m4a";

    HourOfAudio() {
        testsupport::runTool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth", "3600", "sine",
                              "200:3000", "sine", "300:5000", "vol", "0.3"});
        testsupport::runTool({"ffmpeg", "-v", "error", "-i", wav.string(), "-c:a", "aac", "-b:a", "128k", m4a.string()});
    }
    static HourOfAudio& shared() {
        static HourOfAudio instance;
        return instance;
    }
};

void reportHour(benchmark::State& state) {
    state.counters["xRealtime"] = benchmark::Counter(hourSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peakRssMB"] = casePeakMegabytes();
}

// A minute of a 440 Hz tone with a faint second tone, at 16 kHz.
std::vector<float> testMinute() {
    std::vector<float> minute(16000 * 60);
    for (std::size_t i = 0; i < minute.size(); ++i) {
        minute[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 440 * double(i) / 16000) + 0.1 * std::sin(double(i) * 0.37));
    }
    return minute;
}

// The peer: the project defaults (16 kHz, 512-point DFT, hop 160, 400-sample Hann window,
// 128 Slaney bands, pre-emphasis 0.97, centre padding) with nothing but FFTW3 and loops.
class FftwLogMel {
public:
    FftwLogMel() {
        const sonavel::AudioMelSpectrogram reference;
        window_ = reference.getHannWindow();
        for (const auto& row : reference.getFilterbank()) {
            int first = 0, last = bins - 1;
            while (first < bins && row[first] == 0) ++first;
            while (last >= first && row[last] == 0) --last;
            bands_.push_back({first, std::vector<float>(row.begin() + first, row.begin() + last + 1)});
        }
        frame_ = fftwf_alloc_real(nFFT);
        spectrum_ = fftwf_alloc_complex(bins);
        plan_ = fftwf_plan_dft_r2c_1d(nFFT, frame_, spectrum_, FFTW_MEASURE);
    }
    ~FftwLogMel() {
        fftwf_destroy_plan(plan_);
        fftwf_free(spectrum_);
        fftwf_free(frame_);
    }
    // The band-major frames of the samples; their count.
    std::size_t operator()(const std::vector<float>& samples) {
        if (padded_.size() != samples.size() + nFFT) padded_.assign(samples.size() + nFFT, 0.0f);  // the zeros around stay
        padded_[nFFT / 2] = samples[0];
        for (std::size_t m = 1; m < samples.size(); ++m) padded_[nFFT / 2 + m] = samples[m] - 0.97f * samples[m - 1];
        const std::size_t count = (padded_.size() - win) / hop + 1;
        std::vector<float> mel(count * bands_.size());
        std::fill(frame_, frame_ + nFFT, 0.0f);
        for (std::size_t t = 0; t < count; ++t) {
            for (int k = 0; k < win; ++k) frame_[offset + k] = padded_[t * hop + offset + k] * window_[k];
            fftwf_execute(plan_);
            for (int k = 0; k < bins; ++k) power_[k] = spectrum_[k][0] * spectrum_[k][0] + spectrum_[k][1] * spectrum_[k][1];
            for (std::size_t b = 0; b < bands_.size(); ++b) {
                float energy = 0;
                for (std::size_t k = 0; k < bands_[b].weights.size(); ++k) energy += bands_[b].weights[k] * power_[bands_[b].first + k];
                mel[b * count + t] = std::log(energy + 5.9604645e-8f);
            }
        }
        benchmark::DoNotOptimize(mel.data());
        return count;
    }

private:
    static constexpr int nFFT = 512, hop = 160, win = 400, bins = nFFT / 2 + 1, offset = (nFFT - win) / 2;
    struct Band {
        int first;
        std::vector<float> weights;
    };
    std::vector<float> window_;
    std::vector<Band> bands_;
    float* frame_;
    fftwf_complex* spectrum_;
    fftwf_plan plan_;
    std::vector<float> padded_;
    std::array<float, bins> power_{};
};

// Ours and the peer in turn in every iteration, so that both see the same machine.
void logMelFrames(benchmark::State& state) {
    const std::vector<float> minute = testMinute();
    sonavel::AudioMelSpectrogram mel;
    FftwLogMel peer;
    std::int64_t frames = 0;
    double oursSeconds = 0, peerSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto result = mel.computeFlat(minute);
        benchmark::DoNotOptimize(result.mel.data());
        frames += result.melLength;
        auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(peer(minute));
        auto end = std::chrono::steady_clock::now();
        oursSeconds += std::chrono::duration<double>(middle - start).count();
        peerSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["frames/s"] = double(frames) / oursSeconds;
    state.counters["peerFrames/s"] = double(frames) / peerSeconds;
    state.counters["ofPeer"] = peerSeconds / oursSeconds;
    state.counters["xRealtime"] = 60.0 * double(state.iterations()) / oursSeconds;
}
BENCHMARK(logMelFrames)->Unit(benchmark::kMillisecond)->MinTime(2);

void convertHourOfWav(benchmark::State& state) {
    auto& audio = HourOfAudio::shared();
    startPeak();
    sonavel::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(audio.wav);
        benchmark::DoNotOptimize(samples.data());
    }
    reportHour(state);
}
BENCHMARK(convertHourOfWav)->Iterations(1)->Unit(benchmark::kSecond);

void convertHourOfM4a(benchmark::State& state) {
    auto& audio = HourOfAudio::shared();
    startPeak();
    sonavel::AudioConverter converter;
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(audio.m4a);
        benchmark::DoNotOptimize(samples.data());
    }
    reportHour(state);
}
BENCHMARK(convertHourOfM4a)->Iterations(1)->Unit(benchmark::kSecond);

void convertHourArray(benchmark::State& state) {
    std::vector<float> hour(std::size_t(48000 * hourSeconds));
    for (std::size_t i = 0; i < hour.size(); ++i) hour[i] = 0.3f * float(std::sin(double(i) * 0.05));
    sonavel::AudioConverter converter;
    startPeak();
    for (auto _ : state) {
        auto samples = converter.resample(hour, 48000);
        benchmark::DoNotOptimize(samples.data());
    }
    reportHour(state);
}
BENCHMARK(convertHourArray)->Iterations(1)->Unit(benchmark::kSecond);

void diskBackedSourceOfM4a(benchmark::State& state) {
    auto& audio = HourOfAudio::shared();
    startPeak();
    sonavel::AudioSourceFactory factory;
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(audio.m4a, 16000);
        state.counters["peakRssAfterConversionMB"] = casePeakMegabytes();
        // Read the whole source back in 30-second windows, as a chunked recogniser does.
        std::vector<float> window(16000 * 30);
        for (std::int64_t offset = 0; offset < made.source.sampleCount(); offset += std::int64_t(window.size())) {
            made.source.copySamples(window.data(), offset, std::int64_t(window.size()));
            benchmark::DoNotOptimize(window.data());
        }
        made.source.cleanup();
    }
    reportHour(state);
}
BENCHMARK(diskBackedSourceOfM4a)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
