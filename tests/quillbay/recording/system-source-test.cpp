/*
 * Checks the life of a SystemSource from start to stop: which monitor stream and display it opens,
 * what it passes to its callbacks, how a start fails or times out, and when it reports that it
 * stopped. Most tests build the source on a fake sound server and a fake screen grabber, attach a
 * recorder, start it, then drive the fakes by index and inspect both sides. Callbacks are attached
 * before start so that nothing delivered early is lost. One test holds back the opening of the
 * record stream to outlast the start's time limit, and the last runs against a PulseAudio server
 * and an Xvfb screen.
 */
#include "quillbay/recording/model/system-source.hpp"

#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/fake-screen-grabber.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "support/pulse-server.hpp"
#include "support/sine-continuity.hpp"
#include "support/xvfb-server.hpp"
#include "quillbay/recording/model/video-aspect.hpp"

namespace quillbay {
namespace {

using platform::FakeScreenGrabber;
using platform::FakeSoundServer;

// What a source handed on, from whichever threads it used.
struct Received {
    // Guards the vectors below, since callbacks may arrive on threads other than the test's.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<float> samples;
    std::vector<double> audioTimes;
    std::vector<platform::VideoFrame> frames;
    std::vector<std::string> stops;

    // The callbacks capture this, so the object must stay alive and in place for as long as the
    // source can call them. Each one notifies after its change so that waitFor tests its condition
    // again.
    void attach(SystemSource& source) {
        source.onAudio = [this](std::vector<float> more, double seconds) {
            std::lock_guard guard(lock);
            // One time per batch, not per sample, so audioTimes and samples differ in length.
            audioTimes.push_back(seconds);
            samples.insert(samples.end(), more.begin(), more.end());
            changed.notify_all();
        };
        source.onVideo = [this](const platform::VideoFrame& frame) {
            std::lock_guard guard(lock);
            frames.push_back(frame);
            changed.notify_all();
        };
        source.onStopped = [this](const std::string& reason) {
            std::lock_guard guard(lock);
            stops.push_back(reason);
            changed.notify_all();
        };
    }
    template <class Done>
    bool waitFor(Done done, double seconds = 30) {
        // The condition runs with the lock held, so it must read the members directly; locking
        // again inside it would deadlock, as std::mutex is not recursive. The result is false if
        // the condition still fails when the time runs out.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), done);
    }
};

// Shared ownership lets a test go on driving and inspecting the same fakes that it hands to the
// source.
struct Fakes {
    std::shared_ptr<FakeSoundServer> sound = std::make_shared<FakeSoundServer>();
    std::shared_ptr<FakeScreenGrabber> screen = std::make_shared<FakeScreenGrabber>();

    Fakes() {
        platform::SoundDevice sink;
        sink.name = "headphones";
        sink.description = "Headphones";
        sink.sampleRate = 48000;
        sink.channelCount = 2;
        sound->addSink(sink);
        sound->setDefaultSink("headphones");
        // The two displays differ in name and size, so a test can tell which one was captured.
        // DP-1 comes first and is wider than 1920, which also brings scaling into play.
        screen->setDisplays({{"DP-1", 0, 0, 2560, 1440, true}, {"HDMI-1", 2560, 0, 1920, 1080, false}});
    }
};

TEST(SystemSource, VideoSizeAndAspect) {
    struct Case {
        double width, height;
        SystemSource::VideoSize size;
    };
    // The width is capped at 1920 with the shape kept, and both sides are rounded down to even
    // numbers. 3840x2160 halves to 1920x1080, 1117 drops to 1116, and 1921x1081 scales to about
    // 1920x1080.4, giving 1080. The height has no cap of 1080, as 1920x1200 passes unchanged, and
    // a side below 2 becomes 0.
    const Case cases[] = {{1512, 982, {1512, 982}}, {3840, 2160, {1920, 1080}}, {2560, 1440, {1920, 1080}},
                          {1728, 1117, {1728, 1116}}, {0.5, 10, {0, 10}}, {1921, 1081, {1920, 1080}},
                          {1920, 1200, {1920, 1200}}, {0, 0, {0, 0}}};
    for (const Case& c : cases) EXPECT_EQ(SystemSource::videoSizeFor(c.width, c.height), c.size) << c.width;

    using quillbay::AffineTransform;
    EXPECT_NEAR(*quillbay::videoAspect({1920, 1080}, {}), 16.0 / 9, 1e-12);
    // A quarter turn swaps the sides: 1080 / 1920 = 0.5625. The half turn below keeps 16:9
    // although its factors are negative, so signs must not reach the ratio.
    EXPECT_NEAR(*quillbay::videoAspect({1920, 1080}, AffineTransform{0, 1, -1, 0, 1080, 0}), 0.5625, 1e-12);
    EXPECT_NEAR(*quillbay::videoAspect({1920, 1080}, AffineTransform{-1, 0, 0, -1, 1920, 1080}), 16.0 / 9, 1e-12);
    // No ratio comes back when a side is zero, the transform flattens the picture, or a side is
    // infinite.
    EXPECT_FALSE(quillbay::videoAspect({0, 1080}, {}));
    EXPECT_FALSE(quillbay::videoAspect({1920, 1080}, AffineTransform{0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(quillbay::videoAspect({INFINITY, 1080}, {}));
}

TEST(SystemSource, DeliversTheMonitorAndTheFirstDisplay) {
    Fakes fakes;
    SystemSource source(true, true, fakes.sound, fakes.screen);
    Received received;
    received.attach(source);
    source.start();
    EXPECT_EQ(source.videoSize(), (SystemSource::VideoSize{1920, 1080}));
    // A copy of the state at this moment. The checks after stop ask the fakes again, because this
    // copy would still show the capture as it was.
    const auto captures = fakes.screen->captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(captures[0].display.name, "DP-1");
    EXPECT_EQ(captures[0].settings.width, 1920);
    EXPECT_DOUBLE_EQ(captures[0].settings.minimumFrameInterval, 1.0 / 30);
    const auto streams = fakes.sound->streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].device, "headphones.monitor");
    EXPECT_EQ(streams[0].sampleRate, 48000);
    // The sink has two channels, but the source asks for its monitor in mono.
    EXPECT_EQ(streams[0].channelCount, 1u);

    // The index picks the first stream opened. The checks below read the results without waiting,
    // so they rely on the fakes running the callbacks before these calls return.
    fakes.sound->deliver(0, {0.25f, -0.25f}, 7.5);
    fakes.screen->emitFrame(0, 7.6, 10, 20, 30);
    EXPECT_EQ(received.samples, (std::vector<float>{0.25f, -0.25f}));
    EXPECT_EQ(received.audioTimes, (std::vector<double>{7.5}));
    ASSERT_EQ(received.frames.size(), 1u);
    EXPECT_EQ(received.frames[0].width, 1920);

    source.stop();
    EXPECT_FALSE(fakes.sound->streams()[0].open);
    EXPECT_FALSE(fakes.screen->captures()[0].running);
    EXPECT_TRUE(received.stops.empty());
}

TEST(SystemSource, AudioAloneNeedsNoScreen) {
    Fakes fakes;
    // Any attempt to use the screen would now make start fail, so a start that succeeds shows that
    // audio alone leaves it untouched.
    fakes.screen->setUnreachable("cannot open display");
    SystemSource source(false, true, fakes.sound, fakes.screen);
    source.start();
    EXPECT_FALSE(source.videoSize());
    EXPECT_TRUE(fakes.screen->captures().empty());
    EXPECT_EQ(fakes.sound->streams().size(), 1u);
}

TEST(SystemSource, StartFailures) {
    struct Case {
        const char* name;
        std::function<void(Fakes&)> arrange;
        SystemSource::Failure::Kind kind;
        std::string description;
    };
    // The text for a missing display is the source's own, while platform failures must carry the
    // fake's message through unchanged.
    const Case cases[] = {
        {"no display", [](Fakes& f) { f.screen->setDisplays({}); }, SystemSource::Failure::Kind::noDisplay,
         "ScreenCaptureKit lists no display to capture"},
        {"display server unreachable", [](Fakes& f) { f.screen->setUnreachable("cannot open display :9"); },
         SystemSource::Failure::Kind::platform, "cannot open display :9"},
        {"monitor refused", [](Fakes& f) { f.sound->failNextOpen("Access denied"); },
         SystemSource::Failure::Kind::platform, "Access denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh fakes for each case keep index 0 meaning this case's stream and stop an arranged
        // failure from leaking into the next one.
        Fakes fakes;
        c.arrange(fakes);
        SystemSource source(true, true, fakes.sound, fakes.screen);
        try {
            source.start();
            ADD_FAILURE() << "started";
        } catch (const SystemSource::Failure& failure) {
            EXPECT_EQ(failure.kind(), c.kind);
            EXPECT_EQ(failure.description(), c.description);
        }
        // Nothing opened stays running.
        for (const auto& capture : fakes.screen->captures()) EXPECT_FALSE(capture.running);
        // The monitor refusal matters most here: whatever had been opened for the screen by then
        // must be shut again. Both loops also pass when nothing was opened.
        for (const auto& stream : fakes.sound->streams()) EXPECT_FALSE(stream.open);
    }
}

TEST(SystemSource, StopsWithItsReasonOnlyWhileRunning) {
    struct Case {
        const char* name;
        std::function<void(Fakes&)> end;
        // Empty when the event must leave the source running.
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"output removed", [](Fakes& f) { f.sound->removeSink("headphones"); },
         "the sound server ended the stream (Entity killed)"},
        {"display connection closed", [](Fakes& f) { f.screen->endCapture(0, "the display connection closed"); },
         "the display connection closed"},
        {"monitor suspended", [](Fakes& f) { f.sound->change(0, platform::RecordStreamChange::suspended, "idle"); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fakes fakes;
        SystemSource source(true, true, fakes.sound, fakes.screen);
        Received received;
        received.attach(source);
        source.start();
        c.end(fakes);
        if (c.reason) {
            // Comparing the whole list also proves that the reason is reported once, even though
            // the source then has its other half to shut down.
            EXPECT_EQ(received.stops, (std::vector<std::string>{*c.reason}));
            // Stopped: further output is dropped, and a late stop reports nothing.
            fakes.sound->deliver(0, {1}, 1);
            fakes.screen->emitFrame(0, 1);
            EXPECT_TRUE(received.samples.empty());
            EXPECT_TRUE(received.frames.empty());
        } else {
            EXPECT_TRUE(received.stops.empty());
            // A suspended monitor keeps its stream, so sound delivered later must still get
            // through.
            EXPECT_TRUE(fakes.sound->deliver(0, {1}, 1));
            EXPECT_EQ(received.samples.size(), 1u);
        }
        source.stop();
    }
    // The opposite order: the test stops the source first, so a capture that ends afterwards must
    // not be reported as a stop.
    Fakes fakes;
    SystemSource source(true, true, fakes.sound, fakes.screen);
    Received received;
    received.attach(source);
    source.start();
    source.stop();
    fakes.screen->endCapture(0, "late");
    EXPECT_TRUE(received.stops.empty());
}

// A sound server whose record streams open only when the test lets them.
class SlowSoundServer final : public platform::SoundServer {
public:
    explicit SlowSoundServer(std::shared_ptr<FakeSoundServer> inner) : inner_(std::move(inner)) {}
    std::promise<void> opening;
    // Fulfilled when the inner server has opened the stream. A promise can be set only once, so an
    // instance supports a single openRecordStream call.
    std::promise<void> opened;

    platform::SoundServerConnection connect() override { return inner_->connect(); }
    std::optional<platform::SoundServerInfo> serverInfo() override { return inner_->serverInfo(); }
    std::optional<platform::SoundDevice> sink(const std::string& name) override { return inner_->sink(name); }
    std::optional<platform::SoundDevice> source(const std::string& name) override { return inner_->source(name); }
    std::vector<platform::SoundDevice> sources() override { return inner_->sources(); }
    std::unique_ptr<platform::RecordStream> openRecordStream(const platform::RecordStreamRequest& request,
                                                             platform::RecordStreamCallbacks callbacks) override {
        // Blocks the calling thread until release, which holds the source's start in the middle of
        // opening.
        released_.wait();
        auto stream = inner_->openRecordStream(request, std::move(callbacks));
        opened.set_value();
        return stream;
    }
    SubscriptionId subscribe(std::function<void(const platform::SoundServerEvent&)> handler) override {
        return inner_->subscribe(std::move(handler));
    }
    void unsubscribe(SubscriptionId subscription) override { inner_->unsubscribe(subscription); }
    // May be called once; a second set_value would throw.
    void release() { release_.set_value(); }

private:
    std::shared_ptr<FakeSoundServer> inner_;
    std::promise<void> release_;
    // Must stay below release_: members are initialised in order of declaration, and this one
    // takes its future from that promise.
    std::shared_future<void> released_ = release_.get_future().share();
};

// The start cannot succeed in time, because the stream opens only after release, and release is
// called only after start has thrown.
TEST(SystemSource, AStartThatCompletesAfterItsTimeOutLeavesNothingRunning) {
    Fakes fakes;
    auto slow = std::make_shared<SlowSoundServer>(fakes.sound);
    SystemSource source(true, true, slow, fakes.screen, {0.05});
    Received received;
    received.attach(source);
    try {
        source.start();
        ADD_FAILURE() << "started";
    } catch (const SystemSource::Failure& failure) {
        EXPECT_EQ(failure.kind(), SystemSource::Failure::Kind::timedOut);
        EXPECT_STREQ(failure.what(), "ScreenCaptureKit did not start within 6 seconds");
    }
    auto opened = slow->opened.get_future();
    slow->release();
    // This returns once the inner stream exists, which may be before the late start has closed it,
    // hence the bounded polling below.
    opened.wait();
    // The late start closes what it opened on its own thread, which ends soon after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto anyRunning = [&] {
        for (const auto& stream : fakes.sound->streams())
            if (stream.open) return true;
        for (const auto& capture : fakes.screen->captures())
            if (capture.running) return true;
        return false;
    };
    while (anyRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(anyRunning());
    // Closed streams stay listed, so a count of one proves the late opening really took place and
    // the check above did not pass for lack of a stream.
    EXPECT_EQ(fakes.sound->streams().size(), 1u);
    EXPECT_TRUE(received.stops.empty());
}

TEST(SystemSource, CapturesAPulseAudioMonitorAndAnXvfbScreen) {
    testsupport::PulseServer pulse;
    testsupport::XvfbServer xvfb(2560, 1440);
    // A single flat colour survives the scaling from 2560x1440 to 1920x1080, so the pixel check
    // can be exact.
    xvfb.paintRoot("#336699");
    SystemSource source(true, true, platform::makeLiveSoundServer(pulse.address()),
                        platform::makeX11ScreenGrabber(xvfb.display()));
    Received received;
    received.attach(source);
    // Read before start, and its partner after stop, so the two bracket the time of every frame.
    const double started = platform::captureClockSeconds();
    source.start();
    EXPECT_EQ(source.videoSize(), (SystemSource::VideoSize{1920, 1080}));
    // 96000 samples are two seconds at 48000 a second in mono. The condition reads the vectors
    // directly because waitFor already holds the lock.
    ASSERT_TRUE(received.waitFor([&] { return received.samples.size() >= 96000 && received.frames.size() >= 3; }));
    source.stop();
    const double stopped = platform::captureClockSeconds();

    std::lock_guard guard(received.lock);
    for (const auto& frame : received.frames) {
        EXPECT_EQ(frame.width, 1920);
        EXPECT_EQ(frame.height, 1080);
        // The middle pixel: row 540, then 960 pixels of 4 bytes. Rows are stepped by bytesPerRow
        // because they may be padded beyond 1920 * 4 bytes. The bytes run blue, green, red, so
        // #336699 reads 99, 66, 33.
        const auto* pixel = frame.pixels->data() + std::size_t(540) * frame.bytesPerRow + 960 * 4;
        EXPECT_EQ((std::array<int, 3>{pixel[0], pixel[1], pixel[2]}), (std::array<int, 3>{0x99, 0x66, 0x33}));
        EXPECT_GE(frame.presentationSeconds, started);
        EXPECT_LE(frame.presentationSeconds, stopped);
    }
    // Lost or repeated samples would show as a jump in phase, and the amplitude floor keeps
    // silence from passing as an unbroken tone.
    const auto continuity = testsupport::sineContinuity(received.samples, 48000, 1000);
    EXPECT_LT(continuity.largestPhaseStep, 0.05);
    EXPECT_GT(continuity.smallestAmplitude, 0.1);
    // On the capture clock: the same clock as the frames, within what the server buffers.
    EXPECT_GT(received.audioTimes.front(), started - 2.5);
    EXPECT_LT(received.audioTimes.back(), stopped);
}

}  // namespace
}  // namespace quillbay
