/*
 * Moves the gate between loading, failed and ready by a pure function of state and event, and
 * derives a progress share and a failure title. The flags for the two groups carry meaning only
 * while loading; ready and failed states hold them as false.
 */
#include "transcription/model-gate.hpp"

namespace transcription::ModelGate {

ModelGateState reduce(const ModelGateState& state, const ModelGateEvent& event) {
    using State = ModelGateState::Kind;
    using Event = ModelGateEvent::Kind;
    if (event.kind == Event::started) return ModelGateState::loading(false, false);
    if (event.kind == Event::retry) return state.kind == State::failed ? ModelGateState::loading(false, false) : state;
    // From here on only loading reacts, so a labelsReady arriving after a failure leaves the
    // failure and its reason in place.
    if (state.kind != State::loading) return state;
    switch (event.kind) {
        case Event::transcriptionReady:
            // Whichever group comes second completes the gate: loading(false, false) becomes
            // loading(true, false) here, and labelsReady then gives ready.
            return state.labelsReady ? ModelGateState::ready() : ModelGateState::loading(true, false);
        case Event::labelsReady:
            return state.transcriptionReady ? ModelGateState::ready() : ModelGateState::loading(false, true);
        case Event::failed: return ModelGateState::failed(event.model, event.reason);
        case Event::started:
        case Event::retry: break;
    }
    return state;
}

double progress(const ModelGateState& state) {
    switch (state.kind) {
        case ModelGateState::Kind::loading: return 0.5 * (state.transcriptionReady ? 1 : 0) + 0.5 * (state.labelsReady ? 1 : 0);
        case ModelGateState::Kind::failed: return 0;
        case ModelGateState::Kind::ready: return 1;
    }
    return 0;
}

std::string failureTitle(GateModel model) {
    return model == GateModel::transcription ? "Couldn't prepare Live transcription" : "Couldn't prepare Speaker labels";
}

}  // namespace transcription::ModelGate
