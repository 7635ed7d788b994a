#pragma once
// What the greedy token-and-duration decoder carries from one window of a stream to the
// next (the prediction network's recurrent state, the last token, the overshoot past the
// window), what one decode call returns, and the duration classes of the joint.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/multi-array.hpp"

namespace sonavel {

// Token id to piece text.
using TokenVocabulary = std::unordered_map<int, std::string>;

inline constexpr int tdtPredictorWidth = 640;  // width of the prediction network and its projection

struct TdtDecoderState {
    // [decoderLayers, 1, 640] float32 each. A plain copy of the record shares them; the
    // decoder advances them in place.
    std::shared_ptr<platform::MultiArray> hiddenState;
    std::shared_ptr<platform::MultiArray> cellState;
    std::optional<int> lastToken;  // last token decided on the stream
    std::shared_ptr<platform::MultiArray> predictorOutput;  // cached projection; null: none
    // Frames the previous call ran past its usable frames; negative when the token limit
    // stopped it early; none before the first call and after a last chunk.
    std::optional<int> timeJump;

    // A fresh state: both arrays zero. Throws the allocation failure.
    explicit TdtDecoderState(int decoderLayers);
    // The same: an allocation failure reaches the caller, which fails its transcription.
    static TdtDecoderState make(int decoderLayers) { return TdtDecoderState(decoderLayers); }
    // A deep copy with arrays of its own, the source's lastToken and timeJump, and no
    // cached projection.
    static TdtDecoderState copyOf(const TdtDecoderState& source);

    // Takes "h_out" and "c_out" of a prediction network's result; an absent one leaves
    // its array in place.
    void update(const platform::FeatureProvider& outputs);
};

struct TdtHypothesis {
    float score = 0;  // sum of the emitted tokens' confidences
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;  // the state the call started from, arrays advanced
    std::vector<int> timestamps;  // global encoder frame of each emitted token
    std::vector<int> tokenDurations;  // frames
    std::vector<float> tokenConfidences;  // each in [0, 1]
    std::vector<int> suppressedTokens;  // decided before the emission threshold
    std::vector<int> suppressedTimestamps;
    std::optional<int> lastToken;  // last token emitted or suppressed by the call

    explicit TdtHypothesis(std::optional<TdtDecoderState> state = std::nullopt) : decState(std::move(state)) {}
};

namespace TdtDurationMapping {
// The bin of a duration class; ASRError processingFailed for a class outside the bins.
int mapDurationBin(int durationClass, const std::vector<int>& durationBins);
}  // namespace TdtDurationMapping

}  // namespace sonavel
