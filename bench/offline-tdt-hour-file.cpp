// A one-hour audio file through the offline TDT recogniser's file entry point, with
// synthetic models that cost next to nothing: the file goes the disk-backed road (a
// temporary 16 kHz sample file read window by window), so the peak resident memory of the
// run stays far below the size of the decoded samples (230.4 MB), which is reported beside
// it, with the realtime multiple, in the same run.

#include <chrono>
#include <cstring>
#include <fstream>

#include <benchmark/benchmark.h>

#include "platform/files/files.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/system-info.hpp"
#include "tdt-hour-models.hpp"

namespace {

// The scripted hour as 16-bit mono WAV at 16 kHz, written block by block.
void writeHourWav(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    const auto put = [&](auto value) { out.write(reinterpret_cast<const char*>(&value), sizeof value); };
    const auto dataBytes = std::uint32_t(bench::hourSamples * 2);
    out.write("RIFF", 4);
    put(std::uint32_t(36 + dataBytes));
    out.write("WAVEfmt ", 8);
    put(std::uint32_t(16));
    put(std::uint16_t(1));  // PCM
    put(std::uint16_t(1));
    put(std::uint32_t(16000));
    put(std::uint32_t(32000));
    put(std::uint16_t(2));
    put(std::uint16_t(16));
    out.write("data", 4);
    put(dataBytes);
    std::vector<std::int16_t> block(16000);
    for (std::int64_t start = 0; start < bench::hourSamples; start += std::int64_t(block.size())) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::int16_t(std::lround(bench::hourSample(start + std::int64_t(i)) * 32768.0f));
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
    }
}

// Starts the kernel's resident peak (VmHWM) afresh from the current size.
void resetResidentPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void HourFile(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "hour.wav";
    writeHourWav(file);
    bench::HourModels hour(0, "bench-hour-file");
    sonavel::ASRConfig config;
    config.parallelChunkConcurrency = int(state.range(0));
    sonavel::AsrManager manager(config, hour.models);
    double seconds = 0;
    std::size_t tokens = 0;
    std::uint64_t baseline = 0;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        resetResidentPeak();
        baseline = sonavel::SystemInfo::currentResidentMemoryBytes().value_or(0);
        const auto start = std::chrono::steady_clock::now();
        sonavel::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(file, decoderState);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = sonavel::SystemInfo::peakResidentMemoryBytes().value_or(0);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(seconds);
    }
    const double decodedBytes = double(bench::hourSamples) * sizeof(float);
    state.counters["workers"] = double(state.range(0));
    state.counters["tokens"] = double(tokens);
    state.counters["expectedTokens"] = double(bench::hourTokens());
    state.counters["realtime"] = 3600.0 / seconds;
    state.counters["peakRssMB"] = double(peak) / 1e6;
    state.counters["rssGrowthMB"] = double(peak - std::min(peak, baseline)) / 1e6;
    state.counters["decodedSamplesMB"] = decodedBytes / 1e6;
    state.counters["peakOverDecoded"] = double(peak) / decodedBytes;
}
BENCHMARK(HourFile)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
