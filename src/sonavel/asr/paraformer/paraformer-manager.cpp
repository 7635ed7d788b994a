/*
 * Runs an utterance through the preprocessor, encoder, weight predictor and decoder, and turns the
 * decoder's scores into text or timed segments. recognise() does the model work for both public
 * paths and checks each output's size before reading it. It returns the logits together with the
 * frame weights, which the timed path needs again to place the pieces. The span overloads take the
 * lock and hold it until their result is ready. The path overloads convert the file first and then
 * call them.
 */
#include "sonavel/asr/paraformer/paraformer-manager.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/paraformer/paraformer-cif.hpp"
#include "sonavel/asr/parakeet/ctc/ctc-decoding.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/logits-argmax.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Arrays = platform::DictionaryFeatureProvider::Features;
using namespace ParaformerConfig;

const AppLogger& logger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

std::shared_ptr<MultiArray> int32Scalar(std::size_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = std::int32_t(value);
    return array;
}

// The inputs are handed over by value and moved into the provider. A missing output becomes an
// ASRError here, so callers can use the result without a null check.
std::shared_ptr<MultiArray> runModel(const platform::Model& model, Arrays inputs, std::string_view output,
                                     std::string_view missingMessage) {
    auto outputs = compatPrediction(model, platform::DictionaryFeatureProvider(std::move(inputs)));
    auto value = outputs.featureValue(output);
    if (!value) throw ASRError::processingFailed(std::string(missingMessage));
    return value;
}

// Fails unless the array is [batch >= 1, at least frames, width], or of any width (at least
// one value) when width is none.
void requireRows(const MultiArray& array, std::string_view what, std::size_t frames, std::optional<std::size_t> width,
                 std::string_view expected) {
    const auto& shape = array.shape();
    // The rank is tested first, since the later conditions index three dimensions. Larger batches
    // and extra frames pass, because the readers take values from the front of the array.
    const bool fits = shape.size() == 3 && shape[0] >= 1 && shape[1] >= frames && shape[2] >= 1 &&
                      (!width || shape[2] == *width);
    if (!fits) {
        throw ASRError::processingFailed(
            fmt::format("Paraformer {} has shape {}, expected {}", what, platform::shapeText(shape), expected));
    }
}

// Scales samples from ±1 to the range of 16-bit integers, so 0.5 becomes 16384.
std::vector<float> sampleWaveform(std::span<const float> audio) {
    std::vector<float> scaled(audio.size());
    std::transform(audio.begin(), audio.end(), scaled.begin(), [](float sample) { return sample * waveformScale; });
    return scaled;
}

// Row i of an encoder output [1, frames, 512], widened to 32-bit floats.
std::vector<std::vector<float>> rows(const MultiArray& encOut, std::size_t count, std::size_t dim) {
    std::vector<std::vector<float>> result(count, std::vector<float>(dim));
    // Row i starts at value i × dim of the first batch entry. The count must already have been
    // checked against the array's shape.
    for (std::size_t i = 0; i < count; ++i) platform::readFloats(encOut, result[i], i * dim);
    return result;
}

// A zero-filled float32 [1, slots, 512] holding the rows in its first slots.
std::shared_ptr<MultiArray> rowArray(const std::vector<std::vector<float>>& values, std::size_t slots) {
    auto array = MultiArray::make({1, slots, std::size_t(encoderDim)}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) platform::writeFloats(*array, values[i], i * std::size_t(encoderDim));
    return array;
}

}  // namespace

// What the decoder made of one utterance.
struct ParaformerManager::Decoded {
    std::shared_ptr<MultiArray> logits;  // null when no token fired
    std::size_t tokenCount = 0;
    std::vector<float> alphas;  // one per feature frame used
};

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

ParaformerManager ParaformerManager::load(ParaformerPrecision precision, const DownloadProgressHandler& progressHandler,
                                          const TransferContext& context,
                                          const platform::FolderEnvironment& environment) {
    return ParaformerManager(ParaformerModels::downloadAndLoad(precision, progressHandler, context, environment));
}

// Takes no lock itself, so the public methods must hold lock_ around the call. A result with
// tokenCount 0 has null logits, and callers have to test for that before dereferencing them.
ParaformerManager::Decoded ParaformerManager::recognise(std::span<const float> audio) const {
    // Front end.
    auto waveform = MultiArray::make({1, audio.size()}, MultiArrayDataType::float32);
    platform::writeFloats(*waveform, sampleWaveform(audio));
    const auto features = runModel(models_.preprocessor, {{"waveform", waveform}}, "features",
                                   "Paraformer preprocessor produced no `features`");
    // A minimum of 0 lets an output without frames through. It then yields no token, since the
    // tail weight of 0.45 alone does not reach the threshold.
    requireRows(*features, "preprocessor `features`", 0, std::size_t(featureDim), "[1, frames, 560]");
    std::size_t frames = features->shape()[1];
    // The decoder's encoder input has 512 slots, so later frames could not be passed on. After
    // this cut the bucket is at most 512, and the larger ones are not chosen here.
    if (frames > std::size_t(decoderEncFrames)) {
        logger().warning(fmt::format("audio too long ({} frames); truncating to {}", frames, decoderEncFrames));
        frames = std::size_t(decoderEncFrames);
    }
    const auto bucket = std::size_t(pickEncoderBucket(std::int64_t(frames)));

    // Encoder over the first frames, zeros after them.
    auto speech = MultiArray::make({1, bucket, std::size_t(featureDim)}, MultiArrayDataType::float32);
    // Features are stored frame after frame, so the first frames × 560 values are exactly the
    // frames kept. With 300 frames they fill the start of a 512-frame input, and speech_lengths
    // carries the 300.
    platform::writeFloats(*speech, platform::readFloats(*features, frames * std::size_t(featureDim)));
    const auto encOut = runModel(models_.encoder, {{"speech", speech}, {"speech_lengths", int32Scalar(frames)}},
                                 "enc_out", "Paraformer encoder produced no `enc_out`");
    requireRows(*encOut, "encoder `enc_out`", frames, std::size_t(encoderDim),
                fmt::format("[1, at least {}, 512]", frames));

    const auto alphaArray =
        runModel(models_.cifAlphas, {{"enc_out", encOut}}, "alphas", "Paraformer CifAlphas produced no `alphas`");
    // Checks the total number of values and not the shape, as the weights are read as one flat
    // run.
    if (alphaArray->count() < frames) {
        throw ASRError::processingFailed(
            fmt::format("Paraformer CifAlphas `alphas` holds {} values, expected {}", alphaArray->count(), frames));
    }
    Decoded decoded;
    decoded.alphas = platform::readFloats(*alphaArray, frames);

    // Only the real frames are taken from the encoder output, so rows that stem from the padding
    // add nothing to an embedding.
    const auto encRows = rows(*encOut, frames, std::size_t(encoderDim));
    auto embeds = ParaformerCif::integrateAndFireWithFireFrames(encRows, decoded.alphas).embeds;
    // Tokens beyond the decoder's 128 slots are dropped from the end, which loses the last part of
    // a very dense utterance.
    if (embeds.size() > std::size_t(decoderMaxTokens)) embeds.resize(std::size_t(decoderMaxTokens));
    decoded.tokenCount = embeds.size();
    if (decoded.tokenCount == 0) return decoded;

    // Both inputs have fixed sizes whatever bucket the encoder used. elen and tn tell how many of
    // their leading slots are filled.
    decoded.logits = runModel(models_.decoder,
                              {{"enc", rowArray(encRows, std::size_t(decoderEncFrames))},
                               {"elen", int32Scalar(frames)},
                               {"ac", rowArray(embeds, std::size_t(decoderMaxTokens))},
                               {"tn", int32Scalar(decoded.tokenCount)}},
                              "logits", "Paraformer decoder produced no `logits`");
    // The vocabulary width is left open, as it is not known here. The row count must cover the
    // tokens, because the argmax reads that many.
    requireRows(*decoded.logits, "decoder `logits`", decoded.tokenCount, std::nullopt,
                fmt::format("[1, at least {}, vocabulary]", decoded.tokenCount));
    return decoded;
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const auto decoded = recognise(audio);
    if (decoded.tokenCount == 0) return "";
    std::vector<int> ids;
    // Limited to tokenCount rows, so the scores of empty token slots do not become text.
    for (const int id : LogitsArgmax::argmaxPerFrame(*decoded.logits, decoded.tokenCount)) {
        if (id != blankId && id != sosId && id != eosId) ids.push_back(id);
    }
    // Continuation marks stay on this path: only the timed one joins pieces.
    return decodeCtcTokenIds(ids, models_.vocabulary);
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is converted before the lock is taken, so a slow read does not block other callers.
    // Locking here as well would deadlock, since the overload called locks the same non-recursive
    // mutex.
    return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const auto decoded = recognise(audio);
    if (decoded.tokenCount == 0) return {};
    const auto ids = LogitsArgmax::argmaxPerFrame(*decoded.logits, decoded.tokenCount);
    // Special ids are not filtered here because segments() skips them itself. The audio is passed
    // unscaled, which matters because the loudness floor used there is an absolute value.
    return ParaformerTimestamps::segments(ids, models_.vocabulary, decoded.alphas, audio);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    return transcribeWithTimestamps(AudioConverter().resampleAudioFile(audioURL));
}

}  // namespace sonavel
