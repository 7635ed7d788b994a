/*
 * Checks how a microphone source opens a stream, hands on its samples, restarts when the input
 * changes and gives up. Most tests drive it through Bench, where a fake sound server plays the
 * device and settle brings pending work to an end before anything is compared. The last test
 * records from a PulseAudio server while a second stream captures the monitor of the default sink.
 * There the samples arrive on another thread, so Captured guards them with a lock.
 */
#include "quillbay/recording/model/mic-source.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "support/capture-stamps.hpp"
#include "support/pulse-server.hpp"
#include "support/sine-continuity.hpp"

namespace quillbay {
namespace {

using platform::FakeSoundServer;
using platform::RecordStreamChange;

// A microphone on a fake server, with what its callbacks told.
struct Bench {
    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    // Declared ahead of mic, like server, because members are initialised in declaration order and
    // mic is built from both.
    platform::MainQueue mainQueue;
    MicSource mic{server, mainQueue};
    std::vector<std::vector<float>> delivered;
    std::vector<std::optional<double>> times;
    std::vector<std::string> stopped;
    std::vector<double> restarted;

    Bench() {
        server->addSource(platform::fakeSoundDevice("mic", 48000, 2));
        // Rate and channel count differ from the first device, so the rate told on a restart shows
        // which device was opened.
        server->addSource(platform::fakeSoundDevice("usb", 44100, 1));
        server->setDefaultSource("mic");
        // The tests read these vectors right after deliver, without settle, so the fake has to
        // call this before deliver returns.
        mic.onSamples = [this](std::vector<float> samples, std::optional<double> host) {
            delivered.push_back(std::move(samples));
            times.push_back(host);
        };
        mic.onStopped = [this](const std::string& reason) { stopped.push_back(reason); };
        mic.onRestarted = [this](MicSource::Started started) { restarted.push_back(started.sampleRate); };
    }

    // The control queue has handled what was posted, and the main queue what it posted.
    MicSource::Diagnostics settle() {
        // This has to come before runPending: until the control queue has worked through its
        // requests, the callbacks they post are not yet on the main queue. The returned values
        // therefore date from before those callbacks ran.
        auto diagnostics = mic.diagnostics();
        mainQueue.runPending();
        return diagnostics;
    }
    // Needs at least one opened stream, since subtracting 1 from a size of 0 wraps around.
    std::size_t lastStream() const { return server->streams().size() - 1; }
};

TEST(MicSource, HandsOnTheFirstChannelWithItsHostTime) {
    Bench bench;
    EXPECT_EQ(bench.mic.start().sampleRate, 48000);
    std::vector<float> stereo(2 * 2048);
    // The first channel counts up and the second is constantly -1, so a mixed or swapped channel
    // would show in the values.
    for (std::size_t i = 0; i < 2048; ++i) stereo[2 * i] = float(i), stereo[2 * i + 1] = -1;
    ASSERT_TRUE(bench.server->deliver(0, stereo, 12.5));
    ASSERT_EQ(bench.delivered.size(), 1u);
    ASSERT_EQ(bench.delivered[0].size(), 2048u);
    EXPECT_EQ(bench.delivered[0][2047], 2047);
    EXPECT_EQ(bench.times[0], 12.5);
    EXPECT_EQ(bench.settle().buffers, 1);
    bench.mic.stop();
    // The fake returns false when the stream no longer takes samples, which shows that stop
    // reached it.
    EXPECT_FALSE(bench.server->deliver(0, stereo, 13));
    EXPECT_FALSE(bench.settle().engineRunning);
}

TEST(MicSource, StartFailures) {
    Bench bench;
    bench.server->failNextOpen("Access denied");
    try {
        bench.mic.start();
        // Reached when start does not throw; without it the test would pass with no exception at
        // all.
        ADD_FAILURE() << "started";
    } catch (const MicSource::Failure& failure) {
        EXPECT_EQ(failure.kind(), MicSource::Failure::Kind::engine);
        EXPECT_EQ(failure.description(), "Access denied");
    }
    // A device with no channels must be told apart from a failed open, so the kind is checked as
    // well as the text.
    bench.server->addSource(platform::fakeSoundDevice("empty", 48000, 0));
    bench.server->setDefaultSource("empty");
    try {
        bench.mic.start();
        ADD_FAILURE() << "started";
    } catch (const MicSource::Failure& failure) {
        EXPECT_EQ(failure.kind(), MicSource::Failure::Kind::noInput);
        EXPECT_STREQ(failure.what(), "the input device reports no audio channels");
    }
    EXPECT_FALSE(bench.settle().engineRunning);
}

TEST(MicSource, ConfigurationChangesRestartTwiceThenGiveUp) {
    Bench bench;
    bench.mic.start();
    // Two changes of one stream make one restart. The restart may already have closed the
    // stream when the second change comes, which then counts for nothing.
    bench.server->change(0, RecordStreamChange::suspended, "suspended");
    bench.server->change(0, RecordStreamChange::moved, "moved");
    auto diagnostics = bench.settle();
    EXPECT_EQ(diagnostics.restarts, 1);
    EXPECT_GE(diagnostics.configurationChanges, 1);
    EXPECT_LE(diagnostics.configurationChanges, 2);
    EXPECT_TRUE(diagnostics.firstConfigurationChangeAfter);
    EXPECT_EQ(bench.restarted, (std::vector<double>{48000}));
    // The original stream and the one opened by the restart; a second restart would have added a
    // third.
    EXPECT_EQ(bench.server->streams().size(), 2u);

    // The new default input has its own rate.
    bench.server->setDefaultSource("usb");
    // Changing the default is enough to trigger the second restart; the test reports no stream
    // change itself.
    bench.settle();
    EXPECT_EQ(bench.restarted, (std::vector<double>{48000, 44100}));
    EXPECT_EQ(bench.server->streams().back().device, "usb");

    // The third change finds both restarts used up. It goes to the newest stream because the
    // earlier ones have been replaced.
    bench.server->change(bench.lastStream(), RecordStreamChange::deviceRemoved, "gone");
    diagnostics = bench.settle();
    EXPECT_EQ(bench.stopped, (std::vector<std::string>{"the input device changed"}));
    EXPECT_EQ(diagnostics.restarts, 2);
    EXPECT_FALSE(diagnostics.engineRunning);
    EXPECT_EQ(bench.server->streams().size(), 3u);  // no third restart
}

// Here the first change already leads to giving up, because the restart cannot open a stream. The
// reason told must come from the kind of change, neither from its text "ended" nor from the error
// "Connection refused".
TEST(MicSource, AGiveUpNamesWhatEndedTheStream) {
    struct Case {
        RecordStreamChange change;
        std::string reason;
    };
    for (const auto& c : {Case{RecordStreamChange::serverGone, "the sound server stopped"},
                          Case{RecordStreamChange::deviceRemoved, "the input device changed"}}) {
        SCOPED_TRACE(c.reason);
        Bench bench;
        bench.mic.start();
        // A server that went away cannot be reached by the restart either.
        bench.server->failNextOpen("Connection refused");
        // The failure is set up beforehand, since the restart may run on the control queue as soon
        // as the change is reported.
        bench.server->change(0, c.change, "ended");
        bench.settle();
        EXPECT_EQ(bench.stopped, std::vector<std::string>{c.reason});
    }
}

TEST(MicSource, RestartsOnRequestAndStopsWhenARestartFails) {
    Bench bench;
    bench.mic.start();
    bench.mic.restartNow("no audio arrived");
    bench.settle();
    EXPECT_EQ(bench.restarted.size(), 1u);
    bench.server->failNextOpen("busy");
    bench.mic.restartNow("only digital silence");
    auto diagnostics = bench.settle();
    EXPECT_EQ(bench.stopped, (std::vector<std::string>{"only digital silence"}));  // its own reason, not the error
    EXPECT_FALSE(diagnostics.engineRunning);

    // A new start resets the count of restarts; a stopped source restarts nothing.
    bench.mic.start();
    // The earlier restart counted as 1; without the reset the new recording would begin with part
    // of its allowance spent.
    EXPECT_EQ(bench.settle().restarts, 0);
    bench.mic.stop();
    bench.mic.restartNow("late");
    EXPECT_FALSE(bench.settle().engineRunning);
    // Still the one from the first request: neither the failed restart, the new start nor the late
    // request calls onRestarted.
    EXPECT_EQ(bench.restarted.size(), 1u);
}

TEST(MicSource, AChangeAfterStopRestartsNothing) {
    Bench bench;
    bench.mic.start();
    bench.mic.stop();
    // The stopped stream reports nothing more.
    EXPECT_FALSE(bench.server->change(0, RecordStreamChange::defaultChanged, "changed"));
    bench.server->setDefaultSource("usb");
    const auto diagnostics = bench.settle();
    // Neither the refused change nor the new default is counted once the source is stopped.
    EXPECT_EQ(diagnostics.configurationChanges, 0);
    EXPECT_EQ(diagnostics.restarts, 0);
    EXPECT_TRUE(bench.restarted.empty());
    EXPECT_TRUE(bench.stopped.empty());
    EXPECT_EQ(bench.server->streams().size(), 1u);
}

// What a live microphone delivered, from the server's thread.
struct Captured {
    std::mutex lock;
    std::condition_variable grew;
    std::vector<float> samples;
    // For each buffer, the index of its first sample in samples and its host time.
    std::vector<std::pair<std::size_t, double>> buffers;

    void add(const std::vector<float>& more, std::optional<double> host) {
        std::lock_guard guard(lock);
        // The size is read before the insert, so it is the start of the new buffer: two buffers of
        // 480 samples give 0 and 480. A missing host time becomes NAN.
        buffers.emplace_back(samples.size(), host.value_or(NAN));
        samples.insert(samples.end(), more.begin(), more.end());
        grew.notify_all();
    }
    bool waitFor(std::size_t count, double seconds) {
        std::unique_lock guard(lock);
        // The condition is tested under the lock before waiting, so samples that arrived earlier
        // count too. False means the time ran out.
        return grew.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return samples.size() >= count; });
    }
};

void expectContinuous(Captured& captured, double rate, double frequency) {
    // The microphone is still recording while this runs, so the lock keeps add from growing the
    // vectors under the analysis.
    std::lock_guard guard(captured.lock);
    const auto continuity = testsupport::sineContinuity(captured.samples, rate, frequency);
    EXPECT_LT(continuity.largestPhaseStep, 0.05);
    EXPECT_GT(continuity.smallestAmplitude, 0.1);
    // A lost stretch of whole periods keeps the phase; it would show in the times.
    const auto stamps = testsupport::captureStamps(captured.buffers, rate);
    EXPECT_LT(stamps.driftBetweenEnds, 0.05);
    EXPECT_LT(stamps.largestDeviation, 0.1);
}

TEST(MicSource, RecordsTheDefaultSourceOfAPulseAudioServer) {
    testsupport::PulseServer pulse;
    auto server = platform::makeLiveSoundServer(pulse.address());
    platform::MainQueue mainQueue;
    MicSource mic(server, mainQueue);
    Captured microphone;
    std::vector<double> restarted;
    mic.onSamples = [&](std::vector<float> samples, std::optional<double> host) { microphone.add(samples, host); };
    mic.onRestarted = [&](MicSource::Started started) { restarted.push_back(started.sampleRate); };

    // The monitor of the default sink, which system audio comes from, at the same time.
    Captured monitor;
    platform::RecordStreamRequest request{platform::RecordStreamRequest::Device::defaultSinkMonitor, 48000.0, 1u};
    auto monitorStream = server->openRecordStream(
        request, {[&](std::span<const float> samples, double host) {
                      // The span is only a view of the samples, so they are copied into the vector
                      // that add expects.
                      monitor.add(std::vector<float>(samples.begin(), samples.end()), host);
                  },
                  {}});
    EXPECT_EQ(mic.start().sampleRate, 48000);
    // 480000 samples at 48 kHz are 10 s of sound, with 30 s allowed for them to arrive.
    ASSERT_TRUE(microphone.waitFor(480000, 30));
    ASSERT_TRUE(monitor.waitFor(480000, 30));
    monitorStream->stop();
    // The two streams are checked for different tones, so one recorded in place of the other would
    // fail.
    expectContinuous(microphone, 48000, 440);
    expectContinuous(monitor, 48000, 1000);

    pulse.pactl({"set-default-source", "tone660"});
    // onRestarted arrives through the main queue, so the queue has to be run while waiting.
    ASSERT_TRUE(mainQueue.runUntil([&] { return !restarted.empty(); }, 20));
    // Leaves time for an unwanted second restart to be reported before the count is compared.
    mainQueue.runFor(0.3);
    EXPECT_EQ(restarted, (std::vector<double>{44100}));
    EXPECT_EQ(mic.diagnostics().restarts, 1);
    mic.stop();
}

}  // namespace
}  // namespace quillbay
