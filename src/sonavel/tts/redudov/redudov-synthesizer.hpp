#pragma once
// One Redudov chunk: the encoder predicts per token a latent mean, log deviation and log
// duration; the latent is sampled frame by frame from seeded noise, expanded by the rounded
// durations, and the smallest frame bucket that holds it renders 256 samples per frame. The
// audio is cut to the predicted frames, faded at both ends and clamped. Copies share the store;
// calls may run on several threads at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonavel/tts/redudov/redudov-model-store.hpp"

namespace sonavel {

// The symbol table of the Redudov models: the StyleTTS2 family's texts counted by Unicode
// scalar, "_" as the pad and blank; the apostrophe, which stands twice, takes its later id 176.
namespace RedudovSymbols {

const std::vector<char32_t>& symbols();
const std::unordered_map<char32_t, std::int32_t>& scalarToID();
// One id per known scalar of text, in order; others dropped.
std::vector<std::int32_t> sequence(std::string_view text);
// The blank (0) before, between and after the ids.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids);

}  // namespace RedudovSymbols

class RedudovSynthesizer {
public:
    RedudovSynthesizer(std::shared_ptr<RedudovModelStore> store, RedudovVariant variant);

    // Throws RedudovError: inputProcessingFailed for 0 or more than 512 tokens, a speed that
    // is not positive and finite, or a log duration that is not finite; durationOverflow above
    // 2048 frames; predictionFailed for a failing model or an output missing, not floating
    // point or too short.
    std::vector<float> synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed, std::uint64_t noiseSeed) const;

    // Frames per token: the ceiling of e^logw / speed, at least 0.
    static std::vector<long long> durations(std::span<const float> logw, std::size_t tokens, float speed);
    // Fades both ends in place (120 samples, or half of a shorter output).
    static void edgeFade(std::vector<float>& samples);

private:
    std::shared_ptr<RedudovModelStore> store_;
    RedudovVariant variant_;
};

}  // namespace sonavel
