// The multilingual streaming recogniser's own work per second of audio, with synthetic
// models that cost next to nothing: mel features, chunk buffers, the decoding loop, token
// timings, span tracking and partial text, everything around the networks. Reported as
// realtime multiples per stream (xRealtime), for 1, 2 and 4 streams at once on one shared
// model set, and over one hour of audio, whose first and last five minutes must cost the
// same (a stream stays linear however long its transcript grows), and 10 and 60 minutes
// given as one buffer, as a whole file is, against the same minutes in blocks.
//
//   build/bin/bench-nemotron-streaming

#include <chrono>
#include <cmath>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("the same minutes in blocks (wholeOverBlocks); the realtime multiples of the streams have none",
                                              "mean over 3 iterations (streams), one pass (the hour, whole buffers)",
                                              "1, 2 or 4 streams, one thread each (the argument)");

using sonavel::StreamingNemotronMultilingualAsrManager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t sampleRate = 16000;
constexpr std::size_t block = 8000;  // half a second, as a capture callback hands it over

// One token every third encoder frame for an hour, over the production geometry
// (128 mel bands, 1120 ms chunks).
struct Scene {
    testsupport::TemporaryFolder folder;
    testsupport::ScriptedTransducer transducer{folder.path(), options()};
    sonavel::SharedNemotronMultilingualModels shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder.path(), std::nullopt);
    std::vector<float> minute = tone(60 * sampleRate);

    static testsupport::ScriptedTransducerOptions options() {
        testsupport::ScriptedTransducerOptions options{.chunkMelFrames = 112, .melFeatures = 128, .encoderDim = 16,
                                                       .models = {"decoder_joint"}};
        for (std::int64_t frame = 0; frame < 3600 * 25; frame += 3) options.script.push_back({frame, frame % 7 == 0 ? 3 : 0});
        return options;
    }
    static std::vector<float> tone(std::size_t samples) {
        std::vector<float> audio(samples);
        for (std::size_t i = 0; i < samples; ++i) audio[i] = 0.3f * float(std::sin(0.173 * double(i)));
        return audio;
    }
    static Scene& shared_() {
        static Scene scene;
        return scene;
    }
};

// Feeds minutes of audio to a new recogniser and finishes it; returns the seconds spent.
double runStream(const Scene& scene, int minutes) {
    StreamingNemotronMultilingualAsrManager manager;
    manager.loadFromShared(scene.shared);
    std::size_t delivered = 0;
    manager.setPartialCallback([&](const std::string& text) { delivered += text.size(); });
    auto start = Clock::now();
    for (int minute = 0; minute < minutes; ++minute) {
        for (std::size_t offset = 0; offset < scene.minute.size(); offset += block) {
            manager.process(std::span<const float>(scene.minute).subspan(offset, block));
            benchmark::DoNotOptimize(manager.getTokenTimings().size());
        }
    }
    benchmark::DoNotOptimize(manager.finish());
    benchmark::DoNotOptimize(delivered);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void ConcurrentStreams(benchmark::State& state) {
    auto& scene = Scene::shared_();
    const int streams = int(state.range(0));
    double slowest = 0;
    for (auto _ : state) {
        std::vector<double> seconds(static_cast<std::size_t>(streams));
        std::vector<std::thread> threads;
        for (int i = 0; i < streams; ++i) threads.emplace_back([&, i] { seconds[std::size_t(i)] = runStream(scene, 1); });
        for (auto& thread : threads) thread.join();
        for (double s : seconds) slowest = std::max(slowest, s);
        state.SetIterationTime(*std::max_element(seconds.begin(), seconds.end()));
    }
    // Audio seconds each stream got through per second of its own time.
    state.counters["xRealtimePerStream"] = benchmark::Counter(60.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["streams"] = streams;
    benchmark::DoNotOptimize(slowest);
}
BENCHMARK(ConcurrentStreams)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One hour in half-second blocks: the time of the first and of the last five minutes.
void OneHourStream(benchmark::State& state) {
    auto& scene = Scene::shared_();
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadFromShared(scene.shared);
        std::size_t delivered = 0;
        manager.setPartialCallback([&](const std::string& text) { delivered += text.size(); });
        std::vector<double> minuteSeconds;
        for (int minute = 0; minute < 60; ++minute) {
            auto start = Clock::now();
            for (std::size_t offset = 0; offset < scene.minute.size(); offset += block) {
                manager.process(std::span<const float>(scene.minute).subspan(offset, block));
            }
            minuteSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        benchmark::DoNotOptimize(manager.finish());
        double first = 0, last = 0;
        for (int i = 0; i < 5; ++i) {
            first += minuteSeconds[std::size_t(i)];
            last += minuteSeconds[std::size_t(55 + i)];
        }
        state.counters["firstFiveMinutesSeconds"] = first;
        state.counters["lastFiveMinutesSeconds"] = last;
        state.counters["xRealtime"] = 3600.0 / [&] {
            double total = 0;
            for (double s : minuteSeconds) total += s;
            return total;
        }();
        benchmark::DoNotOptimize(delivered);
    }
}
BENCHMARK(OneHourStream)->Unit(benchmark::kSecond)->Iterations(1);

// The minutes given in one process() call, against the same minutes in half-second blocks
// in the same run: the whole buffer must cost what the blocks cost, and an audio hour the
// same at 10 minutes as at 60.
void WholeBufferAgainstBlocks(benchmark::State& state) {
    auto& scene = Scene::shared_();
    const int minutes = int(state.range(0));
    std::vector<float> audio;
    audio.reserve(std::size_t(minutes) * scene.minute.size());
    for (int minute = 0; minute < minutes; ++minute) audio.insert(audio.end(), scene.minute.begin(), scene.minute.end());
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadFromShared(scene.shared);
        const auto start = Clock::now();
        manager.process(std::span<const float>(audio));
        benchmark::DoNotOptimize(manager.finish());
        const double whole = std::chrono::duration<double>(Clock::now() - start).count();
        const double blocks = runStream(scene, minutes);
        state.SetIterationTime(whole);
        state.counters["wholeSeconds"] = whole;
        state.counters["blocksSeconds"] = blocks;
        state.counters["wholeOverBlocks"] = whole / blocks;
        state.counters["wholeSecondsPerAudioHour"] = whole * 60.0 / double(minutes);
    }
}
BENCHMARK(WholeBufferAgainstBlocks)->Arg(10)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
