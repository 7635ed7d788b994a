/*
 * Builds the engine's errors: each factory pairs one Case with a finished English message, so the
 * wording stays in one place and a caller supplies just the variable part, without repeating the
 * prefix.
 */
#include "sonavel/tts/luxtts/luxtts-error.hpp"

#include <fmt/format.h>

namespace sonavel {

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) { return {Case::downloadFailed, "LuxTTS model download failed: " + message}; }

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& name) { return {Case::modelFileNotFound, "LuxTTS model file not found: " + name}; }

LuxTtsError LuxTtsError::corruptedModel(const std::string& name, const std::string& reason) {
    return {Case::corruptedModel, fmt::format("LuxTTS model {} failed to load: {}", name, reason)};
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) { return {Case::tokenizerFailed, "LuxTTS tokenizer failure: " + message}; }

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
    return {Case::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message};
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
    return {Case::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message};
}

// Takes both numbers so that the message shows how far apart they are: 90 frames for 100 tokens
// would be 0.9 frames per token. The comparison itself is the caller's job; nothing is checked
// here.
LuxTtsError LuxTtsError::degenerateDuration(long long featuresLength, long long tokenCount) {
    return {Case::degenerateDuration,
            fmt::format("LuxTTS duration estimate is degenerate: features length {} < token count {} yields < 1 frame per token, which would "
                        "collapse every frame onto the pad slot (prompt too short or too many tokens)",
                        featuresLength, tokenCount)};
}

// stage names the step that failed and detail carries the underlying reason, in that order; both
// are strings, so swapped arguments would still compile.
LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& detail) {
    return {Case::inferenceFailed, fmt::format("LuxTTS inference failed at {}: {}", stage, detail)};
}

LuxTtsError LuxTtsError::notInitialized() { return {Case::notInitialized, "LuxTTS is not initialized. Call initialize() first."}; }

}  // namespace sonavel
