/*
 * Turns a failure case and its detail text into the finished message once, at construction, so
 * that reading it later builds nothing.
 */
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"

namespace sonavel {
namespace {

std::string describe(SortformerError::Case errorCase, const std::string& text) {
    using Case = SortformerError::Case;
    switch (errorCase) {
        case Case::modelLoadFailed: return "Failed to load Sortformer model: " + text;
        case Case::preprocessorFailed: return "Preprocessor failed: " + text;
        case Case::inferenceFailed: return "Inference failed: " + text;
        case Case::invalidState: return "Invalid state: " + text;
        case Case::configurationError: return "Configuration error: " + text;
        case Case::insufficientChunkLength: return "Insufficient chunk length: " + text;
        case Case::insufficientPredsLength: return "Insufficient preds length: " + text;
        case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only by a value outside the enumerators; the message is then empty.
    return {};
}

}  // namespace

// The message is built from text_, not from the moved-from parameter, which works because case_
// and text_ are declared, and so initialised, before description_.
SortformerError::SortformerError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), description_(describe(case_, text_)) {}

}  // namespace sonavel
