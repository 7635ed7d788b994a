#pragma once
// A synthetic CTC model pair run by the built-in backend, whose log-probabilities follow
// from the audio by a rule the tests know: the audio is read in frames of 1600 samples
// (0.1 s, 150 frames per 15 s window); a frame whose samples average to (k + 1) / 10 gives
// token k a logit of 8 and every other token 0; a silent frame does the same for the blank,
// the last id. Audio made by spell() therefore says exactly the tokens it was given.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"

namespace sonavel::testing {

struct SyntheticCtcOptions {
    int vocabularySize = 8;  // token ids 0 … size − 1, the blank last
    bool rank4Output = false;  // [1, V, 1, T] in place of [1, T, V]
    bool rawOutput = true;  // "ctc_head_raw_output", else "ctc_head_output"
    bool float16Audio = false;  // the mel model declares its audio input float16
    bool fourDimensionalMel = false;  // features [1, 1, 150, 1] with a misleading "mel_length"
    bool positionBias = false;  // token 0 gains 0.05 per frame position within the window
    int outputRank = 0;  // other than 0: the encoder answers with an array of this rank
    bool withFeatures = true;  // whether the mel model gives its features
    bool withCtcOutput = true;  // whether the encoder gives a CTC output
    // When given, names each frame's token from its samples (−1: the blank) in place of
    // the average rule, so that audio made for another model can say chosen tokens.
    std::function<int(std::span<const float> frame)> frameToken{};
    std::shared_ptr<std::atomic<int>> melRuns = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> lastMelLength = std::make_shared<std::atomic<int>>(0);
};

inline constexpr int samplesPerFrame = 1600;

// Registers the pair under fresh names and writes its bundles into folder: the two model
// bundles, "vocab.json" naming every id but the blank ("▁t<k>").
void writeSyntheticCtcFolder(const std::filesystem::path& folder, const SyntheticCtcOptions& options = {});
// The same folder loaded directly.
CtcModels syntheticCtcModels(const std::filesystem::path& folder, const SyntheticCtcOptions& options = {});
// Audio of one frame per id; −1 is a silent (blank) frame.
std::vector<float> spell(const std::vector<int>& frameIds);

}  // namespace sonavel::testing
