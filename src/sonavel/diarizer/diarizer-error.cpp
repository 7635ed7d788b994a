/*
 * Builds the description once, at construction, so that reading it later needs no formatting.
 */
#include "sonavel/diarizer/diarizer-error.hpp"

namespace sonavel {

namespace {

std::string describe(DiarizerError::Case errorCase, const std::string& message) {
    using Case = DiarizerError::Case;
    switch (errorCase) {
        case Case::processingFailed: return "Processing failed: " + message;
        case Case::notInitialized: return "Diarization system not initialized. Call initialize() first.";
        case Case::modelDownloadFailed: return "Failed to download required models.";
        case Case::modelCompilationFailed: return "Failed to compile CoreML models.";
        case Case::embeddingExtractionFailed: return "Failed to extract speaker embedding from audio.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
        case Case::memoryAllocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached just for a value outside the enumeration, which gives an empty description.
    return {};
}

}  // namespace

// The description is made from the member message_, since the parameter message has already been
// moved from by then; describe puts it into the text for processingFailed alone.
DiarizerError::DiarizerError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)), description_(describe(case_, message_)) {}

}  // namespace sonavel
