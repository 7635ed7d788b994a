/*
 * Runs the joint model for one encoder frame and checks what goes in and comes out, so that the
 * decoder works with plain values. An EncoderFrameView settles the layout of the encoder output
 * once and then copies out single frames. normalizeDecoderProjection brings the other input to a
 * fixed shape and has to be called before runJointPrepared, which fills only the encoder side,
 * runs the model and unpacks its decision. The checks made here report their failures as
 * processingFailed.
 */
#include "sonavel/asr/parakeet/tdt/tdt-model-inference.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/tdt-decoder-state.hpp"
#include "sonavel/shared/ane-memory-utils.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

[[noreturn]] void fail(const std::string& message) { throw ASRError::processingFailed(message); }

bool fitsInt32(std::size_t value) { return value <= std::size_t(std::numeric_limits<std::int32_t>::max()); }

// count floats from source to destination, each with its own element stride.
void stridedCopy(std::size_t count, const float* source, std::size_t sourceStride, float* destination,
                 std::size_t destinationStride) {
    // Packed data goes in one block, where memmove also allows the two ranges to overlap. With a
    // destination stride of 16, the loop instead writes to elements 0, 16, 32 and so on.
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, count * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) destination[i * destinationStride] = source[i * sourceStride];
}

std::string dimensionsJoinedByX(const MultiArray::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

}  // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<MultiArray> encoderOutput, int validLength, int expectedHiddenSize)
    : array_(std::move(encoderOutput)), hiddenSize_(expectedHiddenSize) {
    const auto& shape = array_->shape();
    if (shape.size() != 3) fail("Invalid encoder output shape: " + platform::shapeText(shape));
    if (shape[0] != 1) fail("Unsupported batch dimension: " + std::to_string(shape[0]));
    const auto hidden = std::size_t(expectedHiddenSize);
    // Axis 1 is tried first, so an array whose last two axes both equal the hidden size is read as
    // [1, H, T].
    if (expectedHiddenSize > 0 && shape[1] == hidden) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (expectedHiddenSize > 0 && shape[2] == hidden) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        fail("Encoder hidden size mismatch: " + platform::shapeText(shape) + ", expected " + std::to_string(expectedHiddenSize));
    }
    // Strides come from the array rather than the shape, since padding would make the two differ.
    timeStride_ = array_->strides()[std::size_t(timeAxis_)];
    hiddenStride_ = array_->strides()[std::size_t(hiddenAxis_)];
    const auto frames = shape[std::size_t(timeAxis_)];
    // The frame count is capped before it is narrowed to int, and the smaller of it and
    // validLength then counts. With 188 frames and a valid length of 140, copyFrame refuses frame
    // 140 and up.
    const long long usable = std::min<long long>(frames > std::size_t(std::numeric_limits<int>::max())
                                                     ? std::numeric_limits<int>::max()
                                                     : (long long)frames,
                                                 validLength);
    if (usable < 1) fail("Encoder output has no frames");
    count_ = int(usable);
    if (array_->dataType() != MultiArrayDataType::float32) {
        fail("Unsupported encoder output type: " + std::string(platform::dataTypeName(array_->dataType())));
    }
    // The pointer stays valid because array_ shares ownership of the array while the view holds
    // it.
    basePointer_ = static_cast<const float*>(array_->dataPointer());
}

void EncoderFrameView::copyFrame(int t, float* destination, std::size_t destinationStride) const {
    if (t < 0 || t >= count_) fail("Encoder frame index out of range: " + std::to_string(t));
    if (hiddenStride_ == 0) fail("Invalid hidden stride: 0");
    if (!fitsInt32(std::size_t(hiddenSize_))) fail("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) fail("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) fail("Destination stride exceeds supported range");
    // For a packed [1, 1024, 188] array the time stride is 1 and the hidden stride 188, so frame 3
    // reads elements 3, 191, 379 and so on; for [1, 188, 1024] it is one run from element 3072.
    const float* source = basePointer_ + std::size_t(t) * timeStride_;
    stridedCopy(std::size_t(hiddenSize_), source, hiddenStride_, destination, destinationStride);
}

// The provider returns the same arrays each time, so new contents reach the model without a new
// provider. Null stands for a name it doesn't have.
std::shared_ptr<MultiArray> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return nullptr;
}

TdtJointDecision TdtModelInference::runJointPrepared(const JointStep& step, int timeIndex, bool needsTopK) {
    auto& encoderStep = *step.encoderStep;
    // The decoder half of the input must already be in place from normalizeDecoderProjection. The
    // destination stride is passed on because the step array may be padded.
    step.encoderFrames.copyFrame(timeIndex, encoderStep.data<float>(), encoderStep.strides()[1]);
    predictionOptions.outputBackings = {{"token_id", step.tokenIdBacking},
                                        {"token_prob", step.tokenProbBacking},
                                        {"duration", step.durationBacking}};
    const auto outputs = step.model.prediction(step.inputProvider, predictionOptions);
    // Results are read from what the model returned, not from the backings, so they hold even
    // where the model hands back other arrays.
    const auto token = outputs.featureValue("token_id");
    if (!token) fail("Joint decision output missing token_id");
    const auto probability = outputs.featureValue("token_prob");
    if (!probability) fail("Joint decision output missing token_prob");
    const auto duration = outputs.featureValue("duration");
    if (!duration) fail("Joint decision output missing duration");
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1) {
        fail("Joint decision returned unexpected tensor shapes");
    }
    TdtJointDecision decision;
    decision.token = int(platform::readInt32s(*token)[0]);
    decision.probability = platform::readFloats(*probability)[0];
    decision.durationBin = int(platform::readInt32s(*duration)[0]);
    if (needsTopK) {
        // Both lists absent is accepted and leaves the decoder without corrections; one alone is
        // an error, as an id can't be ranked without its logit.
        decision.topKIds = extractInt32Array(outputs, "top_k_ids");
        decision.topKLogits = extractFloat32Array(outputs, "top_k_logits");
        if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
            fail("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        // Entry i of one list belongs to entry i of the other, which applyEnglishBlocklist relies
        // on.
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size()) {
            fail("Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) + " vs " +
                 std::to_string(decision.topKLogits->size()));
        }
    }
    return decision;
}

std::shared_ptr<MultiArray> TdtModelInference::normalizeDecoderProjection(const MultiArray& projection,
                                                                         std::shared_ptr<MultiArray> destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) fail("Invalid decoder projection rank: " + platform::shapeText(shape));
    if (shape[0] != 1) fail("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MultiArrayDataType::float32) {
        fail("Unsupported decoder projection type: " + std::string(platform::dataTypeName(projection.dataType())));
    }
    const auto width = std::size_t(tdtPredictorWidth);
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // Both [1, 1, 640] and [1, 640, 1] are accepted. For [1, 640, 640] the last axis counts as the
    // hidden one, and the time check below then rejects it.
    if (shape[2] == width) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == width) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        fail("Decoder projection hidden size mismatch: " + platform::shapeText(shape));
    }
    if (shape[timeAxis] != 1) fail("Decoder projection time axis must be 1: " + platform::shapeText(shape));
    const MultiArray::Shape stepShape{1, width, 1};
    // A caller's array is reused and must fit exactly; only a null destination causes an
    // allocation, so the decoder's loop allocates no step array here.
    if (destination) {
        if (destination->dataType() != MultiArrayDataType::float32 || destination->shape() != stepShape) {
            fail("Prepared decoder step shape mismatch: " + dimensionsJoinedByX(destination->shape()));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray(stepShape, MultiArrayDataType::float32, true);
    }
    const std::size_t destinationStride = destination->strides()[1];
    const std::size_t sourceStride = projection.strides()[hiddenAxis];
    if (!fitsInt32(destinationStride)) fail("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) fail("Decoder projection stride exceeds supported range");
    stridedCopy(width, static_cast<const float*>(projection.dataPointer()), sourceStride, destination->data<float>(),
                destinationStride);
    return destination;
}

// An absent output gives nullopt, which is not an error and differs from a present but empty list.
// A wrong element type throws.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(const platform::FeatureProvider& outputs,
                                                                    std::string_view key) {
    const auto array = outputs.featureValue(key);
    if (!array) return std::nullopt;
    if (array->dataType() != MultiArrayDataType::int32) {
        fail("Expected Int32 for " + std::string(key) + ", got " + std::to_string(static_cast<std::int32_t>(array->dataType())));
    }
    const auto values = platform::readInt32s(*array);
    return std::vector<int>(values.begin(), values.end());
}

// Follows the same rule as extractInt32Array, so that runJointPrepared can compare the presence of
// the two.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const platform::FeatureProvider& outputs,
                                                                        std::string_view key) {
    const auto array = outputs.featureValue(key);
    if (!array) return std::nullopt;
    if (array->dataType() != MultiArrayDataType::float32) {
        fail("Expected Float32 for " + std::string(key) + ", got " + std::to_string(static_cast<std::int32_t>(array->dataType())));
    }
    return platform::readFloats(*array);
}

// For outputs the caller can't do without: absence throws with the caller's message, so the result
// is never null.
std::shared_ptr<MultiArray> extractFeatureValue(const platform::FeatureProvider& outputs, std::string_view key,
                                                std::string_view errorMessage) {
    auto value = outputs.featureValue(key);
    if (!value) fail(std::string(errorMessage));
    return value;
}

}  // namespace sonavel
