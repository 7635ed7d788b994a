#pragma once
// The recording phases the live panel tells apart, without their payloads; why the open
// panel must stay open whatever the pointer does; and the gate that lets an arrival of the
// pointer on the housing open the closed panel once per arrival. Pure values.

#include <optional>
#include <string>

namespace quillbay {

struct PanelHold {
    enum class Phase { idle, requesting, recording, saving, saved, failed };
    enum class Kind { busy, traceHold, editingText, failed };

    Kind kind = Kind::busy;
    Phase phase = Phase::idle;  // busy: the phase that keeps it

    static PanelHold busy(Phase phase) { return {Kind::busy, phase}; }
    static PanelHold traceHeld() { return {Kind::traceHold, Phase::idle}; }
    static PanelHold editing() { return {Kind::editingText, Phase::idle}; }
    static PanelHold failure() { return {Kind::failed, Phase::idle}; }

    // In precedence order: a trace hold, a text being edited, the requesting phase, the
    // failed phase; none in every other phase.
    static std::optional<PanelHold> reason(Phase phase, bool editingText, bool traceHold);
    // "busy (requesting)", "trace hold", "a text field is being edited", "failed".
    std::string description() const;
    static const char* description(Phase phase);

    bool operator==(const PanelHold&) const = default;
};

// Armed once the pointer has been seen off the housing; only an armed gate lets an
// arrival open the panel.
struct HoverOpenGate {
    bool armed = false;

    // Whether the panel should open now: an arrival on an armed gate (which disarms it).
    // A report of the pointer off the housing arms it.
    bool pointer(bool inside) {
        if (inside && !armed) return false;
        armed = !inside;
        return inside;
    }
    // A panel closing under the pointer does not reopen until the pointer left and came back.
    void panelClosed(bool pointerOnHousing) { armed = !pointerOnHousing; }

    bool operator==(const HoverOpenGate&) const = default;
};

}  // namespace quillbay
