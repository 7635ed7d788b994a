/*
 * Holds the rules for what the record screen shows, as plain functions and slots with no clocks,
 * threads or I/O. Events go through reduce, which returns the next phase; notice and isCapturing
 * then read that phase. The warnings run beside the phases under their own Stage: a setter stores
 * its text when the stage admits it, enter empties the slots outside recording and saving, and
 * line picks the one sentence to show.
 */
#include "quillbay/recording/model/record-screen.hpp"

namespace quillbay {

bool RecordPhase::operator==(const RecordPhase& other) const {
    if (kind != other.kind) return false;
    // Only the capturing phases carry flags.
    return (kind != Kind::recording && kind != Kind::paused) || flags == other.flags;
}

// An event that a phase has no case for returns the phase unchanged, flags included, so late or
// repeated events have no effect: a second stop while saving stays at saving.
RecordPhase RecordScreen::reduce(const RecordPhase& phase, const RecordEvent& event) {
    using P = RecordPhase::Kind;
    using E = RecordEvent::Kind;
    const RecordingFlags f = phase.flags;
    switch (phase.kind) {
    case P::idle:
        switch (event.kind) {
        case E::start: return RecordPhase::recording();
        case E::requestWhileNotReady: return RecordPhase::of(P::pending);
        case E::micDenied: return RecordPhase::of(P::micDenied);
        case E::inputFailed: return RecordPhase::of(P::inputFailed);
        default: return phase;
        }
    case P::pending:
        switch (event.kind) {
        case E::gateReady: return RecordPhase::recording();
        case E::cancel: return RecordPhase::of(P::idle);
        case E::micDenied: return RecordPhase::of(P::micDenied);
        case E::inputFailed: return RecordPhase::of(P::inputFailed);
        default: return phase;
        }
    case P::recording:
        switch (event.kind) {
        // The transcript flag is carried over, so models that load after memory pressure don't
        // bring the live transcript back: flags {false, false} and a modelsReady with transcribing
        // false give {true, false}.
        case E::modelsReady: return RecordPhase::recording({!event.transcribing, f.liveTranscript});
        case E::memoryPressure: return RecordPhase::recording({f.modelFailed, false});
        case E::interruptionBegan: return RecordPhase::paused(f);
        case E::stop: return RecordPhase::of(P::saving);
        case E::micDenied: return RecordPhase::of(P::micDenied);
        case E::inputFailed: return RecordPhase::of(P::inputFailed);
        default: return phase;
        }
    case P::paused:
        switch (event.kind) {
        // Without shouldResume the phase stays paused and keeps its flags, ready for a later
        // resume or stop.
        case E::interruptionEnded: return event.shouldResume ? RecordPhase::recording(f) : phase;
        case E::resume: return RecordPhase::recording(f);
        case E::stop: return RecordPhase::of(P::saving);
        default: return phase;
        }
    case P::micDenied:
    case P::inputFailed: return event.kind == E::retry ? RecordPhase::of(P::idle) : phase;
    case P::saving: return event.kind == E::saved ? RecordPhase::of(P::idle) : phase;
    }
    return phase;
}

std::optional<std::string> RecordScreen::notice(const RecordPhase& phase) {
    if (phase.kind == RecordPhase::Kind::paused) return "Paused: call";
    if (phase.kind != RecordPhase::Kind::recording) return std::nullopt;
    // Tested before modelFailed, so with both conditions present the sentence about the paused
    // transcript wins.
    if (!phase.flags.liveTranscript)
        return "Live transcript paused to keep recording; it will be rebuilt after you stop.";
    if (phase.flags.modelFailed) return "Transcript will be made after you stop.";
    return std::nullopt;
}

bool RecordScreen::isCapturing(const RecordPhase& phase) {
    return phase.kind == RecordPhase::Kind::recording || phase.kind == RecordPhase::Kind::paused;
}

bool RecordingWarnings::apply(Stage stage) {
    return stage == Stage::recording || stage == Stage::saving;
}

void RecordingWarnings::enter(Stage stage) {
    if (apply(stage)) return;
    signal.reset();
    transcriber.reset();
    file.reset();
    systemAudio.reset();
}

void RecordingWarnings::meter(std::optional<std::string> text, Stage stage) {
    if (stage == Stage::recording) signal = std::move(text);
}

void RecordingWarnings::transcriberNoted(std::string text, Stage stage) {
    if (!apply(stage)) return;
    if (text.empty()) {
        transcriber.reset();
    } else {
        transcriber = std::move(text);
    }
}

void RecordingWarnings::fileFailed(std::string text, Stage stage) {
    if (apply(stage)) file = std::move(text);
}

void RecordingWarnings::systemAudioNoted(std::string text, Stage stage) {
    if (apply(stage)) systemAudio = std::move(text);
}

// systemAudio is left out, in keeping with its role as a caption. With a signal and a transcriber
// text both set, the transcriber's shows once meter clears the signal.
std::optional<std::string> RecordingWarnings::line() const {
    if (file) return file;
    return signal ? signal : transcriber;
}

}  // namespace quillbay
