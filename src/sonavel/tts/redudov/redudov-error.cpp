/*
 * Builds the Redudov errors, one factory for each kind of failure. Each pairs a Case, which code
 * can branch on, with a finished message for people, so callers supply only the varying part such
 * as a file name or a cause. Nothing is thrown here; the caller throws the returned value.
 */
#include "sonavel/tts/redudov/redudov-error.hpp"

#include <fmt/format.h>

namespace sonavel {

RedudovError RedudovError::downloadFailed(const std::string& text) { return {Case::downloadFailed, "Redudov model download failed: " + text}; }

RedudovError RedudovError::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "Redudov model file not found: " + name};
}

RedudovError RedudovError::corruptedModel(const std::string& name, const std::string& detail) {
    return {Case::corruptedModel, fmt::format("Redudov model {} failed to load: {}", name, detail)};
}

RedudovError RedudovError::phonemizationFailed(const std::string& text) {
    return {Case::phonemizationFailed, "Redudov phonemization failed: " + text};
}

RedudovError RedudovError::inputProcessingFailed(const std::string& text) {
    return {Case::inputProcessingFailed, "Redudov input processing failed: " + text};
}

// Takes numbers instead of text and formats them itself: 2100 frames against a bucket of 2048 puts
// both figures into the message.
RedudovError RedudovError::durationOverflow(long long frames, long long largestBucket) {
    return {Case::durationOverflow,
            fmt::format("Predicted duration {} frames exceeds the largest bucket ({}); shorten the input chunk.", frames, largestBucket)};
}

RedudovError RedudovError::predictionFailed(const std::string& text) {
    return {Case::predictionFailed, "Redudov CoreML prediction failed: " + text};
}

RedudovError RedudovError::notInitialized() { return {Case::notInitialized, "Redudov backend is not initialized; call initialize() first."}; }

}  // namespace sonavel
