// The note player over a one-hour stereo note (48 kHz AAC in M4A, as the recorder writes):
// HourLoadAndSeek makes the player, which decodes the whole clip and folds it to mono,
// then seeks ten times across the hour (each seek schedules the clip from a frame on a
// fake output), against ffmpeg decoding the same file to raw float in the same run
// (ffmpegSeconds); and the two seconds of a voice clip fifty minutes in. On a shared machine the CPU seconds (ours of this process, ffmpeg's of
// the child) compare better than the wall-clock ones.
//
//   taskset -c 5 build/bin/bench-note-player-hour

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "quillbay/note/model/mono-player.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("ffmpeg decoding the same file to raw float (ffmpegSeconds, ffmpegCPUSeconds)",
                                              "mean over 2 iterations",
                                              "1 (ffmpeg: its own threads)");

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system time of this process (RUSAGE_SELF) or of its finished children.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void HourLoadAndSeek(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    const auto note = folder / "hour.m4a";
    testsupport::runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=3600",
                          "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=48000:duration=3600", "-filter_complex",
                          "[0:a][1:a]join=inputs=2:channel_layout=stereo", "-c:a", "aac", "-b:a", "64k", note.string()});
    auto server = std::make_shared<platform::FakeSoundServer>();
    server->addSink(platform::fakeSoundDevice("speakers", 48000, 2));
    server->setDefaultSink("speakers");
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        auto player = quillbay::MonoPlayer::make(note, 0, std::nullopt, server);
        if (!player) {
            state.SkipWithError("the note did not load");
            return;
        }
        const double loaded = secondsSince(start);
        const double loadCPU = cpuSeconds(RUSAGE_SELF) - cpuBefore;
        const auto seeking = Clock::now();
        for (int i = 0; i < 10; ++i) player->seek(360.0 * i + 17);
        const double seeks = secondsSince(seeking);
        player.reset();

        // A voice clip of the people screen: two seconds fifty minutes in.
        const auto clipping = Clock::now();
        if (!quillbay::MonoPlayer::make(note, 3000, 2.0, server)) {
            state.SkipWithError("the clip did not load");
            return;
        }
        const double clip = secondsSince(clipping);

        const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
        const auto decoding = Clock::now();
        testsupport::runTool({"ffmpeg", "-v", "error", "-i", note.string(), "-f", "f32le", "-y", "/dev/null"});
        const double ffmpeg = secondsSince(decoding);
        const double ffmpegCPU = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;

        state.SetIterationTime(loaded + seeks);
        state.counters["loadSeconds"] = loaded;
        state.counters["loadCPUSeconds"] = loadCPU;
        state.counters["tenSeeksSeconds"] = seeks;
        state.counters["clipAt50MinutesSeconds"] = clip;
        state.counters["ffmpegSeconds"] = ffmpeg;
        state.counters["ffmpegCPUSeconds"] = ffmpegCPU;
    }
}
BENCHMARK(HourLoadAndSeek)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
