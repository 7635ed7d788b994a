// One hour of audio through the long-audio path of the offline TDT recogniser with 1, 2, 4
// and 8 workers. The synthetic encoder spends a fixed CPU time per window (the rest of the
// models cost nearly nothing), so the speed-up over one worker shows how well the pool
// overlaps windows; it is reported against the ideal (the worker count, bounded by the
// cores) in the same run.

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "tdt-hour-models.hpp"

namespace {

const int described = benchreport::describe("one worker's time (speedup) against the ideal, the worker count bounded by the processors in the affinity mask",
                                              "one pass of the hour per worker count",
                                              "1, 2, 4 and 8 recognisers (the argument)");

constexpr double encoderMilliseconds = 20;  // CPU time of one encoder call

struct Fixture {
    bench::HourModels hour{encoderMilliseconds, "bench-chunked-hour"};
    std::shared_ptr<const sonavel::ArrayAudioSampleSource> audio;

    Fixture() {
        std::vector<float> samples(std::size_t(bench::hourSamples));
        for (std::int64_t i = 0; i < bench::hourSamples; ++i) samples[std::size_t(i)] = bench::hourSample(i);
        audio = std::make_shared<sonavel::ArrayAudioSampleSource>(std::move(samples));
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

double oneWorkerSeconds = 0;

void Hour(benchmark::State& state) {
    const int workers = int(state.range(0));
    sonavel::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    const sonavel::AsrManager manager(config, fixture().hour.models);
    const sonavel::ChunkProcessor processor(fixture().audio, bench::hourSamples);
    double seconds = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = processor.process(manager, start);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        state.SetIterationTime(seconds);
    }
    if (workers == 1) oneWorkerSeconds = seconds;
    // The processors this process may use: taskset and cpusets narrow them.
    const double cores = double(platform::processorsAvailable());
    state.counters["workers"] = workers;
    state.counters["cores"] = cores;
    state.counters["tokens"] = double(tokens);
    state.counters["realtime"] = 3600.0 / seconds;
    state.counters["speedup"] = oneWorkerSeconds > 0 ? oneWorkerSeconds / seconds : 0;
    state.counters["ideal"] = std::min<double>(workers, cores);
}
BENCHMARK(Hour)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
