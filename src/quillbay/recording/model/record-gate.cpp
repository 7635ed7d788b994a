/*
 * Maps the session's phase and the models' readiness to a gate on the record control, or to none,
 * and supplies the words shown for it.
 */
#include "quillbay/recording/model/record-gate.hpp"

#include "quillbay/recording/model/recording-texts.hpp"

namespace quillbay {

std::optional<RecordGate> RecordGate::reason(PanelHold::Phase phase, bool modelsReady) {
    switch (phase) {
        case PanelHold::Phase::idle:
        case PanelHold::Phase::saved:
        case PanelHold::Phase::failed:
            if (modelsReady) return std::nullopt;
            return modelsLoading();
        case PanelHold::Phase::requesting:
        case PanelHold::Phase::saving: return busy(phase);
        // The control stops the recording in this phase, so unready models do not matter.
        case PanelHold::Phase::recording: return std::nullopt;
    }
    return std::nullopt;
}

std::string RecordGate::title() const {
    if (kind_ == Kind::modelsLoading) return "Getting the models ready";
    // Of the two busy phases that reason returns, saving has its own title and requesting takes
    // the general one.
    if (phase_ == PanelHold::Phase::saving) return "Saving\u2026";
    return "One moment\u2026";
}

std::string RecordGate::detail() const {
    if (kind_ == Kind::modelsLoading) return std::string(recording::texts::modelsLoadingDetail);
    return {};
}

}  // namespace quillbay
