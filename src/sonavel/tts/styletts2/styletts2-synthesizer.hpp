#pragma once
// The StyleTTS2 acoustic chain for one phoneme chunk: text encoder, BERT, reference encoder,
// fused diffusion style sampler (seeded noise), duration predictor, F0/N/harmonic source,
// decoder front part and upsampler, with the host's exact steps between them (bucket padding,
// style blend, rounded durations, hard alignment, a one-frame shift). Gives 24 kHz samples.
// Keeps no state between calls; calls may run on several threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/styletts2/styletts2-model-store.hpp"

namespace sonavel {

// Host-side tensor steps of the chain; every matrix is a flat row-major list.
namespace StyleTTS2GlueOps {

// Frames per token: the sum over bins of sigmoid(logit [0, i, j]) in float, rounded half
// away from zero, at least 1. Reads through the strides. StyleTTS2Error::invalidTensorShape
// ("duration_logits") unless the logits have rank 3.
std::vector<int> roundDurations(const platform::MultiArray& logits);

struct Alignment {
    std::vector<float> matrix;  // [durations, totalFrames], one 1 per column
    std::size_t totalFrames = 0;
};
Alignment buildAlignmentMatrix(const std::vector<int>& durations);

// features [channels, realN] × alignment [realN, totalFrames]. Throws std::invalid_argument
// when a count does not match.
std::vector<float> matmulAligned(std::span<const float> features, std::size_t channels, std::size_t realN,
                                 std::span<const float> alignment, std::size_t totalFrames);
std::vector<float> transposeLast2D(std::span<const float> x, std::size_t rows, std::size_t cols);
// Every channel delayed one frame, its first frame repeated.
std::vector<float> hifiganShift(std::span<const float> x, std::size_t channels, std::size_t frames);

struct BlendedStyle {
    std::vector<float> ref128;  // alpha of the sampled acoustic half, the rest the reference's
    std::vector<float> s128;    // beta of the sampled prosodic half
};
// Throws std::invalid_argument unless both hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace StyleTTS2GlueOps

// Between flat lists and model arrays.
namespace StyleTTS2MultiArray {

// Throws std::invalid_argument unless the shape's product is the number of values (an empty
// shape: one value).
std::shared_ptr<platform::MultiArray> makeFloat32(std::span<const float> values, const std::vector<std::size_t>& shape);
std::shared_ptr<platform::MultiArray> makeInt32(std::span<const std::int32_t> values, const std::vector<std::size_t>& shape);
// Every element in row-major order of the shape, as float, whatever the strides and type.
std::vector<float> extractFloats(const platform::MultiArray& array);
std::vector<std::size_t> shape(const platform::MultiArray& array);

}  // namespace StyleTTS2MultiArray

class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // referenceMel: 80 × referenceMelFrames, band-major. alpha and beta weigh the sampled
    // style against the reference's (0 keeps the reference). Throws StyleTTS2Error; a model
    // or a caller breaking the chain's shapes fails with invalidTensorShape naming the stage.
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  std::size_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;

    const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

private:
    AppLogger logger_{"StyleTTS2Synthesizer"};
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace sonavel
