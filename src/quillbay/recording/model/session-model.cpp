/*
 * Hangs the same callback on each field that eachField visits, so a change of one of them reaches
 * the model's observers. Constructor and destructor walk that one list, so a field added there is
 * both connected and cleared.
 */
#include "quillbay/recording/model/session-model.hpp"

#include "quillbay/recording/model/session.hpp"

namespace quillbay {

namespace {

// Calls visit with every observed field of the session.
template <class Visit>
void eachField(Session& s, Visit&& visit) {
    visit(s.phase);
    visit(s.level);
    visit(s.levels);
    visit(s.elapsed);
    visit(s.elapsedSeconds);
    visit(s.stoppedARecording);
    visit(s.settledText);
    visit(s.panelRuns);
    visit(s.panelNumbers);
    visit(s.settledSpeakers);
    visit(s.settledTextLength);
    visit(s.overrides);
    visit(s.liveEdits);
    visit(s.runsBeforeEdit);
    visit(s.editsApplied);
    visit(s.volatileText);
    visit(s.warnings);
    visit(s.remedy);
    visit(s.inputDeviceName);
    visit(s.hasSystemChannel);
    visit(s.captureScreen);
    visit(s.copiedTranscript);
}

}  // namespace

SessionModel::SessionModel(std::shared_ptr<Session> session) : session_(std::move(session)) {
    eachField(*session_, [this](auto& field) { field.onChange = [this] { notifyChanged(); }; });
}

SessionModel::~SessionModel() {
    // The callbacks hold a bare this, and the shared session may outlive the model.
    eachField(*session_, [](auto& field) { field.onChange = nullptr; });
}

}  // namespace quillbay
