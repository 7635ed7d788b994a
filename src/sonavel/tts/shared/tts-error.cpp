/*
 * Builds the error's message once, at construction, from its case and payload.
 */
#include "sonavel/tts/shared/tts-error.hpp"

namespace sonavel {
namespace {

std::string descriptionOf(TTSError::Case errorCase, const std::string& payload) {
    switch (errorCase) {
        case TTSError::Case::downloadFailed: return "Download failed: " + payload;
        case TTSError::Case::corruptedModel: return "Model " + payload + " is corrupted";
        case TTSError::Case::modelNotFound: return "Model " + payload + " not found";
        case TTSError::Case::processingFailed: return "Processing failed: " + payload;
    }
    return payload;
}

}  // namespace

// The payload is moved into its member first, and the description is then made from that member;
// the parameter has been moved from by then.
TTSError::TTSError(Case errorCase, std::string payload)
    : case_(errorCase), payload_(std::move(payload)), description_(descriptionOf(case_, payload_)) {}

}  // namespace sonavel
