#include "platform/audio/asset-writer.hpp"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/media-probe.hpp"
#include "support/server-process.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using testsupport::probeStreams;
using testsupport::readFragments;
using testsupport::TemporaryFolder;

constexpr double rate = 48000;
constexpr std::int64_t batch = 960;  // 20 ms, as the mixer hands them over

void finishAndWait(AssetWriter& writer) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    writer.finishWriting([&] {
        std::lock_guard guard(lock);
        done = true;
        finished.notify_all();
    });
    std::unique_lock guard(lock);
    ASSERT_TRUE(finished.wait_for(guard, std::chrono::seconds(60), [&] { return done; }));
}

VideoFrame frameOf(int width, int height, std::uint8_t shade) {
    VideoFrame frame;
    frame.width = width;
    frame.height = height;
    frame.bytesPerRow = std::size_t(width) * 4;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(frame.bytesPerRow * std::size_t(height));
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = shade;
        (*pixels)[i + 1] = std::uint8_t(i / 4 % std::size_t(width));  // a gradient, so frames differ like a screen's
        (*pixels)[i + 2] = std::uint8_t(255 - shade);
    }
    frame.pixels = std::move(pixels);
    return frame;
}

// A recording: left a 1 kHz tone, right silence with noise bursts at the given samples,
// frames at 30 per second while videoUntil (seconds of the timeline) lasts.
struct Script {
    std::int64_t startSample = 0;
    double seconds = 6;
    std::vector<std::int64_t> bursts;  // timeline samples where a 480-sample burst begins
    std::pair<std::int64_t, std::int64_t> skipped{-1, -1};  // batches in this range are never appended
    bool video = false;
    double videoUntil = 1e9;
    int frameWidth = 640;
    int frameHeight = 360;
};

std::vector<float> burst() {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
    std::vector<float> samples(480);
    for (auto& sample : samples) sample = noise(random);
    return samples;
}

void play(AssetWriter& writer, const Script& script) {
    auto noise = burst();
    std::int64_t end = script.startSample + std::int64_t(script.seconds * rate);
    double nextFrame = double(script.startSample) / rate;
    for (std::int64_t start = script.startSample; start < end; start += batch) {
        std::int64_t index = (start - script.startSample) / batch;
        if (index >= script.skipped.first && index < script.skipped.second) continue;
        std::vector<float> samples(2 * batch);
        for (std::int64_t i = 0; i < batch; ++i) {
            std::int64_t n = start + i;
            samples[std::size_t(2 * i)] = 0.3f * float(std::sin(2 * M_PI * 1000 * double(n) / rate));
            for (auto b : script.bursts) {
                if (n >= b && n < b + 480) samples[std::size_t(2 * i + 1)] = noise[std::size_t(n - b)];
            }
        }
        ASSERT_TRUE(writer.appendAudio(samples, start));
        double batchEnd = double(start + batch) / rate;
        while (script.video && nextFrame < batchEnd && nextFrame < script.videoUntil) {
            auto frame = frameOf(script.frameWidth, script.frameHeight, std::uint8_t(int(nextFrame * 30) % 256));
            ASSERT_TRUE(writer.appendVideo(frame, std::llround(nextFrame * AssetWriter::videoTimeScale)));
            nextFrame += 1.0 / 30;
        }
        // Faster than real time: keep within the queue's bounds, as a live source would.
        while (!writer.isReadyForMoreAudio() || (script.video && !writer.isReadyForMoreVideo())) std::this_thread::yield();
    }
}

std::unique_ptr<AssetWriter> started(const std::filesystem::path& path, AssetFileType type,
                                     std::optional<VideoTrackSettings> video = {}) {
    auto writer = makeAssetWriter(path, type);
    EXPECT_TRUE(writer->addAudioTrack({}));
    if (video) {
        EXPECT_TRUE(writer->addVideoTrack(*video));
    }
    EXPECT_TRUE(writer->startWriting());
    return writer;
}

// Where each burst is heard in the decoded right channel, in seconds of the file's own
// timeline: the first packet's time plus the offset found by cross-correlation.
std::vector<double> burstTimes(const std::filesystem::path& file, const std::vector<std::int64_t>& expected) {
    auto streams = probeStreams(file);
    double first = streams.at(0).packets.at(0).ptsSeconds;
    auto decoded = testsupport::decodeWithFfmpeg(file);
    auto noise = burst();
    std::vector<double> times;
    for (auto sample : expected) {
        auto guess = std::int64_t((double(sample) / rate - first) * rate);
        double best = -1;
        std::int64_t bestLag = 0;
        for (std::int64_t lag = std::max<std::int64_t>(0, guess - 4800); lag < guess + 4800; ++lag) {
            double sum = 0;
            for (std::size_t i = 0; i < noise.size(); ++i) {
                auto at = std::size_t(2 * (lag + std::int64_t(i)) + 1);
                if (at < decoded.size()) sum += double(noise[i]) * decoded[at];
            }
            if (sum > best) best = sum, bestLag = lag;
        }
        times.push_back(first + double(bestLag) / rate);
    }
    return times;
}

TEST(AssetWriter, AnAudioFileIsStereoAacWhoseSamplesArePresentedByTheirCount) {
    TemporaryFolder folder;
    auto path = folder / "audio.m4a";
    Script script;
    script.startSample = 96000;  // the timeline's first frames were dropped before the writer saw them
    script.bursts = {96000 + 24000, 96000 + 96000, 96000 + 200000};
    script.skipped = {50, 80};  // 0.6 s never reach the writer; what follows keeps its time
    {
        auto writer = started(path, AssetFileType::appleM4A);
        play(*writer, script);
        finishAndWait(*writer);
        EXPECT_EQ(writer->status(), AssetWriter::Status::completed);
        EXPECT_EQ(writer->errorDescription(), std::nullopt);
    }
    auto streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 1u);  // no video track
    EXPECT_EQ(streams[0].codecName, "aac");
    EXPECT_EQ(streams[0].channels, 2);
    EXPECT_EQ(streams[0].sampleRate, 48000);
    EXPECT_NEAR(double(streams[0].bitRate), 96000, 12000);
    auto times = burstTimes(path, script.bursts);
    for (std::size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(times[i], double(script.bursts[i]) / rate, 0.0005);
    }
}

TEST(AssetWriter, AMovieCarriesBothTracksWithVideoTimesIn600ths) {
    TemporaryFolder folder;
    auto path = folder / "screen.mov";
    Script script;
    script.startSample = 96000;
    script.seconds = 2;
    script.video = true;
    script.frameWidth = 800;  // scaled to the track's size
    script.frameHeight = 450;
    {
        auto writer = started(path, AssetFileType::quickTimeMovie, VideoTrackSettings{640, 360});
        play(*writer, script);
        finishAndWait(*writer);
        EXPECT_EQ(writer->status(), AssetWriter::Status::completed);
    }
    auto streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    auto& video = streams[0].codecType == "video" ? streams[0] : streams[1];
    auto& audio = streams[0].codecType == "video" ? streams[1] : streams[0];
    EXPECT_EQ(audio.codecName, "aac");
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 360);
    EXPECT_EQ(video.pixelFormat, "yuv420p");
    EXPECT_EQ(video.timeBase, "1/600");
    ASSERT_FALSE(video.packets.empty());
    EXPECT_EQ(video.packets.front().pts, 1200);  // the frame at 2.0 s
    EXPECT_TRUE(video.packets.front().key);
    EXPECT_NEAR(double(video.packets.size()), 60, 1);
}

TEST(AssetWriter, FragmentsComeEveryHalfSecondInAudioAndEveryFiveSecondsInAMovieOnKeyFrames) {
    struct Case {
        const char* name;
        AssetFileType type;
        double seconds;
        double videoUntil;
        std::vector<double> starts;  // seconds where fragments begin
    };
    for (const auto& c : {Case{"audio", AssetFileType::appleM4A, 3.2, 0, {0, 0.5, 1, 1.5, 2, 2.5, 3}},
                          Case{"movie", AssetFileType::quickTimeMovie, 16, 1e9, {0, 5, 10, 15}},
                          // Without frames the audio cuts a second late, and the next frame is a key frame.
                          Case{"movie whose screen stops", AssetFileType::quickTimeMovie, 16, 7.5, {0, 5, 11, 16}}}) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        auto path = folder / (c.type == AssetFileType::appleM4A ? "a.m4a" : "a.mov");
        Script script;
        script.seconds = c.seconds;
        script.video = c.type == AssetFileType::quickTimeMovie;
        script.videoUntil = c.videoUntil;
        {
            auto writer = started(path, c.type, script.video ? std::optional(VideoTrackSettings{320, 180}) : std::nullopt);
            play(*writer, script);
            if (script.video && c.videoUntil < c.seconds) {
                // The screen comes back after the gap.
                ASSERT_TRUE(writer->appendVideo(frameOf(320, 180, 1), std::llround(c.seconds * 600)));
            }
            finishAndWait(*writer);
        }
        auto fragments = readFragments(path);
        ASSERT_FALSE(fragments.empty());
        auto streams = probeStreams(path);
        std::uint32_t audioTrack = 0;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].codecType == "audio") audioTrack = std::uint32_t(i + 1);
        }
        std::vector<double> starts;
        for (auto& fragment : fragments) {
            if (fragment.track != audioTrack) {
                EXPECT_TRUE(fragment.startsOnSyncSample) << "a video run at " << double(fragment.baseDecodeTime) / 600;
            } else {
                starts.push_back(double(fragment.baseDecodeTime) / rate);
            }
        }
        ASSERT_EQ(starts.size(), c.starts.size());
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], c.starts[i], 0.06) << i;
    }
}

// The encoder's threads hold frames in flight; only the first frame at or after each
// boundary may be forced to be a key frame, not every frame sent while it is in flight.
TEST(AssetWriter, AMovieHasItsKeyFramesWhereItsFragmentsBeginAndNowhereElse) {
    TemporaryFolder folder;
    auto path = folder / "a.mov";
    constexpr int frames = 16 * 30;
    {
        auto writer = started(path, AssetFileType::quickTimeMovie, VideoTrackSettings{640, 360});
        for (int frame = 0; frame < frames; ++frame) {
            std::vector<float> silence(2 * 1600);
            ASSERT_TRUE(writer->appendAudio(silence, std::int64_t(frame) * 1600));
            // A picture that changes a little each frame: no scene cut of x264's own.
            ASSERT_TRUE(writer->appendVideo(frameOf(640, 360, std::uint8_t(frame / 4)), std::int64_t(frame) * 20));
            while (!writer->isReadyForMoreAudio() || !writer->isReadyForMoreVideo()) std::this_thread::yield();
        }
        finishAndWait(*writer);
        ASSERT_EQ(writer->status(), AssetWriter::Status::completed);
    }
    std::vector<double> keys;
    for (const auto& stream : probeStreams(path)) {
        if (stream.codecType != "video") continue;
        for (const auto& packet : stream.packets) {
            if (packet.key) keys.push_back(packet.ptsSeconds);
        }
    }
    const std::vector<double> expected{0, 5, 10, 15};
    ASSERT_EQ(keys.size(), expected.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_NEAR(keys[i], expected[i], 0.06) << i;
}

// Frames are converted ahead of the encoder into a small pool that is used over and over:
// each frame of the movie must still show the picture appended for its time. The oracle is
// ffmpeg's own decoding of the file back to BGRA.
TEST(AssetWriter, EachFrameOfAMovieShowsThePictureAppendedForItsTime) {
    TemporaryFolder folder;
    auto path = folder / "a.mov";
    constexpr int width = 320, height = 180, frames = 90;
    const auto shadeOf = [](int frame) { return std::uint8_t(frame * 67 % 256); };
    {
        auto writer = started(path, AssetFileType::quickTimeMovie, VideoTrackSettings{width, height});
        for (int frame = 0; frame < frames; ++frame) {
            std::vector<float> silence(2 * 1600);
            ASSERT_TRUE(writer->appendAudio(silence, std::int64_t(frame) * 1600));
            ASSERT_TRUE(writer->appendVideo(frameOf(width, height, shadeOf(frame)), std::int64_t(frame) * 20));
            while (!writer->isReadyForMoreAudio() || !writer->isReadyForMoreVideo()) std::this_thread::yield();
        }
        finishAndWait(*writer);
        ASSERT_EQ(writer->status(), AssetWriter::Status::completed);
    }
    const auto raw = folder / "frames.bgra";
    testsupport::runTool({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:v", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgra",
                          raw.string()});
    const std::string pixels = testsupport::readFile(raw);
    const std::size_t frameBytes = std::size_t(width) * height * 4;
    ASSERT_EQ(pixels.size(), frameBytes * frames);
    for (int frame = 0; frame < frames; ++frame) {
        double blue = 0;
        for (std::size_t i = 0; i < frameBytes; i += 4) blue += std::uint8_t(pixels[std::size_t(frame) * frameBytes + i]);
        EXPECT_NEAR(blue / double(width * height), shadeOf(frame), 8) << "frame " << frame;
    }
}

TEST(AssetWriter, TracksAndStartAreRefusedWhereTheyCannotWork) {
    TemporaryFolder folder;
    auto audio = makeAssetWriter(folder / "a.m4a", AssetFileType::appleM4A);
    EXPECT_FALSE(audio->addVideoTrack({640, 360}));  // an audio file has no video
    EXPECT_FALSE(audio->appendAudio(std::vector<float>(2, 0), 0));  // before start
    EXPECT_TRUE(audio->addAudioTrack({}));
    EXPECT_FALSE(audio->addAudioTrack({}));
    auto movie = makeAssetWriter(folder / "a.mov", AssetFileType::quickTimeMovie);
    EXPECT_FALSE(movie->addVideoTrack({641, 360}));  // 4:2:0 needs even sizes
    EXPECT_FALSE(movie->addVideoTrack({0, 360}));
    EXPECT_TRUE(movie->addVideoTrack({640, 360}));
    EXPECT_FALSE(std::filesystem::exists(folder / "a.m4a"));  // nothing is made before start

    auto nowhere = makeAssetWriter(folder / "missing" / "a.m4a", AssetFileType::appleM4A);
    ASSERT_TRUE(nowhere->addAudioTrack({}));
    EXPECT_FALSE(nowhere->startWriting());
    EXPECT_EQ(nowhere->status(), AssetWriter::Status::failed);
    EXPECT_EQ(nowhere->errorDescription(), "the file could not be created: No such file or directory");
    EXPECT_FALSE(nowhere->appendAudio(std::vector<float>(2, 0), 0));
    bool completed = false;
    nowhere->finishWriting([&] { completed = true; });
    EXPECT_TRUE(completed);
}

constexpr const char* childVariable = "QUILLBAY_ASSET_WRITER_CHILD";

// Run by the test below in a process of its own: writes twelve seconds of a movie (or 3.5 s
// of an audio file), says so once the fragments up to ten seconds (six) are on disk,
// then waits to be killed.
TEST(AssetWriterChild, WritesTwelveSecondsAndWaits) {
    const char* target = std::getenv(childVariable);
    if (!target) GTEST_SKIP() << "runs only as the child of AKilledWriterLeavesEveryWholeFragment";
    const bool movie = std::filesystem::path(target).extension() == ".mov";
    auto writer = movie ? started(target, AssetFileType::quickTimeMovie, VideoTrackSettings{320, 180})
                        : started(target, AssetFileType::appleM4A, std::nullopt);
    Script script;
    script.seconds = movie ? 12 : 3.5;
    script.video = movie;
    script.frameWidth = 320;
    script.frameHeight = 180;
    play(*writer, script);
    int watch = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch, target, IN_MODIFY);
    // Two fragments of two tracks, or six of the audio.
    auto onDisk = [&] { return readFragments(target).size() >= (movie ? 4u : 6u); };
    while (!onDisk()) {
        if (!testsupport::readWithin(watch, 30)) FAIL() << "the fragments never reached the file";
    }
    ASSERT_EQ(::write(3, "ready\n", 6), 6);
    for (;;) ::pause();
}

// Starts the child writing path and kills it once it says its fragments are on disk.
void killWriterOnceWritten(const TemporaryFolder& folder, const std::filesystem::path& path) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    testsupport::ServerProcess::Options options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=AssetWriterChild.*"};
    options.environment = {{childVariable, path.string()}};
    options.log = folder / "child.log";
    options.descriptors = {{3, ready[1]}};
    testsupport::ServerProcess child(options);
    ::close(ready[1]);
    auto said = testsupport::readWithin(ready[0], 60);
    ::close(ready[0]);
    ASSERT_EQ(said, "ready\n") << child.log();
    child.stop(SIGKILL);
}

TEST(AssetWriter, AKilledWriterLeavesEveryWholeFragment) {
    TemporaryFolder folder;
    auto path = folder / "killed.mov";
    killWriterOnceWritten(folder, path);
    if (HasFatalFailure()) return;

    // The audio of the second fragment ends with the last AAC frame before ten seconds.
    auto decoded = testsupport::decodeWithFfmpeg(path);
    EXPECT_GE(double(decoded.size()) / 2 / rate, 10.0 - 0.05);
    std::size_t frames = 0;
    for (auto& stream : probeStreams(path)) {
        if (stream.codecType == "video") frames = stream.packets.size();
    }
    EXPECT_GE(frames, 299u);
}


// A file size limit makes the kernel refuse the file's bytes (EFBIG) the way a full disk
// does, and lifting it gives room again. Run in a child: the limit binds the whole process.
struct Refused {
    int stalledErrorNumber = 0;  // seen while the limit held
    AssetWriter::Status status = AssetWriter::Status::unknown;
    int errorNumber = 0;
    std::string errorDescription;
};

Refused writeUnderALimit(const std::filesystem::path& path, rlim_t limit, bool lifted, std::size_t heldBytes) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit bound{limit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &bound);
        auto writer = makeAssetWriterHolding(path, AssetFileType::appleM4A, heldBytes);
        writer->addAudioTrack({});
        writer->startWriting();
        Refused seen;
        Script first;
        first.seconds = 2;
        play(*writer, first);
        for (int wait = 0; wait < 20000 && !seen.stalledErrorNumber && writer->status() == AssetWriter::Status::writing; ++wait) {
            seen.stalledErrorNumber = writer->stalledErrorNumber();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (lifted) {
            bound.rlim_cur = RLIM_INFINITY;
            ::setrlimit(RLIMIT_FSIZE, &bound);
            Script rest;
            rest.startSample = std::int64_t(2 * rate);
            rest.seconds = 2;
            play(*writer, rest);
        }
        finishAndWait(*writer);
        std::string line = std::to_string(seen.stalledErrorNumber) + " " + std::to_string(int(writer->status())) + " " +
                           std::to_string(writer->errorNumber()) + " " + writer->errorDescription().value_or("-");
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char chunk[256];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) said.append(chunk, std::size_t(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    Refused seen;
    std::istringstream fields(said);
    int kind = 0;
    fields >> seen.stalledErrorNumber >> kind >> seen.errorNumber;
    seen.status = AssetWriter::Status(kind);
    std::getline(fields >> std::ws, seen.errorDescription);
    return seen;
}

TEST(AssetWriter, BytesTheDiskRefusesAreHeldInMemoryAndWrittenWhenItHasRoomAgain) {
    TemporaryFolder folder;
    // The same four seconds, written where nothing refuses them: the file the disk should end with.
    auto clean = started(folder / "clean.m4a", AssetFileType::appleM4A);
    Script whole;
    whole.seconds = 4;
    play(*clean, whole);
    finishAndWait(*clean);
    ASSERT_EQ(clean->status(), AssetWriter::Status::completed);
    const std::string expected = testsupport::readFile(folder / "clean.m4a");
    constexpr rlim_t limit = 16000;  // bytes: the header and about a second of audio
    ASSERT_GT(expected.size(), 3 * limit);

    struct Case {
        std::string name;
        bool lifted;  // room comes back after two seconds
        std::size_t heldBytes;
        AssetWriter::Status status;
        std::string errorDescription;
    };
    for (const auto& c : {Case{"room again", true, AssetWriter::heldBytesLimit, AssetWriter::Status::completed, "-"},
                          Case{"never room", false, AssetWriter::heldBytesLimit, AssetWriter::Status::failed,
                               "the file could not be written: File too large"},
                          Case{"memory full", false, 4096, AssetWriter::Status::failed,
                               "the file could not be written: File too large"}}) {
        SCOPED_TRACE(c.name);
        const auto path = folder / (c.name + ".m4a");
        const Refused seen = writeUnderALimit(path, limit, c.lifted, c.heldBytes);
        EXPECT_EQ(seen.stalledErrorNumber, EFBIG);  // told while it waits, before any failure
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.errorDescription, c.errorDescription);
        EXPECT_EQ(seen.errorNumber, c.lifted ? 0 : EFBIG);
        const std::string written = testsupport::readFile(path);
        if (c.lifted) {
            // Nothing lost, nothing twice: byte for byte the file of a disk that never refused.
            EXPECT_TRUE(written == expected) << written.size() << " bytes of " << expected.size();
        } else {
            // Everything up to the limit, as the clean file has it.
            EXPECT_EQ(written.size(), limit);
            EXPECT_TRUE(expected.compare(0, written.size(), written) == 0);
        }
    }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(AssetWriter, AKilledAudioWriterLosesLessThanHalfASecond) {
    TemporaryFolder folder;
    auto path = folder / "killed.m4a";
    killWriterOnceWritten(folder, path);
    if (HasFatalFailure()) return;
    // 3.5 s were appended; every whole half second of them is in the file.
    auto decoded = testsupport::decodeWithFfmpeg(path);
    EXPECT_GE(double(decoded.size()) / 2 / rate, 3.5 - 0.5);
}

TEST(AssetWriter, AFullDiskIsToldByItsErrno) {
    // Every write to /dev/full fails with ENOSPC, as on a disk with no room left.
    auto writer = started("/dev/full", AssetFileType::appleM4A);
    // The first fragment's write fails while audio is still being appended: appends then
    // report the failure instead of taking more.
    std::vector<float> tone(2 * batch, 0.25f);
    for (std::int64_t at = 0; at < std::int64_t(2.5 * rate); at += batch) {
        while (writer->status() == AssetWriter::Status::writing && !writer->isReadyForMoreAudio())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!writer->appendAudio(tone, at)) break;
    }
    finishAndWait(*writer);
    EXPECT_EQ(writer->status(), AssetWriter::Status::failed);
    EXPECT_EQ(writer->errorNumber(), ENOSPC);
    EXPECT_EQ(writer->errorDescription(), "the file could not be written: No space left on device");
}

}  // namespace
}  // namespace platform
