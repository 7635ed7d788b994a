// A one-hour audio file through the offline TDT recogniser's file entry point, with
// synthetic models that cost next to nothing: the file goes the disk-backed road (read
// window by window from a memory-mapped sample file: the file itself when it is 16 kHz mono
// 16-bit, else a temporary file it is converted into), so the peak of the process's own
// (anonymous) memory stays far below the size of the decoded samples (230.4 MB). Reported
// beside it in the same run: the peak resident size (which also counts the mapped file's
// pages, reclaimable page cache) and the realtime multiple.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/files/files.hpp"
#include "platform/host/host-facts.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/system-info.hpp"
#include "support/audio-tools.hpp"
#include "tdt-hour-models.hpp"

namespace {

const int described = benchreport::describe("the size of the decoded samples (peakOverDecoded)",
                                              "one pass of the hour per case; peaks: the case's own",
                                              "1 or 4 workers (the first argument)");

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

// The anonymous resident memory of the process, bytes (RssAnon of /proc/self/status).
std::uint64_t anonymousResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
    }
    return 0;
}

// Samples the anonymous resident memory every 5 ms while it lives, keeping the largest.
class AnonymousPeak {
public:
    AnonymousPeak()
        : thread_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  peak_ = std::max(peak_.load(), anonymousResidentBytes());
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    std::uint64_t peak() const { return std::max(peak_.load(), anonymousResidentBytes()); }

private:
    std::atomic<std::uint64_t> peak_{0};
    std::jthread thread_;
};

void HourFile(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    auto file = folder / "hour.wav";
    writeHourWav(file);
    const bool converted = state.range(1) != 0;
    if (converted) {
        // A recording as devices make it: 44.1 kHz stereo, converted to a temporary file first.
        const auto other = folder / "hour-44k.wav";
        testsupport::runTool({"sox", file.string(), "-r", "44100", "-c", "2", other.string()});
        std::filesystem::remove(file);
        file = other;
    }
    bench::HourModels hour(0, "bench-hour-file");
    sonavel::ASRConfig config;
    config.parallelChunkConcurrency = int(state.range(0));
    sonavel::AsrManager manager(config, hour.models);
    double seconds = 0;
    std::size_t tokens = 0;
    std::uint64_t baseline = 0;
    std::uint64_t anonymousBaseline = 0;
    std::uint64_t peak = 0;
    std::uint64_t anonymousPeak = 0;
    for (auto _ : state) {
        platform::resetPeakResident();
        baseline = sonavel::SystemInfo::currentResidentMemoryBytes().value_or(0);
        anonymousBaseline = anonymousResidentBytes();
        const AnonymousPeak sampler;
        const auto start = std::chrono::steady_clock::now();
        sonavel::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(file, decoderState);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        peak = sonavel::SystemInfo::peakResidentMemoryBytes().value_or(0);
        anonymousPeak = sampler.peak();
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(seconds);
    }
    const double decodedBytes = double(bench::hourSamples) * sizeof(float);
    state.counters["workers"] = double(state.range(0));
    state.counters["tokens"] = double(tokens);
    state.counters["expectedTokens"] = double(bench::hourTokens());
    state.counters["realtime"] = 3600.0 / seconds;
    state.counters["converted"] = converted ? 1 : 0;
    state.counters["peakRssMB"] = double(peak) / 1e6;
    state.counters["peakAnonMB"] = double(anonymousPeak) / 1e6;
    state.counters["anonGrowthMB"] = double(anonymousPeak - std::min(anonymousPeak, anonymousBaseline)) / 1e6;
    state.counters["rssGrowthMB"] = double(peak - std::min(peak, baseline)) / 1e6;
    state.counters["decodedSamplesMB"] = decodedBytes / 1e6;
    state.counters["peakOverDecoded"] = double(peak) / decodedBytes;
}
// workers, converted (0: 16 kHz mono read in place; 1: 44.1 kHz stereo through a temporary file)
BENCHMARK(HourFile)->Args({1, 0})->Args({4, 0})->Args({4, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
