/*
 * Pairs a Case with a finished English message for each kind of failure. The functions only build
 * and return the error; throwing it is left to the caller. Their braced returns reach the private
 * constructor, which is open to them as static members.
 */
#include "sonavel/tts/styletts2/styletts2-error.hpp"

#include <fmt/format.h>

#include "sonavel/tts/styletts2/styletts2-constants.hpp"

namespace sonavel {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "StyleTTS2 model file not found: " + name};
}

StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name, const std::string& underlying) {
    // The underlying error survives as text only; the exception it came from is not nested.
    return {Case::corruptedModel, fmt::format("StyleTTS2 model appears corrupted: {} ({})", name, underlying)};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "StyleTTS2 download failed: " + text};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
    return {Case::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text};
}

StyleTTS2Error StyleTTS2Error::textTooLong(long long tokenCount, long long maxLength) {
    // The limit is the caller's here, whereas noBucketAvailable reads the largest bucket itself.
    return {Case::textTooLong, fmt::format("Text produced {} tokens; StyleTTS2 max bucket holds {}.", tokenCount, maxLength)};
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(long long tokenCount) {
    // back() is the largest size only while bucketTokenSizes stays ascending; 300 tokens would be
    // reported against a max bucket of 256.
    return {Case::noBucketAvailable, fmt::format("No StyleTTS2 token-axis bucket fits {} tokens (max bucket = {}).", tokenCount,
                                                 StyleTTS2Constants::bucketTokenSizes.back())};
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
    return {Case::phonemizationFailed, "StyleTTS2 phonemization failed: " + text};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    // The stage name lands in the middle of the sentence, so a short noun phrase reads best.
    return {Case::inferenceFailed, fmt::format("StyleTTS2 {} inference failed: {}", stage, underlying)};
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got) {
    return {Case::invalidTensorShape, fmt::format("StyleTTS2 {} tensor shape mismatch: expected {}, got {}", stage, expected, got)};
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Case::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace sonavel
