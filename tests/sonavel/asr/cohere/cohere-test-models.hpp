#pragma once
// A scripted Cohere encoder and cache-external decoder for the built-in backend.
//
// The encoder hears bursts: an encoder frame (8 mel frames) is active when the mean over
// the bands of its middle mel frame is above 0, which after the per-band normalisation
// holds for loud frames and not for silent ones. Each run of active frames scripts one
// token, 1000 + the run's length in frames, written on channel 0 of "hidden_states" at the
// run's first frame.
//
// The decoder reads the script from the encoder frames its cross-attention mask lets
// through, and the history from its layer-0 key cache, where every step writes the token
// it was fed into slot position_id of "k_cache_0_out" (the other layers' outputs carry a
// marker of their layer). It answers the end token while the prompt is fed, then the
// script's next token, or the end token once the script is spent, with one-hot logits. A
// self-attention mask, cache or marker that is not what the loop should feed turns the
// answer into token 1. With stutter, the token fed one step earlier scores 2.5 against the
// scripted token's 2.0, which a repetition penalty of 1.5 undoes.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/model-description.hpp"
#include "sonavel/asr/cohere/cohere-pipeline.hpp"

namespace sonavel::testing {

struct CohereScriptOptions {
    CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v3;
    int cacheLength = 108;  // the slots the decoder checks its caches and mask against
    platform::MultiArrayDataType cacheDataType = platform::MultiArrayDataType::float16;
    // How "k_cache_0" is declared; none: the fixed [1, 8, cacheLength, 128].
    std::optional<platform::MultiArrayConstraint> declaredCache{};
    bool declareMask = true;  // "attention_mask" declared (static variants: [1, 1, 1, cacheLength])
    std::optional<int> declaredMaskLength{};  // another length than cacheLength
    bool float16Logits = false;
    bool stutter = false;
    std::shared_ptr<std::atomic<int>> decoderRuns = std::make_shared<std::atomic<int>>(0);
};

// Registers both models under fresh names and writes cohere_encoder.mlmodelc, the
// variant's decoder and a vocabulary ("▁t<id>" for every id but the given extras) into folder.
void writeScriptedCohereFolder(const std::filesystem::path& folder, const CohereScriptOptions& options = {},
                               const std::string& vocabularyJson = {});
// vocab.json: the given JSON, or "▁t<id>" for every id.
void writeCohereVocabulary(const std::filesystem::path& folder, const std::string& vocabularyJson = {});
CoherePipeline::LoadedModels scriptedCohereModels(const std::filesystem::path& folder, const CohereScriptOptions& options = {});

// Bursts of noise: each (start sample, length in 1280-sample frames), in silence.
std::vector<float> cohereBursts(std::size_t samples, const std::vector<std::pair<std::size_t, int>>& bursts);
// The mel front end the tests use: the family's settings, a 400-sample window, power spectra.
CohereMelSpectrogram::Config cohereTestMelConfig();

}  // namespace sonavel::testing
