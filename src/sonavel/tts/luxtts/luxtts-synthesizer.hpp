#pragma once
// One LuxTTS pass: the prompt's and the text's token ids through the text encoder, four
// flow-matching decoder steps from seeded noise to a 100-band log-mel, conditioned on the
// prompt's mel, and the vocoder bucket that holds the generated frames, giving 48 kHz speech
// at the prompt's loudness. A value over the shared store; calls may run on several threads.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/luxtts/luxtts-model-store.hpp"

namespace sonavel {

struct LuxTtsSynthesisResult {
    std::vector<float> samples;  // within [-1, 1]
    int sampleRate = 48000;
    std::size_t promptFrames = 0;
    std::size_t generatedFrames = 0;  // featuresLength - promptFrames
    std::size_t featuresLength = 0;
    int redraws = 0;         // set by the span loop
    int residualPauses = 0;  // set by the span loop
};

// The numeric rules of a pass.
namespace LuxTtsSolver {

// promptFrames + ceil(promptFrames / promptTokens * textTokens / speed) in double; none when
// it leaves the 64-bit range.
std::optional<long long> featuresLength(long long promptFrames, long long promptTokenCount, long long textTokenCount, double speed);
// numSteps + 1 times: tShift s / ((tShift - 1) s + 1) for s = k / numSteps.
std::vector<double> timeSteps(int numSteps, double tShift);
// The token row each frame reads: featuresLength / tokens frames per token, the rest the pad
// row. LuxTtsError::degenerateDuration below one frame per token.
std::vector<std::size_t> tokensIndex(std::size_t tokensCount, std::size_t featuresLength);
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext, bool isLast);

}  // namespace LuxTtsSolver

class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

    // Throws LuxTtsError; token ids outside 32 bits are refused (tokenizerFailed).
    LuxTtsSynthesisResult synthesize(std::span<const std::int64_t> promptTokenIds, std::span<const std::int64_t> textTokenIds,
                                     std::span<const float> promptAudio24k, float speed, std::uint64_t seed) const;

    const std::shared_ptr<LuxTtsModelStore>& store() const { return store_; }

private:
    AppLogger logger_{"LuxTtsSynthesizer"};
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace sonavel
