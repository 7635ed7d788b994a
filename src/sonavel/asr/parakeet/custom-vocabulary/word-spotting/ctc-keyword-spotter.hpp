#pragma once
// Finds where vocabulary terms are acoustically present: runs the CTC model pair over
// 16 kHz mono audio (15 s windows, longer audio in overlapping windows stitched into one
// matrix) and aligns each term's CTC tokens against the log-probabilities. The matrix
// comes back with the detections for the rescorer to reuse.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-dp-algorithm.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

using CtcLogProbMatrix = std::vector<std::vector<float>>;

struct CtcLogProbResult {
    CtcLogProbMatrix logProbs;  // one row per frame, natural logs indexed by token id
    double frameDuration = 0;  // seconds per frame
    int totalFrames = 0;  // rows of logProbs
    int audioSamplesUsed = 0;  // valid samples of the window, or the whole input when chunked
};

class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // alignment score per non-wildcard token; 0 at best
        int totalFrames = 0;  // frames of the matrix
        int startFrame = 0;  // inclusive
        int endFrame = 0;  // exclusive
        double startTime = 0;  // seconds
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // by term in vocabulary order, then by start frame
        CtcLogProbMatrix logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    CtcKeywordSpotter(CtcModels models, int blankId);

    // Throws ASRError (processingFailed) and the model runtime's errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbMatrix& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    CtcSpot ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens,
                                   int searchStartFrame, int searchEndFrame) const;

    // Row by row: log-softmax at the temperature, then the blank bias subtracted.
    static CtcLogProbMatrix applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                            float blankBias);
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);
    // An encoder output of shape [1, T, V] or [1, V, 1, T], read through its strides.
    static CtcLogProbMatrix makeLogProbs(const platform::MultiArray& output, float temperature, float blankBias,
                                         int blankId);

    int blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    // One model window (at most maxModelSamples samples are used).
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    // Any length, in overlapping windows averaged where they meet.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;  // 15 s, the mel model's fixed input
    static constexpr int chunkOverlapSamples = 32000;  // 2 s between consecutive windows

private:
    std::vector<KeywordDetection> termLoop(const CtcLogProbMatrix& logProbs, double frameDuration,
                                           const CustomVocabularyContext& customVocabulary,
                                           std::optional<float> minScore) const;
    CtcLogProbMatrix trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const;

    AppLogger logger_;
    CtcModels models_;
    int blankId_;
    float temperature_;
    float blankBias_;
};

}  // namespace sonavel
