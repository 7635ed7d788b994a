#pragma once
// What both unified recognisers share: the mel front end (a fixed-length window of 16 kHz
// samples to log-mel features normalised per bin over the valid frames) and the feature
// providers that name the inputs of the encoder, the prediction network and the joint.

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "sonavel/asr/parakeet/unified/unified-config.hpp"

namespace sonavel {

class AudioMelSpectrogram;

// The providers answer exactly the names they hold and nothing for any other, so that a
// model missing an input reports it rather than being handed another tensor.
class UnifiedEncoderFeatureProvider : public platform::FeatureProvider {
public:
    UnifiedEncoderFeatureProvider(std::shared_ptr<platform::MultiArray> mel, std::shared_ptr<platform::MultiArray> melLength,
                                  std::shared_ptr<platform::MultiArray> promptId = nullptr);
    std::set<std::string> featureNames() const override;  // "mel", "mel_length", and "prompt_id" when given
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<platform::MultiArray> mel_, melLength_, promptId_;
};

class UnifiedDecoderFeatureProvider : public platform::FeatureProvider {
public:
    UnifiedDecoderFeatureProvider(std::shared_ptr<platform::MultiArray> targets, std::shared_ptr<platform::MultiArray> targetLength,
                                  std::shared_ptr<platform::MultiArray> hIn, std::shared_ptr<platform::MultiArray> cIn);
    std::set<std::string> featureNames() const override;  // "targets", "target_length", "h_in", "c_in"
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<platform::MultiArray> targets_, targetLength_, hIn_, cIn_;
};

class UnifiedJointDecisionFeatureProvider : public platform::FeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(std::shared_ptr<platform::MultiArray> encoderStep,
                                        std::shared_ptr<platform::MultiArray> decoderStep);
    std::set<std::string> featureNames() const override;  // "encoder_step", "decoder_step"
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<platform::MultiArray> encoderStep_, decoderStep_;
};

// Copies share one spectrogram object and its work buffers: one window at a time.
class UnifiedMelExtractor {
public:
    // For windows of windowSamples samples: windowSamples / 160 + 1 frames.
    UnifiedMelExtractor(const UnifiedConfig& config, std::int64_t windowSamples);

    // "mel" float32 [1, nMels, totalFrames], bin-major, and "mel_length" int32 [1] holding
    // the valid frames (validCount / 160, at most totalFrames). window holds windowSamples samples.
    std::pair<std::shared_ptr<platform::MultiArray>, std::shared_ptr<platform::MultiArray>> features(
        std::span<const float> window, std::int64_t validCount) const;

    // Frame-major values (frame i, bin j at i × nMels + j): each bin less its mean over the
    // valid frames, over (its standard deviation with validFrames - 1 degrees + 1e-5);
    // frames from validFrames on, or all when validFrames < 1, become 0. 32-bit arithmetic.
    static void normalizePerFeature(std::vector<float>& values, std::int64_t frames, std::int64_t validFrames,
                                    std::int64_t nMels);

    std::int64_t nMels() const { return nMels_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t windowSamples() const { return windowSamples_; }
    std::int64_t totalFrames() const { return totalFrames_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_ = 160;
    std::int64_t windowSamples_;
    std::int64_t totalFrames_;
};

}  // namespace sonavel
