// The recording's writer encoding a screen movie: 1920 × 1080 BGRA frames at 30 per second
// with stereo 48 kHz audio in 20 ms batches, as the recorder hands them over, against
// ffmpeg encoding the same raw frames and samples with the same settings (libx264
// veryfast, zerolatency but threads on frames, no B-frames, bilinear 4:2:0 conversion, AAC
// at 96 kbps, fragmented QuickTime) in the same run; the audio-only file the recorder
// writes beside the movie against ffmpeg's AAC of the same samples in M4A.
// Each round runs ours, then the peer; the counters are medians over the rounds: how many
// times faster than real time each went, ours' time over the peer's (pair by pair) and
// the CPU seconds of each. Both use as many threads as the process may use cores (its
// affinity mask: pin it with taskset). The argument is the number of busy processes
// started on top (0, or one per usable core: a machine whose cores are all taken by other
// work); they inherit the affinity mask, so they load the pinned cores only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench-report.hpp"
#include "platform/audio/asset-writer.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

extern char** environ;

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

// Busy loops in processes of their own, so that their CPU is in neither figure; they end
// with the object.
class BusyProcesses {
public:
    explicit BusyProcesses(std::int64_t count) {
        char shell[] = "/bin/sh", flag[] = "-c", loop[] = "while :; do :; done";
        char* argv[] = {shell, flag, loop, nullptr};
        for (std::int64_t i = 0; i < count; ++i) {
            pid_t child = 0;
            if (::posix_spawn(&child, shell, nullptr, nullptr, argv, environ) == 0) children_.push_back(child);
        }
    }
    ~BusyProcesses() {
        for (pid_t child : children_) ::kill(child, SIGKILL);
        for (pid_t child : children_) ::waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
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

// A writer that is full is asked again a little later: spinning on it would take a core
// from the encoder it waits for.
void waitForRoom() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

struct Took {
    double seconds = 0;
    double cpuSeconds = 0;  // of this process (ours) or of the ffmpeg child (the peer)
};

double cpuSecondsOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Took timed(const std::function<void()>& run, int who) {
    const double cpuBefore = cpuSecondsOf(who);
    const auto start = std::chrono::steady_clock::now();
    run();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSecondsOf(who) - cpuBefore};
}

// The recording's writer layer with the recording writer's settings. The recorder hands
// over in real time and drops what the writer cannot take; here, faster than real time,
// each append waits until the writer has room, so that nothing is dropped.
Took ours(const std::filesystem::path& file, bool movie) {
    auto& material = Material::shared();
    return timed([&] {
        auto writer = platform::makeAssetWriter(file, movie ? platform::AssetFileType::quickTimeMovie : platform::AssetFileType::appleM4A);
        writer->addAudioTrack({48000, 2, 96000});
        if (movie) writer->addVideoTrack({width, height});
        writer->startWriting();
        int frame = 0;
        for (std::int64_t start = 0; start < std::int64_t(seconds * 48000); start += batch) {
            while (!writer->isReadyForMoreAudio()) waitForRoom();
            writer->appendAudio(std::span(material.audio).subspan(std::size_t(start) * 2, batch * 2), start);
            while (movie && double(frame) / framesPerSecond < double(start + batch) / 48000) {
                platform::VideoFrame picture{width, height, std::size_t(width) * 4,
                                             material.pictures[std::size_t(frame / 3) % material.pictures.size()], 0};
                while (!writer->isReadyForMoreVideo()) waitForRoom();
                writer->appendVideo(picture, std::llround(double(frame) / framesPerSecond * 600));
                ++frame;
            }
        }
        waitUntilFinished(*writer);
        if (writer->status() != platform::AssetWriter::Status::completed) throw std::runtime_error("the writer failed");
    }, RUSAGE_SELF);
}

Took ffmpeg(const std::filesystem::path& folder, bool movie) {
    auto& material = Material::shared();
    const std::string audio = "-f f32le -ar 48000 -ac 2 -i '" + (folder / "audio.f32").string() + "' ";
    const std::string command =
        movie ? "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i pipe:0 " + audio +
                    "-c:v libx264 -preset veryfast -tune zerolatency -x264-params sliced-threads=0 -bf 0 -pix_fmt yuv420p "
                    "-sws_flags bilinear -g 300 -c:a aac -b:a 96k -movflags empty_moov+default_base_moof -frag_duration 5000000 '" +
                    (folder / "peer.mov").string() + "'"
              : "ffmpeg -v error -y -nostdin " + audio + "-c:a aac -b:a 96k -movflags empty_moov+default_base_moof "
                    "-frag_duration 1000000 '" + (folder / "peer.m4a").string() + "'";
    return timed([&] {
        FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) throw std::runtime_error("ffmpeg did not start");
        for (int frame = 0; movie && frame < int(seconds * framesPerSecond); ++frame) {
            const auto& picture = *material.pictures[std::size_t(frame / 3) % material.pictures.size()];
            std::fwrite(picture.data(), 1, picture.size(), pipe);
        }
        if (::pclose(pipe) != 0) throw std::runtime_error("ffmpeg failed");
    }, RUSAGE_CHILDREN);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void againstFfmpeg(benchmark::State& state, bool movie) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFloats(folder / "audio.f32", Material::shared().audio);
    const BusyProcesses busy(state.range(0));
    std::vector<double> oursRealtime, peerRealtime, ofPeer, oursCpu, peerCpu;
    for (auto _ : state) {
        const Took mine = ours(folder / (movie ? "ours.mov" : "ours.m4a"), movie);
        const Took peer = ffmpeg(folder.path(), movie);
        oursRealtime.push_back(seconds / mine.seconds);
        peerRealtime.push_back(seconds / peer.seconds);
        ofPeer.push_back(mine.seconds / peer.seconds);
        oursCpu.push_back(mine.cpuSeconds);
        peerCpu.push_back(peer.cpuSeconds);
        std::cerr << fmt::format("round {}: ours {:.2f} s ({:.2f} s CPU), ffmpeg {:.2f} s ({:.2f} s CPU): {:.2f} of ffmpeg's time\n",
                                 ofPeer.size(), mine.seconds, mine.cpuSeconds, peer.seconds, peer.cpuSeconds, ofPeer.back());
    }
    state.counters["threads"] = double(platform::processorsAvailable());
    state.counters["busy"] = double(state.range(0));
    state.counters["xRealtime"] = median(oursRealtime);
    state.counters["ffmpegXRealtime"] = median(peerRealtime);
    state.counters["timeOfFfmpeg"] = median(ofPeer);
    state.counters["cpuSeconds"] = median(oursCpu);
    state.counters["ffmpegCpuSeconds"] = median(peerCpu);
}

void RecordingWriterScreenMovieAgainstFfmpeg(benchmark::State& state) { againstFfmpeg(state, true); }
void RecordingWriterAudioFileAgainstFfmpeg(benchmark::State& state) { againstFfmpeg(state, false); }

// 0 busy processes, then one per core the process may use.
void busyArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(0)->Arg(std::int64_t(platform::processorsAvailable()));
}

std::string ffmpegVersion() {
    const std::string version = testsupport::runCommand({"ffmpeg", "-version"}).output;
    return version.substr(15, version.find(' ', 15) - 15);
}

const int described = benchreport::describe(
    "ffmpeg " + ffmpegVersion() + " with the same settings (libx264 veryfast, zerolatency with threads on frames, bilinear 4:2:0; AAC 96 kbps)",
    "median over the rounds of each row, ours then the peer in each", "ours and ffmpeg alike: x264's frame threads for the usable processors");

BENCHMARK(RecordingWriterScreenMovieAgainstFfmpeg)->Apply(busyArguments)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
BENCHMARK(RecordingWriterAudioFileAgainstFfmpeg)->Apply(busyArguments)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
