/*
 * Runs one text through four models in a fixed order and returns the trimmed audio. Small helpers
 * build the input arrays, run a stage and fetch its named output, turning standard exceptions into
 * errors that name the stage or the tensor. The order in infer follows the data: durations set the
 * latent length, the length picks the estimator, and the estimator sets the padding. The working
 * arrays are locals of the call; the members it shares with other calls are the model store, the
 * text processor and the random source.
 */
#include "sonavel/tts/supertonic3/supertonic3-synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-latent-sampler.hpp"
#include "sonavel/tts/supertonic3/supertonic3-multi-array.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using Features = platform::DictionaryFeatureProvider::Features;

// The builders' errors as the synthesizer reports them: the shape it wanted and what it had.
template <typename Value, typename Build>
std::shared_ptr<MultiArray> tensor(const std::vector<Value>& values, const MultiArray::Shape& shape, Build build) {
    try {
        return build(std::span<const Value>(values), shape);
    } catch (const std::exception& error) {
        // With 100 values for a shape of [1, 8, 16] the message holds the wanted shape, len=100
        // and the builder's own reason.
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3MultiArray::shapeText(shape),
                                                   fmt::format("len={} ({})", values.size(), error.what()));
    }
}

std::shared_ptr<MultiArray> floatTensor(const std::vector<float>& values, const MultiArray::Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeFloat32);
}

std::shared_ptr<MultiArray> intTensor(const std::vector<std::int32_t>& values, const MultiArray::Shape& shape) {
    return tensor(values, shape, Supertonic3MultiArray::makeInt32);
}

// [1] and the style's dims without their first entry.
MultiArray::Shape styleShape(const std::vector<std::int64_t>& dims) {
    // The leading 1 is the batch of one text, whatever the style file says: dims {4, 8, 16} give
    // {1, 8, 16}. A negative dim becomes 0, because a plain cast to size_t would wrap it to a huge
    // number.
    MultiArray::Shape shape{1};
    for (std::size_t i = 1; i < dims.size(); ++i) shape.push_back(static_cast<std::size_t>(std::max<std::int64_t>(dims[i], 0)));
    return shape;
}

// inputs is taken by value and moved into the provider, so the arrays are shared by pointer and
// can be passed to several stages.
platform::DictionaryFeatureProvider predict(const char* stage, const platform::Model& model, Features inputs) {
    try {
        return model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

std::shared_ptr<MultiArray> output(const char* stage, const platform::FeatureProvider& outputs, const char* name) {
    auto value = outputs.featureValue(name);
    // Callers dereference the result at once, so an absent output has to stop here.
    if (!value) throw Supertonic3Error::inferenceFailed(stage, fmt::format("missing '{}' output", name));
    return value;
}

std::int32_t saturated(std::int64_t id) {
    // Clamping keeps the sign and order of an id too large for the model's 32-bit input:
    // 3000000000 becomes 2147483647, where a bare cast would give -1294967296.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The predicted durations after the speed. A value that is not finite, or whose samples would
// not fit a 64-bit count, has no latent length.
std::vector<float> scaledDurations(const std::vector<float>& predicted, float speed, std::int64_t sampleRate) {
    // The comparison is false for a NaN speed and so selects 0.05; std::max(speed, 0.05f) would
    // hand the NaN back.
    const float divisor = speed > 0.05f ? speed : 0.05f;
    std::vector<float> durations;
    for (const float raw : predicted) {
        if (!std::isfinite(raw)) throw Supertonic3Error::inferenceFailed("duration_predictor", fmt::format("predicted duration {} is not finite", floatText(raw)));
        // A raw 3.0 s at speed 1.5 gives 2.0 s. Zero and negative predictions are lifted to 0.05
        // s.
        const float duration = std::max(raw / divisor, 0.05f);
        // Written as a negated less-than so that an infinity from the division, or a NaN, fails
        // too. infer later converts this same product to int64, which is undefined outside that
        // range.
        if (!(std::fabs(duration * static_cast<float>(sampleRate)) < 0x1p63f)) {
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    fmt::format("predicted duration {} s exceeds the sample count range", floatText(duration)));
        }
        durations.push_back(duration);
    }
    return durations;
}

// Row c of the [1, C, from] latent cut or zero-padded to `to` frames.
std::vector<float> resizedRows(const std::vector<float>& latent, std::size_t channels, std::size_t from, std::size_t to) {
    // Rows lie one after another, so a plain resize would shift all but the first. With 2 channels
    // going from 3 to 5 frames, values 3 to 5 move to 5 to 7, and the two places after each row
    // stay 0.
    std::vector<float> rows(channels * to, 0.0f);
    const std::size_t kept = std::min(from, to);
    for (std::size_t c = 0; c < channels; ++c) {
        std::copy_n(latent.begin() + static_cast<std::ptrdiff_t>(c * from), kept, rows.begin() + static_cast<std::ptrdiff_t>(c * to));
    }
    return rows;
}

}  // namespace

// store must not be null: infer dereferences it without a test.
Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                                               UniformSource rng)
    : store_(std::move(store)), processor_(std::move(processor)), rng_(std::move(rng)) {}

void Supertonic3Synthesizer::requireValidSteps(int totalSteps) {
    // Zero is allowed: the refinement loop is then skipped and the vocoder receives the unrefined
    // noise.
    if (totalSteps < 0) throw Supertonic3Error::invalidTensorShape("totalSteps", "a step count of at least 0", std::to_string(totalSteps));
}

std::shared_ptr<MultiArray> Supertonic3Synthesizer::reshape(std::shared_ptr<MultiArray> array, const MultiArray::Shape& shape) {
    std::size_t product = 1;
    for (const std::size_t dim : shape) product *= dim;
    if (product != array->count()) {
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3MultiArray::shapeText(shape), fmt::format("count={}", array->count()));
    }
    // Returning the same pointer saves a copy on each refinement step; the caller then shares the
    // array with the model's output.
    if (array->shape() == shape && array->dataType() == platform::MultiArrayDataType::float32) return array;
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(*array), shape);
}

Supertonic3SynthesisResult Supertonic3Synthesizer::infer(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                                                         int totalSteps, float speed) const {
    requireValidSteps(totalSteps);
    const std::vector<std::string> texts{std::string(text)};
    const std::vector<std::string> languages{std::string(language)};
    const auto encoded = processor_.encode(texts, languages);
    // Row 0 of both lists is read below, so neither may be empty.
    if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();

    std::vector<std::int32_t> ids;
    for (const std::int64_t id : encoded.ids[0]) ids.push_back(saturated(id));
    // This is the fixed row width of 128, not the length of the text; text_mask tells the models
    // where the text ends.
    const std::size_t textLength = ids.size();
    const auto textIds = intTensor(ids, {1, textLength});
    const auto textMask = floatTensor(encoded.mask[0], {1, 1, encoded.mask[0].size()});
    const auto styleTtl = floatTensor(style.ttlValues, styleShape(style.ttlDims));
    const auto styleDp = floatTensor(style.dpValues, styleShape(style.dpDims));

    const Supertonic3Config config = store_->config();
    const auto predicted = predict("duration_predictor", store_->durationPredictor(),
                                   {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    // Speed enters here and nowhere else. The models are not told of it; a smaller duration leads
    // to a shorter latent and an earlier cut of the samples.
    const auto durations =
        scaledDurations(Supertonic3MultiArray::extractFloats(*output("duration_predictor", predicted, "duration")), speed, config.ae.sampleRate);

    const auto encodedText = predict("text_encoder", store_->textEncoder(), {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const auto textEmb = output("text_encoder", encodedText, "text_emb");

    auto noise = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                             config.ttl.chunkCompressFactor, config.ttl.latentDim, rng_);
    const std::size_t channels = noise.channels;
    const std::size_t frames = noise.length;
    // The choice needs the frame count, so it cannot come before the noise is drawn. paddedLength
    // is expected to be at least frames, since the noise is only widened to it.
    const auto estimator = store_->vectorEstimator(static_cast<std::int64_t>(frames));
    const auto padded = static_cast<std::size_t>(estimator.paddedLength);
    if (padded > frames) {
        // With 100 frames and a padded length of 128, each channel gains 28 zeros. The mask grows
        // by 28 zeros as well, which marks those frames as padding.
        noise.noisyLatent = resizedRows(noise.noisyLatent, channels, frames, padded);
        noise.latentMask.resize(padded, 0.0f);
    }
    const MultiArray::Shape latentShape{1, channels, padded};
    auto latent = floatTensor(noise.noisyLatent, latentShape);
    const auto latentMask = floatTensor(noise.latentMask, {1, 1, padded});
    const auto totalStep = floatTensor({static_cast<float>(totalSteps)}, {1});
    // Each pass feeds on the latent of the pass before. For totalSteps 5, current_step runs 0, 1,
    // 2, 3, 4 while total_step stays 5.
    for (int step = 0; step < totalSteps; ++step) {
        const auto refined = predict("vector_estimator", estimator.model,
                                     {{"noisy_latent", latent},
                                      {"text_emb", textEmb},
                                      {"style_ttl", styleTtl},
                                      {"latent_mask", latentMask},
                                      {"text_mask", textMask},
                                      {"current_step", floatTensor({static_cast<float>(step)}, {1})},
                                      {"total_step", totalStep}});
        // Brings the output back to float32 in latentShape, so the next pass and the code after
        // the loop can rely on one layout.
        latent = reshape(output("vector_estimator", refined, "denoised_latent"), latentShape);
    }
    // The padding goes before the vocoder runs, or it would be voiced as extra sound.
    if (padded > frames) {
        latent = floatTensor(resizedRows(Supertonic3MultiArray::extractFloats(*latent), channels, padded, frames), {1, channels, frames});
    }

    const auto voiced = predict("vocoder", store_->vocoder(), {{"latent", latent}});
    auto samples = Supertonic3MultiArray::extractFloats(*output("vocoder", voiced, "wav"));

    const float duration = durations.empty() ? 0.0f : durations.front();
    // At 44100 Hz, 1.5 s allows 66150 samples. The minimum keeps resize from lengthening a shorter
    // output with silence.
    const auto spoken = std::min(static_cast<std::int64_t>(samples.size()), static_cast<std::int64_t>(duration * static_cast<float>(config.ae.sampleRate)));
    // A count of 0, as when no duration was predicted, leaves the samples uncut.
    if (spoken >= 1) samples.resize(static_cast<std::size_t>(spoken));
    return {std::move(samples), duration};
}

}  // namespace sonavel
