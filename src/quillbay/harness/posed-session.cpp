/*
 * Turns a plain description of a session into a live Session by writing its fields directly. The
 * effects go in first, because making the session consumes them; the warnings, phase and meter
 * follow, then the transcript, whose runs, speaker numbers, settled text and length are derived
 * from one set of words so that they agree. Ending a pose sets just the phase and the meter again.
 */
#include "quillbay/harness/posed-session.hpp"

#include <utility>

#include "platform/unicode/unicode.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"

namespace quillbay::harness {

namespace {

void showRuns(Session& session, std::vector<transcription::LivePanelRun> runs) {
    // The numbers are worked out first, since the next step moves the runs away.
    session.panelNumbers.set(LiveSpeakerMenu::numbers(runs));
    session.panelRuns.set(std::move(runs));
}

// The meter's history as given, its last level shown, and the time.
void showMeter(Session& session, std::vector<float> levels, double elapsed) {
    session.publishMeter(levels.empty() ? 0.0f : levels.back(), elapsed);
    session.levels.set(std::move(levels));
}

}  // namespace

std::shared_ptr<Session> posedSession(const SessionPose& pose, SessionEffects effects) {
    // Captured by value, so the answer outlives the pose.
    if (pose.modelsReady) effects.modelsReady = [ready = *pose.modelsReady] { return ready; };
    std::shared_ptr<Session> session = Session::make(std::move(effects));
    session->warnings.set({pose.signalWarning, pose.transcriberNote, std::nullopt, pose.systemAudioCaveat});
    session->setPhase(pose.phase);
    showMeter(*session, pose.levels.value_or(std::vector<float>(Session::meterHistory, 0.0f)), pose.elapsed);

    // Settled "Hello" and pending "there" give the runs "Hello" and " there" and the text "Hello
    // there"; with either side empty no space is added.
    const std::string pending = !pose.settled.empty() && !pose.pending.empty() ? " " + pose.pending : pose.pending;
    std::vector<transcription::LivePanelRun> runs;
    if (!pose.settled.empty()) runs.push_back({pose.settled, false, std::nullopt});
    if (!pending.empty()) runs.push_back({pending, true, std::nullopt});
    std::string text = pose.settled + pending;
    if (pose.runs) {
        runs = *pose.runs;
        text.clear();
        for (const auto& run : runs) text += run.text;
    }
    showRuns(*session, std::move(runs));
    session->settledText.set(text);
    auto overrides = session->overrides.get();
    for (const auto& [slot, name] : pose.names) overrides.setName(name, slot);
    session->overrides.set(std::move(overrides));
    // Counted in grapheme clusters, not bytes, so an accented letter counts once.
    session->settledTextLength.set(platform::graphemeClusters(text).size());
    session->volatileText.set(pose.volatileText);
    session->remedy.set(pose.remedy);
    session->inputDeviceName.set(pose.inputDevice);
    session->hasSystemChannel.set(pose.hasSystemChannel);
    session->captureScreen.set(pose.captureScreen);
    session->stoppedARecording.set(pose.stoppedARecording);
    session->copiedTranscript.set(pose.copiedTranscript);
    return session;
}

void endPosedRecording(Session& session) {
    session.setPhase(Session::Phase::idle());
    showMeter(session, std::vector<float>(Session::meterHistory, 0.0f), 0);
}

}  // namespace quillbay::harness
