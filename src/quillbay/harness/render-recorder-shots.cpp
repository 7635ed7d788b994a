// The open panel's recorder stage: asking for the microphone, recording at different
// levels with different live texts, live speaker menus, the warnings, saving, the saved
// card and the three failure cards; then the idle panel's update notices.

#include <fmt/format.h>

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "quillbay/program/program-texts.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/recording/model/recording-texts.hpp"

namespace quillbay::harness {

namespace {

using B = Backdrop;
using Phase = Session::Phase;

const std::string openingPhrase = "So the thing I keep coming back to";
const std::string pendingPhrase = "So the rule is that anything I have to file first";
const std::string firstWords = "okay so the first thing";
// Shared by the recording, saving and saved shots without a signal, so the same warning can be
// followed through all three phases.
const std::string noSignalWarning =
    "No sound is reaching Built-in Audio Analog Stereo. Check that it is not muted and that it is the input chosen in your "
    "desktop's sound settings.";
const std::string downloadNote =
    "The speech model for en-GB is still downloading. The audio is being recorded and can be transcribed afterwards.";

// Starts from the resting pose and replaces only the phase, the levels and the elapsed time;
// whatever a shot does not set stays as at rest. Missing levels are not the same as silence(),
// which supplies actual level values.
SessionPose recorderPose(Phase phase, std::optional<std::vector<float>> levels = std::nullopt, double elapsed = 0) {
    SessionPose pose = restingPose(std::move(phase));
    pose.levels = std::move(levels);
    pose.elapsed = elapsed;
    return pose;
}

// Works on its own copy, so a pose passed in by name can be used again for another shot.
SessionPose withSettled(SessionPose pose, std::string settled) {
    pose.settled = std::move(settled);
    return pose;
}

// A speaker menu of the live transcript's second speaker, over the session's own runs.
LiveSpeakerEditing editing(LiveSpeakerEditing::Step step, const std::vector<transcription::LivePanelRun>& runs,
                           const std::map<std::string, std::string>& names) {
    // The menu gets the runs and names separately from the session pose. Callers have to pass the
    // same ones to both, or the menu would describe other speakers than the transcript behind it.
    const transcription::SlotNames slotNames(names.begin(), names.end());
    return {step, LiveSpeakerMenu(liveSpeakerBlock(), runs, slotNames, 1)};
}

}  // namespace

std::vector<Shot> recorderStageShots(const StatusDocument& full) {
    std::vector<Shot> list;
    // The returned reference points into the growing list, and the next add() may move its
    // elements. Finish every change to a shot before adding another. The name has to be unique as
    // a whole, since it becomes the file name and the key of the shown texts; a shared number such
    // as "12c" is no clash.
    auto add = [&list, &full](std::string name, const SessionPose& pose, std::vector<Backdrop> backdrops = {B::light, B::dark})
        -> Shot& { return list.emplace_back(panelShot(std::move(name), true, true, pose, full, std::move(backdrops))); };
    // The panel pass draws one picture per backdrop, so a shot given four yields four files,
    // against two for the default pair.
    const std::vector<Backdrop> three = {B::light, B::dark, B::ramp}, four = {B::light, B::dark, B::ramp, B::display};

    add("09-requesting-microphone", recorderPose(Phase::requesting()));
    add("10-recording-silent", recorderPose(Phase::recording(), silence(), 2), three);
    add("11-recording-quiet", withSettled(recorderPose(Phase::recording(), quiet(), 6), openingPhrase));
    // The base of several shots below. Each variant copies it and changes a few fields, so its
    // pictures can be compared with this one.
    const SessionPose speaking = withSettled(recorderPose(Phase::recording(), speech(), 41), settledSentence());
    add("12-recording-speech", speaking, four);
    // Same pose and backdrops as the shot before; the glow, a setting of the shot and not of the
    // session, is the only thing changed.
    add("12c-recording-speech-glow-on", speaking, four).glowWhileRecording = true;
    SessionPose micOnly = speaking;
    // The missing system channel and its caveat are set as a pair; the pose does not derive one
    // from the other here.
    micOnly.hasSystemChannel = false;
    micOnly.systemAudioCaveat = Recorder::playbackIntoTheRoom;
    add("12b-recording-speech-mic-only", micOnly);
    SessionPose screen = speaking;
    screen.captureScreen = true;
    add("12c-recording-system-audio-and-screen", screen);
    add("12d-recording-stop-hovered", speaking).hovered = true;
    add("13-recording-loud", withSettled(recorderPose(Phase::recording(), loud(), 96), settledSentence()));
    // The second phrase extends the first, while the third also alters words already shown ("the
    // rule" becomes "the real rule"), so the set covers replacement as well as growth.
    const std::string volatilePhrases[] = {"so the rule is", "so the rule is that anything I",
                                           "so the real rule is that anything I have to file"};
    // Levels, elapsed value and settled text stay equal across the rounds, leaving the volatile
    // text as the only difference. The index is raised by one for the names, which run from 1 to
    // 3.
    for (std::size_t i = 0; i < std::size(volatilePhrases); ++i) {
        SessionPose pose = withSettled(recorderPose(Phase::recording(), speech(), 44), settledSentence());
        pose.volatileText = volatilePhrases[i];
        add(fmt::format("14-recording-volatile-{}", i + 1), pose);
    }
    // The speaker marker is part of the settled string itself; this pose sets no runs or names,
    // unlike the live speaker shots below.
    SessionPose pending = withSettled(recorderPose(Phase::recording(), speech(), 44), "[speaker 1] " + settledSentence());
    pending.pending = pendingPhrase;
    add("14-recording-pending", pending);

    // The live speakers: one named on the microphone, the second on the system audio.
    auto speakers = [](std::vector<transcription::LivePanelRun> runs, std::map<std::string, std::string> names) {
        // These poses carry their transcript as runs with a map of names and set no settled text.
        // The elapsed value of 312 is common to all of them.
        SessionPose pose = recorderPose(Phase::recording(), speech(), 312);
        pose.runs = std::move(runs);
        pose.names = std::move(names);
        return pose;
    };
    using Step = LiveSpeakerEditing::Step;
    // Names are keyed by channel and slot. The two arguments of liveSpeakerRuns() follow the same
    // order, microphone first, so a name given there has to appear under the matching key here.
    const std::map<std::string, std::string> ruan = {{"mic:0", "Ruan"}};
    // Two different slots carry one name, which lets the move shot show the case of a name that is
    // not unique.
    const std::map<std::string, std::string> twoRuans = {{"mic:0", "Ruan"}, {"sys:1", "Ruan"}};
    add("14c-recording-speaker-named", speakers(liveSpeakerRuns("Ruan", std::nullopt), ruan));
    Shot& menu = add("14d-recording-speaker-menu", speakers(liveSpeakerRuns("Ruan", std::nullopt), ruan));
    menu.transcriptExpanded = true;
    // Built from the same runs and names as the pose two lines up, so that the open menu and the
    // expanded transcript agree.
    menu.liveSpeakerEditing = editing(Step::menu, liveSpeakerRuns("Ruan", std::nullopt), ruan);
    Shot& move = add("14e-recording-speaker-move", speakers(liveSpeakerRuns("Ruan", "Ruan"), twoRuans));
    move.transcriptExpanded = true;
    move.liveSpeakerEditing = editing(Step::moving, liveSpeakerRuns("Ruan", "Ruan"), twoRuans);
    std::vector<transcription::LivePanelRun> many = liveSpeakerRuns("Ruan", std::nullopt);
    // Runs from 3 to 16, fourteen rounds on top of the two speakers already present, to give the
    // move menu a long list.
    for (int n = 3; n <= 16; ++n)
        for (auto& run : extraSpeakerRuns(n)) many.push_back(std::move(run));
    // The runs are copied here, not moved, because the menu two lines below is built from them
    // again.
    Shot& moveMany = add("14e2-recording-speaker-move-many", speakers(many, ruan));
    moveMany.transcriptExpanded = true;
    moveMany.liveSpeakerEditing = editing(Step::moving, many, ruan);
    // No run has a name and the map is empty, so the naming step starts from a speaker without
    // one.
    Shot& naming = add("14f-recording-speaker-name", speakers(liveSpeakerRuns(std::nullopt, std::nullopt), {}));
    naming.transcriptExpanded = true;
    naming.liveSpeakerEditing = editing(Step::naming, liveSpeakerRuns(std::nullopt, std::nullopt), {});

    // Only volatile text is set, with no settled sentence before it: the moment when the first
    // words have just arrived.
    SessionPose volatileOnly = recorderPose(Phase::recording(), quiet(), 3);
    volatileOnly.volatileText = firstWords;
    add("15-recording-volatile-only", volatileOnly);
    SessionPose noSignal = recorderPose(Phase::recording(), silence(), 9);
    // The warning is posed directly and does not arise from the silent levels: the earlier silent
    // shot has such levels too, but no warning.
    noSignal.signalWarning = noSignalWarning;
    add("16-recording-no-signal", noSignal, three);
    SessionPose noTranscriber = recorderPose(Phase::recording(), speech(), 22);
    noTranscriber.transcriberNote = downloadNote;
    add("17-recording-no-transcriber", noTranscriber);

    // The levels are passed as absent only so that the elapsed value, the parameter after them,
    // can be given.
    add("18-saving", recorderPose(Phase::saving(), std::nullopt, 128));
    add("18b-saving-with-transcript", withSettled(recorderPose(Phase::saving(), speech(), 128), settledSentence()));
    SessionPose savingSilent = recorderPose(Phase::saving(), silence(), 12);
    savingSilent.signalWarning = noSignalWarning;
    add("18c-saving-no-signal", savingSilent);

    // One phase value serves shots 19 to 19d, so the saved card names the same note while its
    // text, copy state and hover change.
    const Phase kitchen = savedNotePhase("2026-08-15-1432-kitchen-extension-quote");
    add("19-saved", recorderPose(kitchen, std::nullopt, 128), four);
    const SessionPose savedWithText = withSettled(recorderPose(kitchen, std::nullopt, 128), settledSentence());
    add("19b-saved-copy-transcript", savedWithText);
    SessionPose copied = savedWithText;
    copied.copiedTranscript = true;
    add("19c-saved-copied", copied);
    add("19d-saved-close-hovered", savedWithText).hovered = true;
    // Levels, elapsed value and warning equal those of the saving shot without signal; only the
    // phase has moved on, so the two read as one recording.
    SessionPose afterSilence = recorderPose(savedNotePhase("2026-09-15-1402"), silence(), 12);
    afterSilence.signalWarning = noSignalWarning;
    add("19f-saved-after-no-signal", afterSilence, three);

    SessionPose denied = recorderPose(Phase::failed("Microphone access is turned off for Quillbay."));
    // The one failure card here that is given a remedy. The phase holds just the message, so the
    // remedy is set on the pose separately.
    denied.remedy = Session::Remedy{Permissions::PermissionKind::microphone,
                                    program::texts::microphoneRemedy("Volume Control (pavucontrol)")};
    add("20-failed-microphone-denied", denied, three);
    add("21-failed-note-not-written",
        recorderPose(Phase::failed(recording::texts::noteBrokeTheStoresRules("2026-08-15-1432.wav"))));
    add("22-failed-store-unwritable",
        recorderPose(Phase::failed("Cannot write to /home/you/quill/inbox: You don\u2019t have permission to save the file.")));
    return list;
}

std::vector<Shot> noticeShots(const StatusDocument& full) {
    using updates::UpdateInstallStep;
    std::vector<Shot> list;
    auto add = [&list, &full](std::string name, std::vector<Backdrop> backdrops = {B::light, B::dark}) -> Shot& {
        // Every notice shot uses the same idle pose, and the notice itself is set on the returned
        // shot. As in the list above, that reference holds only until the next add().
        return list.emplace_back(panelShot(std::move(name), true, true, restingPose(Phase::idle()), full, std::move(backdrops)));
    };
    add("70-idle-update-available", {B::light, B::dark, B::display}).posedUpdateNotice = updateAvailable();
    // A fixed value, not a running download, so the progress looks the same on each run.
    add("72-idle-update-downloading").posedInstallStep = UpdateInstallStep::downloading(0.42);
    add("73-idle-update-verifying").posedInstallStep = UpdateInstallStep::verifying();
    // What a step carries differs by kind: a failure takes its finished sentence, the fallback a
    // file path, and the refusal an enumerator instead of text.
    add("74-idle-update-failed").posedInstallStep =
        UpdateInstallStep::failed("the download is not signed by Quillbay, so it was deleted.");
    add("74b-idle-update-fell-back").posedInstallStep =
        UpdateInstallStep::fellBackToManual("/home/you/Downloads/Quillbay-0.6.0.dmg");
    add("74c-idle-update-refused-recording").posedInstallStep =
        UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording);
    add("77-idle-whats-new").posedWhatsNew = updates::PanelNotice::WhatsNew{
        "0.6.0",
        "Speaker labels arrive while you record, the library remembers where you were, and the notch no longer flickers on "
        "an external display."};
    return list;
}

}  // namespace quillbay::harness
