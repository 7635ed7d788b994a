#pragma once
// The two model groups a recording needs, transcription and speaker labels, as a state
// machine with a progress value. The first failure wins: once failed, only a new start
// or a retry leaves the state.

#include <string>

namespace transcription {

enum class GateModel { transcription, labels };

struct ModelGateState {
    enum class Kind { loading, failed, ready };

    Kind kind = Kind::loading;
    bool transcriptionReady = false;  // loading: that group is ready
    bool labelsReady = false;  // loading: that group is ready
    GateModel model = GateModel::transcription;  // failed: the group that failed
    std::string reason;  // failed: why

    static ModelGateState loading(bool transcription, bool labels) { return {Kind::loading, transcription, labels, {}, {}}; }
    static ModelGateState failed(GateModel model, std::string reason) { return {Kind::failed, false, false, model, std::move(reason)}; }
    static ModelGateState ready() { return {Kind::ready, false, false, {}, {}}; }

    bool operator==(const ModelGateState&) const = default;
};

struct ModelGateEvent {
    enum class Kind { failed, started, transcriptionReady, labelsReady, retry };

    Kind kind = Kind::started;
    GateModel model = GateModel::transcription;  // failed: the group that failed
    std::string reason;  // failed: why

    static ModelGateEvent failed(GateModel model, std::string reason) { return {Kind::failed, model, std::move(reason)}; }
    static ModelGateEvent started() { return {Kind::started, {}, {}}; }
    static ModelGateEvent transcriptionReady() { return {Kind::transcriptionReady, {}, {}}; }
    static ModelGateEvent labelsReady() { return {Kind::labelsReady, {}, {}}; }
    static ModelGateEvent retry() { return {Kind::retry, {}, {}}; }

    bool operator==(const ModelGateEvent&) const = default;
};

namespace ModelGate {

ModelGateState reduce(const ModelGateState& state, const ModelGateEvent& event);
// 0.5 per ready group while loading; 0 when failed; 1 when ready.
double progress(const ModelGateState& state);
std::string failureTitle(GateModel model);

}  // namespace ModelGate
}  // namespace transcription
