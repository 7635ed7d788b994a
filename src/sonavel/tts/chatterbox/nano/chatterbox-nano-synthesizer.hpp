#pragma once
// One Chatterbox Nano utterance: the text's byte-level tokens after the voice's conditioning
// rows, one prefill over the 512-position window, the key/value cache copied into the
// stateful decoder, then speech tokens sampled one at a time (temperature, top-k, top-p,
// repetition penalty) until the stop token, the step limit or the flow budget, closed by
// three silence tokens and turned into 24 kHz samples by the flow and vocoder models. One
// SplitMix64 seeded by the caller serves every draw, so a seed fixes the audio.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-constants.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-models.hpp"

namespace sonavel {

struct SplitMix64;

// The language model's sizes; the defaults are the published model's.
struct ChatterboxNanoDimensions {
    int prefillLength = ChatterboxNanoConstants::prefillLength;  // positions of the prefill window
    int maxContext = ChatterboxNanoConstants::maxContext;        // positions of the decoder cache
    int hiddenSize = ChatterboxNanoConstants::hiddenSize;        // embedding row width
    int layerCount = ChatterboxNanoConstants::layerCount;
    int kvHeads = ChatterboxNanoConstants::kvHeads;
    int headDim = ChatterboxNanoConstants::headDim;
    int maxNewTokens = ChatterboxNanoConstants::maxNewTokens;    // most tokens sampled

    // Values of one decoder cache buffer.
    std::int64_t layerElements() const { return std::int64_t{kvHeads} * maxContext * headDim; }
};

class ChatterboxNanoSynthesizer {
public:
    struct Result {
        std::vector<float> samples;   // 24 kHz mono
        int speechTokenCount = 0;     // handed to the flow: the generated speech tokens and the silence
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int generatedTokenCount = 0;  // sampled, the stop token included
        double flowSeconds = 0;
        double vocoderSeconds = 0;
    };

    using Clock = std::function<double()>;  // seconds
    static Clock steadyClock();

    explicit ChatterboxNanoSynthesizer(ChatterboxNanoModels models, ChatterboxNanoDimensions dimensions = {},
                                       Clock clock = steadyClock());

    // Throws ChatterboxError: textTooLong before any prediction, processingFailed (outputs
    // missing or of another size than their contract, no speech token), generationTooLong at
    // the first token over the flow budget; and the models' errors.
    Result synthesize(std::string_view text, float temperature, int topK, float topP, float repetitionPenalty,
                      std::uint64_t seed) const;

    // The sizes the flow and vocoder stage works with for this capacity.
    static ChatterboxDimensions audioStageSizes(ChatterboxNanoOutputCapacity capacity);

private:
    std::shared_ptr<platform::MultiArray> buildPrefillEmbeds(const std::vector<std::int32_t>& textIds) const;
    void fillStepEmbeds(platform::MultiArray& embeds, int token) const;

    ChatterboxNanoModels models_;
    ChatterboxNanoDimensions dimensions_;
    Clock clock_;
};

}  // namespace sonavel
