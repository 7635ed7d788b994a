/*
 * Turns audio into a matrix of CTC log probabilities and searches it for vocabulary terms. The
 * audio passes through a mel model and an encoder, whose output becomes normalised rows trimmed to
 * the real audio length. Audio longer than one model window is cut into overlapping windows whose
 * rows are joined into one matrix. termLoop then aligns the terms against the finished matrix and
 * turns frames into seconds with the frame duration computed alongside it. A caller that already
 * holds a matrix can enter at that last stage.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr float ln2 = 0.6931472f;

std::shared_ptr<MultiArray> int32Scalar(std::int32_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// Element-wise log of the mean of two probability rows.
void logMeanInto(std::vector<float>& old, const std::vector<float>& added) {
    const std::size_t length = std::min(old.size(), added.size());
    for (std::size_t i = 0; i < length; ++i) {
        float m = std::max(old[i], added[i]);
        // Two impossible values need their own branch, because subtracting minus infinity from
        // itself below would give NaN.
        if (m == -std::numeric_limits<float>::infinity()) {
            old[i] = m;
            continue;
        }
        // Taking out the maximum first leaves one exponential at 1, so the sum cannot underflow to
        // 0, and subtracting ln2 turns the sum into a mean. For probabilities 0.2 and 0.6 this is
        // log(0.6 * (1/3 + 1) / 2), the log of 0.4.
        old[i] = m + std::log(std::exp(old[i] - m) + std::exp(added[i] - m)) - ln2;
    }
    // Rows of unequal length are cut to the shorter one, but an empty added row leaves the old row
    // as it was.
    if (length > 0) old.resize(length);
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"),
      models_(std::move(models)),
      blankId_(blankId),
      temperature_(ContextBiasingConstants::ctcTemperature),
      blankBias_(ContextBiasingConstants::blankBias) {}

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
    std::vector<float> values(row.begin(), row.end());
    if (values.empty()) return values;
    // Scaling has to come before the maximum is taken. A temperature above 1 flattens the
    // distribution and one below 1 sharpens it.
    if (temperature != 1.0f)
        for (float& value : values) value /= temperature;
    const float m = *std::max_element(values.begin(), values.end());
    float sum = 0;
    // Shifting by the maximum keeps exp from overflowing on large logits. The values 3 and 3 give
    // a sum of 2, so each becomes about -0.693.
    for (float value : values) sum += std::exp(value - m);
    const float logSum = std::log(sum);
    for (float& value : values) value = value - m - logSum;
    return values;
}

CtcLogProbMatrix CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbMatrix& rawLogits, int blankId, float temperature,
                                                    float blankBias) {
    CtcLogProbMatrix rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        rows.push_back(logSoftmax(raw, temperature));
        // The bias is taken off after normalisation, so with a nonzero bias the row's
        // probabilities no longer add up to 1. A positive bias makes blanks cost more against
        // tokens.
        if (blankBias != 0 && blankId >= 0 && static_cast<std::size_t>(blankId) < rows.back().size())
            rows.back()[blankId] -= blankBias;
    }
    return rows;
}

CtcLogProbMatrix CtcKeywordSpotter::makeLogProbs(const MultiArray& output, float temperature, float blankBias,
                                                 int blankId) {
    const auto& shape = output.shape();
    const bool rank3 = shape.size() == 3;
    // Rank 3 is read as batch, frames, symbols. Anything else is read as rank 4 with symbols in
    // dimension 1 and frames in dimension 3, so the caller must check the rank first.
    const std::size_t frames = rank3 ? shape[1] : shape[3];
    const std::size_t width = rank3 ? shape[2] : shape[1];
    if (frames < 1 || width < 1) return {};
    // Read in logical order through the array's strides, widening half precision.
    const std::vector<float> values = platform::readFloats(output);
    CtcLogProbMatrix raw(frames, std::vector<float>(width));
    // Both layouts end up as one row per frame. With 4 frames and 3 symbols, frame 2 and symbol 1
    // is value 7 in rank 3 and value 6 in rank 4. The rank 4 formula relies on dimension 2 being
    // 1.
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t v = 0; v < width; ++v) raw[t][v] = rank3 ? values[t * width + v] : values[v * frames + t];
    return applyLogSoftmax(raw, blankId, temperature, blankBias);
}

CtcLogProbMatrix CtcKeywordSpotter::trimLogProbs(CtcLogProbMatrix logProbs, int audioSampleCount) const {
    const std::size_t rows = logProbs.size();
    if (rows == 0 || audioSampleCount >= maxModelSamples) return logProbs;
    // The rows cover the whole padded window, so the share that belongs to real audio is
    // proportional to the sample count. With 188 rows and a third of the window filled, 62.67 is
    // rounded up to 63 rows.
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(rows);
    auto valid = static_cast<std::size_t>(std::ceil(audioSampleCount / samplesPerFrame));
    // Keeps at least one row however short the audio is, and guards against rounding past the end.
    valid = std::clamp<std::size_t>(valid, 1, rows);
    logProbs.resize(valid);
    return logProbs;
}

CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(std::span<const float> audioSamples) const {
    // The mel model always sees one zero-padded 15 s window.
    const platform::Model& mel = models_.melSpectrogram;
    MultiArray::Shape audioShape = {static_cast<std::size_t>(maxModelSamples)};
    MultiArrayDataType audioType = MultiArrayDataType::float32;
    const auto& inputs = mel.modelDescription().inputs;
    // The model's declared input decides the array's rank and precision; without a declared
    // constraint a flat float32 array is used.
    if (auto audio = inputs.find("audio"); audio != inputs.end() && audio->second.multiArrayConstraint) {
        if (audio->second.multiArrayConstraint->shape.size() == 2) audioShape = {1, static_cast<std::size_t>(maxModelSamples)};
        if (audio->second.multiArrayConstraint->dataType == MultiArrayDataType::float16)
            audioType = MultiArrayDataType::float16;
    }
    auto audioArray = MultiArray::make(audioShape, audioType);
    // Samples beyond one window are ignored here, so longer audio has to go through
    // computeLogProbsChunked.
    const int valid = static_cast<int>(std::min<std::size_t>(audioSamples.size(), maxModelSamples));
    platform::writeFloats(*audioArray, audioSamples.first(static_cast<std::size_t>(valid)));

    auto melOutputs = compatPrediction(mel, platform::DictionaryFeatureProvider(
                                                {{"audio", audioArray}, {"audio_length", int32Scalar(valid)}}));
    auto features = melOutputs.featureValue("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    // The model's own mel_length is preferred and the last feature dimension is the substitute,
    // but a four-dimensional array overrides both.
    std::optional<std::int64_t> melLength;
    if (auto length = melOutputs.featureValue("mel_length"); length && length->count() > 0) {
        std::int32_t first = 0;
        platform::readInt32s(*length, std::span(&first, 1));
        melLength = first;
    } else if (!features->shape().empty()) {
        melLength = static_cast<std::int64_t>(features->shape().back());
    }
    // A four-dimensional feature array carries its frame count in dimension 2.
    if (features->shape().size() == 4) melLength = static_cast<std::int64_t>(features->shape()[2]);
    // The upper bound protects the narrowing to 32 bits in the encoder input below.
    if (!melLength || *melLength < 1 || *melLength > INT32_MAX)
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    platform::DictionaryFeatureProvider::Features encoderInputs = {
        {"melspectrogram_features", features}, {"mel_length", int32Scalar(static_cast<std::int32_t>(*melLength))}};
    auto one = MultiArray::make({1, 1, 1, 1}, MultiArrayDataType::float16);
    one->setValue(0, 1.0);
    encoderInputs.emplace("input_1", one);
    auto encoderOutputs = compatPrediction(models_.encoder, platform::DictionaryFeatureProvider(std::move(encoderInputs)));

    // Whichever head is found goes through the same softmax in makeLogProbs.
    auto output = encoderOutputs.featureValue("ctc_head_raw_output");
    if (!output) output = encoderOutputs.featureValue("ctc_head_output");
    if (!output)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    // Has to precede makeLogProbs, which reads dimension 3 of any array that is not rank 3.
    if (output->shape().size() != 3 && output->shape().size() != 4)
        throw ASRError::processingFailed("Unexpected CTC output rank: " + platform::shapeText(output->shape()));

    CtcLogProbMatrix logProbs = trimLogProbs(makeLogProbs(*output, temperature_, blankBias_, blankId_), valid);
    const int rows = static_cast<int>(logProbs.size());
    // Uses the real samples and the trimmed rows, not the padded window: 3 s of audio left with 38
    // rows gives about 0.079 s per row. No rows gives 0, which the chunked path treats as failure.
    const double frameDuration = rows == 0 ? 0.0 : static_cast<double>(valid) / rows / sampleRate;
    return {std::move(logProbs), frameDuration, rows, valid};
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(std::span<const float> audioSamples) const {
    const std::size_t total = audioSamples.size();
    const std::size_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> chunks;
    for (std::size_t start = 0;; start += stride) {
        const std::size_t end = std::min(total, start + maxModelSamples);
        chunks.push_back(computeWithStagedModels(audioSamples.subspan(start, end - start)));
        // Stopping once a window reaches the end avoids a further chunk made only of overlap. With
        // a window of 100, an overlap of 20 and 200 samples, the chunks are 0 to 100, 80 to 180
        // and 160 to 200.
        if (start + maxModelSamples >= total) break;
    }
    // The duration is a divisor below, and the negated test rejects NaN as well as 0.
    if (chunks.empty() || !(chunks.front().frameDuration > 0)) return {};

    const double frameDuration = chunks.front().frameDuration;
    // Converts the overlap from samples to seconds to rows and rounds down: 2 s at 0.075 s per row
    // gives 26 rows. The first chunk's duration is applied to the whole stitched matrix.
    const auto overlap = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration);
    CtcLogProbMatrix stitched = std::move(chunks.front().logProbs);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        CtcLogProbMatrix& rows = chunks[i].logProbs;
        if (rows.empty()) continue;
        // A short last chunk can have fewer rows than the overlap.
        const std::size_t shared = std::min({rows.size(), stitched.size(), overlap});
        // The tail of the stitched matrix and the head of the new chunk cover the same audio, so
        // they are averaged and only the rest is appended. With 100 rows so far, 60 new ones and
        // an overlap of 10, rows 90 to 99 are averaged and the total becomes 150.
        for (std::size_t j = 0; j < shared; ++j) logMeanInto(stitched[stitched.size() - shared + j], rows[j]);
        for (std::size_t j = shared; j < rows.size(); ++j) stitched.push_back(std::move(rows[j]));
    }
    // The size is read before the return statement moves the matrix away.
    const int frames = static_cast<int>(stitched.size());
    return {std::move(stitched), frameDuration, frames, static_cast<int>(total)};
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::termLoop(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    std::vector<KeywordDetection> detections;
    const int frames = static_cast<int>(logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        // Length is counted in grapheme clusters, so a letter with a combining accent counts as
        // one.
        if (static_cast<long>(platform::graphemeClusters(term.text).size()) < customVocabulary.minTermLength) continue;
        // The general token ids step in only when the CTC ids are absent. A CTC list that is
        // present but empty does not fall back, and the next line skips the term.
        const std::optional<std::vector<int>>& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const float threshold = ContextBiasingConstants::spotterThreshold(minScore, tokens->size());
        for (const CtcSpot& spot : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId_)) {
            // A term adds one detection for each separate spot, so the list is grouped by term and
            // not ordered by time. The end frame is exclusive: frames 10 to 14 at 0.08 s run from
            // 0.8 s to 1.12 s.
            detections.push_back({term, spot.score, frames, spot.startFrame, spot.endFrame,
                                  spot.startFrame * frameDuration, spot.endFrame * frameDuration});
        }
    }
    return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Audio of exactly one window still takes the single pass.
    CtcLogProbResult result = audioSamples.size() > static_cast<std::size_t>(maxModelSamples)
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples);
    if (result.logProbs.empty()) return {};
    // The search has to finish before the matrix is moved into the result.
    auto detections = termLoop(result.logProbs, result.frameDuration, customVocabulary, minScore);
    return {std::move(detections), std::move(result.logProbs), result.frameDuration, result.totalFrames};
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbMatrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (logProbs.empty()) return {};
    // No model runs here. The frame duration affects only the reported times, not which spots are
    // found or how they score.
    return {termLoop(logProbs, frameDuration, customVocabulary, minScore), logProbs, frameDuration,
            static_cast<int>(logProbs.size())};
}

CtcSpot CtcKeywordSpotter::ctcWordSpotConstrained(const CtcLogProbMatrix& logProbs,
                                                  const std::vector<int>& keywordTokens, int searchStartFrame,
                                                  int searchEndFrame) const {
    // Supplies the blank id fixed at construction, so this search and termLoop treat the same
    // column as blank.
    return CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, keywordTokens, searchStartFrame, searchEndFrame, blankId_);
}

}  // namespace sonavel
