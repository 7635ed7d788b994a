// The recording mixer over long recordings, as the recorder drives it: 48 kHz, 20 ms frames,
// a lag of 0.5 s, 10 ms buffers.
//
// LaneAhead: both lanes of the given minutes with the system lane 60 s ahead of the
// microphone, against a plain copy of the same samples into frames in the same run
// (mixerOverCopy). Past the first filling of the 60 s the system lane holds, an audio minute
// must cost the same at 5 minutes as at 60.
// ClockJump: an hour-long jump of the host clock on both lanes between two seconds of sound;
// the heap the mixer and the frames it hands back hold must stay a few MB.
//
//   taskset -c 5 build/bin/bench-recording-mixer

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "quillbay/recording/model/recording-mixer.hpp"

namespace {

const int described = benchreport::describe("a plain copy of the same samples into frames (mixerOverCopy); the clock jump against its heap limit",
                                              "one pass per case",
                                              "1");

using Clock = std::chrono::steady_clock;
using quillbay::MixerChannel;
using quillbay::RecordingMixer;

constexpr double rate = 48000;
constexpr int frameLength = 960;
constexpr std::int64_t buffer = 480;
constexpr double origin = 1000;

double hostAt(std::int64_t position) { return origin + double(position) / rate; }

// The same samples cut into the same frames, copied and interleaved: what the mixer must
// at least do.
std::size_t copyIntoFrames(const std::vector<float>& samples, std::int64_t total) {
    std::vector<float> mic, system, stereo(2 * frameLength);
    std::size_t frames = 0;
    for (std::int64_t at = 0; at < total; at += frameLength) {
        for (std::vector<float>* lane : {&mic, &system}) {
            lane->clear();
            for (std::int64_t filled = 0; filled < frameLength; filled += buffer)
                lane->insert(lane->end(), samples.begin(), samples.end());
        }
        for (int i = 0; i < frameLength; ++i) stereo[2 * i] = mic[i], stereo[2 * i + 1] = system[i];
        benchmark::DoNotOptimize(stereo.data());
        ++frames;
    }
    return frames;
}

void LaneAhead(benchmark::State& state) {
    const std::int64_t total = state.range(0) * 60 * std::int64_t(rate);
    const std::int64_t ahead = 60 * std::int64_t(rate);
    const std::vector<float> samples(buffer, 0.25f);
    for (auto _ : state) {
        const auto start = Clock::now();
        RecordingMixer mixer(rate, frameLength, 0.5, true);
        std::size_t frames = mixer.push(MixerChannel::mic, samples, hostAt(0)).size();
        std::int64_t mic = buffer, system = 0;
        while (mic < total || system < total) {
            if (system < total && (system < mic + ahead || mic >= total)) {
                frames += mixer.push(MixerChannel::system, samples, hostAt(system)).size();
                system += buffer;
            } else {
                frames += mixer.push(MixerChannel::mic, samples, hostAt(mic)).size();
                mic += buffer;
            }
        }
        frames += mixer.flush().size();
        const double mixed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto copyStart = Clock::now();
        const std::size_t copied = copyIntoFrames(samples, total);
        const double copy = std::chrono::duration<double>(Clock::now() - copyStart).count();
        state.SetIterationTime(mixed);
        state.counters["frames"] = double(frames);
        state.counters["copiedFrames"] = double(copied);
        state.counters["mixerSeconds"] = mixed;
        state.counters["copySeconds"] = copy;
        state.counters["mixerOverCopy"] = mixed / copy;
        state.counters["mixerMsPerAudioMinute"] = 1000 * mixed / double(state.range(0));
    }
}
BENCHMARK(LaneAhead)->Arg(5)->Arg(60)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void ClockJump(benchmark::State& state) {
    const std::vector<float> samples(buffer, 0.25f);
    const std::int64_t jump = 3600 * std::int64_t(rate);
    for (auto _ : state) {
        const auto heapBefore = mallinfo2().uordblks;
        std::size_t heapPeak = heapBefore, frames = 0;
        RecordingMixer mixer(rate, frameLength, 0.5, true);
        const auto push = [&](MixerChannel channel, std::int64_t position) {
            const auto out = mixer.push(channel, samples, hostAt(position));
            heapPeak = std::max(heapPeak, mallinfo2().uordblks);
            frames += out.size();
        };
        for (std::int64_t at = 0; at < std::int64_t(rate); at += buffer) {
            push(MixerChannel::mic, at);
            push(MixerChannel::system, at);
        }
        for (std::int64_t at = jump; at < jump + std::int64_t(rate); at += buffer) {
            push(MixerChannel::mic, at);
            push(MixerChannel::system, at);
        }
        frames += mixer.flush().size();
        state.counters["frames"] = double(frames);
        state.counters["heapPeakMB"] = double(heapPeak - heapBefore) / 1e6;
    }
}
BENCHMARK(ClockJump)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
