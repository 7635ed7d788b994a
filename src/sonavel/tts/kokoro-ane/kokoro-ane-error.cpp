/*
 * Builds the engine's errors, one factory per case. A factory creates an error of its case, stores
 * the payload in general-purpose fields and then calls described(), which renders the sentence
 * from those fields. The order matters: a field set after described() would be missing from the
 * text. Rendering happens once, at construction, so what() only has to return a pointer to a
 * finished string and can be noexcept.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/errors/domain-error.hpp"

namespace sonavel {

// Works on an expiring error and returns a reference to that same object, not a new one. Each
// factory returns by value, so the error is moved out of its local before the local is destroyed.
KokoroAneError&& KokoroAneError::described() && {
    using C = Case;
    // There is no default branch: a case added without a message here would leave the description
    // empty.
    switch (case_) {
        case C::modelNotLoaded: description_ = fmt::format("KokoroAne model '{}' not loaded. Call initialize() first.", text_); break;
        case C::downloadFailed: description_ = "KokoroAne download failed: " + text_; break;
        case C::vocabMissing: description_ = fmt::format("KokoroAne vocab.json not found at {}.", file_.string()); break;
        case C::vocabParseFailed:
            description_ = fmt::format("KokoroAne vocab.json at {} is malformed: {}", file_.string(), text_);
            break;
        case C::voicePackMissing: description_ = fmt::format("KokoroAne voice pack not found at {}.", file_.string()); break;
        case C::voiceNotFound:
            // For voice "abc", the French pack and its one voice this reads "KokoroAne voice 'abc'
            // is not available for the french variant. Available: ff_siwis". An empty list leaves
            // nothing after "Available:".
            description_ = fmt::format("KokoroAne voice '{}' is not available for the {} variant. Available: {}", text_,
                                       rawValue(variant_), fmt::join(available_, ", "));
            break;
        case C::invalidVoicePack: description_ = "KokoroAne voice pack is invalid: " + text_; break;
        // A count of 600 gives "has 600 characters (max 510)".
        case C::phonemeSequenceTooLong:
            // The maximum is the engine's, whatever the payload.
            description_ = fmt::format("KokoroAne phoneme sequence has {} characters (max {}).", first_,
                                       KokoroAneConstants::maxPhonemeLength);
            break;
        case C::inputProcessingFailed: description_ = "KokoroAne input processing failed: " + text_; break;
        case C::acousticFramesExceedCap:
            description_ = fmt::format("KokoroAne PostAlbert produced T_a={} frames > MAX_FRAMES={}. Chunk the input.",
                                       first_, second_);
            break;
        case C::predictionFailed:
            // The underlying error is turned into text now, while the exception pointer itself
            // stays available through underlying().
            description_ = fmt::format("KokoroAne stage '{}' failed: {}", text_, platform::errorDescription(underlying_));
            break;
        case C::unexpectedOutputShape:
            description_ = fmt::format("KokoroAne stage '{}' returned unexpected shape (expected {}, got {}).", text_,
                                       detail_, secondDetail_);
            break;
        case C::nonFiniteModelOutput:
            description_ = fmt::format(
                "KokoroAne stage '{}' returned non-finite values in '{}'. The CoreML runtime mis-executed the model on "
                "this OS (seen on iOS 27 betas).",
                text_, detail_);
            break;
        case C::audioConversionFailed: description_ = "KokoroAne audio conversion failed: " + text_; break;
    }
    return std::move(*this);
}

// The name lands in text_, the field that also serves messages, voices and stages; which meaning
// applies follows from the case.
KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    KokoroAneError error(Case::modelNotLoaded);
    error.text_ = std::move(name);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
    KokoroAneError error(Case::downloadFailed);
    error.text_ = std::move(message);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::vocabMissing(std::filesystem::path file) {
    KokoroAneError error(Case::vocabMissing);
    error.file_ = std::move(file);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::vocabParseFailed(std::filesystem::path file, std::string message) {
    KokoroAneError error(Case::vocabParseFailed);
    error.file_ = std::move(file);
    error.text_ = std::move(message);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::voicePackMissing(std::filesystem::path file) {
    KokoroAneError error(Case::voicePackMissing);
    error.file_ = std::move(file);
    return std::move(error).described();
}

// The caller supplies the list of voices; it is not looked up from the variant, which only names
// the pack in the sentence.
KokoroAneError KokoroAneError::voiceNotFound(std::string voice, KokoroAneVariant variant, std::vector<std::string> available) {
    KokoroAneError error(Case::voiceNotFound);
    error.text_ = std::move(voice);
    error.variant_ = variant;
    error.available_ = std::move(available);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string message) {
    KokoroAneError error(Case::invalidVoicePack);
    error.text_ = std::move(message);
    return std::move(error).described();
}

// The count is stored in first_, which count() and have() both read.
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int count) {
    KokoroAneError error(Case::phonemeSequenceTooLong);
    error.first_ = count;
    return std::move(error).described();
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    KokoroAneError error(Case::inputProcessingFailed);
    error.text_ = std::move(message);
    return std::move(error).described();
}

// Neither number is checked here, so the caller decides when the cap is exceeded. With 2100 and
// 2000 the text reads "T_a=2100 frames > MAX_FRAMES=2000".
KokoroAneError KokoroAneError::acousticFramesExceedCap(int have, int cap) {
    KokoroAneError error(Case::acousticFramesExceedCap);
    error.first_ = have;
    error.second_ = cap;
    return std::move(error).described();
}

// The pointer must be stored before described() runs, since the sentence includes the underlying
// error's description.
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    KokoroAneError error(Case::predictionFailed);
    error.text_ = std::move(stage);
    error.underlying_ = std::move(underlying);
    return std::move(error).described();
}

// The expected shape goes to detail_ and the returned one to secondDetail_; both arrive as
// ready-made text and are printed unchanged.
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    KokoroAneError error(Case::unexpectedOutputShape);
    error.text_ = std::move(stage);
    error.detail_ = std::move(expected);
    error.secondDetail_ = std::move(got);
    return std::move(error).described();
}

// Here detail_ holds the output's name, so expected() and output() return the same string and only
// the case tells which is meant.
KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    KokoroAneError error(Case::nonFiniteModelOutput);
    error.text_ = std::move(stage);
    error.detail_ = std::move(output);
    return std::move(error).described();
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
    KokoroAneError error(Case::audioConversionFailed);
    error.text_ = std::move(message);
    return std::move(error).described();
}

}  // namespace sonavel
