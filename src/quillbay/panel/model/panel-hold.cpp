/*
 * Reduces the panel's phase and two flags to the single reason that keeps it open, and puts phases
 * and reasons into words. The first match wins, so a trace hold masks an edit, and an edit masks a
 * failure.
 */
#include "quillbay/panel/model/panel-hold.hpp"

namespace quillbay {

std::optional<PanelHold> PanelHold::reason(Phase phase, bool editingText, bool traceHold) {
    if (traceHold) return traceHeld();
    if (editingText) return editing();
    if (phase == Phase::requesting) return busy(Phase::requesting);
    if (phase == Phase::failed) return failure();
    return std::nullopt;
}

const char* PanelHold::description(Phase phase) {
    switch (phase) {
    case Phase::idle: return "idle";
    case Phase::requesting: return "requesting";
    case Phase::recording: return "recording";
    case Phase::saving: return "saving";
    case Phase::saved: return "saved";
    case Phase::failed: return "failed";
    }
    return "idle";
}

std::string PanelHold::description() const {
    switch (kind) {
    // The phase appears in the text of this kind alone, since the other factories leave it at
    // idle.
    case Kind::busy: return std::string("busy (") + description(phase) + ")";
    case Kind::traceHold: return "trace hold";
    case Kind::editingText: return "a text field is being edited";
    case Kind::failed: return "failed";
    }
    return {};
}

}  // namespace quillbay
