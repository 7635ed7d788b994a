// The recording session driven on a pumped main queue with a scripted recorder over a
// temporary store: start, recording, stop, filing into the inbox and the note store.

#include "quillbay/recording/model/session.hpp"

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/ui/pasteboard.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using transcription::LiveTranscript;
using transcription::LiveTranscriptDerived;
using transcription::Segment;
using transcription::SpeakerTurn;
using Kind = Session::Phase::Kind;
using Access = Permissions::Access;

// What the scripted recorder does and what it was told; shared with the test.
struct Script {
    // Taken by each recorder method that touches the script, because stop() can sit waiting on its
    // gate while the test's own thread goes on reading and changing things.
    std::mutex lock;
    // When set, start() throws this text before it makes the part file.
    std::optional<std::string> startError;
    Recorder::Outcome outcome;  // its audio is written as the part file at start
    // When false there is no audio for the session to move into place, which makes the commit
    // fail.
    bool writePartFile = true;
    Recorder::MeterReading meter;
    double micBacklog = 0;
    std::vector<Recorder::Options> options;  // per recording made
    std::vector<std::string> stems;
    // Each set of corrections the session sent to the recorder, oldest first.
    std::vector<transcription::LiveSpeakerOverrides> overridesSent;
    // Kept so that a test can call them itself, as a running recorder would.
    SessionRecorder::Callbacks callbacks;
    bool abandoned = false;
    std::shared_future<void> stopGate;  // stop waits for it when set
    // A model note the recorder posts to the main queue during its start, as models that
    // fail at once do.
    std::optional<std::string> noteAtStart;
    // Likewise the caveat of system audio the recorder decides not to capture.
    std::optional<std::string> systemCaveatAtStart;
    // Must be set before either of the two texts above is used, because start() posts through it
    // without a check.
    platform::MainQueue* queue = nullptr;
};

// Plays the recorder's part from a Script. Each recorder made in a test shares the same script, so
// a new recording replaces the callbacks and sees whatever the test changed in between, while the
// part file path is its own.
class ScriptedRecorder final : public SessionRecorder {
public:
    ScriptedRecorder(std::shared_ptr<Script> script, fs::path part) : script_(std::move(script)), part_(std::move(part)) {}
    void setCallbacks(Callbacks callbacks) override {
        std::lock_guard guard(script_->lock);
        script_->callbacks = std::move(callbacks);
    }
    // The posts come before the throw, so a start that fails still leaves its note or caveat
    // waiting on the main queue.
    void start() override {
        std::lock_guard guard(script_->lock);
        // The callback and the text are copied into the task, which runs later, when the script
        // may have changed and its lock is not held.
        if (script_->noteAtStart)
            script_->queue->post([told = script_->callbacks.onModelNote, note = *script_->noteAtStart] { told(note); });
        if (script_->systemCaveatAtStart)
            script_->queue->post(
                [told = script_->callbacks.onSystemAudioCaveat, caveat = *script_->systemCaveatAtStart] { told(caveat); });
        if (script_->startError) throw std::runtime_error(*script_->startError);
        if (script_->writePartFile) {
            // Makes a real half second of stereo sound for the filing code to move and store. The
            // length the session is told comes from the scripted outcome and is independent of
            // this file.
            const auto made = testsupport::runCommand(
                {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", part_.string(), "synth", "0.5", "sine", "440"});
            if (made.status != 0) throw std::runtime_error("sox: " + made.error);
        }
    }
    // Copies the gate under the lock but waits without it. Waiting with the lock held would block
    // the test as soon as it touched the script, and the gate might then never open.
    std::optional<Recorder::Outcome> stop() override {
        std::shared_future<void> gate;
        {
            std::lock_guard guard(script_->lock);
            gate = script_->stopGate;
        }
        if (gate.valid()) gate.wait();
        std::lock_guard guard(script_->lock);
        Recorder::Outcome outcome = script_->outcome;
        // The scripted outcome carries no path, so each recorder fills in its own part file.
        outcome.audio = part_;
        return outcome;
    }
    // Only notes that it was called; the part file is left where it is.
    void abandon() override {
        std::lock_guard guard(script_->lock);
        script_->abandoned = true;
    }
    Recorder::MeterReading takeMeterReading() override {
        std::lock_guard guard(script_->lock);
        return script_->meter;
    }
    void setOverrides(transcription::LiveSpeakerOverrides overrides) override {
        std::lock_guard guard(script_->lock);
        script_->overridesSent.push_back(std::move(overrides));
    }
    double micBacklogSeconds() override {
        std::lock_guard guard(script_->lock);
        return script_->micBacklog;
    }
    double systemBacklogSeconds() override { return 0; }

private:
    std::shared_ptr<Script> script_;
    fs::path part_;
};

// Counts the display-wake inhibitions taken and released.
class CountingInhibitor final : public platform::DisplaySleepInhibitor {
public:
    // Each call gets the same answer and release() ignores what it is given, so a test can only
    // compare how many were taken and how many released.
    Result inhibit(const std::string&, const std::string&) override {
        ++inhibits;
        return {7, {}};
    }
    void release(std::uint32_t) override { ++releases; }
    std::atomic<int> inhibits{0};
    std::atomic<int> releases{0};
};

// mic:0 and sys:0 each say something.
LiveTranscript conversation() {
    return LiveTranscript(std::vector<Segment>{{"Good", 0, 0.5}, {"morning.", 0.5, 1.0}},
                          std::vector<Segment>{{"Hello", 2, 2.5}, {"there.", 2.5, 3.0}},
                          std::vector<SpeakerTurn>{{"mic:0", 0, 1.2}}, std::vector<SpeakerTurn>{{"sys:0", 1.8, 3.2}});
}

class SessionTest : public ::testing::Test {
protected:
    // Builds a session whose clock, timers, permissions and recorder are under the test's control,
    // while the store is a real one inside the temporary folder. Notes are written by the real
    // NoteWriter unless a failure is set.
    void SetUp() override {
        script->outcome.duration = 3.2;
        script->outcome.transcript = conversation();
        script->outcome.sawMicSignal = true;
        SessionEffects effects;
        effects.mainQueue = &queue;
        effects.scheduler = scheduler;
        effects.defaults = defaults;
        effects.store = QuillStore{folder / "store", false};
        // Read at each call, as are the other switches below, so a test can change the answer
        // after the session has been made.
        effects.requestMicrophone = [this] { return microphone.load(); };
        // Only a denied access comes with advice. A restricted one has none, which lets a test
        // check a failure without a remedy.
        effects.remedy = [](Permissions::PermissionKind, Access access) -> std::optional<std::string> {
            if (access == Access::denied) return "Turn it on.";
            return std::nullopt;
        };
        effects.promptingAllowed = [this] { return prompting.load(); };
        effects.screenRecordingHeld = [this] { return screenHeld.load(); };
        effects.requestScreenRecording = [this] { ++screenPrompts; };
        effects.defaultInputName = [] { return std::optional<std::string>("Test Mic"); };
        // Notes the options and stem when the recorder is made, not when it starts. A start
        // refused earlier therefore leaves both lists as they were.
        effects.makeRecorder = [this](const fs::path& inbox, const std::string& stem, Recorder::Options options) {
            {
                std::lock_guard guard(script->lock);
                script->options.push_back(options);
                script->stems.push_back(stem);
            }
            return std::make_unique<ScriptedRecorder>(script, inbox / ("." + stem + ".part.wav"));
        };
        effects.modelsReady = [this] { return modelsReady.load(); };
        // Keeps what the session handed over before any failure is played, and reads the sidecar
        // now because a successful filing removes it from the inbox.
        effects.writeNote = [this](const fs::path& root, const pipeline::NoteWriter::Recording& recording) {
            {
                std::lock_guard guard(script->lock);
                handedToWriter = recording;
                sidecarText = testsupport::readFile(recording.sidecar);
            }
            // Both kinds of failure return without calling the real writer, so the audio and its
            // sidecar stay in the inbox.
            if (writerFailure && writerSaysInvalid)
                return pipeline::NoteWriter::WriteResult(pipeline::NoteWriter::WriteError::invalidNote(*writerFailure));
            if (writerFailure) return pipeline::NoteWriter::WriteResult(pipeline::NoteWriter::WriteError(*writerFailure));
            return pipeline::NoteWriter::write(root, recording, platform::TimeZone::fixed(0));
        };
        effects.copyText = [this](const std::string& text) { pasteboard.setString(text); };
        effects.displayInhibitor = inhibitor;
        // Checks at the moment of the call whether the audio is there. Returning true reports a
        // recognition, which makes the session tell its owner about the note a second time.
        effects.fingerprint = [this](const fs::path&, const std::string& noteID, const fs::path& audio,
                                     const std::vector<std::vector<SpeakerTurn>>& turns,
                                     const std::map<std::string, std::int64_t>& numbers) {
            std::lock_guard guard(script->lock);
            fingerprinted.push_back({noteID, fs::exists(audio), turns.size(), numbers});
            return true;
        };
        effects.zone = [] { return platform::TimeZone::fixed(0); };
        // A fixed instant, 2026-03-08 01:30:00 UTC. It does not move, so each recording asks for
        // the same stem, 2026-03-08-013000.
        effects.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772933400)); };
        effects.developerTrace = [this](const std::string& line) { traced.push_back(line); };
        makeSession(std::move(effects));
    }
    // Effects are fixed when a session is made. A test that needs a different one changes a copy
    // of baseEffects and calls this again, which replaces the session and hooks up the same two
    // counters.
    void makeSession(SessionEffects effects) {
        baseEffects = effects;
        session = Session::make(std::move(effects));
        session->onPresentationChange = [this](bool open) { presentation.push_back(open); };
        session->onNoteWritten = [this] { ++notesWritten; };
    }

    // Runs the main queue on this thread until the phase is reached. The result is false if 20 s
    // pass first, so callers need to check it.
    bool pumpUntil(Kind kind) {
        return queue.runUntil([&] { return session->phase.get().kind == kind; }, 20.0);
    }
    // A failed assertion here ends only this helper, not the test that called it.
    void record() {
        session->start();
        ASSERT_TRUE(pumpUntil(Kind::recording)) << session->phase.get().message;
    }
    // Stops and waits for the phase that filing ends in.
    Session::Phase stopAndFile() {
        session->stop();
        queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
        return session->phase.get();
    }
    // Advances one thirtieth of a second at a time and runs the queue after each step, so the work
    // of one tick is done before the next falls due.
    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) {
            scheduler->advance(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(1.0 / 30)));
            queue.runPending();
        }
    }
    // Calls the callback after giving up the lock. The session may answer by sending corrections
    // to the recorder, which takes the same lock, and a std::mutex cannot be locked twice by one
    // thread.
    void deliver(const LiveTranscript& transcript) {
        SessionRecorder::Callbacks callbacks;
        {
            std::lock_guard guard(script->lock);
            callbacks = script->callbacks;
        }
        callbacks.onTranscript(LiveTranscriptDerived(transcript, false, true));
    }
    fs::path inbox() const { return folder / "store" / "inbox"; }

    // Declared first and so destroyed last. The session, at the end of the list, lets go before
    // the queue, the script and the folder that its effects refer to.
    testsupport::TemporaryFolder folder;
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<CountingInhibitor> inhibitor = std::make_shared<CountingInhibitor>();
    std::atomic<Access> microphone{Access::granted};
    std::atomic<bool> prompting{true};
    std::atomic<bool> screenHeld{true};
    std::atomic<int> screenPrompts{0};
    std::atomic<bool> modelsReady{true};
    std::optional<std::string> writerFailure;
    bool writerSaysInvalid = false;  // the failure is the store's rules', in their words
    std::vector<std::string> traced;  // the developer trace, on the main queue
    pipeline::NoteWriter::Recording handedToWriter;
    std::string sidecarText;
    struct Fingerprinted {
        std::string noteID;
        bool audioThere;
        std::size_t channels;
        std::map<std::string, std::int64_t> numbers;
    };
    std::vector<Fingerprinted> fingerprinted;
    platform::ui::MemoryPasteboard pasteboard;
    std::vector<bool> presentation;
    int notesWritten = 0;
    // The effects of the session made last, before they were moved into it.
    SessionEffects baseEffects;
    std::shared_ptr<Session> session;
};

// Follows one recording from a blocked start to a stored note, then a second one with speaker
// recognition switched on. The phase is checked right after start() and stop(), before the queue
// runs, to see what changes at once.
TEST_F(SessionTest, ARecordingRunsAndIsFiledAsANote) {
    modelsReady = false;
    EXPECT_EQ(session->recordBlock(), quillbay::RecordGate::modelsLoading());
    // The block is worked out on each call, so it goes away as soon as the models are ready.
    modelsReady = true;
    EXPECT_EQ(session->recordBlock(), std::nullopt);

    session->setCaptureScreen(true);
    session->start();
    // The panel opens before the microphone answers.
    EXPECT_EQ(session->phase.get(), Session::Phase::requesting());
    EXPECT_EQ(presentation, std::vector<bool>{true});
    EXPECT_EQ(session->recordBlock(), quillbay::RecordGate::busy(quillbay::PanelHold::Phase::requesting));
    ASSERT_TRUE(pumpUntil(Kind::recording));
    EXPECT_EQ(session->recordBlock(), std::nullopt);
    // Getting as far as recording marks the first-run hint as seen.
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.firstRunHintSeen"), true);
    EXPECT_TRUE(session->liveEdits.get().isRecording);
    ASSERT_EQ(script->options.size(), 1u);
    EXPECT_TRUE(script->options[0].systemAudio);
    EXPECT_TRUE(script->options[0].captureScreen);
    EXPECT_EQ(script->stems[0], "2026-03-08-013000");
    EXPECT_EQ(inhibitor->inhibits.load(), 1);

    deliver(conversation());
    EXPECT_NE(session->settledText.get().find("Good morning."), std::string::npos);
    EXPECT_EQ(session->settledSpeakers.get(), 2u);
    // Passes the number of the current recording along, since an edit carrying another number is
    // ignored. The name has to survive into the filed note below.
    session->nameSpeaker("mic:0", "Ann", session->liveEdits.get().recording);

    int liveEditsEnded = 0;
    session->onLiveEditsEnded = [&] { ++liveEditsEnded; };
    session->stop();
    EXPECT_EQ(session->phase.get(), Session::Phase::saving());
    EXPECT_TRUE(session->stoppedARecording.get());
    // Live editing ends within stop() itself, before any filing has been done.
    EXPECT_EQ(liveEditsEnded, 1);
    // The display may sleep again as soon as recording stops; filing does not keep it awake.
    EXPECT_EQ(inhibitor->releases.load(), 1);
    EXPECT_EQ(session->recordBlock(), quillbay::RecordGate::busy(quillbay::PanelHold::Phase::saving));
    queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
    const Session::Phase saved = session->phase.get();
    ASSERT_EQ(saved.kind, Kind::saved) << saved.message;
    EXPECT_EQ(notesWritten, 1);

    // The inbox hand-over the writer received, its sidecar read by python's json.
    EXPECT_EQ(handedToWriter.audio, inbox() / "2026-03-08-013000.wav");
    EXPECT_EQ(handedToWriter.sidecar, inbox() / "2026-03-08-013000.json");
    EXPECT_TRUE(handedToWriter.hasSystemChannel);
    // Reads the sidecar with a parser other than the program's own. Comparing the sorted keys
    // makes an extra field fail as well as a missing one, and the id must be a UUID in upper case.
    const char* check = R"(
import json, sys, uuid
d = json.loads(sys.stdin.read())
assert sorted(d) == ["app", "duration_sec", "engine", "id", "saw_signal", "source", "started_at", "transcript"], sorted(d)
assert str(uuid.UUID(d["id"])).upper() == d["id"], d["id"]
assert d["started_at"] == "2026-03-08T01:30:00Z", d["started_at"]
assert d["duration_sec"] == 3.2 and d["saw_signal"] is True and d["source"] == "hotkey" and d["app"] == "quillbay", d
assert d["engine"] == "nemotron-multilingual-streaming-0.6b", d["engine"]
assert d["transcript"] == "Good morning. Hello there.", d["transcript"]
print("ok")
)";
    const auto read = testsupport::runCommand({testsupport::systemPython(), "-c", check}, sidecarText);
    // A failed assert in the script prints no "ok", and the Python error is then shown with the
    // failure.
    EXPECT_EQ(read.output, "ok\n") << read.error;

    // The filed note, the live name included; the inbox copy is drained.
    const auto note = tarnwick::Store(folder / "store").noteById(saved.noteID);
    ASSERT_TRUE(note);
    // The id in the hand-over is stored with the note, which ties the note back to its recording.
    EXPECT_EQ(note->sourceUUID, handedToWriter.recordingID);
    // mic:0 became speaker 1, so the name given live is stored under 1. sys:0 was not named and
    // has no entry.
    EXPECT_EQ(note->speakers, (tarnwick::SpeakerNames::Map{{1, "Ann"}}));
    EXPECT_EQ(note->engine, "nemotron-multilingual-streaming-0.6b");
    EXPECT_NE(testsupport::readFile(folder / "store" / *note->transcript).find("[speaker 1] Good morning."), std::string::npos);
    EXPECT_FALSE(fs::exists(handedToWriter.audio));
    EXPECT_FALSE(fs::exists(handedToWriter.sidecar));

    EXPECT_EQ(session->recordBlock(), std::nullopt);
    EXPECT_TRUE(fingerprinted.empty());  // speaker recognition is off
    session->dismissSaved();
    EXPECT_EQ(session->phase.get(), Session::Phase::idle());
    // Two requests to open by now and none to close: dismissing the saved state returns to idle
    // without closing the panel.
    EXPECT_EQ(presentation, (std::vector<bool>{true, true}));
    session->dismissSaved();  // outside saved: nothing
    EXPECT_EQ(presentation.size(), 2u);

    // Assigning the phase again tells the owner but no view.
    int phaseChanges = 0;
    int viewChanges = 0;
    session->onPhaseChange = [&] { ++phaseChanges; };
    session->phase.onChange = [&] { ++viewChanges; };
    // The session is idle already. The owner's hook runs on each assignment, the observable's only
    // when the value differs.
    session->setPhase(Session::Phase::idle());
    EXPECT_EQ(phaseChanges, 1);
    EXPECT_EQ(viewChanges, 0);
    session->phase.onChange = nullptr;

    // With recognition on, the filed note's speakers are fingerprinted from its own audio,
    // and a recognition tells the owner once more.
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, true);
    notesWritten = 0;
    record();
    ASSERT_EQ(stopAndFile().kind, Kind::saved);
    // One call for the filed note and one more after the fingerprinting reports a match.
    queue.runUntil([&] { return notesWritten == 2; }, 10.0);
    EXPECT_EQ(notesWritten, 2);
    ASSERT_EQ(fingerprinted.size(), 1u);
    EXPECT_EQ(fingerprinted[0].noteID, session->phase.get().noteID);
    EXPECT_TRUE(fingerprinted[0].audioThere);
    // One list of turns for the microphone and one for the system channel.
    EXPECT_EQ(fingerprinted[0].channels, 2u);
    // The same numbers as in the note, so a voice is filed under the speaker that a reader sees.
    EXPECT_EQ(fingerprinted[0].numbers, (std::map<std::string, std::int64_t>{{"mic:0", 1}, {"sys:0", 2}}));
}

TEST_F(SessionTest, FilingBranchesEndInTheirPhases) {
    const std::string expectedA = "No access to screen recording, so only the microphone was recorded.";
    struct Case {
        const char* name;
        double duration;
        bool onlyDigitalSilence;
        std::vector<std::string> caveats;
        LiveTranscript transcript;
        bool breakCommit;
        std::optional<std::string> writerFailure;
        Session::Phase expected;  // a saved phase's ids are not compared
        // Having a value at all is what counts: the panel must then have been opened and closed
        // again, in that order. Cases that leave it empty do not look at the panel.
        std::optional<bool> closesPanel;
        std::string noteTextEnd;  // what the text handed to the writer ends with
        std::optional<std::string> fileFailure;  // why the audio file stopped being written
        double keptSeconds = 0;
    };
    // Caveats that are a normal part of recording and are kept out of the note's text. The cases
    // use the first two, one on each side of a real caveat, to show that only the real ones are
    // joined.
    const std::vector<std::string> expected(Recorder::expectedCaveats().begin(), Recorder::expectedCaveats().end());
    // The limit for a recording that is too short is inclusive: 0.25 s is discarded and 0.26 s is
    // filed. A short one normally goes back to idle, but one with a caveat ends as failed with
    // that text, so the user learns why. Caveats follow the transcript after a blank line, or
    // stand alone when nothing was said.
    const Case cases[] = {
        {"0.25 s is too short", 0.25, false, {}, conversation(), false, {}, Session::Phase::idle(), false, "", {}, 0},
        {"0.26 s is filed", 0.26, false, expected, conversation(), false, {}, Session::Phase::saved("", ""), {}, "Hello there.",
         {}, 0},
        {"too short with no audio", 0.2, false, {"The microphone delivered no audio."}, conversation(), false, {},
         Session::Phase::failed("The microphone delivered no audio."), {}, "", {}, 0},
        {"only digital silence", 30, true, {}, conversation(), false, {},
         Session::Phase::failed("The microphone delivered only digital silence \u2014 it may be muted, or Quillbay may not have "
                                "microphone access."),
         {}, "", {}, 0},
        {"other caveats after a blank line", 3, false, {expected[0], "Lane one failed.", expected[1], "Lane two failed."},
         conversation(), false, {}, Session::Phase::saved("", ""), {}, "Hello there.\n\nLane one failed. Lane two failed.", {}, 0},
        {"caveats alone", 3, false, {"Lane one failed."}, LiveTranscript(), false, {}, Session::Phase::saved("", ""), {},
         "Lane one failed.", {}, 0},
        {"a length that cannot be measured is filed", NAN, false, {}, conversation(), false, {}, Session::Phase::saved("", ""),
         {}, "Hello there.\n\nThe length of this recording could not be measured, so it was kept.", {}, 0},
        {"the commit fails", 3, false, {}, conversation(), true, {}, Session::Phase::failed("The recording could not be filed: "),
         {}, "", {}, 0},
        {"the writer fails", 3, false, {}, conversation(), false, "disk full",
         Session::Phase::failed("Saved the recording, but not the note: disk full"), {}, "", {}, 0},
        {"a file that failed before it kept anything", 3, false, {}, conversation(), false, {},
         Session::Phase::failed("Nothing was recorded: the store is read-only."), {}, "", "the store is read-only", 0},
        {"a file that failed after keeping some is filed, saying so", 9, false, {"Kept the first 0:04."}, conversation(),
         false, {}, Session::Phase::saved("", ""), {}, "Hello there.\n\nKept the first 0:04.", "the disk is full", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(script->lock);
            script->outcome.duration = c.duration;
            script->outcome.onlyDigitalSilence = c.onlyDigitalSilence;
            script->outcome.caveats = c.caveats;
            script->outcome.transcript = c.transcript;
            script->outcome.fileFailure = c.fileFailure;
            script->outcome.keptSeconds = c.keptSeconds;
            // Without a part file the move into the inbox has nothing to work on, which is how the
            // commit is made to fail.
            script->writePartFile = !c.breakCommit;
        }
        writerFailure = c.writerFailure;
        // Cleared so that the checks see only what this case handed over and did to the panel.
        handedToWriter = {};
        presentation.clear();
        record();
        const Session::Phase ended = stopAndFile();
        EXPECT_EQ(ended.kind, c.expected.kind) << ended.message;
        // An expected message ending in ": " is only a beginning, because the system's own error
        // text follows and can differ between machines.
        if (c.expected.kind == Kind::failed && c.expected.message.ends_with(": ")) {
            EXPECT_TRUE(ended.message.starts_with(c.expected.message)) << ended.message;
        } else if (c.expected.kind == Kind::failed) {
            EXPECT_EQ(ended.message, c.expected.message);
        }
        if (c.closesPanel) {
            EXPECT_EQ(presentation, (std::vector<bool>{true, false}));
        }
        if (ended.kind == Kind::saved) {
            EXPECT_TRUE(handedToWriter.transcript.ends_with(c.noteTextEnd)) << handedToWriter.transcript;
            for (const std::string& caveat : expected) EXPECT_EQ(handedToWriter.transcript.find(caveat), std::string::npos);
            // The engine is named only when there are words it produced; a note made of caveats
            // alone has an empty one.
            EXPECT_EQ(sidecarText.find("\"engine\": \"\"") != std::string::npos, c.transcript.isEmpty());
        }
        // NaN has no form in JSON, so the length is written as null and the note ends up without
        // one, while the audio is kept.
        if (std::isnan(c.duration)) {
            // Its audio is in the store, and no length is made up for it.
            EXPECT_NE(sidecarText.find("\"duration_sec\": null"), std::string::npos) << sidecarText;
            const auto note = tarnwick::Store(folder / "store").noteById(ended.noteID);
            ASSERT_TRUE(note && note->media);
            EXPECT_FALSE(note->durationSec);
            EXPECT_GT(fs::file_size(folder / "store" / *note->media), 0u);
        }
        // Discarded recordings leave no part file behind.
        if (ended.kind != Kind::saved && !c.writerFailure && !c.breakCommit) {
            EXPECT_FALSE(fs::exists(inbox() / ("." + script->stems.back() + ".part.wav")));
        }
        session->setPhase(Session::Phase::idle());
    }
}

// A note that breaks the store's rules is said in words a user follows, naming the audio
// kept in the inbox and the command that files it; the rules' own words go to the trace.
TEST_F(SessionTest, ANoteThatBreaksTheStoresRulesIsSaidInWordsWithItsReasonInTheTrace) {
    // The kind of text the store's checks give. It must appear in the trace and nowhere in the
    // message the user sees.
    writerFailure = "quality 'apple ' is not one of ['apple', 'pending', 'verified']";
    writerSaysInvalid = true;
    record();
    const Session::Phase ended = stopAndFile();
    ASSERT_EQ(ended.kind, Kind::failed);
    // Taken from the hand-over, since the message has to name the very file that is still in the
    // inbox.
    const std::string audio = handedToWriter.audio.filename().string();
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(fs::exists(handedToWriter.audio));
    EXPECT_EQ(ended.message, "Saved the recording, but not the note: the note it made did not pass the store's checks. The "
                             "audio is safe in " + audio + " \u2014 run `quill ingest recordings` to turn it into a note.");
    EXPECT_EQ(ended.message.find("is not one of"), std::string::npos);
    EXPECT_NE(std::find(traced.begin(), traced.end(), "note not written: " + *writerFailure), traced.end());
}

// Each case starts from the failed phase the one before it left behind, so this also shows that a
// failure does not stand in the way of another try.
TEST_F(SessionTest, RefusedStartsSayWhy) {
    struct Case {
        const char* name;
        Access access;
        std::optional<std::string> startError;
        std::string message;
        std::optional<Session::Remedy> remedy;
    };
    const Case cases[] = {
        {"no answer", Access::notDetermined, {}, "The sound server did not answer the microphone request.", std::nullopt},
        {"denied", Access::denied, {}, "Microphone access is turned off for Quillbay.",
         Session::Remedy{Permissions::PermissionKind::microphone, "Turn it on."}},
        {"restricted, no remedy text", Access::restricted, {}, "Microphone access is turned off for Quillbay.", std::nullopt},
        {"the recorder cannot start", Access::granted, "device busy", "The microphone could not be started: device busy",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        microphone = c.access;
        {
            std::lock_guard guard(script->lock);
            script->startError = c.startError;
            script->abandoned = false;
        }
        session->start();
        ASSERT_TRUE(pumpUntil(Kind::failed));
        EXPECT_EQ(session->phase.get().message, c.message);
        EXPECT_EQ(session->remedy.get(), c.remedy);
        // Only the last case gets as far as a recorder. One that fails to start must still be
        // abandoned, and a refused permission must not lead to any such call.
        EXPECT_EQ(script->abandoned, c.startError.has_value());
    }
    // A blocked inbox.
    microphone = Access::granted;
    script->startError.reset();
    // Puts a plain file where the store folder belongs, so the inbox below it cannot be created.
    // The rest of the message is the system's text, so only its beginning is compared.
    fs::remove_all(folder / "store");
    testsupport::writeFile(folder / "store", "a file");
    session->start();
    ASSERT_TRUE(pumpUntil(Kind::failed));
    EXPECT_TRUE(session->phase.get().message.starts_with("Could not create " + inbox().string() + ": "));
}

// Ten minutes are reckoned at 7,200,000 bytes, which over 600 s is 12,000 bytes a second or 96
// kbit/s. Exactly that much is enough. Sizes in the message are decimal, so 3,100,000 bytes read
// as 3.1 MB.
TEST_F(SessionTest, ARecordingStartsOnlyWithRoomForTenMinutes) {
    struct Case {
        const char* name;
        // The free bytes, then whether the store is read-only. The last case has plenty of room
        // and is refused all the same.
        FreeSpace space;
        std::optional<std::string> refusal;
    };
    const std::string where = inbox().string();
    const Case cases[] = {
        {"room for ten minutes", {7'200'000, false}, std::nullopt},
        {"room for less", {3'100'000, false},
         "Not enough free space to record: 3.1 MB free for " + where + ", and ten minutes of recording need 7.2 MB."},
        {"a read-only store", {1'000'000'000, true}, "The store is read-only, so nothing can be recorded into " + where + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionEffects effects = baseEffects;
        std::vector<fs::path> asked;
        // Refers to variables of this pass of the loop, so each pass makes its own session before
        // starting one.
        effects.freeSpace = [&](const fs::path& folder) -> std::optional<FreeSpace> {
            asked.push_back(folder);
            return c.space;
        };
        makeSession(effects);
        const std::size_t made = script->stems.size();
        session->start();
        ASSERT_TRUE(queue.runUntil([&] { return session->phase.get().kind == (c.refusal ? Kind::failed : Kind::recording); }, 20));
        // The space is asked for once per start, and for the inbox, where the audio will grow.
        EXPECT_EQ(asked, std::vector<fs::path>{inbox()});
        if (c.refusal) {
            EXPECT_EQ(session->phase.get().message, *c.refusal);
            EXPECT_EQ(script->stems.size(), made);  // told before anything records
        } else {
            stopAndFile();
        }
        session->setPhase(Session::Phase::idle());
    }
}

TEST_F(SessionTest, AFailingAudioFileIsWarnedOfAtOnce) {
    record();
    SessionRecorder::Callbacks callbacks;
    {
        std::lock_guard guard(script->lock);
        callbacks = script->callbacks;
    }
    ASSERT_TRUE(callbacks.onFileFailed);
    // The session shows the recorder's sentence unchanged.
    const std::string warning = "The audio file stopped being written at 0:04: the disk is full.";
    callbacks.onFileFailed(warning);
    // Visible without running the queue when the callback comes on the main thread.
    EXPECT_EQ(session->warnings.get().line(), warning);
    EXPECT_EQ(session->phase.get().kind, Kind::recording);  // the recording goes on
    stopAndFile();
}

// One session goes through the steps in order and remembers in its defaults whether it has asked
// and whether access was last granted, so moving a step changes what the later ones should see.
TEST_F(SessionTest, SystemAudioFollowsScreenRecordingAccessAndAsksOnce) {
    struct Step {
        const char* name;
        bool held;
        bool prompting;
        bool captureScreen;
        bool systemAudio;  // what the recorder is asked for
        int prompts;  // prompts so far
    };
    // The third step asks because access was held before and is now gone. The fourth finds it
    // still gone with no grant in between, so the count stays at 1. The fifth is a new grant, and
    // the sixth loses it again but may not prompt.
    const Step steps[] = {
        {"held: both as toggled", true, true, false, true, 0},
        {"held, screen on", true, true, true, true, 0},
        {"lost after a grant: asks", false, true, true, false, 1},
        {"asked, no grant since: never again", false, true, true, false, 1},
        {"granted again", true, true, false, true, 1},
        {"lost, prompting off", false, false, false, false, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        screenHeld = s.held;
        prompting = s.prompting;
        session->setCaptureScreen(s.captureScreen);
        record();
        const Recorder::Options options = script->options.back();
        EXPECT_EQ(options.systemAudio, s.systemAudio);
        // Screen capture needs the same access, so the toggle alone does not switch it on.
        EXPECT_EQ(options.captureScreen, s.systemAudio && s.captureScreen);
        // Waits because the prompt may come after recording has begun. Where no new prompt is
        // expected the count already matches and this returns at once.
        queue.runUntil([&] { return screenPrompts.load() == s.prompts; }, 5.0);
        EXPECT_EQ(screenPrompts.load(), s.prompts);
        stopAndFile();
    }
    EXPECT_EQ(defaults->boolean(Permissions::askedKey), true);
    // The last step had no access and was not allowed to ask, and it leaves the earlier grant
    // remembered.
    EXPECT_EQ(defaults->boolean(Permissions::lastGrantedKey), true);
    // Two recordings in the same second: the second stem takes a suffix.
    EXPECT_EQ(script->stems[0], "2026-03-08-013000");
    EXPECT_EQ(script->stems[1], "2026-03-08-013000");  // the first was filed and drained away
    script->outcome.duration = 0.1;
    fs::create_directories(inbox());
    // Takes the final audio name, not the part file's. With the clock standing still the next
    // recording would land on it, so its stem becomes the one ending in -2.
    testsupport::writeFile(inbox() / "2026-03-08-013000.wav", "left");
    record();
    EXPECT_EQ(script->stems.back(), "2026-03-08-013000-2");
}

TEST_F(SessionTest, MeterWarnsOfSilenceAfterFourSecondsAndKeepsItsHistory) {
    record();
    // The arguments come in another order than the fields of the reading, which are level, RMS and
    // elapsed time.
    auto reading = [&](double elapsed, float rms, float level) {
        std::lock_guard guard(script->lock);
        script->meter = {level, rms, elapsed};
    };
    // Whole seconds are cut off, not rounded: 0.5 shows as 0 here, and 1.01 as 1 below.
    reading(0.5, 0.001f, 0.5f);
    tick();
    EXPECT_GT(session->level.get(), 0.0f);
    // The history has its full length from the first tick, with the newest value at the back.
    EXPECT_EQ(session->levels.get().size(), Session::meterHistory);
    EXPECT_EQ(session->levels.get().back(), session->level.get());
    EXPECT_EQ(session->elapsedSeconds.get(), 0);
    reading(1.01, 0.001f, 0.5f);
    tick();
    EXPECT_EQ(session->elapsedSeconds.get(), 1);
    // Exactly 4.0 s is still quiet without a warning, and 4.02 s brings it. The level stays at 0.5
    // throughout, so the warning goes by the RMS, where 0.001 counts as silence and 0.01 as sound.
    reading(4.0, 0.001f, 0.5f);
    tick();
    EXPECT_EQ(session->warnings.get().signal, std::nullopt);
    reading(4.02, 0.001f, 0.5f);
    tick();
    EXPECT_EQ(session->warnings.get().signal, "No sound is reaching Test Mic.");
    // A single reading with sound takes the warning away again.
    reading(4.05, 0.01f, 0.5f);
    tick();
    EXPECT_EQ(session->warnings.get().signal, std::nullopt);
    // Makes 49 ticks in all. The length has not changed and the oldest entry is now a measured
    // value, so entries leave at the front as new ones join at the back.
    tick(44);
    EXPECT_EQ(session->levels.get().size(), Session::meterHistory);
    EXPECT_GT(session->levels.get().front(), 0.0f);

    // A warning set while recording stays through saving and goes at saved.
    stopAndFile();
    record();
    // One silent reading past four seconds is enough, however few ticks came before it.
    reading(5, 0.001f, 0.1f);
    tick();
    ASSERT_TRUE(session->warnings.get().signal);
    session->stop();
    EXPECT_TRUE(session->warnings.get().signal);
    // The meter drops to zero at once, while the warning beside it waits for the filing to end.
    EXPECT_EQ(session->level.get(), 0.0f);
    queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
    EXPECT_EQ(session->warnings.get(), quillbay::RecordingWarnings{});

    const auto snapshot = session->diagnostics();
    EXPECT_EQ(snapshot.at("phase").asString(), "saved");
    // No block is given as an empty string, not as a missing key.
    EXPECT_EQ(snapshot.at("record_block").asString(), "");
    EXPECT_EQ(snapshot.at("input_device").asString(), "Test Mic");
}

// Without a model that runs here the recorder's note comes before its start is reported:
// it shows as the recording's warning once the recording runs, through saving, and goes
// with it; a start that fails drops it, and the next recording starts without it.
TEST_F(SessionTest, AModelNoteFromTheStartShowsOnceTheRecordingRuns) {
    const std::string note = "live words unavailable: No model backend on this system can run the model bundle at /m/encoder.mlmodelc.";
    script->queue = &queue;
    script->noteAtStart = note;
    record();
    EXPECT_EQ(session->warnings.get().transcriber, note);
    // The note counts as a warning, so it is also the line shown to the user.
    EXPECT_EQ(session->warnings.get().line(), note);
    session->stop();
    EXPECT_EQ(session->warnings.get().transcriber, note);
    queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
    EXPECT_EQ(session->warnings.get(), quillbay::RecordingWarnings{});

    // The note is still set, so this start posts it and then throws. It reaches the queue of a
    // session that is about to fail and must not be left showing.
    script->startError = "the sound server went away";
    session->start();
    ASSERT_TRUE(pumpUntil(Kind::failed));
    EXPECT_EQ(session->warnings.get(), quillbay::RecordingWarnings{});
    {
        std::lock_guard guard(script->lock);
        script->startError.reset();
        script->noteAtStart.reset();
    }
    record();
    EXPECT_EQ(session->warnings.get().transcriber, std::nullopt);
    stopAndFile();
}

// Playback into the room leaves the second channel silent by design: the recording screen
// says why from the start of the recording until it is filed, beside any warning.
TEST_F(SessionTest, WhySystemAudioIsNotCapturedShowsWhileTheRecordingRuns) {
    script->queue = &queue;
    // Posted during start() like the model note, but kept in a field of its own that line() does
    // not read.
    script->systemCaveatAtStart = Recorder::playbackIntoTheRoom;
    record();
    EXPECT_EQ(session->warnings.get().systemAudio, Recorder::playbackIntoTheRoom);
    EXPECT_EQ(session->warnings.get().line(), std::nullopt);  // not a warning
    session->stop();
    EXPECT_EQ(session->warnings.get().systemAudio, Recorder::playbackIntoTheRoom);
    queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
    EXPECT_EQ(session->warnings.get(), quillbay::RecordingWarnings{});
    {
        std::lock_guard guard(script->lock);
        script->systemCaveatAtStart.reset();
    }
    record();
    EXPECT_EQ(session->warnings.get().systemAudio, std::nullopt);
    stopAndFile();
}

TEST_F(SessionTest, TerminateWaitsForFilingFifteenSecondsAtMost) {
    // Idle: at once.
    session->terminate();
    EXPECT_EQ(session->phase.get(), Session::Phase::idle());

    record();
    // Nothing pumps the queue here afterwards, yet the note is saved on return: terminate() runs
    // the main queue itself while it waits.
    session->terminate();
    EXPECT_EQ(session->phase.get().kind, Kind::saved);

    // A stop that never ends: terminate gives up after 15 s of its clock, which moves a
    // second at each look.
    std::promise<void> release;
    {
        std::lock_guard guard(script->lock);
        // A shared future, so the recorder can copy it and wait on it outside the lock. Once the
        // promise is fulfilled it stays open for later stops.
        script->stopGate = release.get_future().share();
    }
    SessionEffects effects = baseEffects;
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    std::atomic<int> looks{0};
    // Time passes only when it is looked at, so the 15 s go by without a real wait. The looks at
    // the beginning and the end of the wait may add to the 15, hence the range up to 17.
    effects.monotonicNow = [clock, &looks] {
        ++looks;
        return *clock += std::chrono::seconds(1);
    };
    makeSession(effects);
    record();
    session->terminate();
    // Giving up leaves the session in saving. The filing is not cancelled, and it completes below
    // once the gate opens.
    EXPECT_EQ(session->phase.get(), Session::Phase::saving());
    EXPECT_GE(looks.load(), 15);
    EXPECT_LE(looks.load(), 17);
    release.set_value();
    EXPECT_TRUE(pumpUntil(Kind::saved));
}

TEST_F(SessionTest, DiscardingEndsTheRecordingWithoutANote) {
    // Nothing to discard outside a recording.
    session->discard();
    EXPECT_EQ(session->phase.get(), Session::Phase::idle());
    EXPECT_FALSE(script->abandoned);

    record();
    session->discard();
    // Recorder and phase are both settled when discard() returns, with no queue run in between.
    EXPECT_TRUE(script->abandoned);
    EXPECT_EQ(session->phase.get(), Session::Phase::idle());
    // Discarding releases the display as stopping does; otherwise the screen would be kept awake
    // with nothing recording.
    EXPECT_EQ(inhibitor->inhibits.load(), inhibitor->releases.load());
    // Quitting after it files nothing.
    session->terminate();
    // Gives a filing that was wrongly left running a moment to show itself.
    queue.runFor(0.05);
    EXPECT_EQ(notesWritten, 0);
    EXPECT_TRUE(handedToWriter.audio.empty());
}

TEST_F(SessionTest, LiveEditsReDeriveOnlyTheLatestAndIgnoreStaleMenus) {
    record();
    // Each recording has a number, and an edit must name it. A menu opened during an earlier
    // recording then cannot change this one.
    const std::int64_t current = session->liveEdits.get().recording;
    deliver(conversation());
    const auto plain = session->panelRuns.get();
    EXPECT_EQ(session->editsApplied.get(), 0);

    // A menu of an earlier recording, and a move of an unsettled block, change nothing.
    session->nameSpeaker("mic:0", "Old", current - 1);
    // The number is current and the target exists, so the block's unsettled state, the false at
    // the end, is the only reason left to refuse the move.
    session->moveLine(transcription::LiveBlock{"mic:0", {transcription::Channel::mic}, 0, 1, false},
                      transcription::LiveSpeakerOverrides::Target::slot("sys:0"), current);
    EXPECT_TRUE(session->overrides.get().isEmpty());
    EXPECT_EQ(session->editsMade(), 0);

    // Two quick edits: only the second re-derivation is shown.
    session->nameSpeaker("mic:0", "Ann", current);
    session->nameSpeaker("mic:0", "Bea", current);
    queue.runUntil([&] { return session->editsApplied.get() > 0; }, 10.0);
    // Runs on after the first result in case the re-derivation for "Ann" arrives late, which would
    // raise the count to 2 or bring the old name back.
    queue.runFor(0.2);
    EXPECT_EQ(session->editsApplied.get(), 1);
    EXPECT_NE(session->settledText.get().find("Bea"), std::string::npos);
    EXPECT_EQ(session->settledText.get().find("Ann"), std::string::npos);
    // Both edits were made while the plain transcript was on screen, so that is what is kept as
    // the text before the edit.
    EXPECT_EQ(session->runsBeforeEdit.get(), plain);
    // The recorder gets the corrections too, so that the transcripts it makes from then on can
    // include them.
    EXPECT_EQ(script->overridesSent.back(), session->overrides.get());

    // A transcript made with the old corrections is not shown: a re-derivation with the
    // current ones takes its place.
    LiveTranscript longer = conversation();
    longer.micSegments.push_back({"Again.", 1.0, 1.1});
    const std::int64_t editsBefore = session->editsMade();
    deliver(longer);
    // deliver() derives without any corrections, so this transcript is out of date on arrival. The
    // re-derivation it sets off counts as one edit made, though the user made none.
    EXPECT_EQ(session->editsMade(), editsBefore + 1);
    queue.runUntil([&] { return session->settledText.get().find("Again.") != std::string::npos; }, 10.0);
    EXPECT_NE(session->settledText.get().find("Bea"), std::string::npos);

    // A blank name removes it.
    session->nameSpeaker("mic:0", "  ", current);
    EXPECT_TRUE(session->overrides.get().names.empty());

    // After the phase leaves recording, a late re-derivation is not applied: only the
    // saved transcript is shown, which counts no edit.
    queue.runUntil([&] { return session->settledText.get().find("Bea") == std::string::npos; }, 10.0);
    const std::int64_t applied = session->editsApplied.get();
    session->nameSpeaker("mic:0", "Cy", current);
    // Follows the edit with no queue run between them, so its re-derivation cannot be applied
    // while the phase is still recording.
    session->stop();
    queue.runUntil([&] { return session->phase.get().kind != Kind::saving; }, 20.0);
    queue.runFor(0.2);
    EXPECT_EQ(session->phase.get().kind, Kind::saved);
    EXPECT_EQ(session->editsApplied.get(), applied);
}

TEST_F(SessionTest, CopyingThePanelTextShowsTheCopiedFlagForTwoSeconds) {
    record();
    session->copyTranscript();
    // Without any text the pasteboard is left alone and no flag appears. A transcript of nothing
    // but white space, delivered next, is treated the same way.
    EXPECT_EQ(pasteboard.changeCount(), 0);
    EXPECT_FALSE(session->copiedTranscript.get());
    deliver(LiveTranscript(std::vector<Segment>{{" ", 0, 1}}, {}, {}, {}));
    session->copyTranscript();
    EXPECT_EQ(pasteboard.changeCount(), 0);

    deliver(conversation());
    session->copyTranscript();
    EXPECT_EQ(pasteboard.changeCount(), 1);
    // The text is trimmed before it is copied, which is also why white space alone counts as
    // nothing.
    EXPECT_EQ(pasteboard.string(), platform::trimmingWhitespaceAndNewlines(session->settledText.get()));
    EXPECT_TRUE(session->copiedTranscript.get());
    scheduler->advance(std::chrono::milliseconds(1900));
    queue.runPending();
    session->copyTranscript();  // restarts the two seconds
    scheduler->advance(std::chrono::milliseconds(1900));
    queue.runPending();
    // 3.8 s after the first copy but only 1.9 s after the second, so the first timer must have
    // been replaced. Another 200 ms make it 2.1 s and the flag goes.
    EXPECT_TRUE(session->copiedTranscript.get());
    scheduler->advance(std::chrono::milliseconds(200));
    queue.runPending();
    EXPECT_FALSE(session->copiedTranscript.get());
}

TEST_F(SessionTest, APosedSessionShowsItsStateAndTouchesNothing) {
    harness::SessionPose pose;
    pose.phase = Session::Phase::recording();
    pose.levels = std::vector<float>{0.1f, 0.4f};
    pose.elapsed = 75.5;
    pose.settled = "Hello";
    pose.pending = "th\u00e9re";
    pose.names = {{"mic:0", "Ann"}};
    pose.signalWarning = "No sound is reaching the microphone.";
    pose.modelsReady = false;
    const auto posed = harness::posedSession(pose, baseEffects);
    EXPECT_EQ(posed->phase.get(), Session::Phase::recording());
    // The last of the posed levels is taken as the current one.
    EXPECT_EQ(posed->level.get(), 0.4f);
    EXPECT_EQ(posed->elapsedSeconds.get(), 75);
    // The settled and the pending words are joined by a space, which belongs to the pending run,
    // as the second run's text shows.
    EXPECT_EQ(posed->settledText.get(), "Hello th\u00e9re");
    // Counts characters, not bytes: five, a space and five make 11, while the accented letter
    // would make it 12 in UTF-8.
    EXPECT_EQ(posed->settledTextLength.get(), 11u);
    ASSERT_EQ(posed->panelRuns.get().size(), 2u);
    EXPECT_TRUE(posed->panelRuns.get()[1].pending);
    EXPECT_EQ(posed->panelRuns.get()[1].text, " th\u00e9re");
    EXPECT_EQ(posed->overrides.get().names.at("mic:0"), "Ann");
    EXPECT_EQ(posed->warnings.get().signal, pose.signalWarning);
    EXPECT_EQ(posed->recordBlock(), std::nullopt);  // recording: the control stops
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.firstRunHintSeen"), true);

    pose.phase = Session::Phase::saved("n", "p");
    pose.runs = std::vector<transcription::LivePanelRun>{{"[speaker 1] ", false, std::nullopt}, {"Hi", false, std::nullopt}};
    const auto saved = harness::posedSession(pose, baseEffects);
    // The settled words "Hello" are still in the pose, so runs given outright take their place and
    // the text is put together from them.
    EXPECT_EQ(saved->settledText.get(), "[speaker 1] Hi");
    EXPECT_EQ(saved->warnings.get(), quillbay::RecordingWarnings{});  // cleared outside recording and saving
    // The models were not ready in the first pose either, but only now, with no recording to stop,
    // does that block the control.
    EXPECT_EQ(saved->recordBlock(), quillbay::RecordGate::modelsLoading());
    // The effects point at this store, and posing two sessions has not even created its folder.
    EXPECT_FALSE(fs::exists(folder / "store"));
}

}  // namespace
}  // namespace quillbay
