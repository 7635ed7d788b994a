/*
 * Builds a failure's whole message at construction, so that what() only hands out a stored string.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"

namespace sonavel {
namespace {

const char* prefix(Nemotron3Error::Case errorCase) {
    switch (errorCase) {
        case Nemotron3Error::Case::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: ";
        case Nemotron3Error::Case::inferenceFailed: return "Nemotron 3 diarization inference failed: ";
        case Nemotron3Error::Case::invalidState: return "Invalid Nemotron 3 diarization state: ";
    }
    return "";
}

}  // namespace

// The description reads text_ because text has been moved from by then, so text_ must stay
// declared before description_.
Nemotron3Error::Nemotron3Error(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), description_(prefix(errorCase) + text_) {}

}  // namespace sonavel
