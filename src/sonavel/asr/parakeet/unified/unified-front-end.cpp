/*
 * Turns a window of audio samples into a normalised mel tensor with its valid length, and wraps
 * tensors as named model inputs. UnifiedMelExtractor computes frame-major features, normalises
 * them over the valid frames, then transposes them into a bin-major array. The resulting pair has
 * the form UnifiedEncoderFeatureProvider takes; UnifiedRnntDecoder wraps its own inputs in the
 * other two providers. The providers hold shared pointers, so wrapping copies no tensor data.
 */
#include "sonavel/asr/parakeet/unified/unified-front-end.hpp"

#include <cmath>

#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

using platform::MultiArray;
using ArrayRef = std::shared_ptr<MultiArray>;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(ArrayRef mel, ArrayRef melLength, ArrayRef promptId)
    : mel_(std::move(mel)), melLength_(std::move(melLength)), promptId_(std::move(promptId)) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
    std::set<std::string> names = {"mel", "mel_length"};
    // The name is listed only when a prompt was given, which keeps this set in step with
    // featureValue: without one, "prompt_id" yields null there.
    if (promptId_) names.insert("prompt_id");
    return names;
}

ArrayRef UnifiedEncoderFeatureProvider::featureValue(std::string_view name) const {
    if (name == "mel") return mel_;
    if (name == "mel_length") return melLength_;
    if (name == "prompt_id") return promptId_;
    return nullptr;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(ArrayRef targets, ArrayRef targetLength, ArrayRef hIn, ArrayRef cIn)
    : targets_(std::move(targets)), targetLength_(std::move(targetLength)), hIn_(std::move(hIn)), cIn_(std::move(cIn)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const { return {"targets", "target_length", "h_in", "c_in"}; }

ArrayRef UnifiedDecoderFeatureProvider::featureValue(std::string_view name) const {
    if (name == "targets") return targets_;
    if (name == "target_length") return targetLength_;
    if (name == "h_in") return hIn_;
    if (name == "c_in") return cIn_;
    return nullptr;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(ArrayRef encoderStep, ArrayRef decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

ArrayRef UnifiedJointDecisionFeatureProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return encoderStep_;
    if (name == "decoder_step") return decoderStep_;
    return nullptr;
}

// The divisor 160 has to equal hopLength_, with which features turns a sample count into valid
// frames. A window of 122880 samples gives 122880 / 160 + 1 = 769 frames.
UnifiedMelExtractor::UnifiedMelExtractor(const UnifiedConfig& config, std::int64_t windowSamples)
    : nMels_(config.melFeatures), windowSamples_(windowSamples), totalFrames_(windowSamples / 160 + 1) {
    // The standard log-mel settings (16 kHz, 512-point FFT, 400-sample symmetric Hann window,
    // hop 160, pre-emphasis 0.97, additive 2^-24 floor) with the model's bins.
    AudioMelSpectrogram::Configuration mel;
    mel.nMels = static_cast<int>(config.melFeatures);
    mel_ = std::make_shared<AudioMelSpectrogram>(std::move(mel));
}

// Requires validFrames <= frames and at least frames × nMels values, as the loops index without
// checks; features ensures the first by its clamp.
void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& values, std::int64_t frames, std::int64_t validFrames,
                                              std::int64_t nMels) {
    const auto bins = static_cast<std::size_t>(nMels);
    const auto total = static_cast<std::size_t>(frames);
    // Leaving here also keeps the mean below from dividing by a count of zero.
    if (validFrames < 1) {
        std::fill(values.begin(), values.end(), 0.0f);
        return;
    }
    const auto valid = static_cast<std::size_t>(validFrames);
    const float count = static_cast<float>(valid);
    // A single valid frame has no degree of freedom left, so it divides by 1 instead of 0; its
    // deviation is 0 and the bin becomes 0.
    const float divisor = valid > 1 ? static_cast<float>(valid - 1) : 1.0f;
    for (std::size_t j = 0; j < bins; ++j) {
        float sum = 0;
        for (std::size_t i = 0; i < valid; ++i) sum += values[i * bins + j];
        const float mean = sum / count;
        float squares = 0;
        for (std::size_t i = 0; i < valid; ++i) {
            const float deviation = values[i * bins + j] - mean;
            squares += deviation * deviation;
        }
        // The added 1e-5 keeps a constant bin from dividing 0 by 0. For valid values 1 and 3 the
        // mean is 2, the squares sum to 2, the divisor is 1, and the results are about -0.707 and
        // 0.707.
        const float std = std::sqrt(squares / divisor) + 1e-5f;
        for (std::size_t i = 0; i < valid; ++i) values[i * bins + j] = (values[i * bins + j] - mean) / std;
        // Padding is cleared rather than normalised: it took no part in the mean or deviation.
        for (std::size_t i = valid; i < total; ++i) values[i * bins + j] = 0.0f;
    }
}

std::pair<ArrayRef, ArrayRef> UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) const {
    auto flat = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                            static_cast<int>(totalFrames_));
    // Centred framing gives one frame more than whole hops: 122880 valid samples make min(769,
    // 768) = 768, so even a full window has its last frame zeroed.
    const auto validFrames = std::min(totalFrames_, validCount / hopLength_);
    normalizePerFeature(flat.mel, totalFrames_, validFrames, nMels_);
    const auto bins = static_cast<std::size_t>(nMels_);
    const auto frames = static_cast<std::size_t>(totalFrames_);
    auto mel = MultiArray::make({1, bins, frames}, platform::MultiArrayDataType::float32, false);
    auto* out = mel->data<float>();
    const auto& s = mel->strides();
    for (std::size_t j = 0; j < bins; ++j) {
        // Transposes from frame-major to bin-major, going through the strides because the array's
        // rows need not be packed tightly.
        for (std::size_t i = 0; i < frames; ++i) out[j * s[1] + i * s[2]] = flat.mel[i * bins + j];
    }
    auto length = MultiArray::make({1}, platform::MultiArrayDataType::int32);
    // A negative validCount can make validFrames negative; the model is then given length 0,
    // matching the all-zero features.
    length->setValue(0, static_cast<double>(std::max<std::int64_t>(validFrames, 0)));
    return {mel, length};
}

}  // namespace sonavel
