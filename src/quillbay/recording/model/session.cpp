/*
 * Runs a recording from the start request to the filed note, with phase as its state machine. Slow
 * work, such as the permission question, starting and stopping the recorder and writing the note,
 * runs on detached threads and posts its result back to the main queue, where the phase moves on.
 * start leads through startTask, beginRecording and recorderStarted; stop leads through
 * finishSaving, fileRecording and noteFiled. In between, a timer reads the meter, and the
 * recorder's transcripts are shown together with the user's speaker edits.
 */
#include "quillbay/recording/model/session.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "pipeline/voice-recognition-service.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/program/screen-recording-recovery.hpp"
#include "quillbay/recording/model/audio-device.hpp"
#include "quillbay/recording/model/start-trace.hpp"
#include "quillbay/program/trace.hpp"
#include "tarnwick/ingest/inbox-handover.hpp"
#include "tarnwick/voices/voice-store.hpp"
#include "quillbay/recording/model/meter-level.hpp"
#include "quillbay/recording/model/recording-texts.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/timecode.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using transcription::LiveTranscript;
using transcription::LiveTranscriptDerived;

constexpr std::string_view firstRunHintSeenKey = "com.tarnwick.dudid.firstRunHintSeen";
constexpr std::string_view noMicrophoneAnswer = recording::texts::noMicrophoneAnswer;
constexpr std::string_view microphoneOff = "Microphone access is turned off for Quillbay.";
constexpr std::string_view onlyDigitalSilence =
    "The microphone delivered only digital silence \u2014 it may be muted, or Quillbay may not have microphone access.";
// finishSaving looks for this sentence among the outcome's caveats, so it has to match the
// recorder's wording exactly.
constexpr std::string_view noAudio = "The microphone delivered no audio.";
constexpr std::string_view unmeasured = "The length of this recording could not be measured, so it was kept.";

platform::Scheduler::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(value));
}

// Forwards to a Recorder it owns. The session knows only the SessionRecorder interface, so
// makeRecorder may supply another implementation.
class RecorderPort final : public SessionRecorder {
public:
    explicit RecorderPort(std::unique_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
    // Has to come before start: the recorder may already report something while it is starting.
    void setCallbacks(Callbacks callbacks) override {
        recorder_->onTranscript = std::move(callbacks.onTranscript);
        recorder_->onSystemAudioLive = std::move(callbacks.onSystemAudioLive);
        recorder_->onModelNote = std::move(callbacks.onModelNote);
        recorder_->onFileFailed = std::move(callbacks.onFileFailed);
        recorder_->onSystemAudioCaveat = std::move(callbacks.onSystemAudioCaveat);
    }
    void start() override { recorder_->start(); }
    std::optional<Recorder::Outcome> stop() override { return recorder_->stop(); }
    void abandon() override { recorder_->abandon(); }
    Recorder::MeterReading takeMeterReading() override { return recorder_->takeMeterReading(); }
    void setOverrides(transcription::LiveSpeakerOverrides overrides) override { recorder_->setOverrides(std::move(overrides)); }
    double micBacklogSeconds() override { return recorder_->micBacklogSeconds(); }
    double systemBacklogSeconds() override { return recorder_->systemBacklogSeconds(); }

private:
    std::unique_ptr<Recorder> recorder_;
};

std::string codeSigningWord(CodeSigningKind kind) { return std::string(CodeSigning::rawValue(kind)); }

std::string codeSigningWarning(CodeSigningKind kind) { return CodeSigning::warning(kind).value_or(""); }

}  // namespace

std::unique_ptr<SessionRecorder> SessionRecorder::over(std::unique_ptr<Recorder> recorder) {
    return std::make_unique<RecorderPort>(std::move(recorder));
}

// Connects the effects to the running system. Fields not assigned here, such as now,
// newRecordingID and modelsReady, keep their initial values.
SessionEffects SessionEffects::live() {
    SessionEffects live;
    live.mainQueue = &platform::MainQueue::shared();
    live.scheduler = platform::Scheduler::shared();
    live.defaults = platform::UserDefaults::standard();
    live.store = QuillStore::resolve();
    live.trace = liveStartTrace();
    live.developerTrace = [](const std::string& line) { program::Trace::log([&] { return line; }); };
    live.freeSpace = [](const fs::path& folder) -> std::optional<FreeSpace> {
        struct statvfs facts {};
        // A failed query gives none, and beginRecording then goes ahead without a space check.
        if (::statvfs(folder.c_str(), &facts) != 0) return std::nullopt;
        // f_bavail counts the blocks open to ordinary processes, in units of f_frsize: 1000 blocks
        // of 4096 bytes are 4096000 bytes. Both are widened first, so the product is not formed in
        // a narrower type.
        return FreeSpace{std::int64_t(facts.f_bavail) * std::int64_t(facts.f_frsize), (facts.f_flag & ST_RDONLY) != 0};
    };
    live.requestMicrophone = Permissions::requestMicrophone;
    live.refreshPermissions = [] { Permissions::refreshLastKnown(); };
    live.remedy = Permissions::remedy;
    live.promptingAllowed = Permissions::promptingAllowed;
    live.screenRecordingHeld = [] { return Permissions::Effects::live().screenRecordingHeld(); };
    live.requestScreenRecording = [] { Permissions::Effects::live().askForScreenRecording(); };
    live.screenRecordingPrompted = Permissions::setScreenRecordingJustPrompted;
    live.defaultInputName = [] { return AudioDevice::defaultInputName(*platform::SoundServer::shared()); };
    live.makeRecorder = [](const fs::path& inbox, const std::string& stem, Recorder::Options options) {
        return SessionRecorder::over(std::make_unique<Recorder>(inbox, stem, options, RecorderEffects::live()));
    };
    live.writeNote = [](const fs::path& root, const pipeline::NoteWriter::Recording& recording) {
        return pipeline::NoteWriter::write(root, recording);
    };
    live.fingerprint = [](const fs::path& root, const std::string& noteID, const fs::path& audio,
                          const std::vector<std::vector<transcription::SpeakerTurn>>& turns,
                          const std::map<std::string, std::int64_t>& numbers) {
        const tarnwick::VoiceChange change = pipeline::VoiceRecognitionService::shared(root).noteSaved(noteID, audio, turns, numbers);
        // True when a voice was newly recognised or withdrawn; Session::fingerprint then announces
        // the note a second time.
        return !change.recognised.empty() || !change.withdrawn.empty();
    };
    live.copyText = [pasteboard = platform::ui::Pasteboard::general()](const std::string& text) { pasteboard->setString(text); };
    return live;
}

std::string_view Session::Phase::word() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::requesting: return "requesting";
        case Kind::recording: return "recording";
        case Kind::saving: return "saving";
        case Kind::saved: return "saved";
        case Kind::failed: return "failed";
    }
    return "idle";
}

PanelHold::Phase Session::Phase::panelPhase() const {
    using P = PanelHold::Phase;
    switch (kind) {
        case Kind::idle: return P::idle;
        case Kind::requesting: return P::requesting;
        case Kind::recording: return P::recording;
        case Kind::saving: return P::saving;
        case Kind::saved: return P::saved;
        case Kind::failed: return P::failed;
    }
    return P::idle;
}

// The session has to be owned by a shared_ptr from the outset, because inBackground calls
// shared_from_this, which throws without an owner, and the callbacks rely on weak_from_this.
std::shared_ptr<Session> Session::make(SessionEffects effects) {
    return std::shared_ptr<Session>(new Session(std::move(effects)));
}

// The initialisers after effects_ read the member, since the parameter has been moved from by
// then; effects_ must therefore be declared ahead of the members built from it. The clock and the
// ID maker are called without a check and must be set.
Session::Session(SessionEffects effects)
    : inputDeviceName("the microphone"),
      effects_(std::move(effects)),
      mainQueue_(effects_.mainQueue ? *effects_.mainQueue : platform::MainQueue::shared()),
      displayWakeAssertion_(effects_.displayInhibitor),
      meterTimer_(mainQueue_, effects_.scheduler ? effects_.scheduler : platform::Scheduler::shared()),
      copiedRevertTimer_(mainQueue_, effects_.scheduler ? effects_.scheduler : platform::Scheduler::shared()),
      startedAt_(effects_.now()),
      recordingID_(effects_.newRecordingID()) {
    if (effects_.defaultInputName) {
        if (auto name = effects_.defaultInputName(); name && !name->empty()) inputDeviceName.set(*name);
    }
}

Session::~Session() = default;

// The thread holds a strong reference, so the session lives at least until the job returns. Nobody
// joins the thread, and an exception leaving the job would end the process, so a job has to catch
// what it expects to be thrown.
void Session::inBackground(std::function<void(const std::shared_ptr<Session>&)> job) {
    std::thread([self = shared_from_this(), job = std::move(job)] { job(self); }).detach();
}

// Holds the session weakly: a job still queued when the last owner lets go is dropped.
void Session::onMain(std::function<void(Session&)> job) {
    mainQueue_.post([weak = weak_from_this(), job = std::move(job)] {
        if (auto self = weak.lock()) job(*self);
    });
}

bool Session::modelsReady() const {
    // An unset effect counts as not ready.
    return effects_.modelsReady && effects_.modelsReady();
}

std::optional<RecordGate> Session::recordBlock() const {
    return RecordGate::reason(phase.get().panelPhase(), modelsReady());
}

RecordingWarnings::Stage Session::stage() const {
    // The cast goes by number, so RecordingWarnings::Stage and PanelHold::Phase must keep their
    // values in step; a value inserted in just one of them would shift the stages without a
    // compile error.
    return static_cast<RecordingWarnings::Stage>(phase.get().panelPhase());
}

void Session::clearWarnings() { warnings.set({}); }

// Sets the phase and then brings what depends on it into line: the edit gate, the first-run hint
// and the warnings. onPhaseChange comes last, so its receiver finds these already updated.
void Session::setPhase(Phase next) {
    const Phase previous = phase.get();
    phase.set(std::move(next));
    const Phase::Kind kind = phase.get().kind;
    const bool recording = kind == Phase::Kind::recording;
    // Closes the edit gate on leaving a recording. A change such as requesting to failed finds no
    // open gate and sends no callback. The gate is edited as a copy and set back, because it is
    // set that observers hear of, not a change made in place.
    if (!recording && liveEdits.get().isRecording) {
        auto gate = liveEdits.get();
        gate.end();
        liveEdits.set(gate);
        if (onLiveEditsEnded) onLiveEditsEnded();
    }
    // Only the step into recording opens the gate, so setting the same phase twice does not begin
    // a second round of edits.
    if (recording && previous.kind != Phase::Kind::recording) {
        auto gate = liveEdits.get();
        gate.begin();
        liveEdits.set(gate);
    }
    // Written once: a hint already seen (or posed as seen) leaves the saved defaults alone.
    if (recording && effects_.defaults && !effects_.defaults->boolean(firstRunHintSeenKey).value_or(false))
        effects_.defaults->setBool(firstRunHintSeenKey, true);
    if (kind == Phase::Kind::saving) stoppedARecording.set(true);
    // Warnings outlast the change from recording to saving and go with the phase that follows, be
    // it saved, failed or idle. A new request clears them too.
    if (!recording && kind != Phase::Kind::saving) clearWarnings();
    if (onPhaseChange) onPhaseChange();
}

// Start.

void Session::start() {
    if (effects_.trace) effects_.trace("click");
    copiedRevertTimer_.invalidate();
    setPhase(Phase::requesting());
    setSettled(nullptr);
    volatileText.set({});
    copiedTranscript.set(false);
    remedy.set(std::nullopt);
    hasSystemChannel.set(false);
    // Filled to its full length from the start. publishMeter removes one value for each it adds,
    // so the length stays at meterHistory.
    levels.set(std::vector<float>(meterHistory, 0.0f));
    setElapsed(0);
    backlog_ = 0;
    backlogPeak_ = 0;
    transcript_ = LiveTranscript();
    // Cleared together with shownOverrides_. If the two differed, show would take the first
    // transcript of the new recording for an edit.
    overrides.set({});
    shownOverrides_ = {};
    runsBeforeEdit.set({});
    // Asked again for each recording, since the default input may have changed since the session
    // was made.
    std::optional<std::string> device = effects_.defaultInputName ? effects_.defaultInputName() : std::nullopt;
    inputDeviceName.set(device && !device->empty() ? *device : "the microphone");
    if (onPresentationChange) onPresentationChange(true);
    startTask();
}

// Asks for the microphone away from the main queue, because the answer may wait on the user, and
// then goes on there. An unset effect counts as access granted.
void Session::startTask() {
    inBackground([](const std::shared_ptr<Session>& self) {
        const Permissions::Access access =
            self->effects_.requestMicrophone ? self->effects_.requestMicrophone() : Permissions::Access::granted;
        if (self->effects_.refreshPermissions) self->effects_.refreshPermissions();
        if (self->effects_.trace) self->effects_.trace("permissions");
        self->mainQueue_.post([self, access] {
            if (access == Permissions::Access::granted) {
                self->beginRecording(self->decideSystemAudio());
                return;
            }
            std::optional<std::string> text =
                self->effects_.remedy ? self->effects_.remedy(Permissions::PermissionKind::microphone, access) : std::nullopt;
            // Set ahead of the phase, so that whoever reacts to the failure already finds the
            // remedy. Access still undetermined means the question went unanswered, which gets a
            // different sentence from access that is turned off.
            self->remedy.set(text ? std::optional(Remedy{Permissions::PermissionKind::microphone, *text}) : std::nullopt);
            self->setPhase(Phase::failed(std::string(access == Permissions::Access::notDetermined ? noMicrophoneAnswer
                                                                                                   : microphoneOff)));
        });
    });
}

// Tells whether this recording may take system audio, and puts the screen recording question when
// it is due. Having asked still returns false: the answer is not waited for, so a permission given
// now counts from the next start.
bool Session::decideSystemAudio() {
    const bool held = effects_.screenRecordingHeld && effects_.screenRecordingHeld();
    const bool asked = effects_.defaults && effects_.defaults->boolean(Permissions::askedKey).value_or(false);
    const bool lastGranted = effects_.defaults && effects_.defaults->boolean(Permissions::lastGrantedKey).value_or(false);
    if (held) {
        // Remembered so that a permission withdrawn later is recognised as lost, which allows one
        // more question.
        if (effects_.defaults) effects_.defaults->setBool(Permissions::lastGrantedKey, true);
        return true;
    }
    const bool prompting = !effects_.promptingAllowed || effects_.promptingAllowed();
    // First start without permission: asked is false, so the question is put and asked becomes
    // true, lastGranted false. The next such start stops here. Had the permission been held in
    // between, lastGranted would be true and the question would be put once more. Without defaults
    // nothing is remembered and both flags read false.
    if ((asked && !lastGranted) || !prompting) return false;
    if (effects_.defaults) {
        // Stored before the question goes out, so the next start sees it as asked even if no
        // answer ever comes.
        effects_.defaults->setBool(Permissions::askedKey, true);
        effects_.defaults->setBool(Permissions::lastGrantedKey, false);
    }
    if (effects_.screenRecordingPrompted) effects_.screenRecordingPrompted();
    // Runs on a thread of its own, so the question does not hold up the main queue.
    if (effects_.requestScreenRecording) std::thread(effects_.requestScreenRecording).detach();
    return false;
}

// Checks that the store can take a recording, fixes the recording's identity, then builds the
// recorder and starts it in the background. It runs on the main queue while the phase is still
// requesting; a refusal here ends in failed before a recorder exists.
void Session::beginRecording(bool systemAudio) {
    try {
        // Comes before the space check, which asks about this very folder and could learn nothing
        // if it did not exist.
        effects_.store.ensureInbox();
    } catch (const std::exception& error) {
        setPhase(Phase::failed("Could not create " + effects_.store.inbox().string() + ": " + error.what()));
        return;
    }
    // Unknown space does not stop a recording; only a measured shortage or a read-only store does.
    if (auto space = effects_.freeSpace ? effects_.freeSpace(effects_.store.inbox()) : std::nullopt) {
        if (auto refusal = noRoomToRecord(effects_.store.inbox(), *space)) {
            setPhase(Phase::failed(*refusal));
            return;
        }
    }
    // Start time, ID and stem are fixed here once. fileRecording reads them again for the audio
    // name, the sidecar and the note, which is how the three stay tied together.
    startedAt_ = effects_.now();
    recordingID_ = effects_.newRecordingID();
    stem_ = effects_.store.freeStem(QuillStore::stem(startedAt_, effects_.zone()));
    micPeakSeen_ = false;
    // A note left from an earlier attempt must not turn up in this recording.
    noteWhileStarting_.reset();
    systemAudioWhileStarting_.reset();

    // The first option needs both system audio and the captureScreen setting, so the setting alone
    // has no effect without the permission.
    std::shared_ptr<SessionRecorder> recorder =
        effects_.makeRecorder(effects_.store.inbox(), stem_, {systemAudio && captureScreen.get(), systemAudio});
    // The session owns the recorder and the recorder owns these callbacks; a strong reference here
    // would close a circle and neither would be freed.
    const std::weak_ptr<Session> weak = weak_from_this();
    // Models that fail at once, and the system-audio decision, are told before the recorder
    // has reported its start: what is told waits in slot for the recording it belongs to.
    const auto heldUntilStarted = [weak](std::optional<std::string> Session::*slot, void (Session::*apply)(const std::string&)) {
        // slot and apply are member pointers, so one helper serves both the transcriber's note and
        // the system-audio caveat. A slot holds one text: a second one told while still requesting
        // replaces the first.
        return [weak, slot, apply](const std::string& text) {
            auto self = weak.lock();
            if (!self) return;
            if (self->phase.get().kind == Phase::Kind::requesting) {
                (*self).*slot = text;
                return;
            }
            ((*self).*apply)(text);
        };
    };
    // The callbacks are matched to the members of Callbacks by position, so their order here must
    // follow the order there.
    recorder->setCallbacks({
        [weak](const LiveTranscriptDerived& derived) {
            if (auto self = weak.lock()) self->receive(derived);
        },
        [weak](bool live) {
            if (auto self = weak.lock()) self->hasSystemChannel.set(live);
        },
        heldUntilStarted(&Session::noteWhileStarting_, &Session::noteTranscriber),
        [weak](const std::string& warning) {
            auto self = weak.lock();
            if (!self) return;
            auto lines = self->warnings.get();
            lines.fileFailed(warning, self->stage());
            self->warnings.set(lines);
        },
        heldUntilStarted(&Session::systemAudioWhileStarting_, &Session::noteSystemAudio),
    });
    if (effects_.trace) effects_.trace("recorder made");
    // Until recorderStarted runs, this lambda and not recorder_ holds the recorder, so stop,
    // discard and tick find none and do nothing.
    inBackground([recorder](const std::shared_ptr<Session>& self) {
        std::string error;
        try {
            recorder->start();
        } catch (const std::exception& failure) {
            error = failure.what();
            // recorderStarted reads an empty text as success, so a failure without words is given
            // some.
            if (error.empty()) error = "unknown error";
        }
        self->mainQueue_.post([self, recorder, error] { self->recorderStarted(recorder, error); });
    });
}

// Second half of the start, back on the main queue. It either adopts the recorder or abandons it
// and reports why; an empty error means it is running.
void Session::recorderStarted(const std::shared_ptr<SessionRecorder>& recorder, const std::string& error) {
    if (!error.empty()) {
        noteWhileStarting_.reset();
        systemAudioWhileStarting_.reset();
        recorder->abandon();
        setPhase(Phase::failed("The microphone could not be started: " + error));
        return;
    }
    // Set before the phase changes: stop and discard demand both a recorder and the recording
    // phase, and an observer of the change may call them at once.
    recorder_ = recorder;
    displayWakeAssertion_.begin();
    setPhase(Phase::recording());
    // Told only now because the warnings are filed under the current stage, which has to be
    // recording already. exchange empties the slot, so a text is told once.
    if (auto note = std::exchange(noteWhileStarting_, std::nullopt)) noteTranscriber(*note);
    if (auto caveat = std::exchange(systemAudioWhileStarting_, std::nullopt)) noteSystemAudio(*caveat);
    startMeter();
}

void Session::noteSystemAudio(const std::string& caveat) {
    auto lines = warnings.get();
    lines.systemAudioNoted(caveat, stage());
    warnings.set(lines);
}

void Session::noteTranscriber(const std::string& note) {
    auto lines = warnings.get();
    lines.transcriberNoted(note, stage());
    warnings.set(lines);
}

// Stop, filing and quit.

void Session::stop() {
    // A second stop, or one while the recorder is still starting, has no effect.
    if (phase.get().kind != Phase::Kind::recording || !recorder_) return;
    setPhase(Phase::saving());
    stopMeter();
    displayWakeAssertion_.end();
    // Taken out of the session before it is stopped on another thread, so a late tick or speaker
    // edit no longer reaches it.
    std::shared_ptr<SessionRecorder> recorder = std::move(recorder_);
    recorder_.reset();
    inBackground([recorder](const std::shared_ptr<Session>& self) {
        std::optional<Recorder::Outcome> outcome = recorder->stop();
        self->mainQueue_.post([self, recorder, outcome = std::move(outcome)]() mutable {
            self->finishSaving(std::move(outcome));
        });
    });
}

// Decides what becomes of a stopped recording: filed, thrown away or reported as failed. The order
// matters, since a silent or failed recording may be long enough to pass the length test further
// down.
void Session::finishSaving(std::optional<Recorder::Outcome> outcome) {
    std::error_code ignored;
    if (!outcome) {
        // Abandoned meanwhile: nothing to file.
        setPhase(Phase::idle());
        return;
    }
    if (outcome->onlyDigitalSilence) {
        fs::remove(outcome->audio, ignored);
        setPhase(Phase::failed(std::string(onlyDigitalSilence)));
        return;
    }
    // A file that failed before it kept any audio holds nothing to file; its cause is said.
    if (outcome->fileFailure && !(outcome->keptSeconds > 0)) {
        fs::remove(outcome->audio, ignored);
        if (outcome->video) fs::remove(*outcome->video, ignored);
        setPhase(Phase::failed("Nothing was recorded: " + *outcome->fileFailure + "."));
        return;
    }
    // Only a recording known to be too short is thrown away: one whose length could not be
    // measured is filed, saying so.
    const bool measured = std::isfinite(outcome->duration);
    if (!measured) outcome->caveats.emplace_back(unmeasured);
    // The unmeasured case is tested first because NaN compares false with the limit and would
    // otherwise be thrown away. A duration of exactly tooShortSeconds still counts as too short.
    if (!measured || outcome->duration > tooShortSeconds) {
        fileRecording(std::move(*outcome));
        return;
    }
    fs::remove(outcome->audio, ignored);
    if (outcome->video) fs::remove(*outcome->video, ignored);
    // A short recording is normally dropped without a word, but one in which the microphone gave
    // nothing is reported as a failure.
    if (std::find(outcome->caveats.begin(), outcome->caveats.end(), noAudio) != outcome->caveats.end()) {
        setPhase(Phase::failed(std::string(noAudio)));
        return;
    }
    setPhase(Phase::idle());
    if (onPresentationChange) onPresentationChange(false);
}

// Settles the transcript, commits the audio with its sidecar to the inbox and only then has the
// note written. In this order a note that cannot be written leaves the recording itself already
// filed.
void Session::fileRecording(Recorder::Outcome outcome) {
    LiveTranscript final = outcome.transcript;
    // The session's own overrides replace whatever the recorder's transcript carries, so the note
    // has the user's latest names and moves.
    final.overrides = overrides.get();
    final.labelsLoneSpeaker = effects_.defaults && tarnwick::VoiceSettings::isEnabled(*effects_.defaults);
    transcript_ = final;

    std::string noteText = final.noteText();
    std::vector<std::string> extra;
    for (const std::string& caveat : outcome.caveats) {
        // Caveats the recorder lists as expected stay out of the note.
        if (!Recorder::expectedCaveats().contains(caveat)) extra.push_back(caveat);
    }
    if (!extra.empty()) {
        if (!noteText.empty()) noteText += "\n\n";
        // Caveats are joined by single spaces below the text. Text A with caveats B. and C. gives
        // A, a blank line, then B. C.; with no text the caveats stand alone.
        for (std::size_t i = 0; i < extra.size(); ++i) noteText += (i ? " " : "") + extra[i];
    }
    const LiveTranscriptDerived saved = LiveTranscriptDerived::saved(final);
    // Goes past show on purpose in its effect: the final text replaces the live one without being
    // counted as an edit.
    setSettled(&saved);

    // A recording without any transcript names no engine, in the sidecar or in the note.
    const std::string engine = final.isEmpty() ? "" : std::string(transcription::nemotronLiveEngineName);
    QuillStore::Sidecar sidecar;
    sidecar.id = recordingID_.text();
    sidecar.startedAt = startedAt_;
    sidecar.durationSec = outcome.duration;
    sidecar.sawSignal = outcome.sawMicSignal;
    sidecar.transcript = final.flatText();
    sidecar.engine = engine;

    const fs::path root = effects_.store.root;
    // Keeps the extension of the recorded file, so the audio and its sidecar share the stem and
    // differ in the extension.
    const fs::path audio = effects_.store.inbox() / (stem_ + outcome.audio.extension().string());
    const fs::path sidecarPath = effects_.store.inbox() / (stem_ + ".json");
    try {
        tarnwick::commitInboxRecording(outcome.audio, audio, sidecarPath, sidecar.dictionary().dumpPrettySorted());
    } catch (const std::exception& error) {
        std::string text = std::string("The recording could not be filed: ") + error.what();
        // The audio stays where it is, and the next ingest files it.
        if (outcome.fileFailure) {
            std::error_code ignored;
            // The commit may have failed before or after the audio got its final name, so the
            // message names the path that exists.
            const fs::path kept = fs::exists(audio, ignored) ? audio : outcome.audio;
            text += "; " + transcription::Timecode::format(outcome.keptSeconds) + " of the recording is kept in " + kept.string();
        }
        setPhase(Phase::failed(text + "."));
        return;
    }

    pipeline::NoteWriter::Recording recording;
    recording.audio = audio;
    recording.sidecar = sidecarPath;
    recording.transcript = std::move(noteText);
    recording.startedAt = startedAt_;
    recording.durationSec = outcome.duration;
    recording.recordingID = recordingID_.text();
    recording.engine = engine;
    recording.hasSystemChannel = true;
    recording.video = outcome.video;
    for (const auto& [number, name] : final.noteSpeakerNames()) recording.speakers[static_cast<int>(number)] = name;

    // Copied out, so the background job works with its own function and does not reach into the
    // session's effects.
    auto write = effects_.writeNote;
    inBackground([write, root, recording = std::move(recording), final](const std::shared_ptr<Session>& self) {
        // Without the effect the note writer is called directly. The result holds either the
        // written note or an error as a value, and noteFiled tells them apart.
        pipeline::NoteWriter::WriteResult result = write ? write(root, recording) : pipeline::NoteWriter::write(root, recording);
        self->mainQueue_.post([self, result = std::move(result), final, audio = recording.audio.filename().string()] {
            self->noteFiled(result, final, audio);
        });
    });
}

// Gives the sentence that refuses a recording, or none when there is room.
std::optional<std::string> Session::noRoomToRecord(const fs::path& inbox, const FreeSpace& space) {
    if (space.readOnly) return "The store is read-only, so nothing can be recorded into " + inbox.string() + ".";
    // Exactly this much is enough. The sentence below says ten minutes in words, so it has to be
    // changed along with freeSpaceSeconds.
    const auto needed = std::int64_t(freeSpaceSeconds) * audioBytesPerSecond;
    if (space.availableBytes >= needed) return std::nullopt;
    // Decimal megabytes with one digit: 12345678 bytes read as 12.3 MB.
    auto megabytes = [](std::int64_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1e6); };
    return "Not enough free space to record: " + megabytes(space.availableBytes) + " free for " + inbox.string() +
           ", and ten minutes of recording need " + megabytes(needed) + ".";
}

// Ends the saving phase on the main queue. The recording is already in the inbox here, so a
// failure concerns the note alone.
void Session::noteFiled(const pipeline::NoteWriter::WriteResult& result, const LiveTranscript& transcript,
                        const std::string& audioFile) {
    if (const auto* error = std::get_if<pipeline::NoteWriter::WriteError>(&result)) {
        if (error->isInvalidNote()) {
            // The broken rule goes to the developer trace; the user is shown a sentence that names
            // the audio file instead.
            if (effects_.developerTrace) effects_.developerTrace("note not written: " + error->description());
            setPhase(Phase::failed(recording::texts::noteBrokeTheStoresRules(audioFile)));
        } else {
            setPhase(Phase::failed("Saved the recording, but not the note: " + error->description()));
        }
        return;
    }
    const auto& written = std::get<pipeline::NoteWriter::Written>(result);
    setPhase(Phase::saved(written.noteID, written.notePath));
    if (onNoteWritten) onNoteWritten();
    fingerprint(written, transcript);
    // The saved moment schedules nothing.
    for (const auto& timer : SavedCard::scheduled(SavedCard::Moment::saved)) {
        scheduleCopiedRevert(timer.revertCopiedAfter);
    }
}

// Has the voices of a filed note compared in the background. It does nothing when voice
// recognition is off, when the note carries no media or when no effect is set.
void Session::fingerprint(const pipeline::NoteWriter::Written& written, const LiveTranscript& transcript) {
    if (!effects_.defaults || !tarnwick::VoiceSettings::isEnabled(*effects_.defaults) || !written.media) return;
    if (!effects_.fingerprint) return;
    const fs::path root = effects_.store.root;
    // The media path is joined to the store's root, as the note records it relative to that.
    const fs::path audio = root / *written.media;
    std::vector<std::vector<transcription::SpeakerTurn>> turns;
    for (auto& channel : transcript.noteTurnsByChannel()) turns.push_back(std::move(channel));
    std::map<std::string, std::int64_t> numbers;
    for (const auto& [slot, number] : transcript.noteSpeakerNumbers()) numbers[slot] = number;
    auto compute = effects_.fingerprint;
    // The job gets copies, because a new recording may start meanwhile and replace the session's
    // transcript and IDs.
    inBackground([compute, root, noteID = written.noteID, audio, turns, numbers](const std::shared_ptr<Session>& self) {
        bool changed = false;
        try {
            changed = compute(root, noteID, audio, turns, numbers);
        } catch (const std::exception&) {
            // The recognition service reports its own failures; the note stays as filed.
        }
        // An unchanged result is not announced, which spares the receivers of onNoteWritten a
        // second round.
        if (!changed) return;
        self->onMain([](Session& session) {
            if (session.onNoteWritten) session.onNoteWritten();
        });
    });
}

// Starts the wait afresh on each call: with a delay of 2 seconds, copying at 0 and again at 1
// reverts at 3, not at 2. The timer holds the session weakly and so does not keep it alive.
void Session::scheduleCopiedRevert(double after) {
    copiedRevertTimer_.invalidate();
    copiedRevertTimer_.scheduleOnce(seconds(after), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->copiedTranscript.set(false);
    });
}

// Lets a recording be filed before the program ends. stop switches to saving at once, so the
// second check lets a recording just stopped through; in the other phases there is nothing to wait
// for.
void Session::terminate() {
    if (phase.get().kind == Phase::Kind::recording) stop();
    if (phase.get().kind != Phase::Kind::saving) return;
    // Bounds the wait to terminateSeconds on a clock that does not follow changes of the wall
    // time.
    const auto deadline = effects_.monotonicNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(terminateSeconds));
    // The wait runs the main queue in short turns instead of sleeping, because finishSaving and
    // noteFiled are posted to that queue and the phase could not leave saving without them.
    const auto busy = [this] {
        const Phase::Kind kind = phase.get().kind;
        return kind == Phase::Kind::requesting || kind == Phase::Kind::recording || kind == Phase::Kind::saving;
    };
    while (busy() && effects_.monotonicNow() < deadline) mainQueue_.runFor(meterInterval);
}

// Ends a recording without filing it. Unlike stop it abandons the recorder on the calling thread
// and goes straight to idle, with no saving phase between.
void Session::discard() {
    if (phase.get().kind != Phase::Kind::recording || !recorder_) return;
    stopMeter();
    displayWakeAssertion_.end();
    std::shared_ptr<SessionRecorder> recorder = std::move(recorder_);
    recorder_.reset();
    recorder->abandon();
    setPhase(Phase::idle());
}

void Session::dismissSaved() {
    if (phase.get().kind != Phase::Kind::saved) return;
    // A revert still pending belongs to the card being dismissed, and its work is done here at
    // once.
    copiedRevertTimer_.invalidate();
    copiedTranscript.set(false);
    setPhase(Phase::idle());
    if (onPresentationChange) onPresentationChange(true);
}

// Meter and warnings.

void Session::startMeter() {
    // Ends an earlier repetition first, so two meters never run side by side and advance the
    // history twice as fast.
    meterTimer_.invalidate();
    meterTimer_.scheduleRepeating(seconds(meterInterval), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
}

void Session::stopMeter() {
    meterTimer_.invalidate();
    // No further tick will bring the level down, so it is put to zero here.
    level.set(0);
}

void Session::tick() {
    // stop and discard take the recorder away, and a tick that comes after that has nothing to
    // read.
    if (!recorder_) return;
    const Recorder::MeterReading reading = recorder_->takeMeterReading();
    // The level on show is the starting point of the next step, so the meter moves on from where
    // it stands and does not jump to the raw reading.
    publishMeter(MeterBallistics::step(level.get(), reading.level, meterInterval), reading.elapsed);
    // Stays set for the rest of the recording: once sound has come in, later silence raises no
    // warning.
    if (reading.micRMS > micSoundRMS) micPeakSeen_ = true;
    // The slower of the two channels counts, and the peak is kept beside it for diagnostics.
    backlog_ = std::max(recorder_->micBacklogSeconds(), recorder_->systemBacklogSeconds());
    backlogPeak_ = std::max(backlogPeak_, backlog_);

    auto lines = warnings.get();
    // Warns once when no sound has come by signalWarningSeconds. The first sound after that takes
    // the warning away, and because micPeakSeen_ stays set it does not return.
    if (elapsed.get() > signalWarningSeconds && !micPeakSeen_ && !lines.signal) {
        lines.meter("No sound is reaching " + inputDeviceName.get() + ".", stage());
    } else if (micPeakSeen_ && lines.signal) {
        lines.meter(std::nullopt, stage());
    }
    warnings.set(lines);
}

void Session::publishMeter(float shown, double seconds) {
    level.set(shown);
    setElapsed(seconds);
    auto history = levels.get();
    if (!history.empty()) history.erase(history.begin());
    history.push_back(shown);
    levels.set(std::move(history));
}

void Session::setElapsed(double seconds) {
    elapsed.set(seconds);
    // Whole seconds, cut and not rounded: 59.9 gives 59, and a negative time gives 0.
    elapsedSeconds.set(static_cast<std::int64_t>(std::trunc(std::max(seconds, 0.0))));
}

// Reports the session's state as one JSON object without changing it. An absent value appears as
// an empty string, so the keys are the same on each call.
platform::JsonValue Session::diagnostics() const {
    using platform::JsonValue;
    std::string block;
    // Any reason other than models still loading is reported as busy; an empty string means
    // recording may start.
    if (auto gate = recordBlock()) block = gate->kind() == RecordGate::Kind::modelsLoading ? "models_loading" : "busy";
    const auto known = Permissions::lastKnownScreenRecording();
    // The last known answer is preferred, and the system is asked only when there is none.
    const bool screen = known ? *known : (effects_.screenRecordingHeld && effects_.screenRecordingHeld());
    const auto signing = Permissions::codeSigning().kind;
    return JsonValue::object({
        {"phase", JsonValue::string(std::string(phase.get().word()))},
        {"models_ready", JsonValue::boolean(effects_.modelsReady && effects_.modelsReady())},
        {"record_block", JsonValue::string(block)},
        {"store_root", JsonValue::string(effects_.store.root.string())},
        {"store_root_from_env", JsonValue::boolean(effects_.store.fromEnvironment)},
        {"inbox", JsonValue::string(effects_.store.inbox().string())},
        {"microphone", JsonValue::string(std::string(Permissions::rawValue(Permissions::lastKnownMicrophone())))},
        {"screen_recording_permission", JsonValue::boolean(screen)},
        {"code_signing", JsonValue::string(codeSigningWord(signing))},
        {"code_signing_warning", JsonValue::string(codeSigningWarning(signing))},
        {"level", JsonValue::number(level.get())},
        {"elapsed_sec", JsonValue::number(elapsed.get())},
        {"transcript_chars", JsonValue::integer(static_cast<std::int64_t>(settledTextLength.get()))},
        {"backlog_sec", JsonValue::number(backlog_)},
        {"backlog_peak_sec", JsonValue::number(backlogPeak_)},
        {"speakers", JsonValue::integer(static_cast<std::int64_t>(settledSpeakers.get()))},
        {"has_system_channel", JsonValue::boolean(hasSystemChannel.get())},
        {"capture_screen", JsonValue::boolean(captureScreen.get())},
        {"input_device", JsonValue::string(inputDeviceName.get())},
    });
}

// Live transcript and speaker edits.

void Session::receive(const LiveTranscriptDerived& derived) {
    transcript_ = derived.transcript;
    // Counted before a re-derivation may start below, which notes the new count; older ones still
    // under way no longer match it and are dropped.
    ++transcriptsReceived_;
    // Equal overrides mean the recorder already applied the latest edit, so its result can be
    // shown as it is. Otherwise it was derived before that edit, and showing it would briefly undo
    // the user's change.
    if (derived.transcript.overrides == overrides.get()) {
        show(derived);
    } else {
        rederiveForEdit();
    }
}

// Separates a transcript that merely grew from one in which an edit becomes visible for the first
// time.
void Session::show(const LiveTranscriptDerived& derived) {
    if (derived.transcript.overrides == shownOverrides_) {
        setSettled(&derived);
        return;
    }
    // Taken before setSettled replaces the runs, so the state before and after the edit can be
    // compared. The counter goes up last, when both are in place.
    runsBeforeEdit.set(panelRuns.get());
    setSettled(&derived);
    shownOverrides_ = derived.transcript.overrides;
    editsApplied.set(editsApplied.get() + 1);
}

// Copies the derived values into the observed fields; null empties them for a new recording.
void Session::setSettled(const LiveTranscriptDerived* derived) {
    if (derived) {
        settledText.set(derived->panelText);
        setPanelRuns(derived->panelRuns);
        settledTextLength.set(derived->panelTextLength);
        settledSpeakers.set(derived->distinctSpeakers);
        return;
    }
    settledText.set({});
    setPanelRuns({});
    settledTextLength.set(0);
    settledSpeakers.set(0);
}

void Session::setPanelRuns(std::vector<transcription::LivePanelRun> runs) {
    // The numbers are derived from the runs before these are moved away, and are set first, so an
    // observer of panelRuns finds numbers that match.
    panelNumbers.set(LiveSpeakerMenu::numbers(runs));
    panelRuns.set(std::move(runs));
}

void Session::nameSpeaker(const std::string& slot, const std::string& name, std::int64_t recording) {
    // An edit begun in another recording, or after this one has ended, is for the gate to refuse
    // and then changes nothing.
    if (!liveEdits.get().acceptsName(recording)) return;
    auto edited = overrides.get();
    edited.setName(name, slot);
    overrides.set(std::move(edited));
    overridesChanged();
}

void Session::moveLine(const transcription::LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target,
                       std::int64_t recording) {
    // The gate is also given the block, since it may judge a move by the line as well as by the
    // recording.
    if (!liveEdits.get().acceptsMove(block, recording)) return;
    auto edited = overrides.get();
    edited.move(block, target);
    overrides.set(std::move(edited));
    overridesChanged();
}

// Passes the edit to the recorder, so its coming transcripts carry it, and re-derives the present
// one at once, so the user need not wait for more speech.
void Session::overridesChanged() {
    if (recorder_) recorder_->setOverrides(overrides.get());
    rederiveForEdit();
}

// Applies the current overrides to the latest transcript in the background and shows the result if
// it is still current.
void Session::rederiveForEdit() {
    // Edit 1 notes count 1; if edit 2 follows before the result is back, editsMade_ is 2 and the
    // first result is dropped. A newer transcript voids it likewise, since receive has then shown
    // that one or begun its own re-derivation.
    const std::int64_t edit = ++editsMade_;
    const std::int64_t received = transcriptsReceived_;
    LiveTranscript copy = transcript_;
    copy.overrides = overrides.get();
    inBackground([copy = std::move(copy), edit, received](const std::shared_ptr<Session>& self) {
        LiveTranscriptDerived result(copy, false, true);
        self->mainQueue_.post([self, result = std::move(result), edit, received] {
            // A newer edit or a newer transcript from the recorder supersedes this one.
            if (self->phase.get().kind != Phase::Kind::recording || self->editsMade_ != edit ||
                self->transcriptsReceived_ != received) {
                return;
            }
            // Keeps the transcript with the edit in it, so a further edit builds on what is shown.
            self->transcript_ = result.transcript;
            self->show(result);
        });
    });
}

void Session::copyTranscript() {
    const std::string text = platform::trimmingWhitespaceAndNewlines(settledText.get());
    // Text of nothing but whitespace leaves the pasteboard and the copied mark as they were.
    if (text.empty()) return;
    if (effects_.copyText) effects_.copyText(text);
    copiedTranscript.set(true);
    // The copied mark is taken back after the delay that the saved card lays down for this moment.
    for (const auto& timer : SavedCard::scheduled(SavedCard::Moment::copied)) {
        scheduleCopiedRevert(timer.revertCopiedAfter);
    }
}

}  // namespace quillbay
