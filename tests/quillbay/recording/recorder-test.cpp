/*
 * Drives a whole recorder, from sound server and screen grabber to finished file, and checks its
 * caveats, notes, meter, transcript and written audio. Each test builds a Rig of fakes, makes a
 * recorder from it, starts it, delivers buffers stamped with host times, lets the queues settle
 * and compares the outcome of stop. The fakes share their state with the test through shared
 * pointers, so a test can script a failure before the start or in mid-recording and read what
 * arrived afterwards. Anything a recorder reads while it is being made, such as the choice of
 * writers, has to be set on the Rig first. A few tests use real encoders and decode the file again
 * to compare samples.
 */
#include "quillbay/recording/model/recorder.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/channel-analyzer.hpp"
#include "platform/audio/fake-asset-writer.hpp"
#include "platform/capture/fake-screen-grabber.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "support/audio-tools.hpp"
#include "support/media-probe.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using platform::FakeSoundServer;

// Equal rates pass through; 48 kHz to 16 kHz keeps every third sample, across calls.
class PickingResampler final : public LaneResampler {
public:
    // The ratio is rounded to a whole step: 48000 / 16000 gives 3, equal rates give 1. Rates that
    // do not divide evenly would drift, so only whole ratios suit this resampler.
    PickingResampler(double from, double to) : step_(from == to ? 1 : int(std::lround(from / to))) {}
    std::vector<float> convert(std::span<const float> samples) override {
        std::vector<float> out;
        for (float sample : samples) {
            // The phase outlives the call, so buffers of any length join without a slip. With step
            // 3, a call of 4 samples keeps samples 0 and 3 and leaves phase 1; the next call then
            // keeps its sample 2 first, which is sample 6 overall.
            if (phase_ == 0) out.push_back(sample);
            phase_ = (phase_ + 1) % step_;
        }
        return out;
    }

private:
    int step_;
    int phase_ = 0;
};

// An analyzer that keeps what it is given and says what the test scripts.
class ScriptedAnalyzer final : public LaneAnalyzer {
public:
    // Shared by the test and the analyzer, so a test can still read it once the recorder has let
    // its analyzer go. The lock guards every field while analyzer calls may be running; tests set
    // fields without it only before the start.
    struct Script {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::size_t> batches;  // sizes ingested
        // A count and not a flag, so two signals sent before the analyzer looks still make two
        // updates.
        int updates = 0;  // signals sent so far
        bool ended = false;
        std::vector<std::string> problems;
        std::vector<transcription::Segment> segments;
        int finished = 0;
        bool preparing = false;  // prepare waits until released, as a download does
        int prepareCalls = 0;
        std::optional<std::string> transcriberProblem;  // told through prepare's callback at once

        // Ends a prepare that is waiting. The problems are stored under the same lock that clears
        // preparing, so the woken prepare returns these and not the earlier ones.
        void release(std::vector<std::string> found) {
            std::lock_guard guard(lock);
            problems = std::move(found);
            preparing = false;
            changed.notify_all();
        }

        void signal() {
            std::lock_guard guard(lock);
            ++updates;
            changed.notify_all();
        }
        std::size_t ingested() {
            std::lock_guard guard(lock);
            std::size_t total = 0;
            for (auto batch : batches) total += batch;
            return total;
        }
    };
    explicit ScriptedAnalyzer(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    // Returns the scripted problems at once unless preparing is set; then it blocks until release
    // or a stop request. After a stop it still returns whatever problems stand in the script at
    // that moment.
    std::vector<std::string> prepare(std::stop_token stop,
                                     const std::function<void(const std::string&)>& transcriberProblem) override {
        // Declared before the guard, so it is destroyed after it. Its destructor waits for a
        // callback that is running on another thread, and that callback needs the lock; the other
        // order could deadlock.
        std::stop_callback wake(stop, [this] {
            // Taking the lock before notifying closes the gap between the waiter's check of its
            // condition and its sleep. Without it a stop falling in that gap would wake nobody.
            std::lock_guard inner(script_->lock);
            script_->changed.notify_all();
        });
        std::unique_lock guard(script_->lock);
        ++script_->prepareCalls;
        // Called before the wait, so the problem is told while preparing is still true. The
        // script's lock is held during the call, so the callback must not come back to anything
        // that takes it.
        if (script_->transcriberProblem && transcriberProblem) transcriberProblem(*script_->transcriberProblem);
        script_->changed.wait(guard, [&] { return !script_->preparing || stop.stop_requested(); });
        return script_->problems;
    }
    void ingest(std::vector<float> samples) override {
        std::lock_guard guard(script_->lock);
        script_->batches.push_back(samples.size());
    }
    bool waitForUpdate(std::stop_token stop) override {
        // Made before the lock is taken: a stop asked for already runs the callback at once.
        std::stop_callback wake(stop, [this] {
            std::lock_guard inner(script_->lock);
            script_->changed.notify_all();
        });
        std::unique_lock guard(script_->lock);
        // Three things end the wait: an update not yet seen, the end of the script, and a stop.
        script_->changed.wait(guard, [&] { return seen_ < script_->updates || script_->ended || stop.stop_requested(); });
        // Each true return uses up one signal, so two signals give two returns. A stop wins over
        // updates still pending: they are left unseen and the answer is false.
        if (seen_ < script_->updates && !stop.stop_requested()) {
            ++seen_;
            return true;
        }
        return false;
    }
    std::vector<transcription::Segment> segments() override {
        std::lock_guard guard(script_->lock);
        return script_->segments;
    }
    std::vector<transcription::SpeakerTurn> turns() override { return {}; }
    // Hands back the same segments as the live ones, with no speaker turns, and counts its calls
    // so that tests can prove a lane is finished exactly once.
    Final finish() override {
        std::lock_guard guard(script_->lock);
        ++script_->finished;
        return {script_->segments, {}};
    }
    double backlogSeconds() override { return 0; }

private:
    std::shared_ptr<Script> script_;
    int seen_ = 0;
};

// A buffer that begins at timeline sample n is stamped origin + n / 48000, so sample 24000 arrives
// at 500.5. Screen frames are stamped from the same origin.
constexpr double origin = 500.0;  // host seconds of the recording's sample 0

// A recorder over fake servers, a manual clock for the watchdogs and a pumped main queue.
struct Rig {
    testsupport::TemporaryFolder inbox;
    std::shared_ptr<FakeSoundServer> sound = std::make_shared<FakeSoundServer>();
    std::shared_ptr<platform::FakeScreenGrabber> screen = std::make_shared<platform::FakeScreenGrabber>();
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue mainQueue;
    std::shared_ptr<ScriptedAnalyzer::Script> micScript = std::make_shared<ScriptedAnalyzer::Script>();
    std::shared_ptr<ScriptedAnalyzer::Script> systemScript = std::make_shared<ScriptedAnalyzer::Script>();
    std::shared_ptr<platform::FakeAssetWriter::State> audioState = std::make_shared<platform::FakeAssetWriter::State>();
    std::shared_ptr<platform::FakeAssetWriter::State> movieState = std::make_shared<platform::FakeAssetWriter::State>();
    // Read once, when effects() builds the recorder's settings, so it must be changed before make.
    // When false, the writer factory is left as RecorderEffects sets it and real files are
    // written.
    bool fakeWriters = true;
    // When set, the lanes are analysed by the pipeline's channel analyzers with these effects.
    std::optional<pipeline::ChannelAnalyzer::Effects> pipelineAnalysis;
    // This route and the two settings after it are read through the Rig each time the recorder
    // asks, not copied when it is made.
    quillbay::AudioOutputRoute route = quillbay::AudioOutputRoute::intoHeadphones;
    bool microphoneAuthorized = true;
    std::optional<std::string> liveModelsMissing;
    // Moves only through advance, so a test decides exactly how much time the recorder sees pass.
    std::chrono::steady_clock::time_point clock{};
    // One entry for each call of the callback: {true, false} is a system lane that went live and
    // later stopped.
    std::vector<bool> systemLive;
    std::vector<std::string> modelNotes;
    std::vector<std::string> systemCaveats;
    std::vector<transcription::LiveTranscriptDerived> transcripts;

    // A working machine by default: two microphones, so that a test can switch between them,
    // headphones as output, and one display of the same size as the main display given in
    // effects(). Tests then break one piece at a time.
    Rig() {
        sound->addSource(platform::fakeSoundDevice("mic", 48000, 1));
        sound->addSource(platform::fakeSoundDevice("usb", 48000, 1));
        sound->setDefaultSource("mic");
        sound->addSink(platform::fakeSoundDevice("headphones", 48000, 2));
        sound->setDefaultSink("headphones");
        screen->setDisplays({{"DP-1", 0, 0, 1280, 720, true}});
    }

    // The lambdas hold this, so the Rig must outlive each recorder built from it. Tests keep to
    // that by declaring the Rig before the recorder.
    RecorderEffects effects() {
        RecorderEffects made;
        made.soundServer = sound;
        made.screenGrabber = screen;
        made.mainQueue = &mainQueue;
        made.scheduler = scheduler;
        made.outputRoute = [this] { return route; };
        // Fixed, whatever the fake grabber is told to show. A test that gives the grabber another
        // display therefore gets a movie planned for one size and a screen of another.
        made.mainDisplay = [] { return std::optional<platform::ScreenDisplay>({"DP-1", 0, 0, 1280, 720, true}); };
        if (fakeWriters) {
            made.writerSettings.makeAssetWriter = [this](const std::filesystem::path& path, platform::AssetFileType type) {
                // Only the M4A type goes to the audio state; any other type counts as the movie.
                auto& state = type == platform::AssetFileType::appleM4A ? audioState : movieState;
                return std::make_unique<platform::FakeAssetWriter>(state, path, type);
            };
        }
        made.makeAnalyzer = [this](const std::string& prefix) -> std::unique_ptr<LaneAnalyzer> {
            if (pipelineAnalysis) {
                return pipelineLaneAnalyzer(std::make_unique<pipeline::ChannelAnalyzer>(prefix, *pipelineAnalysis));
            }
            // The recorder gives each lane's analyzer a prefix: "mic:" selects the microphone's
            // script and anything else the system lane's.
            return std::make_unique<ScriptedAnalyzer>(prefix == "mic:" ? micScript : systemScript);
        };
        made.makeResampler = [](double from, double to) { return std::make_unique<PickingResampler>(from, to); };
        // One alias of two words, so a test can see a replacement that spans more than one
        // segment.
        made.aliases = [] { return std::vector<transcription::VocabularyRescoring::Replacement>{{"quill bay", "Quillbay"}}; };
        made.microphoneAuthorized = [this] { return microphoneAuthorized; };
        made.liveModelsMissing = [this] { return liveModelsMissing; };
        made.now = [this] { return clock; };
        return made;
    }

    // Each callback is attached before the recorder is handed out, and so before start: what is
    // told during the start is recorded too.
    std::unique_ptr<Recorder> make(Recorder::Options options) {
        auto recorder = std::make_unique<Recorder>(inbox.path(), "2026-12-17-031500", options, effects());
        recorder->onSystemAudioLive = [this](bool live) { systemLive.push_back(live); };
        recorder->onModelNote = [this](const std::string& note) { modelNotes.push_back(note); };
        recorder->onSystemAudioCaveat = [this](const std::string& caveat) { systemCaveats.push_back(caveat); };
        recorder->onTranscript = [this](const transcription::LiveTranscriptDerived& derived) { transcripts.push_back(derived); };
        return recorder;
    }

    // The recorder's queues have done what was posted to them, and the main queue too.
    void settle(Recorder& recorder) {
        // micDiagnostics is called for its wait and not for its answer. One round follows the
        // audio from the microphone through the mix to the main queue; repeating it covers work
        // that one queue hands back to another.
        for (int round = 0; round < 3; ++round) {
            recorder.micDiagnostics();
            recorder.waitForQueuedAudio();
            mainQueue.runFor(0.01);
        }
    }
    // The clock moves before the scheduler, so a check that comes due during the scheduler's
    // advance already sees the later time when it asks for now.
    void advance(Recorder& recorder, double seconds) {
        clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        scheduler->advance(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(seconds)));
        settle(recorder);
    }
    // The microphone's stream that is open now.
    std::size_t micStream() const {
        auto streams = sound->streams();
        // Runs from the newest stream back, since a restart leaves older streams in the list.
        // Testing i before lowering it lets the unsigned index stop at 0 without wrapping round.
        for (std::size_t i = streams.size(); i-- > 0;) {
            if (streams[i].open && streams[i].request.device == platform::RecordStreamRequest::Device::defaultSource)
                return i;
        }
        // One past the last index stands for "none open"; callers compare the result with the
        // number of streams.
        return streams.size();
    }
    std::optional<std::size_t> monitorStream() const {
        auto streams = sound->streams();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].open && streams[i].request.device == platform::RecordStreamRequest::Device::defaultSinkMonitor)
                return i;
        }
        return std::nullopt;
    }
    // A recorder of the microphone and system audio into a real M4A, started and with its
    // system lane decided; none when the decision did not come.
    std::unique_ptr<Recorder> startRealAudioWithSystemLane() {
        // Has to come before make, which reads it at once. With the fake writers off, the audio
        // goes through the real encoder.
        fakeWriters = false;
        auto recorder = make({false, true});
        recorder->start();
        // An empty result destroys the recorder on return, so callers must check the pointer
        // before using it.
        if (!mainQueue.runUntil([&] { return !systemLive.empty(); }, 10)) return nullptr;
        return recorder;
    }
    // Microphone buffers of 960 samples from timeline sample `from`, each at its host time.
    void micAudio(std::int64_t from, std::int64_t count, float value) {
        // Looked up on each call, so audio delivered after a restart or a change of device goes to
        // the stream that is open by then.
        const std::size_t stream = micStream();
        // Buffers are whole, so a count that is not a multiple of 960 is rounded up: 24000 makes
        // 25 buffers, but 1000 would deliver 1920 samples. Nothing is waited for; call settle
        // before looking at results.
        for (std::int64_t at = from; at < from + count; at += 960)
            sound->deliver(stream, std::vector<float>(960, value), origin + double(at) / 48000);
    }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Matches the set by its full text, then checks that the same opening with another reason, here a
// sound server error, does not count as expected.
TEST(Recorder, ExpectedCaveatsAreTheTwoExpectedSituations) {
    EXPECT_EQ(Recorder::expectedCaveats(),
              (std::set<std::string>{"System audio was not captured: Screen Recording is not granted.",
                                     "System audio was not captured: playback was on the speakers, where the microphone "
                                     "already records it."}));
    EXPECT_FALSE(Recorder::expectedCaveats().count("System audio was not captured: No such entity."));
}

// Goes through the combinations of screen, system audio and output route that decide whether a
// movie is made, whether a capture starts and whether the output's monitor is opened. Each case
// gets a fresh Rig, so nothing carries over.
TEST(Recorder, SystemLaneDecisions) {
    struct Case {
        const char* name;
        Recorder::Options options;
        quillbay::AudioOutputRoute route;
        // The exact caveats in order; an empty list means there must be none at all.
        std::vector<std::string> caveats;
        bool movie;
        std::size_t captures;  // screen captures started
        bool monitor;
    };
    const std::string notGranted = "System audio was not captured: Screen Recording is not granted.";
    const std::string speakers =
        "System audio was not captured: playback was on the speakers, where the microphone already records it.";
    using R = quillbay::AudioOutputRoute;
    // Output into the room rules out only the monitor stream. With the screen option on, the movie
    // and its capture still go ahead, and the caveat names the speakers, not the missing grant.
    const Case cases[] = {
        {"screen without system audio", {true, false}, R::intoHeadphones, {notGranted}, false, 0, false},
        {"system audio into the room", {false, true}, R::intoTheRoom, {speakers}, false, 0, false},
        {"screen with output into the room", {true, true}, R::intoTheRoom, {speakers}, true, 1, false},
        {"headphones", {false, true}, R::intoHeadphones, {}, false, 0, true},
        {"headphones and screen", {true, true}, R::intoHeadphones, {}, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.route = c.route;
        auto recorder = rig.make(c.options);
        // Asked before start: whether there will be a movie is already settled when the recorder
        // is made.
        EXPECT_EQ(recorder->videoURL().has_value(), c.movie);
        EXPECT_EQ(recorder->audioURL(), rig.inbox / ".2026-12-17-031500.part.m4a");
        EXPECT_EQ(recorder->start().sampleRate, 48000);
        // The system lane reports itself live when either a capture or the monitor runs. With
        // neither, no report comes, and waiting for one would use up the ten seconds and fail.
        const bool stream = c.captures > 0 || c.monitor;
        if (stream) {
            ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.systemLive.empty(); }, 10));
        }
        rig.settle(*recorder);
        EXPECT_EQ(rig.systemLive, stream ? std::vector<bool>{true} : std::vector<bool>{});
        EXPECT_EQ(recorder->caveats(), c.caveats);
        EXPECT_EQ(rig.systemCaveats, c.caveats);  // the screen is told why, as it is decided
        EXPECT_EQ(rig.screen->captures().size(), c.captures);
        EXPECT_EQ(rig.monitorStream().has_value(), c.monitor);
        if (c.movie) {
            // The width of the main display that effects() reports, so the track was planned from
            // it.
            EXPECT_EQ(rig.movieState->videoTrack->width, 1280);
        }
        // Output into the room: the right channel stays silent, and frames never wait for it.
        rig.micAudio(0, 4800, 0.5f);
        rig.settle(*recorder);
        // With the monitor open, its lane has delivered nothing in this test, so how far the mix
        // has come is not checked. Without it, 4800 samples at 48 kHz must all be mixed at once:
        // 0.1 s.
        if (!c.monitor) {
            EXPECT_EQ(recorder->takeMeterReading().elapsed, 0.1);
        }
        recorder->stop();
    }
}

// Two spells of 2 s without a buffer lead to different results: the first opens a second stream,
// the next stops the engine and leaves a caveat.
TEST(Recorder, AMicrophoneThatNeverDeliversIsRestartedThenGivenUp) {
    Rig rig;
    auto recorder = rig.make({false, false});
    recorder->start();
    rig.settle(*recorder);
    rig.advance(*recorder, 2.0);  // the start check restarts it
    EXPECT_EQ(rig.sound->streams().size(), 2u);
    EXPECT_EQ(recorder->micDiagnostics().restarts, 1);
    rig.advance(*recorder, 2.0);  // the restarted check gives up
    // The first caveat comes from the options: with both off, system audio counts as not granted.
    // It is there before the microphone's own.
    const std::vector<std::string> expected{"System audio was not captured: Screen Recording is not granted.",
                                            "The microphone delivered no audio."};
    EXPECT_EQ(recorder->caveats(), expected);
    EXPECT_FALSE(recorder->micDiagnostics().engineRunning);
    auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->duration, 0);
    EXPECT_FALSE(outcome->sawMicSignal);
    // No samples is not the same as silent samples: digital silence needs buffers that arrived and
    // held only zeros.
    EXPECT_FALSE(outcome->onlyDigitalSilence);
    // Said once, though stop found no buffer again; the empty file is gone.
    EXPECT_EQ(std::count(outcome->caveats.begin(), outcome->caveats.end(), "The microphone delivered no audio."), 1);
    EXPECT_TRUE(contains(outcome->caveats, "The audio file did not finish cleanly: nothing was written."));
    // The outcome still names the path, though the empty file behind it has been removed.
    EXPECT_EQ(outcome->audio, recorder->audioURL());
    EXPECT_FALSE(std::filesystem::exists(outcome->audio));
}

// One second of zeros is handled in two ways. With access granted, the engine is restarted first
// and the caveat waits for a second silent second; without access a restart would not help, so the
// caveat comes at once.
TEST(Recorder, DigitalSilence) {
    const std::string sentence =
        "The microphone delivered only digital silence \u2014 it may be muted, or Quillbay may not have microphone access.";
    for (bool authorized : {true, false}) {
        SCOPED_TRACE(authorized);
        Rig rig;
        rig.microphoneAuthorized = authorized;
        auto recorder = rig.make({false, false});
        recorder->start();
        rig.micAudio(0, 48000, 0.0f);
        rig.settle(*recorder);
        EXPECT_EQ(contains(recorder->caveats(), sentence), !authorized);
        EXPECT_EQ(recorder->micDiagnostics().restarts, authorized ? 1 : 0);
        if (authorized) {
            rig.micAudio(48000, 48000, 0.0f);  // the new engine is silent too
            rig.settle(*recorder);
            EXPECT_TRUE(contains(recorder->caveats(), sentence));
        }
        const auto outcome = recorder->stop();
        EXPECT_TRUE(outcome->onlyDigitalSilence);
        // Stop finds the silence again when it sums up the recording, but must not add the
        // sentence a second time.
        EXPECT_EQ(std::count(outcome->caveats.begin(), outcome->caveats.end(), sentence), 1);
    }
}

// The limit includes its own value: 24000 samples (0.5 s) before the change leave no caveat, while
// exactly 48000 (1 s) do. The time in the sentence is the position in the mix, so 96000 reads
// 0:02.
TEST(Recorder, ADeviceChangeIsACaveatOnlyAfterASecondOfAudio) {
    struct Case {
        std::int64_t before;  // samples mixed before the change
        std::optional<std::string> caveat;
    };
    const Case cases[] = {{24000, std::nullopt},
                          {48000, "The microphone changed at 0:01; recording continued on the new device."},
                          {96000, "The microphone changed at 0:02; recording continued on the new device."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        Rig rig;
        auto recorder = rig.make({false, false});
        recorder->start();
        rig.micAudio(0, c.before, 0.2f);
        rig.settle(*recorder);
        rig.sound->setDefaultSource("usb");
        rig.settle(*recorder);
        EXPECT_EQ(rig.sound->streams().back().device, "usb");
        // Carries on from the sample where the old device stopped, so the timeline has no gap. It
        // also arrives before the 2 s pass below, so the check on a silent start finds audio from
        // the new stream.
        rig.micAudio(c.before, 9600, 0.2f);
        rig.advance(*recorder, 2.0);
        const auto caveats = recorder->caveats();
        // One caveat is there in every case, the one about system audio not being granted; the
        // change of device adds the second.
        EXPECT_EQ(caveats.size(), c.caveat ? 2u : 1u);
        if (c.caveat) {
            EXPECT_EQ(caveats.back(), *c.caveat);
        }
        const auto outcome = recorder->stop();
        // Audio from both devices counts: 24000 + 9600 samples make 0.7 s, 48000 + 9600 make 1.2
        // s.
        EXPECT_DOUBLE_EQ(outcome->duration, double(c.before + 9600) / 48000);
    }
}

// Covers streams that cannot open and streams that end later. Both must leave a caveat and set the
// mixer free to go on with the microphone alone.
TEST(Recorder, SystemStreamsThatFailOrStop) {
    struct Case {
        const char* name;
        Recorder::Options options;
        // Either hook may be null; an empty function tests as false and is skipped.
        std::function<void(Rig&)> before;  // before start
        std::function<void(Rig&)> after;  // once the stream runs
        std::vector<std::string> caveats;
        bool movieRemoved;
    };
    const Case cases[] = {
        {"monitor cannot open", {false, true}, [](Rig& r) { r.sound->setDefaultSink("nowhere"); }, nullptr,
         {"System audio was not captured: No such entity."}, false},
        {"screen cannot be read, with a movie", {true, true},
         [](Rig& r) { r.screen->setUnreachable("cannot open display :7"); }, nullptr,
         {"System audio was not captured: cannot open display :7.", "The screen recording could not be started."}, true},
        {"display sleeps", {true, true}, nullptr,
         [](Rig& r) { r.screen->endCapture(0, "The stream stopped: no displays or windows to capture"); },
         {"The display went to sleep at 0:00; system audio stops there."}, false},
        {"output goes away", {false, true}, nullptr, [](Rig& r) { r.sound->removeSink("headphones"); },
         {"System audio stopped at 0:00: the sound server ended the stream (Entity killed)."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.before) c.before(rig);
        auto recorder = rig.make(c.options);
        recorder->start();
        // A failed opening shows as a caveat and a successful one as a live report, so either ends
        // the wait. Waiting for the live report alone would run into the limit in the cases that
        // fail.
        ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !recorder->caveats().empty() || !rig.systemLive.empty(); }, 10));
        if (c.after) {
            c.after(rig);
            rig.settle(*recorder);
            EXPECT_EQ(rig.systemLive, (std::vector<bool>{true, false}));
        }
        rig.settle(*recorder);
        EXPECT_EQ(recorder->caveats(), c.caveats);
        // Only sentences saying that system audio was never captured go to the system caveat
        // callback. A stream that ends midway is told by the false live report and by the caveats,
        // not there.
        std::vector<std::string> notCaptured;
        for (const auto& caveat : c.caveats)
            if (caveat.starts_with("System audio was not captured: ")) notCaptured.push_back(caveat);
        EXPECT_EQ(rig.systemCaveats, notCaptured);
        // The mixer no longer waits for the system lane.
        rig.micAudio(0, 960, 0.1f);
        rig.settle(*recorder);
        // 960 samples are 0.02 s. Had the mixer still been waiting for the system lane, nothing
        // would have been mixed yet.
        EXPECT_DOUBLE_EQ(recorder->takeMeterReading().elapsed, 0.02);
        const auto outcome = recorder->stop();
        // A movie whose capture never started is given up: no frame of the recording reaches it.
        if (c.movieRemoved) {
            EXPECT_FALSE(outcome->video);
            EXPECT_TRUE(rig.movieState->appends.empty());
        }
    }
}

// Losing the movie must not take the rest along: the system lane still goes live, the only caveat
// is about the screen recording, and the one microphone buffer reaches the audio file.
TEST(Recorder, AMovieWriterThatCannotBeMade) {
    Rig rig;
    rig.movieState->refusesVideoTrack = true;
    auto recorder = rig.make({true, true});
    recorder->start();
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.systemLive.empty(); }, 10));
    EXPECT_EQ(recorder->caveats(), (std::vector<std::string>{"The screen recording could not be started."}));
    rig.micAudio(0, 960, 0.1f);
    rig.settle(*recorder);
    const auto outcome = recorder->stop();
    EXPECT_FALSE(outcome->video);
    EXPECT_EQ(rig.audioState->appends.size(), 1u);
}

// Checks the edges of two rules. A peak of 0.06 counts as a signal and 0.0599 does not; and the
// recording ends on a whole frame of 960 samples, so 1000 samples become two frames, 1920 samples
// or 0.04 s.
TEST(Recorder, OutcomeDurationSignalsAndMeter) {
    struct Case {
        float micPeak;
        std::int64_t samples;
        double duration;
        bool sawSignal;
    };
    const Case cases[] = {{0.06f, 1000, 0.04, true}, {0.0599f, 960, 0.02, false}, {0.5f, 48000, 1.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Rig rig;
        auto recorder = rig.make({false, false});
        recorder->start();
        const std::size_t stream = rig.micStream();
        std::vector<float> samples(std::size_t(c.samples), 0.01f);
        // A single loud sample among quiet ones: the signal rule looks at the peak, while the
        // level stays near 0.01, which is what the meter check below relies on.
        samples[samples.size() / 2] = c.micPeak;
        // Delivered as one buffer of the exact length, because micAudio only sends multiples of
        // 960 and would hide the rounding at the end.
        rig.sound->deliver(stream, samples, origin);
        rig.settle(*recorder);
        const auto reading = recorder->takeMeterReading();
        EXPECT_GT(reading.level, 0);
        EXPECT_GT(reading.micRMS, 0.009f);
        const auto outcome = recorder->stop();
        EXPECT_DOUBLE_EQ(outcome->duration, c.duration);
        EXPECT_EQ(outcome->sawMicSignal, c.sawSignal);
        EXPECT_FALSE(outcome->sawSystemAudio);
        EXPECT_FALSE(outcome->onlyDigitalSilence);
        // The analyzers got everything at 16 kHz: a third of the whole frames.
        EXPECT_EQ(rig.micScript->ingested(), std::size_t(c.duration * 16000 + 0.5));
        EXPECT_EQ(rig.micScript->finished, 1);
    }
}

// A lane's samples are gathered into batches of 1600 before they are handed over. Each frame of
// 960 gives 320 at 16 kHz, so five frames fill a batch and the four sent later, 1280 samples, stay
// back until stop.
TEST(Recorder, AnalyzersGetTenthsOfASecond) {
    Rig rig;
    auto recorder = rig.make({false, false});
    recorder->start();
    rig.micAudio(0, 4800, 0.1f);  // 0.1 s: 1600 samples at 16 kHz
    rig.settle(*recorder);
    EXPECT_EQ(rig.micScript->ingested(), 1600u);
    rig.micAudio(4800, 4800 - 960, 0.1f);  // 1280 more: held back
    rig.settle(*recorder);
    EXPECT_EQ(rig.micScript->ingested(), 1600u);
    recorder->stop();  // the rest, whatever its size
    EXPECT_EQ(rig.micScript->batches, (std::vector<std::size_t>{1600, 1280}));
}

TEST(Recorder, LiveTranscriptsAndModelNotes) {
    Rig rig;
    // The microphone lists b before a and the system lane repeats a, yet a single note with a is
    // expected: the problems of both lanes are brought down to one, which is not simply the first
    // one listed.
    rig.micScript->problems = {"speaker labels unavailable: b", "speaker labels unavailable: a"};
    rig.systemScript->problems = {"speaker labels unavailable: a"};
    // The alias covers two segments, so joining has to come before replacing: " quill" and " bay"
    // turn into one "Quillbay".
    rig.micScript->segments = {{"hello", 0.0, 0.3}, {" quill", 0.3, 0.6}, {" bay", 0.6, 1.0}};
    auto recorder = rig.make({false, false});
    recorder->start();
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.modelNotes.empty(); }, 10));
    EXPECT_EQ(rig.modelNotes, (std::vector<std::string>{"speaker labels unavailable: a"}));
    rig.micScript->signal();
    rig.micScript->signal();
    // Both signals must show up as transcripts of their own, which is why the script counts them.
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return rig.transcripts.size() >= 2; }, 10));
    EXPECT_EQ(transcription::flatText(rig.transcripts.back().transcript.micSegments), "hello Quillbay");
    const auto outcome = recorder->stop();
    EXPECT_EQ(transcription::flatText(outcome->transcript.micSegments), "hello Quillbay");
    // The pause after it gives a late transcript time to arrive and be counted, so the size of 2
    // means that none was sent.
    rig.micScript->signal();  // after stop: nothing more
    rig.mainQueue.runFor(0.05);
    EXPECT_EQ(rig.transcripts.size(), 2u);
}

// A load that waits for a download may take minutes to end either way: the user is told
// while it still runs, and the note is put right when it ends.
TEST(Recorder, ALiveModelThatWaitsForItsDownloadIsToldWhileTheLoadRuns) {
    const std::string early = "live words unavailable: not on disk";
    struct Case {
        const char* name;
        std::optional<std::string> missing;
        std::vector<std::string> problems;  // when the load ends
        // Empty when the models are on disk: a slow load by itself is not worth a note.
        std::vector<std::string> notesWhileLoading;
        std::vector<std::string> notesAfter;
    };
    const Case cases[] = {
        {"the download fails", "not on disk", {"live words unavailable: no network"}, {early},
         {early, "live words unavailable: no network"}},
        {"the download arrives", "not on disk", {}, {early}, {early, ""}},
        {"the models are on disk, loading slowly", std::nullopt, {}, {}, {}},
        {"on disk, the load fails", std::nullopt, {"speaker labels unavailable: x"}, {}, {"speaker labels unavailable: x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.liveModelsMissing = c.missing;
        // Set before start, so both loads are held from their first moment and the test alone
        // decides when they end.
        rig.micScript->preparing = rig.systemScript->preparing = true;
        auto recorder = rig.make({false, false});
        recorder->start();
        // Well past the moment the note is due, the loads still running.
        const double due = Recorder::modelNoteSeconds + 0.6;
        // Where no note is expected there is nothing to wait for, so the full time has to pass;
        // where one is expected, the wait ends as soon as it comes.
        if (c.notesWhileLoading.empty()) {
            rig.mainQueue.runFor(due);
        } else {
            ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.modelNotes.empty(); }, 10));
        }
        EXPECT_EQ(rig.modelNotes, c.notesWhileLoading);
        {
            // Proves that the note came during the load and not after it. The lock is needed
            // because a prepare may be waiting on another thread.
            std::lock_guard guard(rig.micScript->lock);
            EXPECT_TRUE(rig.micScript->preparing);
        }
        rig.systemScript->release({});
        // The microphone is released last, and only its problems differ between the cases. The
        // final note therefore has to wait for both lanes.
        rig.micScript->release(c.problems);
        // If the lists are of equal length, no further note is due and waiting for one would only
        // run into the limit.
        if (c.notesAfter.size() > c.notesWhileLoading.size()) {
            ASSERT_TRUE(rig.mainQueue.runUntil([&] { return rig.modelNotes.size() == c.notesAfter.size(); }, 10));
        }
        recorder->stop();
        rig.mainQueue.runFor(0.05);
        EXPECT_EQ(rig.modelNotes, c.notesAfter);
    }
}

// Models on disk, the recogniser's load failing while another load (the diarizer's) takes its
// time: "live words unavailable: …" is told while the loads still run, and once only.
TEST(Recorder, TheRecognisersOwnProblemIsToldWithoutWaitingForTheOtherLoads) {
    const std::string problem = "live words unavailable: the model could not be read";
    Rig rig;
    rig.liveModelsMissing = std::nullopt;
    // Both lanes stay in their loads, so the note that follows can only have come through the
    // callback that prepare is given.
    rig.micScript->preparing = rig.systemScript->preparing = true;
    rig.micScript->transcriberProblem = problem;
    auto recorder = rig.make({false, false});
    recorder->start();
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.modelNotes.empty(); }, 10));
    EXPECT_EQ(rig.modelNotes, std::vector<std::string>{problem});
    {
        std::lock_guard guard(rig.micScript->lock);
        EXPECT_TRUE(rig.micScript->preparing);
    }
    rig.systemScript->release({"speaker labels unavailable: slow"});
    // The finished load reports the same problem again, as the result of prepare. It must be
    // recognised as already told, and the other lane's speaker label problem must not become a
    // note either.
    rig.micScript->release({problem});
    // Without this wait, a second note could still be on its way when the list is compared.
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return recorder->modelsReadySeconds().has_value(); }, 10));
    rig.mainQueue.runFor(0.1);
    recorder->stop();
    rig.mainQueue.runFor(0.05);
    EXPECT_EQ(rig.modelNotes, std::vector<std::string>{problem});
}

// The pipeline's analyzers over a scripted recogniser: the microphone's words reach the
// live transcript while recording and the outcome after the flush; a diarizer that cannot be
// had is a model note, not a failure.
TEST(Recorder, ThePipelinesAnalyzersRecogniseTheLanes) {
    testsupport::TemporaryFolder models;
    // The models folder and both loaders are declared before the Rig, so they outlive the recorder
    // and the analyzers that were built over them.
    testsupport::ScriptedTransducer transducer(
        models.path(), {.chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {{3, 0}, {9, 1}}});
    pipeline::NemotronModelLoader recogniser(
        [&] { return sonavel::StreamingNemotronMultilingualAsrManager::preloadShared(models.path(), std::nullopt); });
    // The text of the exception is what the model note ends with, which ties the note below to
    // this loader.
    pipeline::DiarizerLoader diarizer([]() -> sonavel::Nemotron3Models { throw std::runtime_error("no diarizer here"); });
    Rig rig;
    rig.pipelineAnalysis = pipeline::ChannelAnalyzer::Effects::over(recogniser, diarizer);
    // A clock that stands still: however slow the machine, no limit cuts the flush short.
    rig.pipelineAnalysis->now = [] { return pipeline::ChannelAnalyzer::Effects::Clock::time_point(); };
    auto recorder = rig.make({false, false});
    recorder->start();
    // Audio is delivered only after the note, so the loads have had their say before the first
    // buffer arrives.
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.modelNotes.empty(); }, 30));
    EXPECT_EQ(rig.modelNotes, (std::vector<std::string>{"speaker labels unavailable: no diarizer here"}));

    // Three seconds in 150 buffers. The sine is worked out from the position on the timeline and
    // not from the start of the buffer, so the tone runs on without a jump at each join.
    const std::int64_t total = 3 * 48000;
    for (std::int64_t at = 0; at < total; at += 960) {
        std::vector<float> buffer(960);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(at + std::int64_t(i)) / 48000));
        }
        rig.sound->deliver(rig.micStream(), std::move(buffer), origin + double(at) / 48000);
    }
    ASSERT_TRUE(rig.mainQueue.runUntil(
        [&] { return !rig.transcripts.empty() && !rig.transcripts.back().transcript.micSegments.empty(); }, 30));
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    const auto& words = outcome->transcript.micSegments;
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0].text, "hello");
    EXPECT_EQ(words[1].text, "world");
    // The system lane was off, so it has no words; without a diarizer there are no speaker turns
    // either.
    EXPECT_TRUE(outcome->transcript.systemSegments.empty());
    EXPECT_TRUE(outcome->transcript.micTurns.empty());
}

// Calls stop from two threads at once and then a third time. All must get the same outcome while
// the analyzer is finished once and the 9600 samples are written once, as ten frames of 960.
TEST(Recorder, StopIsDoneOnceAndAbandonRemovesThePartFiles) {
    Rig rig;
    auto recorder = rig.make({false, false});
    recorder->start();
    rig.micAudio(0, 9600, 0.2f);
    std::optional<Recorder::Outcome> second;
    std::thread other([&] { second = recorder->stop(); });
    const auto first = recorder->stop();
    // second is written by the other thread, so it may only be read after the join.
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(recorder->stop(), first);
    EXPECT_EQ(rig.micScript->finished, 1);  // finished once, by one of them
    EXPECT_EQ(rig.audioState->appends.size(), 10u);

    Rig abandoned;
    // Real writers, because the point is whether files on disk are there before abandon and gone
    // after it.
    abandoned.fakeWriters = false;
    auto thrown = abandoned.make({true, true});
    thrown->start();
    abandoned.micAudio(0, 48000, 0.2f);
    abandoned.settle(*thrown);
    ASSERT_TRUE(std::filesystem::exists(thrown->audioURL()));
    thrown->abandon();
    EXPECT_FALSE(std::filesystem::exists(thrown->audioURL()));
    EXPECT_FALSE(std::filesystem::exists(*thrown->videoURL()));
    EXPECT_EQ(thrown->stop(), std::nullopt);  // nothing is finished again
    // Destroyed before the folder is looked at, so that a file left behind or made again by the
    // destructor would be noticed too.
    thrown.reset();
    EXPECT_TRUE(std::filesystem::is_empty(abandoned.inbox.path()));

    // Abandoning a recorder whose start failed before any file existed.
    Rig failed;
    // Makes the microphone fail to open, so start throws. Abandon must then cope with a recorder
    // that never got as far as a file.
    failed.sound->failNextOpen("Device or resource busy");
    auto never = failed.make({false, false});
    EXPECT_THROW(never->start(), MicSource::Failure);
    never->abandon();
}

// Known signals through the whole chain into a real M4A, checked by numpy: left is the
// microphone and right the system lane on the mixer's timeline, silence where the lanes
// had none.
TEST(Recorder, ARecordingOfKnownSignalsLandsOnTheTimeline) {
    Rig rig;
    auto recorder = rig.startRealAudioWithSystemLane();
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(rig.monitorStream());
    const auto monitor = *rig.monitorStream();
    const std::int64_t total = 2 * 48000 + 24000;  // 2.5 s
    // The edges of the gap and the start of the system lane are multiples of 960, so each buffer
    // lies wholly inside or outside them: the gap is exactly ten buffers that are never sent.
    const std::int64_t gapFrom = 48000, gapTo = 57600;  // 0.2 s without microphone buffers
    const std::int64_t systemFrom = 38400;  // the system lane starts 0.8 s in
    // These hold what the file ought to contain, with zeros where a lane had nothing. The buffers
    // are cut from them, and the decoded file is compared with them afterwards.
    std::vector<float> left(std::size_t(total), 0.0f), right(std::size_t(total), 0.0f);
    for (std::int64_t n = 0; n < total; ++n) {
        const double t = double(n) / 48000;
        // A sweep, from 200 Hz at the start to 2200 Hz at 2.5 s. Unlike a steady tone it does not
        // repeat itself, so comparing it with the recording shows a shift in time without doubt.
        // The right lane sweeps downwards, so swapped channels would show as well.
        if (n < gapFrom || n >= gapTo) left[std::size_t(n)] = 0.3f * float(std::sin(2 * M_PI * (200 * t + 400 * t * t)));
        // One millisecond at 0.8 every quarter of a second: sharp marks that would smear or move
        // if the timing were off.
        if (n % 12000 < 48 && (n < gapFrom || n >= gapTo)) left[std::size_t(n)] = 0.8f;  // clicks
        if (n >= systemFrom) right[std::size_t(n)] = 0.25f * float(std::sin(2 * M_PI * (1500 * t - 200 * t * t)));
    }
    for (std::int64_t at = 0; at < total; at += 960) {
        if (at < gapFrom || at >= gapTo)
            rig.sound->deliver(rig.micStream(), std::vector<float>(left.begin() + at, left.begin() + at + 960),
                               origin + double(at) / 48000);
        if (at >= systemFrom)
            rig.sound->deliver(monitor, std::vector<float>(right.begin() + at, right.begin() + at + 960),
                               origin + double(at) / 48000);
    }
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    // The part after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(outcome->caveats.empty()) << outcome->caveats.front();
    EXPECT_DOUBLE_EQ(outcome->duration, 2.5);
    EXPECT_TRUE(outcome->sawMicSignal);
    EXPECT_TRUE(outcome->sawSystemAudio);

    const auto streams = testsupport::probeStreams(outcome->audio);
    ASSERT_EQ(streams.size(), 1u);
    const double firstPts = streams[0].packets.at(0).ptsSeconds;
    testsupport::writeFloats(rig.inbox / "left.f32", left);
    testsupport::writeFloats(rig.inbox / "right.f32", right);
    testsupport::writeFloats(rig.inbox / "decoded.f32", testsupport::decodeWithFfmpeg(outcome->audio));
    // Puts the decoded samples on the timeline by the first packet's time; if that is negative,
    // the samples before zero are cut off. For each channel it finds the lag with the best match,
    // 0 meaning no shift, and the ratio of signal to error in decibels. The outer 2048 samples are
    // left out, and the quiet stretches are measured 1024 samples inside their edges, since a
    // lossy codec spreads sound a little past them.
    const char* script = R"(
import sys
import numpy as np
from scipy import signal
folder, first = sys.argv[1], float(sys.argv[2])
left = np.fromfile(folder + '/left.f32', dtype=np.float32).astype(np.float64)
right = np.fromfile(folder + '/right.f32', dtype=np.float32).astype(np.float64)
decoded = np.fromfile(folder + '/decoded.f32', dtype=np.float32).astype(np.float64).reshape(-1, 2)
shift = int(round(first * 48000))  # decoded sample i is timeline sample i + shift
timeline = np.zeros((len(left), 2))
start = max(0, shift)
count = min(len(left) - start, len(decoded) - (start - shift))
timeline[start:start + count] = decoded[start - shift:start - shift + count]
out = []
for channel, reference in ((0, left), (1, right)):
    got = timeline[:, channel]
    corr = signal.correlate(got, reference, mode='full', method='fft')
    lag = int(np.argmax(corr)) - (len(reference) - 1)
    inner = slice(2048, len(reference) - 2048)
    noise = np.sum((got[inner] - reference[inner]) ** 2)
    snr = 10 * np.log10(np.sum(reference[inner] ** 2) / max(noise, 1e-20))
    out += [lag, snr]
quiet_left = np.sqrt(np.mean(timeline[48000 + 1024:57600 - 1024, 0] ** 2))
quiet_right = np.sqrt(np.mean(timeline[2048:38400 - 1024, 1] ** 2))
print(*out, quiet_left, quiet_right)
)";
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c", script, rig.inbox.path().string(), std::to_string(firstPts)});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream numbers(result.output);
    double leftLag, leftSnr, rightLag, rightSnr, quietLeft, quietRight;
    // The order must match the script's print: lag and ratio of the left, the same of the right,
    // then the two quiet levels.
    numbers >> leftLag >> leftSnr >> rightLag >> rightSnr >> quietLeft >> quietRight;
    EXPECT_EQ(leftLag, 0);
    EXPECT_EQ(rightLag, 0);
    // 15 dB means the error holds less than about a thirtieth of the signal's power: loose enough
    // for a lossy codec, but not for a missing buffer or a shifted lane.
    EXPECT_GT(leftSnr, 15);
    EXPECT_GT(rightSnr, 15);
    EXPECT_LT(quietLeft, 0.01);
    EXPECT_LT(quietRight, 0.01);
}

// A screen movie whose encoder falls behind drops no frame without a word: the recording
// ends with a caveat counting the frames it could not take.
TEST(Recorder, AMovieEncoderThatFallsBehindSaysHowManyFramesItDropped) {
    Rig rig;
    auto recorder = rig.make({true, true});
    recorder->start();
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.systemLive.empty(); }, 10));
    rig.micAudio(0, 9600, 0.1f);
    rig.settle(*recorder);
    ASSERT_TRUE(rig.screen->emitFrame(0, origin + 0.05));
    rig.settle(*recorder);
    {
        std::lock_guard guard(rig.movieState->lock);
        // From this point the encoder takes no video, so the three frames that follow have nowhere
        // to go. The frame before was accepted and the one after will be again.
        rig.movieState->videoReady = false;
    }
    for (double at : {0.1, 0.15, 0.2}) ASSERT_TRUE(rig.screen->emitFrame(0, origin + at));
    rig.settle(*recorder);
    {
        std::lock_guard guard(rig.movieState->lock);
        rig.movieState->videoReady = true;
    }
    ASSERT_TRUE(rig.screen->emitFrame(0, origin + 0.25));
    rig.settle(*recorder);
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(contains(outcome->caveats, "The encoder dropped 3 video frames."))
        << (outcome->caveats.empty() ? std::string("no caveat") : outcome->caveats.front());
    std::lock_guard guard(rig.movieState->lock);
    const auto frames = std::count_if(rig.movieState->appends.begin(), rig.movieState->appends.end(),
                                      [](const auto& append) { return append.kind == platform::FakeAssetWriter::Append::Kind::video; });
    // Five frames were sent and three dropped. Counting the two that arrived shows that the
    // caveat's number is the true one.
    EXPECT_EQ(frames, 2);
}

// Sources that were held up hand their backlog to the mix queue at once: microphone
// buffers in order, the system lane starting late. The file gets every frame of it.
TEST(Recorder, ABacklogHandedOverAtOnceIsRecordedWhole) {
    Rig rig;
    auto recorder = rig.startRealAudioWithSystemLane();
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(rig.monitorStream());
    const auto monitor = *rig.monitorStream();
    const std::int64_t total = 8 * 48000;
    // A multiple of 960 (195 buffers), so the system lane begins exactly on a buffer edge. Until
    // then the mix has only the microphone to go by.
    const std::int64_t systemFrom = 187200;  // 3.9 s in
    // Nothing is settled inside the loop: eight seconds of audio are handed over as fast as the
    // loop runs, which is what builds the backlog.
    for (std::int64_t at = 0; at < total; at += 960) {
        std::vector<float> tone(960);
        for (std::size_t i = 0; i < 960; ++i)
            tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(at + std::int64_t(i)) / 48000));
        rig.sound->deliver(rig.micStream(), tone, origin + double(at) / 48000);
        if (at >= systemFrom) rig.sound->deliver(monitor, std::vector<float>(960, 0.0f), origin + double(at) / 48000);
    }
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->caveats.empty()) << outcome->caveats.front();

    const auto decoded = testsupport::decodeWithFfmpeg(outcome->audio);
    const std::size_t frames = decoded.size() / 2;
    // At least and not exactly, because an encoder may fill up its last packet with padding.
    ASSERT_GE(frames, std::size_t(total));
    std::vector<double> quiet;  // starts of 0.1 s windows of the microphone's lane without the tone
    // Windows of 4800 samples, or 0.1 s, leaving out 2048 samples at either end, where the codec's
    // own edges would count as loss.
    for (std::size_t from = 2048; from + 4800 <= std::size_t(total) - 2048; from += 4800) {
        double energy = 0;
        for (std::size_t i = from; i < from + 4800; ++i) energy += double(decoded[2 * i]) * decoded[2 * i];
        // A tone of amplitude 0.3 has a level of about 0.21, so a window falls below 0.1 only when
        // more than three quarters of the tone is missing.
        if (std::sqrt(energy / 4800) < 0.1) quiet.push_back(double(from) / 48000);
    }
    EXPECT_TRUE(quiet.empty()) << quiet.size() << " quiet windows, the first at " << quiet.front() << " s";
}

// An encoder that truly falls behind still says how much audio it lost.
TEST(Recorder, AnAudioEncoderThatFallsBehindSaysHowManyFramesItDropped) {
    Rig rig;
    auto recorder = rig.make({false, false});
    recorder->start();
    // Lets the start finish while the encoder still takes audio, so that only the buffers
    // delivered below meet one that is not ready.
    rig.settle(*recorder);
    {
        std::lock_guard guard(rig.audioState->lock);
        rig.audioState->audioReady = false;
    }
    // The most audio that may wait in memory for the encoder, in samples. What comes on top of it,
    // 48000 samples, is exactly the number the caveat must name.
    const auto held = std::int64_t(RecordingWriter::heldAudioSeconds * 48000);
    rig.micAudio(0, held + 48000, 0.1f);  // a second more than may wait
    rig.settle(*recorder);
    {
        std::lock_guard guard(rig.audioState->lock);
        rig.audioState->audioReady = true;
    }
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(contains(outcome->caveats, "The encoder dropped 48000 audio frames."))
        << (outcome->caveats.empty() ? std::string("no caveat") : outcome->caveats.front());
    std::lock_guard guard(rig.audioState->lock);
    // What was held is written once the encoder is ready again: one append for each buffer of 960
    // and none for the second that was dropped.
    EXPECT_EQ(rig.audioState->appends.size(), std::size_t(held / 960));
}

// The screen differs from the plan only when the capture begins. The recording must go on in the
// planned size and say so, not fail.
TEST(Recorder, AScreenOfAnotherSizeThanPlannedIsACaveat) {
    Rig rig;
    rig.screen->setDisplays({{"DP-1", 0, 0, 2560, 1600, true}});  // the movie was planned for 1280 × 720
    auto recorder = rig.make({true, true});
    recorder->start();
    ASSERT_TRUE(rig.mainQueue.runUntil([&] { return !rig.systemLive.empty(); }, 10));
    EXPECT_EQ(recorder->caveats(), (std::vector<std::string>{
                                       "The screen size changed before capture started; the screen recording may be "
                                       "letterboxed."}));
    recorder->stop();
}


// The microphone records from the start request on, while the slower steps of the start
// (here the audio file's creation, held up) still run: nothing it heard meanwhile is lost.
TEST(Recorder, TheMicrophoneRecordsBeforeTheAudioFileExists) {
    Rig rig;
    std::promise<void> release;
    // Shared, because the factory that captures it is kept in a copyable function object, and a
    // plain future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    // Builds the recorder by hand, since Rig::make offers no way to change the effects. None of
    // the Rig's callbacks are attached, so its lists stay empty in this test.
    auto effects = rig.effects();
    effects.writerSettings.makeAssetWriter = [&rig, released](const std::filesystem::path& path, platform::AssetFileType type) {
        released.wait();
        return std::make_unique<platform::FakeAssetWriter>(rig.audioState, path, type);
    };
    auto recorder = std::make_unique<Recorder>(rig.inbox.path(), "2026-12-17-031500", Recorder::Options{false, false}, effects);
    // Start needs a thread of its own: it blocks in the factory until the test lets it go.
    std::thread starting([&] { recorder->start(); });
    // Measured on the real clock, as the Rig's own stands still and would never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.micStream() == rig.sound->streams().size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked again after the loop, because the loop also ends when time runs out.
    const bool streamOpen = rig.micStream() < rig.sound->streams().size();
    if (streamOpen) rig.micAudio(0, 24000, 0.25f);  // half a second heard before the file exists
    // Release and join come before the assertion. Returning from the test with the thread still
    // running would end the whole program.
    release.set_value();
    starting.join();
    ASSERT_TRUE(streamOpen) << "the microphone waited for the audio file";
    rig.micAudio(24000, 24000, 0.5f);
    rig.settle(*recorder);
    const auto outcome = recorder->stop();
    ASSERT_TRUE(outcome);
    EXPECT_DOUBLE_EQ(outcome->duration, 1.0);

    std::lock_guard guard(rig.audioState->lock);
    ASSERT_FALSE(rig.audioState->appends.empty());
    std::vector<float> left;
    std::int64_t expected = 0;
    for (const auto& append : rig.audioState->appends) {
        // Times count frames while samples hold two channels in turn, hence the halving below.
        // Each append must begin where the last one ended.
        EXPECT_EQ(append.time, expected);  // in order, without a gap
        expected += std::int64_t(append.samples.size() / 2);
        for (std::size_t i = 0; i < append.samples.size(); i += 2) left.push_back(append.samples[i]);
    }
    ASSERT_EQ(left.size(), 48000u);
    EXPECT_FLOAT_EQ(left.front(), 0.25f);
    // The last sample heard before the file existed, followed by the first one after it: the join
    // is exact, with nothing lost, doubled or filled in.
    EXPECT_FLOAT_EQ(left[23999], 0.25f);
    EXPECT_FLOAT_EQ(left[24000], 0.5f);
}


// A recorder one second into its recording, its file warnings collected in told.
std::unique_ptr<Recorder> recordingASecond(Rig& rig, std::vector<std::string>& told) {
    auto recorder = rig.make({false, false});
    // The callback refers to the caller's list, so that list must outlive the recorder. It is
    // attached before start so that an early failure is heard as well.
    recorder->onFileFailed = [&told](const std::string& warning) { told.push_back(warning); };
    recorder->start();
    rig.micAudio(0, 48000, 0.25f);
    rig.settle(*recorder);
    return recorder;
}

// A file that can no longer be written is told at the next frame, by its cause; the
// recording goes on, and the outcome says what was kept.
TEST(Recorder, AFailingAudioFileIsToldAtOnceByItsCause) {
    struct Case {
        int errorNumber;
        std::string cause;
    };
    // A full disk and a read-only store have sentences of their own; any other error is passed on
    // in the writer's own words, as the EIO case shows.
    for (const auto& c : {Case{ENOSPC, "the disk is full"}, Case{EROFS, "the store is read-only"},
                          Case{EIO, "the file could not be written: Input/output error"}}) {
        SCOPED_TRACE(c.cause);
        Rig rig;
        std::vector<std::string> told;
        auto recorder = recordingASecond(rig, told);
        EXPECT_TRUE(told.empty());
        {
            std::lock_guard guard(rig.audioState->lock);
            // From now on appends fail, with the message and the error number given separately.
            rig.audioState->appendFailure = "the file could not be written: " + std::string(std::strerror(c.errorNumber));
            rig.audioState->failureErrorNumber = c.errorNumber;
        }
        // One buffer of 0.02 s has to be enough: the warning is due at the next frame and not at
        // stop.
        rig.micAudio(48000, 960, 0.25f);
        rig.settle(*recorder);
        EXPECT_EQ(told, std::vector<std::string>{"The audio file stopped being written at 0:01: " + c.cause + "."});
        rig.micAudio(48960, 48000, 0.25f);  // the recording goes on
        const auto outcome = recorder->stop();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->fileFailure, c.cause);
        // 48000 + 960 + 48000 samples make 2.02 s. The duration counts all that was recorded, not
        // only what reached the file.
        EXPECT_NEAR(outcome->duration, 2.02, 0.001);
        EXPECT_TRUE(contains(outcome->caveats, "The audio file stopped being written at 0:01 (" + c.cause +
                                                   "); the first 0:00 of the recording were kept."))
            << outcome->caveats.front();
        // Fifty more buffers followed the failure, and the warning still came only once.
        EXPECT_EQ(told.size(), 1u);
    }
}

// A disk that refuses the file is told at once; the recording goes on, held in memory,
// and whether the disk took it back by the stop decides what was lost.
TEST(Recorder, AFileTheDiskRefusesIsHeldInMemoryAndToldAtOnce) {
    // Both cases run alike until just before stop: the same refusal, the same warning and the same
    // audio. Only what the disk does then sets the two outcomes apart.
    struct Case {
        std::string name;
        bool roomAgain;  // the disk takes the file again before the stop
        std::optional<std::string> fileFailure;
        std::string caveat;
    };
    const std::string held = "The audio file stopped being written at 0:01 (the disk is full)";
    for (const auto& c : {Case{"room again", true, std::nullopt,
                               held + " and was held in memory until the disk took it again; nothing was lost."},
                          Case{"still full", false, "the disk is full",
                               held + "; the first 0:00 of the recording were kept."}}) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<std::string> told;
        auto recorder = recordingASecond(rig, told);
        EXPECT_TRUE(told.empty());
        {
            std::lock_guard guard(rig.audioState->lock);
            // Unlike a failed append, a stall does not end the file: appends go on being accepted,
            // which the check at the end relies on.
            rig.audioState->stalledErrorNumber = ENOSPC;
        }
        rig.micAudio(48000, 960, 0.25f);
        rig.settle(*recorder);
        EXPECT_EQ(told, std::vector<std::string>{"The audio file stopped being written at 0:01: the disk is full. "
                                                 "The recording is held in memory until the disk takes it again."});
        rig.micAudio(48960, 48000, 0.25f);
        rig.settle(*recorder);
        {
            std::lock_guard guard(rig.audioState->lock);
            // With room again, no failure is reported and the caveat says that nothing was lost.
            // Otherwise finishing the file fails, and the cause goes into the outcome.
            if (c.roomAgain) {
                rig.audioState->stalledErrorNumber = 0;
            } else {
                rig.audioState->finishFailure = "the file could not be written: No space left on device";
            }
        }
        const auto outcome = recorder->stop();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->fileFailure, c.fileFailure);
        EXPECT_TRUE(contains(outcome->caveats, c.caveat)) << (outcome->caveats.empty() ? "" : outcome->caveats.front());
        EXPECT_EQ(told.size(), 1u);
        // Every frame after the refusal still went to the writer, in order.
        std::lock_guard guard(rig.audioState->lock);
        std::int64_t expected = 0;
        for (const auto& append : rig.audioState->appends) {
            EXPECT_EQ(append.time, expected);
            expected += std::int64_t(append.samples.size() / 2);
        }
        // One second before the refusal, the buffer that met it and one second after: 96960 frames
        // without a gap, in both cases.
        EXPECT_EQ(expected, 48000 + 960 + 48000);
    }
}

}  // namespace
}  // namespace quillbay
