/*
 * Builds the family's errors: each factory hands a case, an optional text and up to two integers
 * to one private constructor, which renders the description at once. what() then only returns a
 * pointer into that stored string, so it formats nothing and can be noexcept. What the integers
 * mean depends on the case: positions needed and available for contextFull, free bytes for
 * lowDiskSpace.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

#include <fmt/format.h>

namespace sonavel {
namespace {

// Free space below this many bytes is "low"; the text names it in decimal gigabytes.
constexpr std::int64_t lowDiskGigabytes = 30;

std::string descriptionOf(LFM3AudioError::Case errorCase, const std::string& message, std::int64_t first,
                          std::int64_t second) {
    using Case = LFM3AudioError::Case;
    // With no default label, a compiler can warn when a new case is added without a text here.
    switch (errorCase) {
        case Case::unsupportedPlatform: return message;
        case Case::modelNotFound: return "LFM3-Audio model not found: " + message;
        case Case::invalidModel: return "Invalid LFM3-Audio model: " + message;
        case Case::contextFull:
            return fmt::format("LFM3-Audio context full: {} positions needed, {} available", first, second);
        case Case::processingFailed: return "LFM3-Audio processing failed: " + message;
        // The integer division cuts the fraction: 29,999,999,999 free bytes are shown as 29 GB.
        case Case::lowDiskSpace:
            return fmt::format(
                "LFM3-Audio failed to load with {} GB free disk; the system likely purged Core ML's compile cache "
                "mid-load. Free at least {} GB and retry: {}",
                first / 1000000000, lowDiskGigabytes, message);
        case Case::speechNotLoaded: return "LFM3-Audio speech models are not loaded (load with includeSpeech: true)";
        case Case::liveSessionActive: return "A LFM3-Audio live transcription session is active; finish it first";
        case Case::noLiveSession:
            return "No LFM3-Audio live transcription session; call startLiveTranscription() first";
    }
    return message;
}

}  // namespace

// The description is rendered from the members, since the message parameter has already been moved
// from. That relies on description_ being declared last in the class, as members are initialised
// in declaration order.
LFM3AudioError::LFM3AudioError(Case errorCase, std::string message, std::int64_t first, std::int64_t second)
    : case_(errorCase),
      message_(std::move(message)),
      needed_(first),
      available_(second),
      description_(descriptionOf(case_, message_, first, second)) {}

LFM3AudioError LFM3AudioError::unsupportedPlatform(std::string message) {
    return LFM3AudioError(Case::unsupportedPlatform, std::move(message));
}
LFM3AudioError LFM3AudioError::modelNotFound(std::string name) { return LFM3AudioError(Case::modelNotFound, std::move(name)); }
LFM3AudioError LFM3AudioError::invalidModel(std::string message) {
    return LFM3AudioError(Case::invalidModel, std::move(message));
}
LFM3AudioError LFM3AudioError::contextFull(std::int64_t needed, std::int64_t available) {
    return LFM3AudioError(Case::contextFull, {}, needed, available);
}
LFM3AudioError LFM3AudioError::processingFailed(std::string message) {
    return LFM3AudioError(Case::processingFailed, std::move(message));
}
// The free bytes travel as the first integer, so they land in needed_, where freeBytes() reads
// them.
LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, std::string underlying) {
    return LFM3AudioError(Case::lowDiskSpace, std::move(underlying), freeBytes);
}

const std::string& LFM3AudioError::coreAIUnsupportedText() {
    static const std::string text = "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
    return text;
}

}  // namespace sonavel
