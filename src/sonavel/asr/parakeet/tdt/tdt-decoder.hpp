#pragma once
// Greedy token-and-duration decoding of one window's encoder output: at each frame the
// joint picks a token and a duration, blanks move time on, every decided token is fed
// back through the prediction network, and a stream's state carries the network's state,
// the last token and the overshoot past the window from one call to the next.

#include <optional>
#include <set>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/tdt/tdt-decoder-state.hpp"
#include "sonavel/asr/parakeet/tdt/tdt-model-inference.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-config.hpp"
#include "sonavel/shared/token-language-filter.hpp"

namespace sonavel {

// One decode call's window and emission settings.
struct TdtDecodeWindow {
    int contextFrameAdjustment = 0;  // added to the carried time jump; the start frame without one
    bool isLastChunk = false;  // run the final flush and leave no time jump
    int globalFrameOffset = 0;  // global frame of the window's frame 0
    std::optional<Language> language{};  // enables the top-K corrections
    const TokenVocabulary* vocabulary = nullptr;  // pieces for the corrections; null: none
    std::optional<std::set<int>> punctuationTokenIds{};  // {7883, 7956, 8020} when none
    std::optional<int> emitTokensAfterGlobalFrame{};  // earlier tokens are suppressed, not emitted
    std::optional<int> initialTimeIndexOverride{};  // the start frame, replacing the rule
};

struct TdtDecoderV3 {
    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;

    TdtDecoderV3(AppLogger logger, ASRConfig config) : logger(std::move(logger)), config(std::move(config)) {}

    // Decodes frames of encoderOutput ([1, H, T] or [1, T, H]) up to
    // min(actualAudioFrames, encoderSequenceLength) and advances decoderState.
    // Throws ASRError processingFailed, the models' errors, and CancellationError.
    TdtHypothesis decodeWithTimings(const std::shared_ptr<platform::MultiArray>& encoderOutput, int encoderSequenceLength,
                                    int actualAudioFrames, const platform::Model& decoderModel,
                                    const platform::Model& jointModel, TdtDecoderState& decoderState,
                                    const TdtDecodeWindow& window,
                                    const platform::CancellationToken& cancellation = {});

    // Puts the best top-K candidate written in the language's script in place of a token
    // that is not.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits, std::optional<Language> language,
                                    const TokenVocabulary* vocabulary, int blankId);
    // For French: puts the best Latin-script candidate off the list in place of a
    // blocklisted English token.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary, int blankId);
    static const std::set<int>& englishBlocklistIds();
    static const std::set<int>& defaultPunctuationTokenIds();  // {7883, 7956, 8020}
};

namespace TdtDecoderV2 {
// The configuration with the v2 blank (1024), built through ASRConfig's own rules.
ASRConfig adaptConfigForV2(const ASRConfig& config);
}  // namespace TdtDecoderV2

}  // namespace sonavel
