/*
 * Turns 16 kHz audio into text by running a preprocessor, an encoder and a step-by-step decoder
 * over windows of at most 15 s. Audio that fits one window is decoded at once; longer audio is
 * either cut into overlapping windows whose token streams are merged, or split at speech segments
 * that are packed into windows and joined as text. The public transcribe calls on samples take
 * lock_ and hand over to the Locked helpers, which expect it to be held. The decoding functions
 * work on token ids, and detokenize makes the text at the end.
 */
#include "sonavel/asr/canary/canary-manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/vad/vad-manager.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Features = platform::DictionaryFeatureProvider::Features;

constexpr std::size_t frames = CanaryConfig::encoderFrames;
constexpr std::size_t hidden = CanaryConfig::encoderHidden;
// 240000 - 48000 = 192000 samples, so consecutive windows start 12 s apart and share 3 s.
constexpr std::int64_t windowStride = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;

// The element at a storage offset, whatever the array's number type.
float elementAt(const MultiArray& array, std::size_t offset) {
    // Half floats are read as raw 16-bit values and converted; a type not listed here reads as 0.
    switch (array.dataType()) {
        case MultiArrayDataType::float32: return array.data<float>()[offset];
        case MultiArrayDataType::float16: return platform::floatFromFloat16(array.data<std::uint16_t>()[offset]);
        case MultiArrayDataType::float64: return float(array.data<double>()[offset]);
        case MultiArrayDataType::int32: return float(array.data<std::int32_t>()[offset]);
    }
    return 0;
}

std::shared_ptr<MultiArray> output(const platform::DictionaryFeatureProvider& outputs, std::string_view name, std::string_view model) {
    auto value = outputs.featureValue(name);
    if (!value) throw ASRError::processingFailed(fmt::format("Canary {} produced no `{}`", model, name));
    return value;
}

// The lowest index of the largest score; NaN never wins, and nothing finite gives 0.
std::int32_t argmax(const std::vector<float>& scores) {
    float best = std::numeric_limits<float>::lowest();
    std::int32_t index = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            index = std::int32_t(i);
        }
    }
    return index;
}

// The decoder's fixed input length is the last dimension declared for input_ids: a shape of [1,
// 256] gives 256. It bounds prompt and output together.
int declaredSequenceLength(const platform::Model& decoder) {
    const auto& inputs = decoder.modelDescription().inputs;
    const auto ids = inputs.find("input_ids");
    if (ids == inputs.end() || !ids->second.multiArrayConstraint || ids->second.multiArrayConstraint->shape.empty()) {
        return CanaryConfig::maxDecoderSteps;
    }
    return int(ids->second.multiArrayConstraint->shape.back());
}

std::string trimmingAllWhitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Without this return, text made of whitespace alone would reach substr with npos, which
    // throws.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

// sequenceLength_ reads models_, not the moved-from parameter, so models_ has to be declared
// before it in the class: members are initialised in declaration order.
CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)), sequenceLength_(declaredSequenceLength(models_.decoder)) {}

// makePrompt throws for a language pair it does not accept, and no manager is built then.
CanaryManager::CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc)
    : CanaryManager(std::move(models), [&] {
          const auto prompt = CanaryConfig::makePrompt(source, target, pnc);
          return std::vector<std::int32_t>(prompt.begin(), prompt.end());
      }()) {}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler,
                                                   const std::optional<std::filesystem::path>& modelsRoot) {
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    return std::make_unique<CanaryManager>(CanaryModels::downloadAndLoad(precision, progressHandler, modelsRoot),
                                           std::vector<std::int32_t>(prompt.begin(), prompt.end()));
}

std::unique_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target, bool pnc,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<std::filesystem::path>& modelsRoot) {
    auto models = CanaryModels::downloadAndLoad(precision, progressHandler, modelsRoot);
    return std::make_unique<CanaryManager>(std::move(models), source, target, pnc);
}

// Decodes one window greedily and returns the new tokens, without the prompt and the end token.
// The audio passes through preprocessor and encoder once, then the decoder runs again for each
// token over the whole sequence so far. A missing or too small model output throws.
std::vector<std::int32_t> CanaryManager::decodeWindow(std::span<const float> samples) const {
    std::size_t count = samples.size();
    if (count > std::size_t(CanaryConfig::maxSamples)) {
        logger_.warning(fmt::format("Audio {} samples > 15 s window; truncating to {}", count, CanaryConfig::maxSamples));
        count = CanaryConfig::maxSamples;
    }
    // The input always has the full window size; audio_length tells the model how many samples are
    // real.
    auto audio = MultiArray::make({1, std::size_t(CanaryConfig::maxSamples)}, MultiArrayDataType::float32);
    platform::writeFloats(*audio, samples.first(count));
    auto audioLength = MultiArray::make({1}, MultiArrayDataType::int32);
    audioLength->setValue(0, double(count));
    const auto mel = models_.preprocessor.prediction(platform::DictionaryFeatureProvider(
        Features{{"audio_signal", audio}, {"audio_length", audioLength}}));
    const auto processed = mel.featureValue("processed");
    const auto processedLength = mel.featureValue("processed_length");
    if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");

    // The length is copied into a new int32 array, so the encoder gets that type whatever number
    // type the preprocessor returned.
    auto featuresLength = MultiArray::make({1}, MultiArrayDataType::int32);
    featuresLength->setValue(0, double(platform::int32FromNumber(processedLength->value(0))));
    const auto encoded = models_.encoder.prediction(platform::DictionaryFeatureProvider(
        Features{{"features", processed}, {"features_length", featuresLength}}));
    const auto encoder = output(encoded, "encoder", "encoder");
    const auto& shape = encoder->shape();
    // Checked before the raw offset reads below, which have no bounds check of their own. Larger
    // dimensions are accepted and the surplus is ignored.
    if (shape.size() < 3 || shape[1] < hidden || shape[2] < frames) {
        throw ASRError::processingFailed(fmt::format("Canary encoder output {} is smaller than [1, {}, {}]",
                                                     platform::shapeText(shape), hidden, frames));
    }
    std::int64_t validFrames = std::int64_t(frames);
    if (const auto length = encoded.featureValue("encoder_length")) validFrames = std::int64_t(length->value(0));
    // At least one frame stays valid, and the upper bound keeps the mask writes inside their 188
    // entries. Without an encoder_length output the full window counts.
    validFrames = std::clamp<std::int64_t>(validFrames, 1, std::int64_t(frames));

    // Channel-major encoder frames become the decoder's frame-major context.
    std::vector<float> context(frames * hidden);
    const auto& strides = encoder->strides();
    for (std::size_t t = 0; t < frames; ++t) {
        // Strides are used because the output's storage need not be contiguous. Frame 2, channel 5
        // is read at strides[1] * 5 + strides[2] * 2 and lands at 2 * 1024 + 5 = 2053.
        for (std::size_t d = 0; d < hidden; ++d) context[t * hidden + d] = elementAt(*encoder, strides[1] * d + strides[2] * t);
    }
    auto embeddings = MultiArray::make({1, frames, hidden}, MultiArrayDataType::float32);
    platform::writeFloats(*embeddings, context);
    auto encoderMask = MultiArray::make({1, frames}, MultiArrayDataType::float32);
    // Entries past validFrames are not written here, so the mask depends on a new array reading
    // zero.
    for (std::int64_t t = 0; t < validFrames; ++t) encoderMask->setValue(std::size_t(t), 1.0);

    const auto L = std::size_t(std::max(sequenceLength_, 0));
    std::vector<std::int32_t> tokens;
    // A prompt that fills the whole sequence leaves no position for a new token, so the result is
    // empty.
    if (prompt_.size() >= L) return tokens;
    auto inputIds = MultiArray::make({1, L}, MultiArrayDataType::int32);
    auto decoderMask = MultiArray::make({1, L}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < prompt_.size(); ++i) {
        inputIds->setValue(i, prompt_[i]);
        decoderMask->setValue(i, 1.0);
    }
    auto hiddenState = MultiArray::make({1, hidden}, MultiArrayDataType::float32);
    // Both providers are built once. The loop writes inputIds, decoderMask and hiddenState in
    // place and depends on the next prediction seeing those writes.
    const platform::DictionaryFeatureProvider decoderInputs(Features{
        {"input_ids", inputIds}, {"decoder_mask", decoderMask}, {"encoder_embeddings", embeddings}, {"encoder_mask", encoderMask}});
    const platform::DictionaryFeatureProvider projectionInputs(Features{{"hidden", hiddenState}});
    std::vector<float> state(hidden);
    // p is the position to fill, and its token comes from the hidden state at p - 1, so the prompt
    // must hold at least one token. With a 10-token prompt and a length of 128, the first step
    // reads position 9 and writes position 10, and at most 118 tokens come out.
    for (std::size_t p = prompt_.size(); p < L; ++p) {
        const auto decoded = models_.decoder.prediction(decoderInputs);
        const auto decoder = output(decoded, "decoder", "decoder");
        const auto& decoderShape = decoder->shape();
        if (decoderShape.size() < 3 || decoderShape[1] < p || decoderShape[2] < hidden) {
            throw ASRError::processingFailed(fmt::format("Canary decoder output {} has no hidden state at position {}",
                                                         platform::shapeText(decoderShape), p - 1));
        }
        const auto& decoderStrides = decoder->strides();
        for (std::size_t d = 0; d < hidden; ++d) state[d] = elementAt(*decoder, decoderStrides[1] * (p - 1) + decoderStrides[2] * d);
        platform::writeFloats(*hiddenState, state);
        const auto projected = models_.projection.prediction(projectionInputs);
        const std::int32_t token = argmax(platform::readFloats(*output(projected, "logits", "projection")));
        // Leaving before push_back keeps the end token out of the result. Without an end token the
        // loop stops when the sequence is full.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        inputIds->setValue(p, token);
        // Opening the mask at p makes the token just written part of the next step's input.
        decoderMask->setValue(p, 1.0);
    }
    return tokens;
}

// For 500000 samples the windows are 0 to 240000, 192000 to 432000 and 384000 to 500000. Another
// window starts only if the last one ended before the audio did, so it has more than the 48000
// shared samples left and start never passes the end.
std::vector<std::int32_t> CanaryManager::decodeOverlapping(std::span<const float> samples) const {
    const auto total = std::int64_t(samples.size());
    std::vector<std::int32_t> merged;
    for (std::int64_t start = 0;; start += windowStride) {
        const std::int64_t end = std::min(total, start + CanaryConfig::maxSamples);
        const auto window = decodeWindow(samples.subspan(std::size_t(start), std::size_t(end - start)));
        // The seam is searched within 32 tokens on either side, and a common run shorter than 4
        // does not count as overlap.
        merged = start == 0 ? window : mergeTokenStreams(merged, window, 32, 4);
        if (end >= total) return merged;
    }
}

std::string CanaryManager::transcribe(std::span<const float> audio) const {
    const std::lock_guard guard(lock_);
    return transcribeLocked(audio);
}

std::string CanaryManager::transcribeLocked(std::span<const float> audio) const {
    if (audio.size() <= std::size_t(CanaryConfig::maxSamples)) return detokenize(decodeWindow(audio), *models_.tokenizer);
    // The size test protects the two index reads, since a manager can be built with a prompt of
    // another length. The mismatch is only logged; decoding goes on.
    if (prompt_.size() >= 6 && prompt_[CanaryConfig::promptSourceLangIndex] != prompt_[CanaryConfig::promptTargetLangIndex]) {
        logger_.warning(fmt::format("Translating {} samples (> 15 s) via overlap chunking; seam merges are "
                                    "unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.",
                                    audio.size()));
    }
    return detokenize(decodeOverlapping(audio), *models_.tokenizer);
}

// Reads and resamples the file before the lock is taken; the overload called here takes it.
std::string CanaryManager::transcribe(const std::filesystem::path& audioFile) const {
    const auto samples = AudioConverter(double(CanaryConfig::sampleRate)).resampleAudioFile(audioFile);
    return transcribe(samples);
}

std::string CanaryManager::transcribe(std::span<const float> audio, VadManager& vad, const VadSegmentationConfig& segmentation) const {
    // Held across the voice-activity pass as well, so that pass and the decoding run as one step
    // for this manager.
    const std::lock_guard guard(lock_);
    const auto results = vad.process(audio);
    const auto segments = vad.segmentSpeech(results, std::int64_t(audio.size()), segmentation);
    return transcribeSegmentsLocked(audio, segments);
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioFile, VadManager& vad,
                                      const VadSegmentationConfig& segmentation) const {
    const auto samples = AudioConverter(double(CanaryConfig::sampleRate)).resampleAudioFile(audioFile);
    return transcribe(samples, vad, segmentation);
}

std::string CanaryManager::transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) const {
    const std::lock_guard guard(lock_);
    return transcribeSegmentsLocked(audio, speechSegments);
}

// Converts segment times to sample ranges, packs neighbouring ranges into windows, decodes them in
// order and joins the texts with single spaces. Segments that are not finite, are empty or lie
// outside the audio are dropped.
std::string CanaryManager::transcribeSegmentsLocked(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) const {
    const auto total = std::int64_t(audio.size());
    std::vector<CanarySampleRange> ranges;
    for (const auto& segment : speechSegments) {
        if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime)) continue;
        // Clamped in double first: a time far outside the audio must not overflow the cast.
        const auto sampleAt = [&](double seconds) {
            // The lower bound of -1 keeps the cast in range while an end before the audio still
            // fails the start < end test. A segment from -0.5 s to 2 s becomes samples 0 to 32000.
            return std::int64_t(std::clamp(seconds * CanaryConfig::sampleRate, -1.0, double(total)));
        };
        const std::int64_t start = std::clamp<std::int64_t>(sampleAt(segment.startTime), 0, total);
        const std::int64_t end = std::min(sampleAt(segment.endTime), total);
        if (start < end) ranges.push_back({start, end});
    }
    std::vector<std::string> texts;
    for (const auto& range : packSegments(ranges, CanaryConfig::maxSamples)) {
        const auto samples = audio.subspan(std::size_t(range.start), std::size_t(range.end - range.start));
        // Packing never joins ranges beyond one window, so a longer range is a single long segment
        // and goes through the overlapping path.
        const auto tokens = samples.size() > std::size_t(CanaryConfig::maxSamples) ? decodeOverlapping(samples) : decodeWindow(samples);
        auto text = trimmingAllWhitespace(detokenize(tokens, *models_.tokenizer));
        // Blank pieces are left out, so they add no extra spaces to the joined text.
        if (!text.empty()) texts.push_back(std::move(text));
    }
    std::string joined;
    for (const auto& text : texts) {
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

// Joins two streams whose ends overlap by finding the longest run of equal tokens shared by the
// tail of prefix and the head of suffix. prefix is kept whole, and suffix continues after the run.
// With minMatch 4, {1,2,3,4,5,6} and {3,4,5,6,7,8} share 3,4,5,6, so headEnd is 4 and 7,8 are
// appended.
std::vector<std::int32_t> CanaryManager::mergeTokenStreams(const std::vector<std::int32_t>& prefix, const std::vector<std::int32_t>& suffix,
                                                           int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t window = std::size_t(std::max(windowTokens, 0));
    const std::span tail = std::span(prefix).last(std::min(window, prefix.size()));
    const std::span head = std::span(suffix).first(std::min(window, suffix.size()));
    // Longest common run: row per tail position, column per head position.
    std::vector<std::vector<int>> run(tail.size() + 1, std::vector<int>(head.size() + 1, 0));
    int best = 0;
    std::size_t headEnd = 0;
    for (std::size_t i = 1; i <= tail.size(); ++i) {
        for (std::size_t j = 1; j <= head.size(); ++j) {
            if (tail[i - 1] != head[j - 1]) continue;
            run[i][j] = run[i - 1][j - 1] + 1;
            // Strictly greater, so of equally long runs the one found first, earliest in the tail,
            // is used.
            if (run[i][j] > best) {
                best = run[i][j];
                headEnd = j;
            }
        }
    }
    std::vector<std::int32_t> merged = prefix;
    // A run below minMatch may be chance, so the whole suffix is appended: tokens may repeat at
    // the seam, but none are cut.
    merged.insert(merged.end(), suffix.begin() + std::ptrdiff_t(best < minMatch ? 0 : headEnd), suffix.end());
    return merged;
}

// Extends the current range while the span from its start to the next end fits maxSamples; the
// pauses between joined ranges stay in. Ranges must come in ascending order, since end is simply
// overwritten. With 240000, {0,100000}, {120000,230000}, {250000,300000} become {0,230000} and
// {250000,300000}. A range that is too long by itself is passed on uncut.
std::vector<CanarySampleRange> CanaryManager::packSegments(const std::vector<CanarySampleRange>& ranges, std::int64_t maxSamples) {
    std::vector<CanarySampleRange> packed;
    std::optional<CanarySampleRange> current;
    for (const auto& range : ranges) {
        if (range.start >= range.end) continue;
        if (current && range.end - current->start <= maxSamples) {
            current->end = range.end;
            continue;
        }
        if (current) packed.push_back(*current);
        current = range;
    }
    // The last range is still open when the loop ends; with no usable input there is none.
    if (current) packed.push_back(*current);
    return packed;
}

std::string CanaryManager::detokenize(const std::vector<std::int32_t>& tokens, const Tokenizer& tokenizer) {
    const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    // Matches markers such as <|en|> that have no bar inside, and is compiled once.
    static const std::regex special(R"(<\|[^|]*\|>)");
    // Trimming comes last because a removed marker can leave a space at the edge: "<|en|> hello"
    // becomes "hello".
    return trimSpacesAndTabs(std::regex_replace(tokenizer.decode(ids), special, ""));
}

}  // namespace sonavel
