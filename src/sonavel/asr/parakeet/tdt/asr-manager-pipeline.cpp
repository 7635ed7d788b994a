// One window through the models, empty-decode recovery, token timings and seam de-duplication.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/token-deduplication/sequence-matcher.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/environment-switches.hpp"
#include "sonavel/shared/ml-array-cache.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Shortest window for which an empty decode is worth a retry, and also the floor, before rounding
// to frames, below which the tail is not trimmed.
constexpr std::int64_t recoveryMinimumSamples = 32000;  // 2 s
// Root mean square level a window must reach to count as more than silence.
constexpr double recoveryMinimumRms = 0.003;
constexpr std::int64_t trimmedTailSamples = 3200;  // 0.2 s
// Mean token confidence from which the result of a retry is accepted.
constexpr float credibleMeanConfidence = 0.7f;

// Rounds up, so a partly filled frame counts as a whole one: one sample more than a frame gives 2,
// and 0 samples give 0.
std::int64_t framesOf(std::int64_t samples) {
    return (samples + AsrManager::samplesPerEncoderFrame - 1) / AsrManager::samplesPerEncoderFrame;
}

std::string sortedNames(const platform::FeatureProvider& provider) {
    const auto names = provider.featureNames();  // a set: sorted
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Gives an editable map of the provider's features, so that a caller can swap one entry and leave
// the provider as it was.
platform::DictionaryFeatureProvider::Features featuresOf(const platform::FeatureProvider& provider) {
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& name : provider.featureNames()) features[name] = provider.featureValue(name);
    return features;
}

// The encoder's declared inputs from the preprocessor's outputs, missing ones from its inputs.
platform::DictionaryFeatureProvider prepareEncoderInput(const platform::Model& encoder,
                                                        const platform::FeatureProvider& preprocessorOutput,
                                                        const platform::FeatureProvider& originalInput) {
    platform::DictionaryFeatureProvider::Features features;
    // Only inputs the encoder declares are passed on; further preprocessor outputs are left out.
    // The preprocessor's value wins when both sides have the name.
    for (const auto& [name, description] : encoder.modelDescription().inputs) {
        auto value = preprocessorOutput.featureValue(name);
        if (!value) value = originalInput.featureValue(name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             sortedNames(preprocessorOutput) +
                                             ", fallback inputs: " + sortedNames(originalInput));
        }
        features[name] = std::move(value);
    }
    return platform::DictionaryFeatureProvider(std::move(features));
}

}  // namespace

// Joins the names of the set options in a fixed order, for logs: encoderFull with trimmedTail
// reads "encoderFull+trimmedTail". No option set means the actual length is used, hence "actual".
std::string AsrManager::InferenceLengthPolicy::description() const {
    std::string text;
    for (const auto& [option, name] : {std::pair{encoderFull, "encoderFull"}, std::pair{preprocessorFull, "preprocessorFull"},
                                       std::pair{trimmedTail, "trimmedTail"}}) {
        if (contains(option)) text += (text.empty() ? "" : "+") + std::string(name);
    }
    return text.empty() ? "actual" : text;
}

// Order matters: executeMLInferenceWithTimings takes the first policy with a credible result, so
// the single changes are tried before the combined ones.
const std::array<AsrManager::InferenceLengthPolicy, 5>& AsrManager::emptyDecodeRecoveryPolicies() {
    using P = InferenceLengthPolicy;
    static const std::array<P, 5> policies{P{P::encoderFull}, P{P::preprocessorFull}, P{P::trimmedTail},
                                           P{P::encoderFull | P::trimmedTail}, P{P::preprocessorFull | P::trimmedTail}};
    return policies;
}

// Pads with zeros up to the next whole encoder frame and returns the length to declare with the
// samples. One sample more than a frame becomes two full frames, and the returned length then
// includes the padding. Audio already aligned, or whose aligned length would pass
// maximumWindowSamples, comes back unpadded with its own count.
std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::span<const float> samples, bool allowAlignment) {
    const auto count = std::int64_t(samples.size());
    const std::int64_t aligned = framesOf(count) * samplesPerEncoderFrame;
    std::vector<float> result(samples.begin(), samples.end());
    if (allowAlignment && count < aligned && aligned <= maximumWindowSamples) {
        result.resize(std::size_t(aligned), 0.0f);
        return {std::move(result), aligned};
    }
    return {std::move(result), count};
}

// Cuts the mel to its first frames along the last axis, to fit an encoder function of fixed
// length. The other features, mel_length among them, pass through unchanged. Without a
// three-dimensional mel, or when the size already fits, nothing is cut.
platform::DictionaryFeatureProvider AsrManager::slicingMel(const platform::FeatureProvider& provider, std::size_t frames) {
    auto features = featuresOf(provider);
    const auto mel = provider.featureValue("mel");
    if (!mel || mel->shape().size() != 3 || mel->shape()[2] == frames) return platform::DictionaryFeatureProvider(std::move(features));
    const auto& shape = mel->shape();
    // A mel shorter than the requested frames is an error, since this function only shortens and
    // does not pad. The copy below also handles just one batch of float32.
    if (shape[0] != 1 || shape[2] < frames || mel->dataType() != MultiArrayDataType::float32) {
        throw ASRError::processingFailed(fmt::format("Cannot slice mel {} of type {} to {} frames", platform::shapeText(shape),
                                                     static_cast<std::int32_t>(mel->dataType()), frames));
    }
    const std::size_t channels = shape[1];
    auto sliced = MultiArray::make({1, channels, frames}, MultiArrayDataType::float32);
    const float* source = mel->data<float>();
    float* destination = sliced->data<float>();
    // The source may have gaps between rows or frames, so its strides are used rather than its
    // shape. With a channel stride of 512, channel 2 starts at element 1024 even if a row has only
    // 500 frames.
    const std::size_t channelStride = mel->strides()[1];
    const std::size_t frameStride = mel->strides()[2];
    const std::size_t destinationStride = sliced->strides()[1];
    for (std::size_t c = 0; c < channels; ++c) {
        const float* row = source + c * channelStride;
        float* out = destination + c * destinationStride;
        // Rows can be copied as one block only when neighbouring frames lie next to each other in
        // memory.
        if (frameStride == 1) {
            std::memcpy(out, row, frames * sizeof(float));
        } else {
            for (std::size_t f = 0; f < frames; ++f) out[f] = row[f * frameStride];
        }
    }
    features["mel"] = std::move(sliced);
    return platform::DictionaryFeatureProvider(std::move(features));
}

// Replaces mel_length with the frame count of the mel array itself, so that the encoder treats
// padding frames as audio. Features without a mel or a length pass through unchanged.
platform::DictionaryFeatureProvider AsrManager::declaringFullMelLength(const platform::FeatureProvider& provider) {
    auto features = featuresOf(provider);
    const auto mel = provider.featureValue("mel");
    const auto length = provider.featureValue("mel_length");
    if (!mel || !length || mel->shape().size() != 3) return platform::DictionaryFeatureProvider(std::move(features));
    // A new array is made because the old one is still shared with the provider the features came
    // from.
    auto full = MultiArray::make(length->shape(), length->dataType());
    full->setValue(0, double(mel->shape()[2]));
    features["mel_length"] = std::move(full);
    return platform::DictionaryFeatureProvider(std::move(features));
}

// Decides whether an empty result is suspicious: the window has to be long enough and loud enough
// to hold speech.
bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    // Only declared samples are measured, so that zero padding does not lower the level. Taking
    // the smaller count also keeps the loop inside the span when the declared length is larger.
    const auto n = std::min<std::int64_t>(std::int64_t(samples.size()), actualLength);
    if (n < recoveryMinimumSamples) return false;
    // Summed in double, because a float sum over tens of thousands of tiny squares would lose
    // precision. Half the samples at 0.01 and half at 0 give the root of 0.00005, about 0.007,
    // which passes.
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float square = samples[std::size_t(i)] * samples[std::size_t(i)];
        sum += double(square);
    }
    return std::sqrt(sum / double(n)) >= recoveryMinimumRms;
}

// Guards against a retry that merely invents something: a single token is refused however
// confident it is. Confidences 0.9 and 0.6 average 0.75 and pass, 0.8 and 0.5 average 0.65 and do
// not.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (const float confidence : hypothesis.tokenConfidences) sum += confidence;
    return sum / float(hypothesis.tokenConfidences.size()) >= credibleMeanConfidence;
}

// Takes one window through preprocessor, encoder and decoder under one length policy. The policy
// changes only the lengths declared to the models and, for trimmedTail, silences the end of the
// audio. decoderState is handed on to the decoder for update, so a caller that may want to run the
// window again must copy it first.
AsrManager::InferenceResult AsrManager::runInference(const Attached& attached, std::span<const float> samples,
                                                     std::optional<std::int64_t> originalLength,
                                                     std::optional<std::int64_t> actualAudioFrames,
                                                     InferenceLengthPolicy policy, TdtDecoderState& decoderState,
                                                     const TdtDecodeWindow& window,
                                                     const platform::CancellationToken& cancellation) const {
    const auto count = std::int64_t(samples.size());
    const std::int64_t actual = originalLength.value_or(count);
    std::int64_t length = actual;
    std::vector<float> trimmed;
    if (policy.contains(InferenceLengthPolicy::trimmedTail)) {
        // Takes 0.2 s off the end, keeps at least 2 s, then rounds down to whole frames. For 40000
        // samples the maximum is 36800, for 33000 it is 32000, each before rounding. Retries
        // happen only for windows of at least 32000 samples, which keeps trim at or below actual;
        // the fill below relies on that.
        const std::int64_t trim =
            std::max(actual - trimmedTailSamples, recoveryMinimumSamples) / samplesPerEncoderFrame * samplesPerEncoderFrame;
        if (trim < count) {
            // The caller's samples are read-only, so the tail is zeroed in a copy. The vector is
            // declared outside this block because samples points into it until the preprocessor
            // input is made.
            trimmed.assign(samples.begin(), samples.end());
            std::fill(trimmed.begin() + trim, trimmed.begin() + std::min(actual, count), 0.0f);
            samples = trimmed;
        }
        length = trim;
    }
    const auto input = preparePreprocessorInput(
        samples, policy.contains(InferenceLengthPolicy::preprocessorFull) ? std::nullopt : std::optional<std::int64_t>(length));
    // The input array goes back to the cache whatever happens from here on.
    struct Return {
        std::shared_ptr<MultiArray> array;
        ~Return() { sharedMLArrayCache().returnArray(std::move(array)); }
    } giveBack{input.featureValue("audio_signal")};

    if (!attached.preprocessor) throw ASRError::notInitialized();
    cancellation.throwIfCancelled();
    auto encoderOutput = attached.preprocessor->prediction(input, predictionOptions());

    if (attached.encoder) {
        // Without a mel_length the largest value stands in, which steers the search below to the
        // full encoder instead of a shorter function that might cut off audio.
        std::int64_t melLength = std::numeric_limits<std::int64_t>::max();
        if (const auto value = encoderOutput.featureValue("mel_length")) melLength = std::int64_t(value->value(0));
        const EncoderLadderFunction* chosen = nullptr;
        // Takes the first function in list order that is long enough, which is the shortest one
        // only if the ladder is sorted upwards. With 500 and 1000 frames, a length of 700 picks
        // 1000, and 1200 picks none and falls back to the attached encoder.
        for (const auto& function : attached.encoderLadder) {
            if (function.melFrames >= melLength) {
                chosen = &function;
                break;
            }
        }
        const platform::Model& encoder = chosen ? chosen->model : *attached.encoder;
        auto encoderInput = prepareEncoderInput(encoder, encoderOutput, input);
        // Slicing comes before the full length is declared, so that the declared length is that of
        // the sliced mel. In the other order it would exceed the frames the encoder receives.
        if (chosen) encoderInput = slicingMel(encoderInput, std::size_t(chosen->melFrames));
        if (policy.contains(InferenceLengthPolicy::encoderFull)) encoderInput = declaringFullMelLength(encoderInput);
        cancellation.throwIfCancelled();
        encoderOutput = encoder.prediction(encoderInput, predictionOptions());
    }
    // When there is no separate encoder, encoderOutput is still the preprocessor's result, which
    // then has to contain these two features itself.
    const auto encoded = encoderOutput.featureValue("encoder");
    if (!encoded) throw ASRError::processingFailed("Invalid encoder output");
    const auto encodedLength = encoderOutput.featureValue("encoder_length");
    if (!encodedLength) throw ASRError::processingFailed("Invalid encoder output length");
    const auto sequenceLength = std::int64_t(encodedLength->value(0));

    // The caller's frame count describes the untrimmed window, so after trimming the count is
    // worked out again from the trimmed length. Otherwise the caller's value wins over one derived
    // from the actual samples.
    const std::int64_t frames = policy.contains(InferenceLengthPolicy::trimmedTail) ? framesOf(length)
                                                                                     : actualAudioFrames.value_or(framesOf(actual));
    auto hypothesis = decode(attached, encoded, sequenceLength, frames, decoderState, window, cancellation);
    return {std::move(hypothesis), sequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const std::shared_ptr<MultiArray>& encoderOutput,
                                               std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                               TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                               const platform::CancellationToken& cancellation) const {
    // The temporary snapshot lives until the whole return expression is evaluated, so the models
    // and the vocabulary stay valid throughout the decode.
    return decode(*snapshot(), encoderOutput, encoderSequenceLength, actualAudioFrames, decoderState, window, cancellation);
}

// Fits settings and window to the loaded model version and then runs the token decoder. Both are
// changed in local copies; config_ and the caller's window stay as they are. attached must stay
// alive during the call, since the window may point at its vocabulary.
TdtHypothesis AsrManager::decode(const Attached& attached, const std::shared_ptr<MultiArray>& encoderOutput,
                                 std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                 TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                 const platform::CancellationToken& cancellation) const {
    if (!attached.asrModels || !attached.decoder || !attached.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = attached.asrModels->version;
    ASRConfig settings = config_;
    // The blank id and the encoder width belong to the loaded version, so its values override
    // configured ones that differ.
    if (settings.tdtConfig.blankId != blankId(version) || settings.encoderHiddenSize != encoderHiddenSize(version)) {
        TdtConfig tdt = settings.tdtConfig;
        tdt.blankId = blankId(version);
        // Rebuilt from the old settings one by one; a setting left out of this call would not
        // reach the decoder.
        settings = ASRConfig(settings.sampleRate, tdt, encoderHiddenSize(version), settings.parallelChunkConcurrency,
                             settings.streamingEnabled, settings.streamingThreshold, settings.melChunkContextOverride,
                             settings.dualDecodeArbitration, settings.seamGapRepair, settings.seamGapRepairMinGapSeconds,
                             settings.seamTimingRealignment);
    }
    TdtDecodeWindow decodeWindow = window;
    decodeWindow.punctuationTokenIds = attached.punctuationTokenIds;
    // Only these versions keep the language hint and get the vocabulary. For the others both are
    // cleared below, even if the caller had set them.
    if (isV3Family(version)) {
        decodeWindow.vocabulary = &attached.vocabulary;
    } else {
        if (window.language) {
            logger_.debug(version == AsrModelVersion::tdtJa
                              ? "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                                "only; Japanese output is always kept."
                              : std::string("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
                                            "model is ") +
                                    (version == AsrModelVersion::v2 ? "v2" : "tdtCtc110m") + ".");
        }
        // tdtJa is the one version outside the v3 family that keeps its settings without this
        // adaptation.
        if (version != AsrModelVersion::tdtJa) settings = TdtDecoderV2::adaptConfigForV2(settings);
        decodeWindow.language.reset();
        decodeWindow.vocabulary = nullptr;
    }
    // Limits 64-bit counts to the range of int, since a plain conversion could turn a huge length
    // into a negative or small one.
    const auto clamp = [](std::int64_t value) {
        return int(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    TdtDecoderV3 decoder(AppLogger("TDT"), settings);
    return decoder.decodeWithTimings(encoderOutput, clamp(encoderSequenceLength), clamp(actualAudioFrames), *attached.decoder,
                                     *attached.joint, decoderState, decodeWindow, cancellation);
}

// Runs the window once with its actual lengths and, if nothing comes out of audible speech, again
// under each recovery policy until one gives a credible result. One snapshot serves all the runs,
// so they use the same models even if others are attached meanwhile.
AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                      std::optional<std::int64_t> originalLength,
                                                                      std::optional<std::int64_t> actualAudioFrames,
                                                                      TdtDecoderState& decoderState,
                                                                      const TdtDecodeWindow& window,
                                                                      const platform::CancellationToken& cancellation) const {
    const auto attached = snapshot();
    const std::int64_t actual = originalLength.value_or(std::int64_t(samples.size()));
    std::optional<TdtDecoderState> saved;
    if (attached->asrModels && isV3Family(attached->asrModels->version) && shouldRecoverEmptyDecode(samples, actual)) {
        // Copied before the first run, because that run may change decoderState and a retry has to
        // start where the window started.
        saved = TdtDecoderState::copyOf(decoderState);
    }
    auto first = runInference(*attached, samples, originalLength, actualAudioFrames, {}, decoderState, window, cancellation);
    // Suppressed tokens count as a result: the decoder did find something, so the window is not
    // treated as an empty decode.
    if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !saved) return first;
    for (const auto& policy : emptyDecodeRecoveryPolicies()) {
        // A fresh copy for each policy keeps a rejected retry from influencing the next one.
        auto copy = TdtDecoderState::copyOf(*saved);
        auto retry = runInference(*attached, samples, originalLength, actualAudioFrames, policy, copy, window, cancellation);
        if (!recoveryIsCredible(retry.hypothesis)) continue;
        logger_.info(fmt::format("Empty decode of {:.1f} s of speech recovered with the {} length policy: {} tokens",
                                 double(actual) / 16000.0, policy.description(), retry.hypothesis.ySequence.size()));
        // The state must belong to the returned hypothesis, so the following window continues from
        // the accepted retry. If no retry is accepted, the first result is returned with the state
        // its own run left.
        decoderState = std::move(copy);
        return retry;
    }
    return first;
}

// Turns parallel lists of ids, frames and confidences into timed pieces, sorted by frame. Lists of
// unequal length give no timings at all, whereas a shorter, non-empty duration list only limits
// how many tokens are used: 5 tokens with 4 durations give 4 timings.
std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool withDurations = !tokenDurations.empty();
    const std::size_t n = withDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();
    struct Entry {
        int id;
        std::int64_t frame;
        float confidence;
        std::int64_t duration;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({tokenIds[i], timestamps[i], confidences[i], withDurations ? tokenDurations[i] : 0});
    }
    // Stable, so tokens emitted on the same frame keep their order.
    std::ranges::stable_sort(entries, {}, &Entry::frame);
    const std::int64_t delay = EnvironmentSwitches::tdtEmissionDelayFrames();
    // Moves the start back by the configured delay but not before 0. With a delay of 2, frame 10
    // starts at frame 8 and frame 1 at 0.
    const auto startOf = [&](const Entry& entry) { return double(std::max<std::int64_t>(0, entry.frame - delay)) * secondsPerEncoderFrame; };
    const auto attached = snapshot();
    std::vector<TokenTiming> timings;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const double start = startOf(entry);
        double end = 0;
        if (withDurations && entry.duration > 0) {
            end = start + std::max(double(entry.duration) * secondsPerEncoderFrame, secondsPerEncoderFrame);
        } else if (i + 1 < entries.size()) {
            // Without a duration the token lasts until the next one starts, but at least one
            // frame. Frames 10 and 14 make the first token four frames long; two tokens on frame
            // 10 both last one frame or more and so overlap.
            end = std::max(startOf(entries[i + 1]), start + secondsPerEncoderFrame);
        } else {
            end = start + secondsPerEncoderFrame;
        }
        end = std::max(end, start + 0.001);
        const auto piece = attached->vocabulary.find(entry.id);
        // An id the vocabulary lacks still gets a timing, with a placeholder text such as
        // "token_42".
        const std::string text = piece == attached->vocabulary.end() ? "token_" + std::to_string(entry.id)
                                                                      : normalizedTimingToken(piece->second);
        timings.push_back({text, entry.id, start, end, entry.confidence});
    }
    return timings;
}

float AsrManager::calculateConfidence(std::size_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
    if (isEmpty) return 0.1f;
    // Lists that do not match give a neutral 0.5. This test also keeps a token count of 0 away
    // from the division below.
    if (tokenConfidences.empty() || tokenConfidences.size() != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (const float confidence : tokenConfidences) sum += confidence;
    return std::max(std::min(sum / float(tokenCount), 1.0f), 0.1f);
}

// Removes tokens whose piece is "<unk>" together with their entries in the parallel lists. The
// vocabulary is searched by text, so several ids with that piece are all removed; when none occurs
// the lists come back untouched.
AsrManager::TokenLists AsrManager::droppingUnknownTokens(TokenLists lists) const {
    const auto attached = snapshot();
    std::set<int> unknown;
    for (const auto& [id, piece] : attached->vocabulary) {
        if (piece == "<unk>") unknown.insert(id);
    }
    if (unknown.empty() || std::ranges::none_of(lists.tokenIds, [&](int id) { return unknown.contains(id); })) return lists;
    // Positions rather than ids are kept, so one selection serves all the lists. If the second of
    // three tokens is unknown, kept is 0 and 2, and timestamps 3, 4, 9 become 3, 9.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < lists.tokenIds.size(); ++i) {
        if (!unknown.contains(lists.tokenIds[i])) kept.push_back(i);
    }
    const std::size_t total = lists.tokenIds.size();
    const auto filter = [&](auto& list) {
        // A list of another length, such as absent durations, cannot be matched by position and is
        // left alone.
        if (list.size() != total) return;
        std::remove_reference_t<decltype(list)> filtered;
        for (const std::size_t i : kept) filtered.push_back(list[i]);
        list = std::move(filtered);
    };
    filter(lists.timestamps);
    filter(lists.confidences);
    filter(lists.tokenDurations);
    filter(lists.tokenIds);
    return lists;
}

// Removes from the start of current what repeats the end of previous, where two windows overlap.
// It tries a repeated punctuation mark, then an overlap at the very seam, then a repeated run near
// it. The result is current without its first tokens, and the returned count says how many were
// removed, so a caller can cut parallel lists by the same number.
AsrManager::Deduplication AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                   const std::vector<int>& current, std::size_t maxOverlap,
                                                                   const std::optional<std::vector<int>>& previousTimestamps,
                                                                   const std::optional<std::vector<int>>& currentTimestamps,
                                                                   int frameTolerance,
                                                                   const std::optional<std::set<int>>& punctuationTokens) const {
    std::vector<int> remaining = current;
    std::optional<std::vector<int>> remainingFrames = currentTimestamps;
    std::size_t punctuationRemoved = 0;
    const auto& punctuation = punctuationTokens ? *punctuationTokens : TdtDecoderV3::defaultPunctuationTokenIds();
    // Only one mark is removed here, on the id alone; frames are not compared.
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() && punctuation.contains(remaining.front())) {
        remaining.erase(remaining.begin());
        // The frames must shrink along with the ids. Otherwise the sizes would differ and timed
        // would treat every frame as unknown.
        if (remainingFrames && !remainingFrames->empty()) remainingFrames->erase(remainingFrames->begin());
        punctuationRemoved = 1;
    }
    struct TimedToken {
        int id;
        std::int64_t timestamp;
    };
    const auto timed = [](const std::vector<int>& ids, const std::optional<std::vector<int>>& frames) {
        std::vector<TimedToken> tokens;
        // Missing frames, or a list whose size does not fit, mark all the tokens of that side with
        // -1, meaning unknown.
        const bool known = frames && frames->size() == ids.size();
        for (std::size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], known ? (*frames)[i] : -1});
        return tokens;
    };
    const auto left = timed(previous, previousTimestamps);
    const auto right = timed(remaining, remainingFrames);
    // Equal ids match when their frames are at most frameTolerance apart; if either frame is
    // unknown, the id alone decides. Frames 100 and 103 match with a tolerance of 3 but not with
    // 2. Both lists have to count frames from the same origin.
    const auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return std::abs(a.timestamp - b.timestamp) <= frameTolerance;
    };
    const std::span<const TimedToken> leftSpan(left);
    const std::span<const TimedToken> rightSpan(right);
    if (const auto exact = SequenceMatcher::findSuffixPrefixMatch(leftSpan, rightSpan, maxOverlap, matches)) {
        // A length of 2 on remaining tokens 3, 4, 5 leaves 5; the reported count is 2, or 3 if a
        // punctuation mark went before.
        logger_.debug(fmt::format("Found exact suffix-prefix overlap of length {}", exact->length));
        return {std::vector<int>(remaining.begin() + std::ptrdiff_t(exact->length), remaining.end()),
                exact->length + punctuationRemoved};
    }
    // A negative setting is raised to 0 first, because converted to an unsigned type it would
    // become an enormous search range.
    const std::size_t boundary = std::size_t(std::max(0, config_.tdtConfig.boundarySearchFrames));
    if (const auto run = SequenceMatcher::findBoundedSubstringMatch(leftSpan, rightSpan, std::min<std::size_t>(previous.size(), 15),
                                                                    boundary, matches)) {
        logger_.debug(fmt::format("Found duplicate sequence length={} at currStart={} (boundarySearch={})", run->length,
                                  run->rightStartIndex, boundary));
        // The cut also takes the tokens in front of the repeated run, not just the run itself: a
        // start index of 1 and a length of 3 remove 4 tokens.
        const std::size_t cut = run->rightStartIndex + run->length;
        return {std::vector<int>(remaining.begin() + std::ptrdiff_t(cut), remaining.end()), cut + punctuationRemoved};
    }
    // No overlap found: the tokens stay, apart from a punctuation mark already removed, which the
    // count reports.
    return {std::move(remaining), punctuationRemoved};
}

}  // namespace sonavel
