/*
 * Checks the state machine of the record screen and the warning line shown during a recording. The
 * reducer is compared with a second, table-based statement of its rules over the listed phases and
 * events, so a pair that should change nothing is tested as well. RecordingWarnings keeps a signal
 * warning and a transcriber note side by side, and the stage decides which updates it takes and
 * when both are dropped.
 */
#include "quillbay/recording/model/record-screen.hpp"

#include <map>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using P = RecordPhase::Kind;
using E = RecordEvent::Kind;

const RecordingFlags plain{};
// The flags are modelFailed and liveTranscript, in that order. Both differ from the defaults, so a
// transition that resets flags it should carry over shows up.
const RecordingFlags failedAndPaused{true, false};

// Recording and paused appear with both flag sets, as their transitions carry flags along.
std::vector<RecordPhase> allPhases() {
    return {RecordPhase::recording(plain), RecordPhase::recording(failedAndPaused), RecordPhase::paused(plain),
            RecordPhase::paused(failedAndPaused), RecordPhase::of(P::idle), RecordPhase::of(P::pending),
            RecordPhase::of(P::micDenied), RecordPhase::of(P::inputFailed), RecordPhase::of(P::saving)};
}

std::vector<RecordEvent> allEvents() {
    std::vector<RecordEvent> events;
    // The loops give four modelsReady events and two interruptionEnded events, one for each value
    // of their arguments. With the twelve kinds below that makes 18 events.
    for (bool a : {false, true}) {
        for (bool b : {false, true}) events.push_back(RecordEvent::modelsReady(a, b));
        events.push_back(RecordEvent::interruptionEnded(a));
    }
    for (E kind : {E::start, E::micDenied, E::inputFailed, E::retry, E::memoryPressure, E::interruptionBegan,
                   E::resume, E::stop, E::saved, E::requestWhileNotReady, E::gateReady, E::cancel})
        events.push_back(RecordEvent::of(kind));
    return events;
}

// The phase changes the record screen knows; every other pair keeps the phase.
std::optional<RecordPhase> expectedChange(const RecordPhase& phase, const RecordEvent& event) {
    const RecordingFlags f = phase.flags;
    // Moves that depend on the kinds alone. Those that read or carry flags, or look at an event's
    // arguments, follow below the lookup.
    static const std::map<std::pair<P, E>, P> plainMoves = {
        {{P::idle, E::start}, P::recording},         {{P::idle, E::requestWhileNotReady}, P::pending},
        {{P::idle, E::micDenied}, P::micDenied},     {{P::idle, E::inputFailed}, P::inputFailed},
        {{P::pending, E::gateReady}, P::recording},  {{P::pending, E::cancel}, P::idle},
        {{P::pending, E::micDenied}, P::micDenied},  {{P::pending, E::inputFailed}, P::inputFailed},
        {{P::recording, E::stop}, P::saving},        {{P::recording, E::micDenied}, P::micDenied},
        {{P::recording, E::inputFailed}, P::inputFailed}, {{P::paused, E::stop}, P::saving},
        {{P::micDenied, E::retry}, P::idle},         {{P::inputFailed, E::retry}, P::idle},
        {{P::saving, E::saved}, P::idle},
    };
    if (auto found = plainMoves.find({phase.kind, event.kind}); found != plainMoves.end()) {
        // A new recording starts with fresh flags.
        return found->second == P::recording ? RecordPhase::recording({false, true}) : RecordPhase::of(found->second);
    }
    if (phase.kind == P::recording) {
        // Whether transcription is ready sets modelFailed; the diarizing argument changes nothing.
        // This counts as a change even when the flags come out the same, as the count at the end
        // of the test relies on.
        if (event.kind == E::modelsReady) return RecordPhase::recording({!event.transcribing, f.liveTranscript});
        // Turns the live transcript off and keeps modelFailed. No later event in this recording
        // turns it on again; a new start does.
        if (event.kind == E::memoryPressure) return RecordPhase::recording({f.modelFailed, false});
        if (event.kind == E::interruptionBegan) return RecordPhase::paused(f);
    }
    if (phase.kind == P::paused) {
        if (event.kind == E::resume) return RecordPhase::recording(f);
        // An interruption that ends without shouldResume leaves the recording paused until resume
        // or stop.
        if (event.kind == E::interruptionEnded && event.shouldResume) return RecordPhase::recording(f);
    }
    return std::nullopt;
}

TEST(RecordScreen, ReduceOverEveryPhaseAndEvent) {
    int changes = 0;
    for (const RecordPhase& phase : allPhases()) {
        for (const RecordEvent& event : allEvents()) {
            SCOPED_TRACE(testing::Message() << "phase " << int(phase.kind) << " flags " << phase.flags.modelFailed
                                            << phase.flags.liveTranscript << " event " << int(event.kind) << " "
                                            << event.transcribing << event.diarizing << event.shouldResume);
            const auto expected = expectedChange(phase, event);
            const RecordPhase next = RecordScreen::reduce(phase, event);
            EXPECT_EQ(next, expected.value_or(phase));
            // The flags are compared on their own too, so a phase that should stay as it is must
            // also keep its flags.
            EXPECT_EQ(next.flags, expected.value_or(phase).flags);
            changes += expected.has_value();
        }
    }
    // The table gives 19: 11 rows from phases listed once, and 4 rows from recording or paused,
    // twice each. Recording adds 6 events for 2 flag sets, 12 in all, and paused adds 2 for 2, so
    // 19 + 12 + 4 = 35.
    EXPECT_EQ(changes, 35);  // the rows of the table, the capturing ones for both flag sets
}

TEST(RecordScreen, NoticesAndCapturing) {
    struct Case {
        RecordPhase phase;
        std::optional<std::string> notice;
        bool capturing;
    };
    const std::string rebuilt = "Live transcript paused to keep recording; it will be rebuilt after you stop.";
    // A live transcript that is off decides the notice whether or not the model failed, so {true,
    // false} and {false, false} read the same. A pause has its own notice in place of either, and
    // still counts as capturing.
    const Case cases[] = {
        {RecordPhase::recording(), std::nullopt, true},
        {RecordPhase::recording({true, true}), "Transcript will be made after you stop.", true},
        {RecordPhase::recording({true, false}), rebuilt, true},
        {RecordPhase::recording({false, false}), rebuilt, true},
        {RecordPhase::paused({true, false}), "Paused: call", true},
        {RecordPhase::of(P::idle), std::nullopt, false},
        {RecordPhase::of(P::pending), std::nullopt, false},
        {RecordPhase::of(P::saving), std::nullopt, false},
        {RecordPhase::of(P::micDenied), std::nullopt, false},
        {RecordPhase::of(P::inputFailed), std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordScreen::notice(c.phase), c.notice);
        EXPECT_EQ(RecordScreen::isCapturing(c.phase), c.capturing);
    }

    // Memory pressure wins over a later model failure; models that load clear the failure.
    RecordPhase phase = RecordScreen::reduce(RecordPhase::of(P::idle), RecordEvent::of(E::start));
    phase = RecordScreen::reduce(phase, RecordEvent::of(E::memoryPressure));
    // The flags go from {false, false} to {true, false}: the failure is recorded, but the notice
    // stays with the memory pressure.
    phase = RecordScreen::reduce(phase, RecordEvent::modelsReady(false, true));
    EXPECT_EQ(RecordScreen::notice(phase), rebuilt);
    phase = RecordScreen::reduce(RecordPhase::recording({true, true}), RecordEvent::modelsReady(true, false));
    EXPECT_EQ(phase, RecordPhase::recording());
}

TEST(RecordingWarnings, ThroughTheStagesOfARecording) {
    using S = RecordingWarnings::Stage;
    const std::string noSound = "No sound is reaching MacBook Pro Microphone.";
    RecordingWarnings warnings;
    warnings.enter(S::requesting);
    warnings.meter(noSound, S::requesting);
    warnings.transcriberNoted("too early", S::requesting);
    // Both updates came before the recording stage and must leave nothing behind, or an old
    // warning would greet the new recording.
    EXPECT_EQ(warnings, RecordingWarnings{});

    warnings.enter(S::recording);
    warnings.transcriberNoted("The transcriber is behind.", S::recording);
    EXPECT_EQ(warnings.line(), "The transcriber is behind.");
    warnings.meter(noSound, S::recording);
    EXPECT_EQ(warnings.line(), noSound);  // the signal warning wins
    // An empty reading from the meter withdraws the signal warning and uncovers the note, which
    // was kept beneath it.
    warnings.meter(std::nullopt, S::recording);
    EXPECT_EQ(warnings.line(), "The transcriber is behind.");
    warnings.meter(noSound, S::recording);

    warnings.enter(S::saving);  // both live on while saving
    warnings.meter(std::nullopt, S::saving);  // ignored
    warnings.transcriberNoted("Finishing the transcript.", S::saving);  // kept
    // While saving the meter no longer has a say, so its warning stays, whereas the transcriber
    // may still replace its note.
    EXPECT_EQ(warnings.signal, noSound);
    EXPECT_EQ(warnings.transcriber, "Finishing the transcript.");

    for (S stage : {S::saved, S::failed, S::idle}) {
        // A copy, so that every closing stage starts with both warnings set and has something to
        // clear.
        RecordingWarnings left = warnings;
        left.enter(stage);
        EXPECT_EQ(left, RecordingWarnings{});
        EXPECT_EQ(left.line(), std::nullopt);
    }
    for (S stage : {S::idle, S::requesting, S::recording, S::saving, S::saved, S::failed})
        EXPECT_EQ(RecordingWarnings::apply(stage), stage == S::recording || stage == S::saving);
}

// Models that arrive after all take back the note told while they were awaited.
TEST(RecordingWarnings, AnEmptyNoteWithdrawsTheTranscribersNote) {
    using S = RecordingWarnings::Stage;
    const std::string noSound = "No sound is reaching the microphone.";
    RecordingWarnings warnings;
    warnings.enter(S::recording);
    warnings.transcriberNoted("live words unavailable: not downloaded", S::recording);
    EXPECT_EQ(warnings.line(), "live words unavailable: not downloaded");
    warnings.transcriberNoted("", S::recording);
    // The empty text is stored as no note at all, so that line returns nothing instead of a blank
    // warning.
    EXPECT_EQ(warnings.transcriber, std::nullopt);
    EXPECT_EQ(warnings.line(), std::nullopt);
    warnings.meter(noSound, S::recording);
    warnings.transcriberNoted("live words unavailable: no network", S::recording);
    warnings.transcriberNoted("", S::recording);
    // Withdrawing the note must not touch the signal warning, which is held separately.
    EXPECT_EQ(warnings.line(), noSound);
}

}  // namespace
}  // namespace quillbay
