#pragma once
// What the LS-EEND family shares: the model's geometry as its "config" metadata gives it,
// the six recurrent state tensors the model reads and rewrites on every block, and the
// family's errors.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/multi-array.hpp"

namespace sonavel {

class LSEENDError : public std::exception {
public:
    enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message) { return {Case::initializationFailed, std::move(message)}; }
    static LSEENDError inferenceFailed(std::string message) { return {Case::inferenceFailed, std::move(message)}; }
    static LSEENDError invalidInputSize(std::string message) { return {Case::invalidInputSize, std::move(message)}; }
    static LSEENDError notInitialized() { return {Case::notInitialized, {}}; }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    // The case and its message, as "initializationFailed: <message>", or "notInitialized".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    LSEENDError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
    std::string description_;
};

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;  // output frames per model call
    float frameDurationSeconds = 0;  // seconds per output frame
    std::int64_t maxSpeakers = 0;  // speaker columns of the probabilities; the timeline's speaker count
    std::int64_t sampleRate = 0;  // Hz of the features' audio
    std::int64_t maxNspks = 0;  // speaker slots of the decoder state
    std::int64_t hopLength = 0;  // STFT hop in samples
    std::int64_t winLength = 0;  // STFT window in samples
    std::int64_t nMels = 0;  // mel bands per frame
    std::int64_t contextSize = 0;  // mel frames of context around a block
    std::int64_t subsampling = 0;  // mel frames per output frame
    std::int64_t convDelay = 0;  // output frames the model's output lags its input: warm-up of a stream
    std::int64_t nUnits = 0;  // encoder width
    std::int64_t nHeads = 0;  // retention heads
    std::int64_t encNLayers = 0;  // encoder layers
    std::int64_t decNLayers = 0;  // decoder layers
    std::int64_t convKernelSize = 0;  // kernel of the encoder's convolution module

    // Mel frames of one model block: (chunkSize − 1) × subsampling + 2 × contextSize + 1.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    // The smallest power of two at least winLength; 0 for a window of 0 or less.
    std::int64_t nFFT() const;
    std::int64_t headDim() const { return nUnits / nHeads; }

    // From the JSON object of the sixteen keys, each in camel case or snake case
    // ("chunk_size"). Throws platform::JsonError for malformed text, a missing key or a
    // value of the wrong kind.
    static LSEENDMetadata decode(std::string_view json);
    std::string encode() const;

    // The first reason a model of this geometry cannot run (a size below its minimum, no
    // heads, a non-positive frame duration, or tensors whose sizes overflow or exceed what
    // is allocated here); none when it can.
    std::optional<std::string> validationProblem() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

// The recurrent state; copies of the record share the arrays.
struct LSEENDState {
    std::shared_ptr<platform::MultiArray> encRetKv;  // [encNLayers, 1, nHeads, headDim, headDim]
    std::shared_ptr<platform::MultiArray> encRetScale;  // [encNLayers, 1]
    std::shared_ptr<platform::MultiArray> encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    std::shared_ptr<platform::MultiArray> cnnWindow;  // [1, nUnits, 2 × convDelay]
    std::shared_ptr<platform::MultiArray> decRetKv;  // [decNLayers, maxNspks, nHeads, headDim, headDim]
    std::shared_ptr<platform::MultiArray> decRetScale;  // [decNLayers, 1]

    // Six aligned zero-filled float32 arrays; the allocator's errors pass through.
    static LSEENDState make(const LSEENDMetadata& metadata);
    void reset();
    // New arrays with the same contents.
    LSEENDState copy() const;
    // These contents into the target's own arrays, which stay the same objects.
    void copy(const LSEENDState& target) const;
};

}  // namespace sonavel
