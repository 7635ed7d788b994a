#pragma once
// The echo-removal configuration, what each chunk size means, the family's timing
// constants and its errors.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-types.hpp"

namespace sonavel {

inline constexpr std::array<LocalVqeVariant, 2> allLocalVqeVariants = {LocalVqeVariant::v13, LocalVqeVariant::v12};
inline constexpr std::array<LocalVqeChunk, 2> allLocalVqeChunks = {LocalVqeChunk::realtime16ms, LocalVqeChunk::batch256ms};

// None for any other text.
std::optional<LocalVqeVariant> localVqeVariantFromRawValue(std::string_view rawValue);
std::optional<LocalVqeChunk> localVqeChunkFromRawValue(std::string_view rawValue);

// Model frames per call (1 or 16) and samples per call (256 or 4096).
std::int64_t framesPerCall(LocalVqeChunk chunk);
std::int64_t samplesPerCall(LocalVqeChunk chunk);

// Timing shared by the batch front end and the stream.
namespace LocalVqeTiming {
inline constexpr std::int64_t sampleRate = 16000;  // Hz of every signal in and out
inline constexpr std::int64_t hopSize = 256;  // samples per model frame
// The model's latency: the first samples out of a clip belong to no input, and as many
// samples of padding are pushed through at its end.
inline constexpr std::int64_t outputDelaySamples = 256;
}  // namespace LocalVqeTiming

struct LocalVqeConfig {
    LocalVqeVariant variant = LocalVqeVariant::v13;  // which model weights
    LocalVqeChunk chunk = LocalVqeChunk::batch256ms;  // samples per model call
    platform::ComputeUnits computeUnits = platform::ComputeUnits::cpuOnly;  // where the model runs

    static LocalVqeConfig defaultConfig() { return {}; }
    bool operator==(const LocalVqeConfig&) const = default;
};

class LocalVqeError : public std::exception {
public:
    enum class Case { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    static LocalVqeError modelLoadingFailed(std::string text) { return {Case::modelLoadingFailed, std::move(text), 0, 0}; }
    static LocalVqeError lengthMismatch(std::int64_t mic, std::int64_t reference) {
        return {Case::lengthMismatch, {}, mic, reference};
    }
    static LocalVqeError modelProcessingFailed(std::string text) {
        return {Case::modelProcessingFailed, std::move(text), 0, 0};
    }
    static LocalVqeError notInitialized() { return {Case::notInitialized, {}, 0, 0}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    std::int64_t micCount() const { return mic_; }
    std::int64_t referenceCount() const { return reference_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    LocalVqeError(Case errorCase, std::string text, std::int64_t mic, std::int64_t reference);

    Case case_;
    std::string text_;
    std::int64_t mic_;
    std::int64_t reference_;
    std::string description_;
};

}  // namespace sonavel
