#pragma once
// One multilingual Chatterbox synthesis over a loaded model set: text to speech tokens
// (language check, tokens with the language tag, prefill of voice conditioning and text,
// the key/value cache seeded into the stateful decoder, then a token loop with guidance,
// alignment analysis and seeded sampling), then flow and vocoder to samples. Each synthesis
// owns its decoder state, step arrays, analyzer and generator; the models are only read.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/tts/chatterbox/chatterbox-models.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {

struct ChatterboxSamplingSettings {
    float cfgWeight = ChatterboxConstants::cfgWeight;  // classifier-free guidance weight
    float temperature = ChatterboxConstants::temperature;
    float repetitionPenalty = ChatterboxConstants::repetitionPenalty;
    float minP = ChatterboxConstants::minP;
    float topP = ChatterboxConstants::topP;  // 1: no top-p stage
};

class ChatterboxSynthesizer {
public:
    struct Result {
        std::vector<float> samples;
        std::int64_t speechTokenCount = 0;     // speech tokens passed to the flow
        double prefillSeconds = 0;             // the prefill request until its outputs are read
        double decodeSeconds = 0;              // the seeded state until the end of the token loop
        std::int64_t generatedTokenCount = 0;  // tokens sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    // What token generation hands on: the generator has advanced one draw per sampled token.
    struct Tokens {
        std::vector<std::int64_t> speechTokens;
        std::int64_t generatedTokenCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
    };

    explicit ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models) : models_(std::move(models)) {}

    // Throws ChatterboxError (unsupportedLanguage, textTooLong, generationTooLong,
    // processingFailed) and the model runtime's errors.
    Result synthesize(std::string_view text, std::string_view language, const ChatterboxSamplingSettings& settings,
                      std::uint64_t seed) const;

    Tokens generateTokens(std::string_view text, std::string_view language, const ChatterboxSamplingSettings& settings,
                          SplitMix64& rng) const;
    std::shared_ptr<platform::MultiArray> runFlow(const std::vector<std::int64_t>& speechTokens, SplitMix64& rng) const;
    std::vector<float> runVocoder(const platform::MultiArray& mel, std::int64_t melFrames, SplitMix64& rng) const;

    // Voice conditioning, text embeddings with positions (text only in the conditional
    // row 0), then two start-of-speech rows; zeros after.
    std::shared_ptr<platform::MultiArray> buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const;
    // The two query rows of the prefill's alignment, averaged over the heads, over contextLen keys.
    std::vector<std::vector<float>> prefillAlignRows(const platform::MultiArray& alignAttn, std::int64_t contextLen) const;
    std::vector<float> decodeAlignRow(const std::vector<float>& alignAttn, std::int64_t contextLen) const;
    // The token's speech embedding plus the speech position step + 1, in both rows.
    void fillStepEmbeds(platform::MultiArray& stepEmbeds, std::int64_t token, std::int64_t step) const;

    static std::int64_t sample(std::span<float> logits, const std::vector<std::int64_t>& generated, const ChatterboxSamplingSettings& settings,
                               SplitMix64& rng);

private:
    std::shared_ptr<const ChatterboxModels> models_;
};

}  // namespace sonavel
