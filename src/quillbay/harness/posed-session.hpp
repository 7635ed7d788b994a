#pragma once
// A recording session put in a fixed state through its own fields, for the screenshot,
// film and performance harnesses and the tests of the screens that show a session: no
// recorder, no timer, no file of the store touched.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/recording/model/session.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay::harness {

struct SessionPose {
    Session::Phase phase;
    std::optional<std::vector<float>> levels;  // 44 zeros when none
    double elapsed = 0;
    std::string settled;
    std::string pending;
    std::optional<std::vector<transcription::LivePanelRun>> runs;  // in place of settled and pending
    std::map<std::string, std::string> names;  // slot to name
    std::string volatileText;
    std::optional<std::string> signalWarning;
    std::optional<std::string> transcriberNote;
    std::optional<std::string> systemAudioCaveat;
    std::optional<Session::Remedy> remedy;
    std::string inputDevice = "the microphone";
    bool hasSystemChannel = false;
    bool captureScreen = false;
    bool stoppedARecording = false;
    bool copiedTranscript = false;
    // None: the effects' own answer.
    std::optional<bool> modelsReady;
};

// A fresh session over the effects, in the pose.
std::shared_ptr<Session> posedSession(const SessionPose& pose, SessionEffects effects);

// Ends a recording the performance harness posed: idle, a silent meter, no time.
void endPosedRecording(Session& session);

}  // namespace quillbay::harness
