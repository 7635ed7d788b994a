/*
 * Builds the errors of the engine, each from a case tag, a payload that callers can read back and
 * the finished sentence that what() returns. The constructor is private, so new errors come from
 * these factories. Those that take a message or a language code keep it bare as the payload and
 * embed it in the sentence; the two count errors put their numbers in the sentence alone.
 */
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

#include <fmt/format.h>

#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"

namespace sonavel {

ChatterboxError ChatterboxError::downloadFailed(std::string message) {
    // The sentence is composed first, because the return line moves message away.
    std::string text = "Chatterbox download failed: " + message;
    return {Case::downloadFailed, std::move(message), std::move(text)};
}

ChatterboxError ChatterboxError::modelNotFound(std::string message) {
    std::string text = "Chatterbox model not found: " + message;
    return {Case::modelNotFound, std::move(message), std::move(text)};
}

ChatterboxError ChatterboxError::malformedAsset(std::string message) {
    std::string text = "Chatterbox asset is malformed: " + message;
    return {Case::malformedAsset, std::move(message), std::move(text)};
}

ChatterboxError ChatterboxError::unsupportedLanguage(std::string languageCode) {
    // The list of languages is joined from the constants table, so the sentence follows a change
    // there.
    std::string text = fmt::format(
        "Chatterbox language '{}' is not supported by the Chatterbox text frontend yet (needs language-specific text "
        "preprocessing). Supported: {}",
        languageCode, fmt::join(ChatterboxConstants::supportedLanguages, ", "));
    return {Case::unsupportedLanguage, std::move(languageCode), std::move(text)};
}

ChatterboxError ChatterboxError::textTooLong(std::int64_t count, std::int64_t budget) {
    return {Case::textTooLong, "",
            fmt::format("Text tokenizes to {} BPE tokens but the usable budget is {} (the prefill window minus the voice's "
                        "conditioning); split the text",
                        count, budget)};
}

ChatterboxError ChatterboxError::generationTooLong(std::int64_t count, std::int64_t budget) {
    // Dividing by 25 tokens a second turns the budget into seconds: 250 tokens read as 10.0 s.
    return {Case::generationTooLong, "",
            fmt::format("Generated {} speech tokens but the usable budget is {} \u2248 {:.1f} s of audio (the flow bucket minus "
                        "the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)",
                        count, budget, static_cast<double>(budget) / 25.0)};
}

ChatterboxError ChatterboxError::processingFailed(std::string message) {
    std::string text = "Chatterbox synthesis failed: " + message;
    return {Case::processingFailed, std::move(message), std::move(text)};
}

}  // namespace sonavel
