/*
 * Builds the engine's errors: each factory pairs a case with a finished English message, so
 * callers pass only the variable parts. The text is composed when the error is created and stored
 * with it, which leaves nothing to format when it is read. Underlying failures come in as strings
 * and survive only as part of the message.
 */
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sonavel/tts/supertonic3/supertonic3-constants.hpp"

namespace sonavel {

// An empty list prints as "[]".
std::string Supertonic3Error::bracketed(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    // The braces call the private two-argument constructor, which works because it is not explicit
    // and the factories are members.
    return {Case::modelFileNotFound, "Supertonic3 model file not found: " + name};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, fmt::format("Supertonic3 model appears corrupted: {} ({})", name, underlying)};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "Supertonic3 download failed: " + text};
}

// Lists the languages straight from the constants array, so a code added there shows up in the
// message without a change here.
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    return {Case::unsupportedLanguage,
            fmt::format("Supertonic3 unsupported language '{}'. Available: {}", code, fmt::join(Supertonic3Constants::availableLanguages, ", "))};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Case::voiceStyleLoadFailed, fmt::format("Supertonic3 voice style load failed at {}: {}", path, underlying)};
}

// Takes raw dimensions and formats them itself, unlike invalidTensorShape, whose callers supply
// finished shape texts. For example: "expected [1, 50, 256], got [1, 8, 16]".
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component, const std::vector<std::int64_t>& expected,
                                                           const std::vector<std::int64_t>& got) {
    return {Case::voiceStyleShapeMismatch,
            fmt::format("Supertonic3 voice style {} shape mismatch: expected {}, got {}", component, bracketed(expected), bracketed(got))};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
    return {Case::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
    return {Case::configLoadFailed, "Supertonic3 tts.json load failed: " + text};
}

// Both numbers are only reported; the comparison with the limit is the caller's.
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Case::textTooLong, fmt::format("Supertonic3 input chunk has {} chars; max chunk length is {}.", charCount, maxLength)};
}

// The stage name goes into the middle of the sentence, so a short noun reads best.
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Case::inferenceFailed, fmt::format("Supertonic3 {} inference failed: {}", stage, underlying)};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Case::invalidTensorShape, fmt::format("Supertonic3 {} tensor shape mismatch: expected {}, got {}", stage, expected, got)};
}

Supertonic3Error Supertonic3Error::notInitialized() {
    return {Case::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}

Supertonic3Error Supertonic3Error::emptyText() { return {Case::emptyText, "Supertonic3 received empty text after normalization."}; }

}  // namespace sonavel
