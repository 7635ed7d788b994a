/*
 * Exercises the live sound server client against a PulseServer started by each test: reading its
 * devices, recording, playing back and connecting. Stream callbacks and server events arrive while
 * the test thread goes on, so their results are gathered under a mutex and awaited through a
 * condition variable with a time limit. The pactl calls change the server from outside, as another
 * program would, and the tests then wait for the client to report the change. The last tests cover
 * what connect answers when no server is there, with and without an attempt made ahead.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/sound-server.hpp"
#include "support/capture-stamps.hpp"
#include "support/pulse-server.hpp"

namespace platform {
namespace {

using testsupport::PulseServer;

// What one record stream delivered, gathered from the server's thread.
struct Recording {
    // Guards the three vectors below, which the callbacks fill while the test waits on them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<float> samples;
    // The index is the sample count before the buffer was added: three buffers of 480 frames are
    // listed at 0, 480 and 960.
    std::vector<std::pair<std::size_t, double>> buffers;  // first sample index, host seconds
    std::vector<RecordStreamChange> changes;

    // The callbacks keep a pointer to this object, so the tests declare a Recording before its
    // stream and it outlives the stream.
    RecordStreamCallbacks callbacks(std::uint32_t channels) {
        return {[this, channels](std::span<const float> interleaved, double host) {
                    std::lock_guard guard(lock);
                    buffers.emplace_back(samples.size(), host);
                    // Only the first channel is kept, one sample per frame, so the buffer indices
                    // count frames. The channel count given must be the stream's own: with 2, a
                    // span of 960 floats adds 480 samples.
                    for (std::size_t i = 0; i < interleaved.size(); i += channels) samples.push_back(interleaved[i]);
                    changed.notify_all();
                },
                [this](RecordStreamChange change, const std::string&) {
                    std::lock_guard guard(lock);
                    changes.push_back(change);
                    changed.notify_all();
                }};
    }

    template <class Done>
    bool waitFor(Done done, double seconds = 20) {
        // The predicate runs with the lock held, so it reads the fields directly and must not lock
        // again. The result is false only when the time ran out with the predicate still unmet.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds), done);
    }
};

// The frequency of the strongest sine in samples, by counting rising zero crossings.
double frequencyOf(const std::vector<float>& samples, double rate) {
    int crossings = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Strictly below zero and then at or above it, so a sample of exactly zero counts one
        // crossing and not two: -0.1, 0, 0.1 crosses once, at the 0.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // Crossings enclose one period fewer than their number. At 48000 Hz a 1000 Hz tone crosses
    // every 48 samples, so 11 crossings span 480 samples and give 10 * 48000 / 480 = 1000. With
    // fewer than two there is no span to divide by, and the result is 0.
    return crossings < 2 ? 0 : double(crossings - 1) * rate / double(last - first);
}

TEST(PulseSoundServer, ReadsTheServerAndItsDevices) {
    PulseServer pulse;
    auto server = makeLiveSoundServer(pulse.address());
    EXPECT_EQ(server->connect(), SoundServerConnection::connected);
    auto info = server->serverInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->defaultSinkName, "headphones");
    EXPECT_EQ(info->defaultSourceName, "tone");

    auto sink = server->sink("headphones");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->description, "Built-in Headphones");
    EXPECT_EQ(sink->properties.at("device.bus"), "pci");
    EXPECT_EQ(sink->properties.at("device.form_factor"), "headphones");
    EXPECT_EQ(sink->sampleRate, 48000);
    EXPECT_EQ(sink->channelCount, 2u);
    EXPECT_FALSE(sink->card);
    // A name the server does not know gives an empty result, not an error.
    EXPECT_FALSE(server->sink("nowhere"));

    auto sources = server->sources();
    auto named = [&](const std::string& name) {
        auto found = std::find_if(sources.begin(), sources.end(), [&](auto& s) { return s.name == name; });
        return found == sources.end() ? std::optional<SoundDevice>() : *found;
    };
    ASSERT_TRUE(named("tone"));
    EXPECT_FALSE(named("tone")->isMonitor);
    EXPECT_EQ(named("tone660")->sampleRate, 44100);
    ASSERT_TRUE(named("headphones.monitor"));
    EXPECT_TRUE(named("headphones.monitor")->isMonitor);
    // Asking for one source by name must give the same device, field for field as its equality
    // compares them, as the whole listing does.
    EXPECT_EQ(server->source("tone660"), named("tone660"));
}

TEST(PulseSoundServer, RecordsTheDefaultSourceAndTheDefaultSinksMonitorOnTheCaptureClock) {
    PulseServer pulse;
    auto server = makeLiveSoundServer(pulse.address());
    Recording microphone, monitor;
    // Taken before either stream is opened, so it bounds the first buffer's time from below, as
    // stopped does from above.
    double opened = captureClockSeconds();
    // No rate or channel count is asked for here, so the stream takes the device's. The monitor's
    // request below fixes both, which makes the server convert two channels to one.
    auto source = server->openRecordStream({.device = RecordStreamRequest::Device::defaultSource}, microphone.callbacks(1));
    RecordStreamRequest monitorRequest{RecordStreamRequest::Device::defaultSinkMonitor, 48000.0, 1u};
    auto sinkMonitor = server->openRecordStream(monitorRequest, monitor.callbacks(1));
    EXPECT_EQ(source->deviceName(), "tone");
    EXPECT_EQ(source->sampleRate(), 48000);  // the source's own
    EXPECT_EQ(sinkMonitor->deviceName(), "headphones.monitor");
    EXPECT_EQ(sinkMonitor->channelCount(), 1u);  // mixed down from the sink's two

    // A second of sound holds about 440 and 1000 periods, enough to tell the two tones apart to
    // within 2 Hz.
    ASSERT_TRUE(microphone.waitFor([&] { return microphone.samples.size() >= 48000; }));
    ASSERT_TRUE(monitor.waitFor([&] { return monitor.samples.size() >= 48000; }));
    // Both streams are stopped before the samples are read: the frequency checks below read them
    // without the lock, which holds only if no callback runs any more.
    source->stop();
    sinkMonitor->stop();
    double stopped = captureClockSeconds();
    for (auto* recording : {&microphone, &monitor}) {
        std::lock_guard guard(recording->lock);
        auto [firstIndex, firstTime] = recording->buffers.front();
        // The sine source hands over two seconds at a time, each already two seconds old.
        EXPECT_GT(firstTime, opened - 2.5);
        EXPECT_LT(firstTime, stopped);
        // Times follow the sample count.
        const auto stamps = testsupport::captureStamps(recording->buffers, 48000);
        EXPECT_LT(stamps.driftBetweenEnds, 0.05);
        EXPECT_LT(stamps.largestDeviation, 0.1);
    }
    EXPECT_NEAR(frequencyOf(microphone.samples, 48000), 440, 2);
    EXPECT_NEAR(frequencyOf(monitor.samples, 48000), 1000, 2);

    // Nothing arrives after stop.
    std::size_t delivered = microphone.samples.size();
    // The listing is a round trip to the server, which gives a buffer still on its way the time to
    // show up.
    pulse.pactl({"list", "short", "sinks"});
    EXPECT_EQ(microphone.samples.size(), delivered);
}

TEST(PulseSoundServer, ANewDefaultSourceAndAVanishedServerReachTheStream) {
    PulseServer pulse;
    auto server = makeLiveSoundServer(pulse.address());
    std::mutex lock;
    std::condition_variable seen;
    int serverEvents = 0;
    auto subscription = server->subscribe([&](const SoundServerEvent& event) {
        std::lock_guard guard(lock);
        if (event.facility == SoundServerEvent::Facility::server) ++serverEvents;
        // Events of other facilities wake the waiter too; its predicate looks only at the count,
        // so they do no harm.
        seen.notify_all();
    });
    Recording microphone;
    auto stream = server->openRecordStream({.device = RecordStreamRequest::Device::defaultSource}, microphone.callbacks(1));
    pulse.pactl({"set-default-source", "tone660"});
    ASSERT_TRUE(microphone.waitFor([&] {
        // Either report will do: the stream may hear that the default changed or that it was
        // itself moved to the new source.
        return std::count(microphone.changes.begin(), microphone.changes.end(), RecordStreamChange::defaultChanged) ||
               std::count(microphone.changes.begin(), microphone.changes.end(), RecordStreamChange::moved);
    }));
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(seen.wait_for(guard, std::chrono::seconds(10), [&] { return serverEvents > 0; }));
    }
    // The handler refers to lock, seen and serverEvents, which are declared after server and so
    // destroyed before it. Unsubscribing here keeps a later event from reaching them.
    server->unsubscribe(subscription);

    pulse.stop();
    ASSERT_TRUE(microphone.waitFor([&] {
        return std::count(microphone.changes.begin(), microphone.changes.end(), RecordStreamChange::serverGone) > 0;
    }));
    // With the server gone, the readings come back empty while opening a stream throws, so callers
    // have to handle both forms of failure.
    EXPECT_EQ(server->connect(), SoundServerConnection::unavailable);
    EXPECT_FALSE(server->serverInfo());
    EXPECT_TRUE(server->sources().empty());
    EXPECT_THROW(server->openRecordStream({}, {}), SoundServerError);
}

// The sink inputs the server lists now, by index.
std::vector<std::string> sinkInputsOf(const PulseServer& pulse) {
    std::vector<std::string> indices;
    std::istringstream lines(pulse.pactl({"list", "short", "sink-inputs"}));
    std::string line;
    while (std::getline(lines, line)) {
        // Each line starts with the index, followed by a tab. It stays text because it goes
        // straight back to pactl as an argument.
        if (!line.empty()) indices.push_back(line.substr(0, line.find('\t')));
    }
    return indices;
}

TEST(PulseSoundServer, PlaysAMonoBufferToItsEndAndFollowsAMove) {
    PulseServer pulse;
    auto server = makeLiveSoundServer(pulse.address());
    std::mutex lock;
    std::condition_variable changed;
    int playedBack = 0, moves = 0;
    PlaybackStreamCallbacks callbacks;
    callbacks.onPlayedBack = [&] {
        std::lock_guard guard(lock);
        ++playedBack;
        changed.notify_all();
    };
    callbacks.onMoved = [&] {
        std::lock_guard guard(lock);
        ++moves;
        changed.notify_all();
    };
    auto waitFor = [&](auto done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), done);
    };
    // Listed before the stream opens, so that the stream's own input can be found later as the one
    // that was not there.
    const auto before = sinkInputsOf(pulse);
    auto stream = server->openPlaybackStream(callbacks);
    EXPECT_EQ(stream->sampleRate(), 48000);  // the sink's own

    // Half a second, longer than the stream's buffer, so it is fed as the server asks.
    auto samples = AudioBuffer::make(*AudioFormat::monoFloat32(48000), 24000);
    ASSERT_TRUE(samples);
    for (std::uint32_t i = 0; i < 24000; ++i) samples->channelData<float>(0)[i] = 0.1f * std::sin(i * 0.05f);
    samples->setFrameLength(24000);
    // Shared and constant, because the same buffer is scheduled a second time for the flush check.
    auto shared = std::make_shared<const AudioBuffer>(std::move(*samples));
    stream->schedule(shared);
    // Opened paused: nothing plays until it is told to.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A stream that has no position yet counts as zero seconds played.
    EXPECT_LT(stream->playedSeconds().value_or(0), 0.05);

    // A second sink, and the stream moved there while it plays.
    pulse.pactl({"load-module", "module-null-sink", "sink_name=elsewhere", "rate=48000"});
    stream->play();
    auto ours = sinkInputsOf(pulse);
    // Whatever was listed before is removed; exactly one index must remain, or the move could hit
    // another stream.
    std::erase_if(ours, [&](const std::string& index) { return std::count(before.begin(), before.end(), index) > 0; });
    ASSERT_EQ(ours.size(), 1u);
    pulse.pactl({"move-sink-input", ours.front(), "elsewhere"});
    EXPECT_TRUE(waitFor([&] { return moves == 1; }));
    EXPECT_TRUE(waitFor([&] { return playedBack == 1; }));
    // 24000 frames at 48000 Hz are 0.5 seconds, and the move must neither restart the count nor
    // lose much of it.
    EXPECT_NEAR(stream->playedSeconds().value_or(0), 0.5, 0.15);

    // Flushed data never reports its end.
    stream->schedule(shared);
    stream->flush();
    // Longer than the half second of sound, so an end wrongly reported would have arrived by the
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(playedBack, 1);
    }
    stream->close();
}

// A connection tried ahead, on a thread of its own, gives the next connect its answer: a
// server that answers is connected, one that is not there stays unavailable, and the
// readings work as after a connect of their own.
TEST(PulseSoundServer, AConnectionTriedAheadAnswersTheNextConnect) {
    PulseServer pulse;
    testsupport::TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string address;
        SoundServerConnection expected;
    };
    const Case cases[] = {
        {"a running server", pulse.address(), SoundServerConnection::connected},
        {"no server there", "unix:" + (folder / "native").string(), SoundServerConnection::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so no earlier attempt can answer for this one.
        auto server = makeLiveSoundServer(c.address);
        server->connectAhead();
        EXPECT_EQ(server->connect(), c.expected);
        EXPECT_EQ(server->serverInfo().has_value(), c.expected == SoundServerConnection::connected);
    }
}

// A failed attempt made ahead answers every connect of the moments after it, even once a
// server is there, and is let go after two seconds, when a connect finds the server.
TEST(PulseSoundServer, AFailedAttemptAheadAnswersTheConnectsOfTheNextMoments) {
    PulseServer pulse;
    testsupport::TemporaryFolder folder;
    const auto socket = folder / "native";
    auto server = makeLiveSoundServer("unix:" + socket.string());
    // Taken before the attempt starts, so the time measured from it is never shorter than the
    // attempt's real age.
    const auto ahead = std::chrono::steady_clock::now();
    server->connectAhead();
    // The server appears where the first attempt found nothing.
    std::filesystem::create_symlink(pulse.address().substr(std::string("unix:").size()), socket);
    // All three answers are collected before any is checked, so the time measured next covers
    // every one of them.
    const SoundServerConnection first = server->connect(), second = server->connect();
    const bool serverInfo = server->serverInfo().has_value();
    // The failed answer stands for two seconds. Past 1.5 the answers may rightly have changed on a
    // slow machine, so the test is skipped instead of failing.
    if (std::chrono::steady_clock::now() - ahead >= std::chrono::milliseconds(1500)) {
        GTEST_SKIP() << "the machine took too long to see the answer still standing";
    }
    EXPECT_EQ(first, SoundServerConnection::unavailable);
    EXPECT_EQ(second, SoundServerConnection::unavailable);
    EXPECT_FALSE(serverInfo);
    // Just past the two seconds, counted from the attempt and not from the connects, which do not
    // prolong the failed answer.
    std::this_thread::sleep_until(ahead + std::chrono::milliseconds(2100));
    EXPECT_EQ(server->connect(), SoundServerConnection::connected);
    EXPECT_TRUE(server->serverInfo().has_value());
}

TEST(PulseSoundServer, NoServerIsUnavailable) {
    testsupport::TemporaryFolder folder;
    // The folder is new and empty, so no socket can exist at this path.
    auto server = makeLiveSoundServer("unix:" + (folder / "native").string());
    EXPECT_EQ(server->connect(), SoundServerConnection::unavailable);
    EXPECT_FALSE(server->serverInfo());
}

}  // namespace
}  // namespace platform
