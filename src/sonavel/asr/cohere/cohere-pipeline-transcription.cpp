// One 35 s window through the encoder and the decoder loop, and long audio in windows.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/asr/cohere/cohere-pipeline.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr int melFrames = CohereAsrConfig::maxSamples / CohereAsrConfig::MelSpec::hopLength;  // 3500
// One encoder frame per eight mel frames, rounded up: 3507 / 8 gives 438.
constexpr int encoderFrames = (melFrames + 7) / 8;  // 438
// Must equal the size of promptSequence's array, because window derives the token budget from it.
constexpr int promptLength = 10;
// 30 s, or 480000 samples. The 64-bit type carries over to the window offsets in transcribeLong.
constexpr std::int64_t windowHop = std::int64_t(CohereAsrConfig::chunkHopSeconds) * CohereAsrConfig::sampleRate;

const AppLogger& pipelineLogger() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const AppLogger logger("CoherePipeline");
    return logger;
}

using platform::secondsSince;

}  // namespace

// Scales the real mel length to encoder frames, rounding up so that a partly filled frame counts.
// 1000 of 3500 mel frames give 438000 / 3500 = 125.14, hence 126 of 438. The result is at most
// encoderSeqLen but at least 1, so the cross mask leaves a frame visible.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrameCount, int encoderFrameCount) {
    const std::int64_t scaled = std::int64_t(featureLength) * encoderFrameCount;
    const std::int64_t ceiling = melFrameCount > 0 ? (scaled + melFrameCount - 1) / melFrameCount : 0;
    return int(std::max<std::int64_t>(1, std::min<std::int64_t>(encoderSeqLen, ceiling)));
}

std::pair<std::shared_ptr<MultiArray>, int> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                                       const platform::Model& encoder) const {
    const auto bands = std::size_t(CohereAsrConfig::numMelBins);
    // Extra bands or frames are accepted and ignored; too few would make the copies below read
    // past a row.
    const bool complete = paddedMel.size() >= bands &&
                          std::all_of(paddedMel.begin(), paddedMel.begin() + std::ptrdiff_t(std::min(bands, paddedMel.size())),
                                      [](const auto& row) { return row.size() >= std::size_t(melFrames); });
    if (!complete) {
        throw CohereAsrError::invalidInput(fmt::format("Mel features must hold {} bands of {} frames", bands, melFrames));
    }
    auto features = MultiArray::make({1, bands, std::size_t(melFrames)}, MultiArrayDataType::float32);
    for (std::size_t b = 0; b < bands; ++b) {
        // Bands lie one after another, so band b starts at element b * 3500.
        platform::writeFloats(*features, std::span(paddedMel[b]).first(std::size_t(melFrames)), b * std::size_t(melFrames));
    }
    auto length = MultiArray::make({1}, MultiArrayDataType::int32);
    // The tensor has a fixed size, so this count is what tells the encoder where real audio ends
    // and zero padding begins.
    length->data<std::int32_t>()[0] = featureLength;
    const auto result = encoder.prediction(platform::DictionaryFeatureProvider({{"input_features", features}, {"feature_length", length}}));
    auto hidden = result.featureValue("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // Axis 1 is read as the frame count just below and again in decodeCacheExternal.
    if (hidden->shape().size() < 2) throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has no frame axis");
    const int sequence = int(hidden->shape()[1]);
    return {std::move(hidden), encoderValidFrames(featureLength, sequence, melFrames, encoderFrames)};
}

// Runs one window through mel, encoder and decoder. It takes no lock itself, and since mel_ reuses
// its FFT buffers, callers must hold lock_.
CoherePipeline::WindowResult CoherePipeline::window(std::span<const float> samples, const LoadedModels& models,
                                                    CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                                    float repetitionPenalty, int noRepeatNgram) const {
    // Tokens that still fit in the cache after the prompt: a 108-slot cache leaves 99. The + 1 is
    // there because the last token produced is never fed back.
    const int budget = std::max(0, models.cacheLength - promptLength + 1);
    // No limit means the whole budget, a negative one means 0, and a larger one is cut to the
    // budget.
    const int maxNew = !maxNewTokens ? budget : *maxNewTokens < 0 ? 0 : std::min(budget, *maxNewTokens);
    auto mel = mel_->compute(samples);
    // Longer audio is cut to 3500 mel frames here, after normalisation over its full length.
    const auto [padded, featureLength] = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, melFrames);
    // Reached when the audio is shorter than one mel hop.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    WindowResult window;
    auto started = std::chrono::steady_clock::now();
    const auto [hidden, validFrames] = runEncoder(padded, featureLength, models.encoder);
    window.encoderSeconds = secondsSince(started);
    started = std::chrono::steady_clock::now();
    auto decoded = decodeCacheExternal(hidden, validFrames, language, maxNew, repetitionPenalty, noRepeatNgram, models.decoder,
                                       models.cacheLength, models.cacheDataType, usesStaticSelfMask(models.decoderVariant));
    window.decoderSeconds = secondsSince(started);
    window.tokens = std::move(decoded.tokens);
    window.capped = decoded.capped;
    // Hitting the cap is not an error: the tokens decoded so far are kept and the flag is passed
    // on.
    if (window.capped) {
        pipelineLogger().warning(fmt::format("Window hit the {}-token decode cap without EOS ({}-slot cache); trailing speech in this "
                                             "window was dropped.",
                                             maxNew, models.cacheLength));
    }
    return window;
}

// Handles a single window; audio beyond it is not transcribed, so longer input belongs in
// transcribeLong.
CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                                               float repetitionPenalty, int noRepeatNgram) const {
    const std::lock_guard guard(lock_);
    // Started after the lock is taken, so waiting for another call is not counted. transcribeLong
    // starts its clock before locking and does count it.
    const auto started = std::chrono::steady_clock::now();
    auto one = window(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    result.text = convertTokensToText(one.tokens, models.vocabulary);
    result.tokenIds = std::move(one.tokens);
    result.encoderSeconds = one.encoderSeconds;
    result.decoderSeconds = one.decoderSeconds;
    result.cappedWindows = one.capped ? 1 : 0;
    result.totalSeconds = secondsSince(started);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                                                   CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) const {
    const auto started = std::chrono::steady_clock::now();
    const auto total = std::int64_t(audio.size());
    // transcribe takes lock_ itself, so this hand-over has to come before the guard below.
    if (total <= CohereAsrConfig::maxSamples) return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    const std::lock_guard guard(lock_);
    TranscriptionResult result;
    // Windows start every 30 s and last up to 35 s. For 70 s of audio they cover 0 to 35, 30 to 65
    // and 60 to 70. A further window starts only if the previous one fell short of the end, so the
    // last always holds more than the 5 s overlap.
    for (std::int64_t k = 0;; ++k) {
        const std::int64_t start = windowHop * k;
        const std::int64_t end = std::min(total, start + CohereAsrConfig::maxSamples);
        auto one = window(audio.subspan(std::size_t(start), std::size_t(end - start)), models, language, maxNewTokens, repetitionPenalty,
                          noRepeatNgram);
        result.encoderSeconds += one.encoderSeconds;
        result.decoderSeconds += one.decoderSeconds;
        if (one.capped) ++result.cappedWindows;
        pipelineLogger().debug(fmt::format("Window {} [{}s, {}s): {} tokens, encoder {:.2f}s, decoder {:.2f}s{}", k,
                                           start / CohereAsrConfig::sampleRate, end / CohereAsrConfig::sampleRate, one.tokens.size(),
                                           one.encoderSeconds, one.decoderSeconds, one.capped ? ", hit cap" : ""));
        // The overlap is transcribed twice. The merge looks for it in 48 tokens on either side of
        // the seam and needs a run of at least 4 equal ones.
        result.tokenIds = mergeTokenStreams(result.tokenIds, one.tokens, 48, 4);
        if (start + CohereAsrConfig::maxSamples >= total) break;
    }
    // Converted once from the merged ids, so a character whose byte pieces come from two windows
    // is still decoded whole.
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(started);
    return result;
}

// Joins two streams at the longest run of equal tokens shared by the end of prefix and the start
// of suffix. Prefix 1 3 4 5 6 99 and suffix 8 3 4 5 6 7 share 3 4 5 6, so the result is 1 3 4 5 6
// 7: the prefix up to the end of the run, then the suffix after it. The stray 99 and 8 at the seam
// disappear.
std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, int windowTokens,
                                                   int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t window = std::size_t(std::max(windowTokens, 0));
    const std::span tail = std::span(prefix).last(std::min(window, prefix.size()));
    const std::span head = std::span(suffix).first(std::min(window, suffix.size()));
    // One row of run lengths; runs of equal length that end later in the tail win.
    std::vector<std::size_t> previous(head.size() + 1, 0), row(head.size() + 1, 0);
    std::size_t best = 0, tailEnd = 0, headEnd = 0;
    for (std::size_t i = 1; i <= tail.size(); ++i) {
        for (std::size_t j = 1; j <= head.size(); ++j) {
            // A run ending at this pair extends the one that ended a token earlier in both
            // streams. Each pass rewrites row from index 1 and index 0 stays 0, so swapping needs
            // no clearing.
            row[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            if (row[j] > 0 && (row[j] > best || (row[j] == best && i > tailEnd))) {
                best = row[j];
                tailEnd = i;
                headEnd = j;
            }
        }
        std::swap(previous, row);
    }
    std::vector<int> merged;
    // Prefix tokens after the matched run, which the join would discard.
    const std::size_t dropped = tail.size() - tailEnd;
    // A run that is too short may be chance, and one lying too far from the seam would discard too
    // much, so dropped and headEnd together must fit in the window. Otherwise the streams are
    // simply appended, which may repeat words but loses none.
    if (best >= std::size_t(std::max(minMatch, 0)) && best > 0 && window >= dropped + headEnd) {
        merged.assign(prefix.begin(), prefix.end() - std::ptrdiff_t(dropped));
        merged.insert(merged.end(), suffix.begin() + std::ptrdiff_t(headEnd), suffix.end());
        return merged;
    }
    merged = prefix;
    merged.insert(merged.end(), suffix.begin(), suffix.end());
    return merged;
}

}  // namespace sonavel
