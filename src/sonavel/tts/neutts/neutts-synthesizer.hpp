#pragma once
// One NeuTTS utterance: the speaker's reference and the text become a prompt, the prefill
// model runs once over it, its key/value cache seeds the decode model's state, speech tokens
// are drawn one at a time by seeded top-k sampling until the end-of-speech token or the end
// of the context, and the codec turns their codes into 24 kHz samples.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/neutts/neutts-constants.hpp"
#include "sonavel/tts/neutts/neutts-models.hpp"

namespace sonavel {

struct SplitMix64;

// The sizes of the language model and codec; the defaults are the published model's.
struct NeuTtsDimensions {
    int layerCount = NeuTtsConstants::layerCount;        // key/value cache layers
    int kvHeads = NeuTtsConstants::kvHeads;              // key/value heads per layer
    int headDim = NeuTtsConstants::headDim;              // values per head and position
    int maxContext = NeuTtsConstants::maxContext;        // positions of the decode state
    int maxCodecCodes = NeuTtsConstants::maxCodecCodes;  // most codes one codec call takes
    int minNewTokens = NeuTtsConstants::minNewTokens;    // draws before the end of speech may come

    // Values of one layer's key (or value) block.
    std::int64_t layerElements() const { return std::int64_t{kvHeads} * maxContext * headDim; }
};

class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;        // 24 kHz mono
        int codeCount = 0;                 // codes extracted, before the codec's cap
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        int generatedTokenCount = 0;       // draws, the end of speech included
        double codecSeconds = 0;
    };

    class SynthesisError : public std::exception {
    public:
        enum class Case { missingOutput, noSpeechGenerated };
        static SynthesisError missingOutput(std::string output);
        static SynthesisError noSpeechGenerated();
        Case errorCase() const { return case_; }
        const std::string& output() const { return output_; }  // missingOutput's feature name
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        SynthesisError(Case errorCase, std::string output, std::string description)
            : case_(errorCase), output_(std::move(output)), description_(std::move(description)) {}
        Case case_;
        std::string output_;
        std::string description_;
    };

    // Seconds on a steady clock; tests pass their own.
    using Clock = std::function<double()>;
    static Clock steadyClock();

    explicit NeuTtsSynthesizer(NeuTtsModels models, NeuTtsDimensions dimensions = {}, Clock clock = steadyClock());

    // Throws NeuTtsPrompt::PromptError (unknown speaker before any file is read, then the
    // prompt's), the reference file's read or JSON error, SynthesisError, and the models' errors.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature, int topK,
                      std::uint64_t seed) const;

    // The k highest logits (one id barred, if given), a softmax at the temperature, one draw
    // of rng; -1 when no logit fills a slot (all barred or NaN).
    static int sampleTopK(std::span<const float> logits, int k, float temperature, std::optional<int> excluding, SplitMix64& rng);

private:
    std::vector<float> logitsOf(const platform::FeatureProvider& outputs, const std::string& name) const;
    std::vector<float> decodeCodes(const std::vector<std::int32_t>& codes) const;

    NeuTtsModels models_;
    NeuTtsDimensions dimensions_;
    Clock clock_;
    std::size_t vocabularySize_;  // one logit per id of the tokenizer
};

}  // namespace sonavel
