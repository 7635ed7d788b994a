#pragma once
// The Paraformer family's fixed numbers, and continuous integrate-and-fire: encoder frames
// with weights become one acoustic embedding per output token, each emitted when the
// running weight reaches one.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sonavel {

namespace ParaformerConfig {
inline constexpr std::int64_t sampleRate = 16000;  // samples per second of the input
inline constexpr float waveformScale = 32768.0f;  // applied to every sample before the front end
inline constexpr std::int64_t featureDim = 560;  // values per feature frame
inline constexpr std::int64_t encoderDim = 512;  // values per encoder frame and embedding
inline constexpr std::array<std::int64_t, 5> encoderBuckets = {128, 256, 512, 1024, 1800};  // encoder input lengths
inline constexpr std::int64_t decoderEncFrames = 512;  // encoder frames the decoder takes
inline constexpr std::int64_t decoderMaxTokens = 128;  // token slots of the decoder
inline constexpr float cifThreshold = 1.0f;  // running weight at which a token fires
inline constexpr float cifTailThreshold = 0.45f;  // weight of the step after the last frame
inline constexpr std::int64_t blankId = 0;
inline constexpr std::int64_t sosId = 1;
inline constexpr std::int64_t eosId = 2;

// The first bucket not below frames (128 for none), 1800 above it.
std::int64_t pickEncoderBucket(std::int64_t frames);
}  // namespace ParaformerConfig

namespace ParaformerCif {
struct Fired {
    std::vector<std::vector<float>> embeds;  // one per token
    std::vector<std::int64_t> fireFrames;  // the frame each token fired at; rows.size() for the tail
};
// alphas holds at least one weight per row; rows have equal widths. Sums in 32-bit floats.
Fired integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows, std::span<const float> alphas);
}  // namespace ParaformerCif

}  // namespace sonavel
