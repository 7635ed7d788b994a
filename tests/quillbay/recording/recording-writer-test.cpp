/*
 * Drives RecordingWriter first over a fake asset writer, whose shared state scripts refusals and a
 * lack of readiness, and then over the platform's own writer. The fake shows which buffers are
 * passed on, at what times, and what is held or dropped. The real files are read back with probing
 * and decoding tools. The writer takes appends without reporting failure, and finish() gives the
 * verdict: no value when the file is complete, a sentence otherwise.
 */
#include "quillbay/recording/model/recording-writer.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/fake-asset-writer.hpp"
#include "support/audio-tools.hpp"
#include "support/media-probe.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using platform::AssetFileType;
using platform::FakeAssetWriter;

// Four bytes to a pixel and no padding between rows, so a 4 by 4 frame has 16 bytes per row and 64
// in all. The fill is one flat value because no test looks at the picture itself.
platform::VideoFrame frameOf(int width, int height) {
    platform::VideoFrame frame;
    frame.width = width;
    frame.height = height;
    frame.bytesPerRow = std::size_t(width) * 4;
    frame.pixels = std::make_shared<std::vector<std::uint8_t>>(frame.bytesPerRow * std::size_t(height), 0x80);
    return frame;
}

struct Faked {
    // Shared between the test and the fake that the factory makes, so the test can change
    // readiness or failures while the writer runs and read the appends after it finishes.
    std::shared_ptr<FakeAssetWriter::State> state = std::make_shared<FakeAssetWriter::State>();
    RecordingWriter::Settings settings() {
        RecordingWriter::Settings made;
        made.makeAssetWriter = [state = state](const std::filesystem::path& path, AssetFileType type) {
            return std::make_unique<FakeAssetWriter>(state, path, type);
        };
        return made;
    }
};

// A writer that fails everything without saying why.
class SpeechlessWriter final : public platform::AssetWriter {
public:
    // failAt picks the one step that goes wrong, and the others succeed: 0 the start, 1 an audio
    // append, 2 a video append, 3 the status after finishing.
    explicit SpeechlessWriter(int failAt) : failAt_(failAt) {}
    bool addAudioTrack(const platform::AudioTrackSettings&) override { return true; }
    bool addVideoTrack(const platform::VideoTrackSettings&) override { return true; }
    bool startWriting() override { return failAt_ != 0; }
    bool isReadyForMoreAudio() const override { return true; }
    bool isReadyForMoreVideo() const override { return true; }
    bool appendAudio(std::span<const float>, std::int64_t) override { return failAt_ != 1; }
    bool appendVideo(const platform::VideoFrame&, std::int64_t) override { return failAt_ != 2; }
    // Completes at once on the caller's thread, so finish() goes straight on to the status instead
    // of running into its timeout.
    void finishWriting(std::function<void()> completion) override { completion(); }
    Status status() const override { return failAt_ == 3 ? Status::failed : Status::completed; }
    // With no description to pass on, RecordingWriter has to supply a sentence of its own.
    std::optional<std::string> errorDescription() const override { return std::nullopt; }

private:
    int failAt_;
};

TEST(RecordingWriter, TracksAndTimes) {
    testsupport::TemporaryFolder folder;
    Faked faked;
    RecordingWriter writer(folder / ".a.screen.part.mov", AssetFileType::quickTimeMovie, 48000,
                           SystemSource::VideoSize{1920, 1080}, faked.settings());
    // The tracks are set up by the constructor, before any append; writing itself starts only with
    // the first buffer that is accepted.
    EXPECT_EQ(faked.state->audioTrack->sampleRate, 48000);
    EXPECT_EQ(faked.state->audioTrack->channelCount, 2u);
    EXPECT_EQ(faked.state->audioTrack->bitRate, 96000);
    EXPECT_EQ(faked.state->videoTrack->width, 1920);
    EXPECT_EQ(faked.state->videoTrack->height, 1080);

    writer.appendVideo(frameOf(4, 4), -0.01);  // dropped, and opens nothing
    EXPECT_FALSE(faked.state->started);
    // 1920 floats are 960 stereo frames. Audio times count frames, so 96000 at 48000 a second is
    // the same moment as the video frame at 2.0 s.
    writer.appendAudio(std::vector<float>(1920, 0.5f), 96000);
    writer.appendVideo(frameOf(4, 4), 2.0);
    // Video times are handed on in 1/600 s: 2.0 becomes 1200, and 2.0004 would be 1200.24, which
    // also lands on 1200. Both frames are passed on even though their times coincide.
    writer.appendVideo(frameOf(4, 4), 2.0004);
    EXPECT_EQ(writer.finish(), std::nullopt);
    ASSERT_EQ(faked.state->appends.size(), 3u);
    EXPECT_EQ(faked.state->appends[0].time, 96000);
    EXPECT_EQ(faked.state->appends[0].samples.size(), 1920u);
    EXPECT_EQ(faked.state->appends[1].time, 1200);
    EXPECT_EQ(faked.state->appends[2].time, 1200);
    EXPECT_TRUE(faked.state->finished);

    Faked audioOnly;
    RecordingWriter audio(folder / ".a.part.m4a", AssetFileType::appleM4A, 48000, std::nullopt, audioOnly.settings());
    EXPECT_FALSE(audioOnly.state->videoTrack);
    audio.appendVideo(frameOf(4, 4), 1.0);  // no video track: ignored
    EXPECT_FALSE(audioOnly.state->started);
}

TEST(RecordingWriter, DroppedFramesAndFrozenFailures) {
    testsupport::TemporaryFolder folder;
    // An encoder that takes nothing more: what it is not ready for waits, up to the held
    // limit, and only what comes after that is dropped, and counted.
    Faked behindAudio;
    RecordingWriter held(folder / "h.m4a", AssetFileType::appleM4A, 48000, std::nullopt, behindAudio.settings());
    behindAudio.state->audioReady = false;
    // How many buffers of 960 frames, 20 ms each, the held limit has room for.
    const auto fits = std::int64_t(RecordingWriter::heldAudioSeconds * 48000) / 960;
    // Sends two buffers more than fit. Each is filled with its own index, so the loop further down
    // can tell that the held ones come out complete and in order.
    for (std::int64_t n = 0; n < fits + 2; ++n) held.appendAudio(std::vector<float>(1920, float(n)), n * 960);
    // The count is in frames, not floats: two lost buffers of 960 frames make 1920, although they
    // hold 3840 samples.
    EXPECT_EQ(held.droppedAudioFrames(), 1920);
    EXPECT_EQ(held.droppedVideoFrames(), 0);
    EXPECT_TRUE(behindAudio.state->appends.empty());
    behindAudio.state->audioReady = true;
    // There is no timer to flush the queue here. This append finds the encoder ready, hands over
    // the held buffers first and then its own, which gives fits + 1 appends.
    held.appendAudio(std::vector<float>(1920, -1.0f), (fits + 2) * 960);
    ASSERT_EQ(behindAudio.state->appends.size(), std::size_t(fits + 1));
    for (std::int64_t n = 0; n < fits; ++n) {
        EXPECT_EQ(behindAudio.state->appends[std::size_t(n)].time, n * 960);
        EXPECT_EQ(behindAudio.state->appends[std::size_t(n)].samples.front(), float(n));
    }
    // The last buffer keeps its own time, so the two dropped ones leave a gap instead of pulling
    // later sound forward.
    EXPECT_EQ(behindAudio.state->appends.back().time, (fits + 2) * 960);
    EXPECT_EQ(held.finish(), std::nullopt);

    // Held audio still waiting when the file ends is handed over before it is finished.
    Faked slow;
    RecordingWriter ending(folder / "e.m4a", AssetFileType::appleM4A, 48000, std::nullopt, slow.settings());
    slow.state->audioReady = false;
    ending.appendAudio(std::vector<float>(1920, 0.25f), 0);
    ending.appendAudio(std::vector<float>(1920, 0.5f), 960);
    // finish() has to wait for readiness, so the test passes whichever thread gets there first.
    // The lock is needed because the fake may be asked for its readiness at the same moment.
    std::thread ready([&] {
        // The encoder catches up while the writer ends, or just before.
        std::lock_guard guard(slow.state->lock);
        slow.state->audioReady = true;
    });
    EXPECT_EQ(ending.finish(), std::nullopt);
    ready.join();
    ASSERT_EQ(slow.state->appends.size(), 2u);
    EXPECT_EQ(slow.state->appends[1].time, 960);
    EXPECT_TRUE(slow.state->finished);
    EXPECT_EQ(ending.droppedAudioFrames(), 0);
    // One that never catches up makes the file late, not silently short.
    Faked stuck;
    auto stuckSettings = stuck.settings();
    // Shortened so that the case that must time out does so after 50 ms.
    stuckSettings.finishTimeoutSeconds = 0.05;
    RecordingWriter late(folder / "l.m4a", AssetFileType::appleM4A, 48000, std::nullopt, stuckSettings);
    stuck.state->audioReady = false;
    late.appendAudio(std::vector<float>(1920), 0);
    EXPECT_EQ(late.finish(), "the file did not finish writing in time");
    // Finishing the file with audio still held would cut it short, so the asset writer is never
    // told to finish.
    EXPECT_FALSE(stuck.state->finished);

    Faked busy;
    RecordingWriter writer(folder / "x.m4a", AssetFileType::appleM4A, 48000, std::nullopt, busy.settings());
    busy.state->appendFailure = "Encoder refused the buffer";
    writer.appendAudio(std::vector<float>(1920), 1920);
    // The fake would accept audio again from here. That the next buffer still goes nowhere shows
    // that the writer itself stays failed after the first refusal.
    busy.state->appendFailure.reset();
    writer.appendAudio(std::vector<float>(1920), 2880);  // frozen: nothing more
    EXPECT_TRUE(busy.state->appends.empty());
    EXPECT_EQ(writer.finish(), "Encoder refused the buffer");
    EXPECT_FALSE(busy.state->finished);  // left as it is

    // A screen frame the encoder cannot take is counted, not lost without a word.
    Faked behind;
    RecordingWriter movie(folder / "x.mov", AssetFileType::quickTimeMovie, 48000, SystemSource::VideoSize{4, 4},
                          behind.settings());
    behind.state->videoReady = false;
    // Frames are not held back the way audio is: these three arrive while the encoder is not ready
    // and are lost, and only the one at 0.12 is appended.
    for (double at : {0.0, 0.04, 0.08}) movie.appendVideo(frameOf(4, 4), at);
    behind.state->videoReady = true;
    movie.appendVideo(frameOf(4, 4), 0.12);
    EXPECT_EQ(movie.droppedVideoFrames(), 3);
    EXPECT_EQ(movie.droppedAudioFrames(), 0);
    ASSERT_EQ(behind.state->appends.size(), 1u);
    EXPECT_EQ(movie.finish(), std::nullopt);

    struct Case {
        const char* name;
        // Runs on the state before the writer is constructed, so a failure is in place from the
        // first call.
        std::function<void(FakeAssetWriter::State&)> arrange;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"start refused", [](auto& s) { s.startFailure = "Permission denied"; }, "Permission denied"},
        {"finish failed", [](auto& s) { s.finishFailure = "No space left on device"; }, "No space left on device"},
        {"finish never completes", [](auto& s) { s.finishNeverCompletes = true; },
         "the file did not finish writing in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Faked faked;
        c.arrange(*faked.state);
        auto settings = faked.settings();
        settings.finishTimeoutSeconds = 0.05;
        RecordingWriter failing(folder / "y.m4a", AssetFileType::appleM4A, 48000, std::nullopt, settings);
        // One buffer is needed to reach the failure under test; without any, finish() would answer
        // that nothing was written.
        failing.appendAudio(std::vector<float>(1920), 0);
        EXPECT_EQ(failing.finish(), c.result);
    }
}

TEST(RecordingWriter, FallbackSentences) {
    testsupport::TemporaryFolder folder;
    struct Case {
        int failAt;
        const char* sentence;
    };
    for (const Case& c : {Case{0, "the writer would not start"}, Case{1, "audio append failed"},
                          Case{2, "video append failed"}, Case{3, "finish failed"}}) {
        RecordingWriter::Settings settings;
        settings.makeAssetWriter = [&](const std::filesystem::path&, AssetFileType) {
            return std::make_unique<SpeechlessWriter>(c.failAt);
        };
        RecordingWriter writer(folder / "z.mov", AssetFileType::quickTimeMovie, 48000, SystemSource::VideoSize{2, 2},
                               settings);
        // Only a video append can reach failure 2. The other steps are reached with a single
        // stereo frame of audio.
        if (c.failAt == 2) writer.appendVideo(frameOf(2, 2), 0);
        else writer.appendAudio(std::vector<float>(2), 0);
        EXPECT_EQ(writer.finish(), c.sentence);
    }

    Faked refusing;
    refusing.state->refusesVideoTrack = true;
    // A refused track is thrown from the constructor, unlike the failures above, which are kept
    // until finish().
    EXPECT_THROW(RecordingWriter(folder / "w.mov", AssetFileType::quickTimeMovie, 48000, SystemSource::VideoSize{2, 2},
                                 refusing.settings()),
                 RecordingWriter::WriterError);
}

TEST(RecordingWriter, RealFiles) {
    testsupport::TemporaryFolder folder;
    const auto path = folder / ".2026-12-17-031500.screen.part.mov";
    testsupport::writeFile(path, "left over");
    {
        // Nothing appended: no file, not even the one that was there.
        RecordingWriter empty(path, AssetFileType::quickTimeMovie, 48000, SystemSource::VideoSize{320, 240});
        // The constructor has already removed the leftover file, before anything is appended.
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(empty.finish(), "nothing was written");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    RecordingWriter writer(path, AssetFileType::quickTimeMovie, 48000, SystemSource::VideoSize{320, 240});
    // One second of sound, 50 buffers of 960 frames, starting at 2 s so that the start offset can
    // be checked in the file.
    for (std::int64_t start = 96000; start < 96000 + 48000; start += 960) {
        std::vector<float> stereo(1920);
        for (std::size_t i = 0; i < 960; ++i)
            stereo[2 * i] = 0.3f * float(std::sin(2 * M_PI * 1000 * double(start + std::int64_t(i)) / 48000));
        writer.appendAudio(stereo, start);
        const double seconds = double(start) / 48000;
        // start moves in steps of 960, so it is a multiple of 1600 every 4800 frames. That gives a
        // picture with each fifth buffer, ten in the second, and the first at 96000. The frames
        // are 640 by 480, yet the file must have the track's 320 by 240.
        if (start % 1600 == 0) writer.appendVideo(frameOf(640, 480), seconds);
    }
    EXPECT_EQ(writer.finish(), std::nullopt);
    EXPECT_EQ(writer.droppedAudioFrames(), 0);
    const auto streams = testsupport::probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    // Looks the streams up by type, since their order in the file is not fixed here.
    const auto& video = streams[0].codecType == "video" ? streams[0] : streams[1];
    const auto& audio = streams[0].codecType == "video" ? streams[1] : streams[0];
    EXPECT_EQ(audio.codecName, "aac");
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.sampleRate, 48000);
    ASSERT_FALSE(audio.packets.empty());
    EXPECT_NEAR(audio.packets.front().ptsSeconds, 2.0, 1024.0 / 48000 + 1e-9);  // up to one frame of encoder delay
    EXPECT_EQ(video.codecName, "h264");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    ASSERT_FALSE(video.packets.empty());
    // 2.0 s in units of 1/600 s.
    EXPECT_EQ(video.packets.front().pts, 1200);
}

// A source that was held up hands its backlog over at once, frame after frame from the
// mix queue, faster than any encoder takes it: every frame of it reaches the file.
TEST(RecordingWriter, BurstAfterAStallReachesTheFile) {
    testsupport::TemporaryFolder folder;
    const auto path = folder / ".burst.part.m4a";
    RecordingWriter writer(path, AssetFileType::appleM4A, 48000, std::nullopt);
    // 384000 frames, sent as 400 buffers with no pause between them.
    const std::int64_t total = 8 * 48000;  // more than the encoder's own queue holds
    for (std::int64_t start = 0; start < total; start += 960) {
        std::vector<float> stereo(1920);
        for (std::size_t i = 0; i < 960; ++i)
            stereo[2 * i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(start + std::int64_t(i)) / 48000));
        writer.appendAudio(stereo, start);
    }
    EXPECT_EQ(writer.droppedAudioFrames(), 0);
    ASSERT_EQ(writer.finish(), std::nullopt);

    // Decoded by ffmpeg's own tool: the left channel is a steady tone throughout, no
    // stretch of it silent.
    const auto decoded = testsupport::decodeWithFfmpeg(path);
    const std::size_t frames = decoded.size() / 2;
    // Allows the decoded sound to be 2048 frames short, about 43 ms.
    ASSERT_GE(frames, std::size_t(total - 2048));
    const std::size_t window = 4800;  // 0.1 s
    std::size_t quietWindows = 0;
    // Leaves out 2048 frames at each end, where the codec may blur the edge of the tone. With the
    // full length decoded, that leaves 79 windows.
    for (std::size_t from = 2048; from + window <= std::min<std::size_t>(frames, std::size_t(total)) - 2048; from += window) {
        double energy = 0;
        for (std::size_t i = from; i < from + window; ++i) energy += double(decoded[2 * i]) * decoded[2 * i];
        // A sine with a peak of 0.3 has an RMS of about 0.21. A window falls below 0.1 once a
        // little over three quarters of it is silent.
        if (std::sqrt(energy / window) < 0.1) ++quietWindows;
    }
    EXPECT_EQ(quietWindows, 0u);
}

}  // namespace
}  // namespace quillbay
