#pragma once
// Between the flow language model and the codec: the flow decoder call that turns one hidden state into a 32-value latent, the small inputs
// built around each flow-model step, and a chunk's frame budget (shared with the small packs: it must stay
// exactly as it is). Noise comes from the SeededRNG every stream owns.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace platform {
class Model;
class MultiArray;
}  // namespace platform

namespace sonavel {

class AppLogger;
struct PocketTtsConstantsBundle;

namespace PocketTtsSynthesizer {

using LatentFrame = std::array<float, PocketTtsConstants::latentDim>;

// The logger of the synthesiser's static code, category "PocketTtsSynthesizer".
const AppLogger& logger();

// One latent from the flow-LM step's hidden state: noise drawn from rng first, then one
// prediction of the fused flow decoder ("transformer_out", "latent_init" in; "latent_final",
// or its only output, out). Throws PocketTTSError::processingFailed without a usable output.
LatentFrame flowDecode(const platform::MultiArray& transformerOut, float temperature, const platform::Model& model, SeededRNG& rng);

// One row of the constants' text embedding table per id; ids outside it are clamped, with a warning.
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

// One second a word (words split at spaces only) plus two, in frames, truncated.
std::int64_t estimateMaxFrames(std::string_view text);

// Dense float32 inputs around a flow-LM step.
std::shared_ptr<platform::MultiArray> createSequenceFromLatent(std::span<const float> latent);  // [1, 1, 32]
std::shared_ptr<platform::MultiArray> createNaNSequence();                                     // [1, 1, 32] quiet NaNs
std::shared_ptr<platform::MultiArray> createBosEmbedding(std::span<const float> values);      // [32]

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
