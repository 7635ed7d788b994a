/*
 * Turns setting texts back into enum values, sizes a model call for each chunk and words the
 * errors. Both parsers compare with the rawValue texts exactly, so a value missing from the
 * header's arrays is not recognised.
 */
#include "sonavel/enhancement/localvqe/local-vqe-config.hpp"

#include <fmt/format.h>

namespace sonavel {

std::optional<LocalVqeVariant> localVqeVariantFromRawValue(std::string_view text) {
    for (auto variant : allLocalVqeVariants) {
        if (rawValue(variant) == text) return variant;
    }
    return std::nullopt;
}

std::optional<LocalVqeChunk> localVqeChunkFromRawValue(std::string_view text) {
    for (auto chunk : allLocalVqeChunks) {
        if (rawValue(chunk) == text) return chunk;
    }
    return std::nullopt;
}

// At 16 kHz a frame of 256 samples lasts 16 ms, so 16 frames make 4096 samples, or 256 ms.
std::int64_t framesPerCall(LocalVqeChunk chunk) { return chunk == LocalVqeChunk::realtime16ms ? 1 : 16; }

std::int64_t samplesPerCall(LocalVqeChunk chunk) { return framesPerCall(chunk) * LocalVqeTiming::hopSize; }

LocalVqeError::LocalVqeError(Case errorCase, std::string text, std::int64_t mic, std::int64_t reference)
    : case_(errorCase), text_(std::move(text)), mic_(mic), reference_(reference) {
    // Built here, once, because what() is noexcept and returns a pointer into description_.
    switch (case_) {
        case Case::modelLoadingFailed: description_ = "Failed to load LocalVQE model: " + text_; break;
        case Case::lengthMismatch:
            description_ = fmt::format("LocalVQE mic ({}) and reference ({}) sample counts differ", mic_, reference_);
            break;
        case Case::modelProcessingFailed: description_ = "LocalVQE processing failed: " + text_; break;
        case Case::notInitialized: description_ = "LocalVQE not initialized"; break;
    }
}

}  // namespace sonavel
