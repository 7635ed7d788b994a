#pragma once
// Whether the record control may start a recording now, and what it shows when not.
// No gate ever prevents stopping a running recording.

#include <optional>
#include <string>

#include "quillbay/panel/model/panel-hold.hpp"

namespace quillbay {

class RecordGate {
public:
    enum class Kind { busy, modelsLoading };

    // The session is in a phase in which a new recording cannot start.
    static RecordGate busy(PanelHold::Phase phase) { return RecordGate(Kind::busy, phase); }
    // The speech models are still being prepared.
    static RecordGate modelsLoading() { return RecordGate(Kind::modelsLoading, PanelHold::Phase::idle); }

    // None when a recording may start.
    static std::optional<RecordGate> reason(PanelHold::Phase phase, bool modelsReady);

    Kind kind() const { return kind_; }
    // The blocking phase of a busy gate.
    PanelHold::Phase phase() const { return phase_; }
    std::string title() const;
    std::string detail() const;
    bool blocksStopping() const { return false; }

    bool operator==(const RecordGate&) const = default;

private:
    RecordGate(Kind kind, PanelHold::Phase phase) : kind_(kind), phase_(phase) {}
    Kind kind_;
    PanelHold::Phase phase_;  // idle for modelsLoading
};

}  // namespace quillbay
