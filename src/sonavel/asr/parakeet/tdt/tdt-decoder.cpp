/*
 * Turns one window of encoder frames into tokens with timestamps, durations and confidences by
 * greedy search. decodeWithTimings picks a start frame, then alternates between the joint, which
 * decides on a token and a duration for one frame, and the prediction network, which is run after
 * each recorded token. Blanks only move time forward. With a language set, the main loop may swap
 * a token for another top-K candidate. A last chunk gets extra joint steps near its end. The
 * recurrent arrays change during the call, while lastToken and timeJump are written back at its
 * end.
 */
#include "sonavel/asr/parakeet/tdt/tdt-decoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/ml/feature-provider.hpp"
#include "sonavel/shared/ane-memory-utils.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// The finite test comes first because clamp would let NaN through: 1.2 becomes 1, while NaN and
// both infinities become 0.
float limitedConfidence(float p) { return std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f; }

// The arrays of one decode call, allocated once and refilled in place.
struct CallArrays {
    std::shared_ptr<MultiArray> targets = MultiArray::make({1, 1}, MultiArrayDataType::int32);
    std::shared_ptr<MultiArray> targetLength = MultiArray::make({1}, MultiArrayDataType::int32);
    std::shared_ptr<MultiArray> encoderStep;
    std::shared_ptr<MultiArray> decoderStep =
        ANEMemoryUtils::createAlignedArray({1, std::size_t(tdtPredictorWidth), 1}, MultiArrayDataType::float32, true);
    std::shared_ptr<MultiArray> tokenId = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);
    std::shared_ptr<MultiArray> tokenProb = MultiArray::make({1, 1, 1}, MultiArrayDataType::float32);
    std::shared_ptr<MultiArray> duration = MultiArray::make({1, 1, 1}, MultiArrayDataType::int32);

    explicit CallArrays(int hiddenSize)
        : encoderStep(ANEMemoryUtils::createAlignedArray({1, std::size_t(hiddenSize), 1}, MultiArrayDataType::float32, true)) {
        targetLength->data<std::int32_t>()[0] = 1;
    }
};

}  // namespace

// These are token ids, so the list fits only a vocabulary with the same numbering.
const std::set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
                                   4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
                                   3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
    static const std::set<int> ids{7883, 7956, 8020};
    return ids;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const TokenVocabulary* vocabulary, int blankId) {
    // A blank is never swapped, and a missing or empty input leaves the token as it is, as does a
    // token without a piece.
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const Script script = scriptOf(*language);
    if (TokenLanguageFilter::matches(piece->second, script)) return;
    const auto choice = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script);
    if (!choice) return;
    label = choice->tokenId;
    score = limitedConfidence(choice->probability);
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                         int blankId) {
    const auto& blocked = englishBlocklistIds();
    if (label == blankId || !blocked.contains(label)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const int id = topKIds[i];
        if (id == blankId || blocked.contains(id)) continue;
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end() || !TokenLanguageFilter::matches(piece->second, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // The share over every logit of the list, not only the first n.
    const float maximum = *std::ranges::max_element(topKLogits);
    double sum = 0;
    // Subtracting the maximum keeps exp from overflowing and leaves the ratio unchanged. For
    // logits {2, 1, 0} with the second chosen, the sum is about 1.503 and the score 0.368 / 1.503,
    // about 0.245.
    for (const float logit : topKLogits) sum += std::exp(double(logit) - double(maximum));
    label = topKIds[*best];
    score = sum > 0 ? float(std::exp(double(topKLogits[*best]) - double(maximum)) / sum) : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MultiArray>& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const platform::Model& decoderModel,
                                              const platform::Model& jointModel, TdtDecoderState& decoderState,
                                              const TdtDecodeWindow& window,
                                              const platform::CancellationToken& cancellation) {
    if (encoderSequenceLength < 2) return TdtHypothesis(decoderState);
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);
    const TdtConfig& tdt = config.tdtConfig;
    const int blank = tdt.blankId;
    const int effectiveFrames = std::min(actualAudioFrames, encoderSequenceLength);
    const int lastFrame = effectiveFrames - 1;

    // An override wins, and the carried jump is then ignored. Otherwise a jump of 2 with an
    // adjustment of 5 starts at frame 7, a jump of -4 with an adjustment of 1 is raised to frame
    // 0, and a jump of 0 with an adjustment of 0 takes the fixed start 25.
    int start = 0;
    if (window.initialTimeIndexOverride) {
        start = *window.initialTimeIndexOverride;
    } else if (!decoderState.timeJump) {
        start = window.contextFrameAdjustment;
    } else if (*decoderState.timeJump == 0 && window.contextFrameAdjustment == 0) {
        start = 25;
    } else {
        start = std::max(0, *decoderState.timeJump + window.contextFrameAdjustment);
    }
    if (start >= effectiveFrames) return TdtHypothesis(decoderState);

    // This plain copy shares the recurrent arrays, which predict overwrites, so only the other
    // fields keep their values from the start.
    const TdtDecoderState initial = decoderState;
    TdtHypothesis hypothesis(initial);
    CallArrays arrays(config.encoderHiddenSize);
    const ReusableJointInputProvider jointInputs(arrays.encoderStep, arrays.decoderStep);
    const TdtModelInference::JointStep step{frames, jointModel, arrays.encoderStep, jointInputs,
                                            arrays.tokenId, arrays.tokenProb, arrays.duration};
    const bool needsTopK = window.language.has_value();

    // The projection for token k; the new state lands in the state's own arrays.
    const auto predict = [&](int token) {
        arrays.targets->data<std::int32_t>()[0] = token;
        const platform::DictionaryFeatureProvider inputs({{"targets", arrays.targets},
                                                          {"target_length", arrays.targetLength},
                                                          {"h_in", decoderState.hiddenState},
                                                          {"c_in", decoderState.cellState}});
        // runJointPrepared puts its own backings in the same options, so they have to be set again
        // before each prediction. One decoder object therefore can't serve two decode calls at
        // once.
        modelInference.predictionOptions.outputBackings = {{"h_out", decoderState.hiddenState},
                                                           {"c_out", decoderState.cellState}};
        const auto outputs = decoderModel.prediction(inputs, modelInference.predictionOptions);
        decoderState.update(outputs);
        return extractFeatureValue(outputs, "decoder", "Invalid decoder output");
    };
    std::optional<int> running = decoderState.lastToken;
    const auto prepareDecoderStep = [&] {
        // The cache is empty when the last call dropped it or the state came from copyOf; the last
        // token, or the blank without one, is then fed to get a projection.
        const auto projection = decoderState.predictorOutput ? decoderState.predictorOutput : predict(running.value_or(blank));
        TdtModelInference::normalizeDecoderProjection(*projection, arrays.decoderStep);
    };
    struct Decision {
        int token;
        float confidence;
        int duration;
    };
    const auto decide = [&](const TdtJointDecision& joint) {
        Decision decision{joint.token, limitedConfidence(joint.probability), 0};
        if (decision.token != blank && window.language) {
            tokenLanguageFilter(decision.token, decision.confidence, joint.topKIds, joint.topKLogits, window.language,
                                window.vocabulary, blank);
        }
        if (window.language == Language::french && joint.topKIds && joint.topKLogits && window.vocabulary) {
            applyEnglishBlocklist(decision.token, decision.confidence, *joint.topKIds, *joint.topKLogits,
                                  *window.vocabulary, blank);
        }
        // The duration stays that of the joint's own choice even when the token was replaced.
        decision.duration = TdtDurationMapping::mapDurationBin(joint.durationBin, tdt.durationBins);
        return decision;
    };
    // Suppressed tokens go through running and predict just like emitted ones, so the threshold
    // doesn't alter what later steps decide. With a threshold of 100, a token at global frame 99
    // is suppressed and one at 100 emitted.
    const auto record = [&](int token, int globalFrame, float confidence, int duration) {
        if (!window.emitTokensAfterGlobalFrame || globalFrame >= *window.emitTokensAfterGlobalFrame) {
            hypothesis.ySequence.push_back(token);
            hypothesis.timestamps.push_back(globalFrame);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(duration);
            hypothesis.score += confidence;
        } else {
            hypothesis.suppressedTokens.push_back(token);
            hypothesis.suppressedTimestamps.push_back(globalFrame);
        }
        hypothesis.lastToken = token;
        running = token;
        decoderState.predictorOutput = predict(token);
    };

    // A new stream starts from zero arrays and a fed blank. The blank isn't put in lastToken, so a
    // window that yields no tokens leads the next call here again.
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        resetData(*decoderState.hiddenState, 0);
        resetData(*decoderState.cellState, 0);
        decoderState.predictorOutput = predict(blank);
    }

    int t = start;
    int symbolsAtFrame = 0;
    constexpr int noFrame = std::numeric_limits<int>::min();
    int lastEmitFrame = noFrame;  // frame of the last emission, when there is one
    int decidedCount = 0;
    while (t < effectiveFrames) {
        cancellation.throwIfCancelled();
        prepareDecoderStep();
        Decision decision = decide(modelInference.runJointPrepared(step, t, needsTopK));
        // A first token of duration 0 leaves t in place so that the frame can yield a second one;
        // a second token of duration 0 gets 1. With the default limit, two such tokens at frame 7
        // are both stamped 7 and decoding goes on at frame 8.
        if (decision.token != blank && decision.duration == 0) {
            decision.duration = (lastEmitFrame == t && symbolsAtFrame > 0) ? 1 : 0;
        }
        // A blank of duration 0 would repeat the same decision on the same inputs without end.
        if (decision.token == blank && decision.duration == 0) decision.duration = 1;
        int next = t + decision.duration;
        // Blanks leave the prediction network alone, so this loop changes only the encoder frame
        // and keeps the prepared decoder step. t follows each decision, so a token is stamped with
        // the frame it was found at.
        while (decision.token == blank && next < effectiveFrames) {
            cancellation.throwIfCancelled();
            decision = decide(modelInference.runJointPrepared(step, next, needsTopK));
            t = next;
            if (decision.token == blank && decision.duration == 0) decision.duration = 1;
            next = t + decision.duration;
        }
        // A token whose duration would carry past the usable frames is left to the next window.
        if (decision.token == blank || next >= effectiveFrames) {
            t = next;
            break;
        }
        // At the default limit of 150, token 151 ends the loop without being recorded. next is
        // still inside the usable frames here, so timeJump comes out negative unless this is the
        // last chunk.
        if (++decidedCount > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        record(decision.token, window.globalFrameOffset + t, decision.confidence, decision.duration);
        const auto forceStep = [&] {
            symbolsAtFrame = 0;
            lastEmitFrame = noFrame;
            // Goes one frame beyond the token's own advance, but not past the last usable frame: a
            // token at frame 7 with duration 2 continues at 10.
            t = std::min(lastFrame, next + 1);
        };
        if (lastEmitFrame == t) {
            ++symbolsAtFrame;
            if (symbolsAtFrame < tdt.maxSymbolsPerStep) {
                t = next;
            } else {
                forceStep();
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmitFrame = t;
            t = next;
        } else {
            forceStep();
        }
    }

    if (window.isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
        const int viewLast = frames.count() - 1;
        // The frames are fixed before the flush and used in turn; from here on t moves only for
        // the timestamps. With 10 usable frames, as many in the view, and t at 11, they are 9, 9
        // and 8.
        const std::array<int, 3> flushFrames{std::min(viewLast, t), std::min(viewLast, lastFrame),
                                             std::min(viewLast, std::max(0, effectiveFrames - 2))};
        int blanks = 0;
        for (int j = 0; j < tdt.maxSymbolsPerStep; ++j) {
            cancellation.throwIfCancelled();
            prepareDecoderStep();
            const auto joint = modelInference.runJointPrepared(step, flushFrames[std::size_t(j % 3)], needsTopK);
            const float confidence = limitedConfidence(joint.probability);
            const int duration = TdtDurationMapping::mapDurationBin(joint.durationBin, tdt.durationBins);
            if (joint.token == blank) {
                ++blanks;
            } else {
                record(joint.token, window.globalFrameOffset + std::min(lastFrame, t), confidence, duration);
                blanks = 0;
            }
            t = std::min(effectiveFrames, t + std::max(1, duration));
            if (blanks >= tdt.consecutiveBlankLimit) break;
        }
    }

    decoderState.predictorOutput = initial.predictorOutput;
    decoderState.lastToken = running;
    const auto& punctuation = window.punctuationTokenIds ? *window.punctuationTokenIds : defaultPunctuationTokenIds();
    // Without a cached projection, the next call begins decoding by feeding this punctuation token
    // to the prediction network.
    if (running && punctuation.contains(*running)) decoderState.predictorOutput = nullptr;
    // With 140 usable frames, t at 143 leaves a jump of 3, which the next window adds to its
    // adjustment.
    decoderState.timeJump = window.isLastChunk ? std::nullopt : std::optional<int>(t - effectiveFrames);
    // The record of the start, with the arrays as they are now.
    hypothesis.decState->hiddenState = decoderState.hiddenState;
    hypothesis.decState->cellState = decoderState.cellState;
    return hypothesis;
}

// A configuration that has the v2 blank already comes back as it is, so adapting twice changes
// nothing more.
ASRConfig TdtDecoderV2::adaptConfigForV2(const ASRConfig& config) {
    if (config.tdtConfig.blankId == 1024) return config;
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = 1024;
    return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContextOverride,
                     config.dualDecodeArbitration, config.seamGapRepair, config.seamGapRepairMinGapSeconds,
                     config.seamTimingRealignment);
}

}  // namespace sonavel
