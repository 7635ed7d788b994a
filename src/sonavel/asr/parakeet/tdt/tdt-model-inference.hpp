#pragma once
// The model-facing steps of the greedy token-and-duration decoder: a strided view over
// the encoder output that copies one frame into the joint's input, the joint's input
// provider over two arrays refilled in place, one joint step into preallocated outputs,
// and the prediction network's projection brought into the joint's layout.
//
// Prediction network: "targets" [1, 1] and "target_length" [1] int32, "h_in" and "c_in"
// [layers, 1, 640] float32 in; "decoder" (rank 3, 640 on axis 1 or 2), "h_out" and
// "c_out" out. Joint: "encoder_step" [1, H, 1] and "decoder_step" [1, 640, 1] float32 in;
// "token_id", "token_prob", "duration" (one element each) and optionally "top_k_ids" and
// "top_k_logits" out.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"

namespace sonavel {

struct TdtJointDecision {
    int token = 0;
    float probability = 0;
    int durationBin = 0;
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;  // same length as the ids when both are there
};

// A view over a [1, H, T] or [1, T, H] float32 encoder output.
class EncoderFrameView {
public:
    // ASRError processingFailed for a shape, batch, hidden size, frame count or data type
    // the decoder cannot read.
    EncoderFrameView(std::shared_ptr<platform::MultiArray> encoderOutput, int validLength, int expectedHiddenSize);

    int hiddenSize() const { return hiddenSize_; }
    int count() const { return count_; }  // usable frames, at least 1
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    std::size_t timeStride() const { return timeStride_; }
    std::size_t hiddenStride() const { return hiddenStride_; }

    // Writes frame t's hiddenSize values to destination, destinationStride elements apart.
    void copyFrame(int t, float* destination, std::size_t destinationStride) const;

private:
    std::shared_ptr<platform::MultiArray> array_;
    int hiddenSize_;
    int count_;
    int timeAxis_;
    int hiddenAxis_;
    std::size_t timeStride_;
    std::size_t hiddenStride_;
    const float* basePointer_;
};

// The joint's inputs: the two step arrays, handed out without a dictionary per step.
class ReusableJointInputProvider final : public platform::FeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<platform::MultiArray> encoderStep,
                               std::shared_ptr<platform::MultiArray> decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<platform::MultiArray> encoderStep_;
    std::shared_ptr<platform::MultiArray> decoderStep_;
};

struct TdtModelInference {
    platform::PredictionOptions predictionOptions;  // its backings are replaced before every call

    struct JointStep {
        const EncoderFrameView& encoderFrames;
        const platform::Model& model;
        std::shared_ptr<platform::MultiArray> encoderStep;  // [1, H, 1]: frames are copied in along axis 1
        const ReusableJointInputProvider& inputProvider;
        std::shared_ptr<platform::MultiArray> tokenIdBacking;    // int32 [1, 1, 1]
        std::shared_ptr<platform::MultiArray> tokenProbBacking;  // float32 [1, 1, 1]
        std::shared_ptr<platform::MultiArray> durationBacking;   // int32 [1, 1, 1]
    };
    // Copies frame timeIndex into the encoder step and runs the joint on the prepared
    // decoder step; the top-K outputs are read only when needsTopK.
    TdtJointDecision runJointPrepared(const JointStep& step, int timeIndex, bool needsTopK);

    // Copies a "decoder" projection into destination ([1, 640, 1] float32), or into a
    // new aligned array when none is given, and returns it.
    static std::shared_ptr<platform::MultiArray> normalizeDecoderProjection(
        const platform::MultiArray& projection, std::shared_ptr<platform::MultiArray> destination = nullptr);

    // A named output as a flat list, or none when it is absent.
    static std::optional<std::vector<int>> extractInt32Array(const platform::FeatureProvider& outputs, std::string_view key);
    static std::optional<std::vector<float>> extractFloat32Array(const platform::FeatureProvider& outputs, std::string_view key);
};

// The named array of a model result; ASRError processingFailed(errorMessage) when absent.
std::shared_ptr<platform::MultiArray> extractFeatureValue(const platform::FeatureProvider& outputs, std::string_view key,
                                                          std::string_view errorMessage);

}  // namespace sonavel
