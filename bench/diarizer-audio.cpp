// Reading one channel of a one-hour stereo M4A as 16 kHz mono samples, against the ffmpeg
// command line doing the same in the same run. Run one benchmark per process to read its
// peak memory, e.g.:
//   /usr/bin/time -v build/bin/bench-diarizer-audio --benchmark_filter=DiarizerAudio

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench-report.hpp"
#include "platform/host/host-facts.hpp"
#include "support/support.hpp"
#include "transcription/diarizer-audio.hpp"

namespace {

const int described = benchreport::describe("the ffmpeg command line doing the same (FfmpegOneChannel)",
                                              "one pass of the hour; peak_MB: the case's own resident peak",
                                              "1 (ffmpeg's row: its own threads)");

namespace fs = std::filesystem;

struct Recording {
    testsupport::TemporaryFolder folder;
    fs::path file = folder / "hour.m4a";
    Recording() {
        const auto made = testsupport::runCommand(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3600",
             "-f", "lavfi", "-i", "anoisesrc=sample_rate=48000:duration=3600:amplitude=0.1", "-filter_complex",
             "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]", "-map", "[a]", "-c:a", "aac", "-b:a", "128k", file.string()});
        if (made.status != 0) throw std::runtime_error(made.error);
    }
};

const Recording& recording() {
    static const Recording made;
    return made;
}

// The resident peak since the case began (nan where the kernel cannot reset it).
double peakMegabytes(bool reset) {
    const auto peak = platform::currentProcessMemory().peakResidentBytes;
    return reset && peak ? double(*peak) / (1024.0 * 1024.0) : std::nan("");
}

void DiarizerAudioOneChannel(benchmark::State& state) {
    const auto& input = recording();
    const bool reset = platform::resetPeakResident();
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto channel = transcription::DiarizerAudio::monoSamples(0, input.file, 16000);
        samples = channel ? channel->size() : 0;
        benchmark::DoNotOptimize(samples);
    }
    state.counters["samples"] = double(samples);
    state.counters["peak_MB"] = peakMegabytes(reset);
}
BENCHMARK(DiarizerAudioOneChannel)->Unit(benchmark::kMillisecond)->Iterations(1);

void FfmpegOneChannel(benchmark::State& state) {
    const auto& input = recording();
    for (auto _ : state) {
        const auto result = testsupport::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", input.file.string(), "-af",
                                                     "pan=mono|c0=c0", "-ar", "16000", "-f", "f32le", "-"});
        if (result.status != 0) state.SkipWithError(result.error.c_str());
        state.counters["samples"] = double(result.output.size() / sizeof(float));
    }
}
BENCHMARK(FfmpegOneChannel)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
