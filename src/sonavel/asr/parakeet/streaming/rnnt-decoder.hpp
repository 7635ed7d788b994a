#pragma once
// Greedy RNN-T decoding with an end-of-utterance token, as the end-of-utterance recogniser
// runs it: the prediction network's LSTM state and last token carry from one chunk to the
// next, the blank ends a frame's symbols and the end-of-utterance token ends the chunk.
// A step runs the prediction network and then the joint, or one fused model when given.
// Not thread-safe: its recogniser calls it from one operation at a time.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"

namespace sonavel {

class RnntDecoderError : public std::exception {
public:
    enum class Case { missingOutput };
    static RnntDecoderError missingOutput(std::string name);

    Case errorCase() const { return Case::missingOutput; }
    const std::string& outputName() const { return name_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit RnntDecoderError(std::string name);
    std::string name_;
    std::string description_;
};

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;
        std::vector<std::int64_t> tokenFrames;  // frame of each token, counted in the given encoder output
        bool eouDetected = false;
    };

    RnntDecoder(platform::Model decoderModel, platform::Model jointModel, std::optional<platform::Model> fusedModel = {});

    // Zero LSTM state and the blank as the last token, as a new utterance starts.
    void resetState();

    // encoderOutput: float32 [1, H, T], any strides. Frames skipFrames up to
    // min(T, validOutLen) - 1 are decoded; timeOffset is accepted and not used.
    DecodeResult decodeWithEOU(const platform::MultiArray& encoderOutput, std::int64_t timeOffset,
                               std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);

    std::int32_t lastToken() const { return lastToken_; }
    const platform::MultiArray& hState() const { return *hState_; }
    const platform::MultiArray& cState() const { return *cState_; }
    bool usesFusedModel() const { return fusedModel_.has_value(); }

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::size_t hiddenSize = 640;
    static constexpr std::size_t layers = 1;

private:
    struct Step {
        std::int32_t token = 0;
        std::shared_ptr<platform::MultiArray> h, c;
    };
    Step runFusedStep(const std::shared_ptr<platform::MultiArray>& encoderStep) const;
    Step runReferenceStep(const std::shared_ptr<platform::MultiArray>& encoderStep) const;

    platform::Model decoderModel_;
    platform::Model jointModel_;
    std::optional<platform::Model> fusedModel_;
    std::shared_ptr<platform::MultiArray> hState_, cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonavel
