/*
 * Builds each error from its case and a finished English message, so callers supply the varying
 * details and the wording stays here. Nothing is thrown in these functions; the caller throws the
 * value it gets back.
 */
#include "sonavel/tts/dadedid/dadedid-error.hpp"

#include <fmt/format.h>

namespace sonavel {

DadedidError DadedidError::downloadFailed(const std::string& text) { return {Case::downloadFailed, "Dadedid model download failed: " + text}; }

DadedidError DadedidError::modelFileNotFound(const std::string& text) {
    return {Case::modelFileNotFound, "Dadedid model file not found: " + text};
}

DadedidError DadedidError::corruptedModel(const std::string& name, const std::string& detail) {
    return {Case::corruptedModel, fmt::format("Dadedid model {} failed to load: {}", name, detail)};
}

DadedidError DadedidError::unsupportedComputeUnits(const std::string& name) {
    return {Case::unsupportedComputeUnits,
            fmt::format("Dadedid does not support compute units {}: the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.", name)};
}

DadedidError DadedidError::inputProcessingFailed(const std::string& text) {
    return {Case::inputProcessingFailed, "Dadedid input processing failed: " + text};
}

// The voice list in the message is fixed text and names the v1.2 voices whichever version was
// asked for, so it has to be edited by hand when the voices change.
DadedidError DadedidError::unsupportedVoice(const std::string& voice, const std::string& version) {
    return {Case::unsupportedVoice,
            fmt::format("Dadedid {} has no voice {}; v1.2 has af_heart, bf_isabella, am_puck and bm_fable.", version, voice)};
}

// With 4200 frames and a limit of 4000 the text reads "Predicted duration 4200 frames exceeds the
// model limit (4000); shorten the input."
DadedidError DadedidError::durationOverflow(long long frames, long long limit) {
    return {Case::durationOverflow, fmt::format("Predicted duration {} frames exceeds the model limit ({}); shorten the input.", frames, limit)};
}

DadedidError DadedidError::predictionFailed(const std::string& text) {
    return {Case::predictionFailed, "Dadedid CoreML prediction failed: " + text};
}

DadedidError DadedidError::notInitialized() { return {Case::notInitialized, "Dadedid backend is not initialized; call initialize() first."}; }

}  // namespace sonavel
