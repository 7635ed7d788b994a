// The recording's writer encoding a screen movie: 1920 × 1080 BGRA frames at 30 per second
// with stereo 48 kHz audio in 20 ms batches, as the recorder hands them over, against
// ffmpeg encoding the same raw frames and samples with the same settings (libx264
// veryfast and zerolatency, no B-frames, AAC at 96 kbps, fragmented QuickTime) in the
// same run. Each reports how many times faster than real time it went. The argument is the
// number of busy threads the benchmark starts on top (0, or one per core: a machine whose
// cores are all taken by other work), and the audio-only file the recorder writes beside
// the movie is timed the same way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/audio/asset-writer.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr double seconds = 10;
constexpr int framesPerSecond = 30;
constexpr std::int64_t batch = 960;

// A moving gradient, so that frames differ as a screen's do; one per tenth of a second.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> makePictures() {
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pictures;
    for (int n = 0; n < 10; ++n) {
        auto pixels = std::make_shared<std::vector<std::uint8_t>>(std::size_t(width) * height * 4);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = pixels->data() + (std::size_t(y) * width + x) * 4;
                p[0] = std::uint8_t(x + n * 7), p[1] = std::uint8_t(y + n * 3), p[2] = std::uint8_t((x ^ y) + n), p[3] = 255;
            }
        }
        pictures.push_back(std::move(pixels));
    }
    return pictures;
}

std::vector<float> makeAudio() {
    std::vector<float> stereo(std::size_t(seconds * 48000) * 2);
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
        stereo[2 * i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
        stereo[2 * i + 1] = 0.2f * float(std::sin(2 * M_PI * 1000 * double(i) / 48000));
    }
    return stereo;
}

struct Material {
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pictures = makePictures();
    std::vector<float> audio = makeAudio();
    static Material& shared() {
        static Material material;
        return material;
    }
};

void reportRealtime(benchmark::State& state) {
    state.counters["xRealtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Threads that spin for the life of the object, as other programs on every core would.
class BusyThreads {
public:
    explicit BusyThreads(std::int64_t count) {
        for (std::int64_t i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile double sink = 1;
                while (!stop_.load(std::memory_order_relaxed)) sink = sink * 1.0000001 + 1e-9;
            });
    }
    ~BusyThreads() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void waitUntilFinished(platform::AssetWriter& writer) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    writer.finishWriting([&] {
        std::lock_guard guard(lock);
        done = true;
        finished.notify_all();
    });
    std::unique_lock guard(lock);
    finished.wait(guard, [&] { return done; });
}

// The recording's writer layer with the recording writer's settings. The recorder hands
// over in real time and drops what the writer cannot take; here, faster than real time,
// each append waits until the writer has room, so that nothing is dropped.
void RecordingWriterScreenMovie(benchmark::State& state) {
    auto& material = Material::shared();
    testsupport::TemporaryFolder folder;
    const BusyThreads busy(state.range(0));
    for (auto _ : state) {
        auto writer = platform::makeAssetWriter(folder / "screen.mov", platform::AssetFileType::quickTimeMovie);
        writer->addAudioTrack({48000, 2, 96000});
        writer->addVideoTrack({width, height});
        writer->startWriting();
        int frame = 0;
        for (std::int64_t start = 0; start < std::int64_t(seconds * 48000); start += batch) {
            while (!writer->isReadyForMoreAudio()) std::this_thread::yield();
            writer->appendAudio(std::span(material.audio).subspan(std::size_t(start) * 2, batch * 2), start);
            while (double(frame) / framesPerSecond < double(start + batch) / 48000) {
                platform::VideoFrame picture{width, height, std::size_t(width) * 4,
                                             material.pictures[std::size_t(frame / 3) % material.pictures.size()], 0};
                while (!writer->isReadyForMoreVideo()) std::this_thread::yield();
                writer->appendVideo(picture, std::llround(double(frame) / framesPerSecond * 600));
                ++frame;
            }
        }
        waitUntilFinished(*writer);
        if (writer->status() != platform::AssetWriter::Status::completed) state.SkipWithError("the writer failed");
    }
    reportRealtime(state);
}

// The recording's own audio file: AAC in M4A, the 20 ms batches the recorder hands over.
void RecordingWriterAudioFile(benchmark::State& state) {
    auto& material = Material::shared();
    testsupport::TemporaryFolder folder;
    const BusyThreads busy(state.range(0));
    for (auto _ : state) {
        auto writer = platform::makeAssetWriter(folder / "audio.m4a", platform::AssetFileType::appleM4A);
        writer->addAudioTrack({48000, 2, 96000});
        writer->startWriting();
        for (std::int64_t start = 0; start < std::int64_t(seconds * 48000); start += batch) {
            while (!writer->isReadyForMoreAudio()) std::this_thread::yield();
            writer->appendAudio(std::span(material.audio).subspan(std::size_t(start) * 2, batch * 2), start);
        }
        waitUntilFinished(*writer);
        if (writer->status() != platform::AssetWriter::Status::completed) state.SkipWithError("the writer failed");
    }
    reportRealtime(state);
}

void FfmpegScreenMovie(benchmark::State& state) {
    auto& material = Material::shared();
    testsupport::TemporaryFolder folder;
    testsupport::writeFloats(folder / "audio.f32", material.audio);
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i pipe:0 -f f32le -ar 48000 -ac 2 -i '" +
        (folder / "audio.f32").string() +
        "' -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -pix_fmt yuv420p -g 300 -c:a aac -b:a 96k "
        "-movflags empty_moov+default_base_moof -frag_duration 5000000 '" + (folder / "screen.mov").string() + "'";
    const BusyThreads busy(state.range(0));
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) {
            state.SkipWithError("ffmpeg did not start");
            break;
        }
        for (int frame = 0; frame < int(seconds * framesPerSecond); ++frame) {
            const auto& picture = *material.pictures[std::size_t(frame / 3) % material.pictures.size()];
            std::fwrite(picture.data(), 1, picture.size(), pipe);
        }
        if (::pclose(pipe) != 0) state.SkipWithError("ffmpeg failed");
    }
    reportRealtime(state);
}

// 0 busy threads, then one per core.
void busyArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(0)->Arg(std::max(1u, std::thread::hardware_concurrency()));
}

BENCHMARK(RecordingWriterScreenMovie)->Apply(busyArguments)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(FfmpegScreenMovie)->Apply(busyArguments)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(RecordingWriterAudioFile)->Apply(busyArguments)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
