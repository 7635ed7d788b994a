/*
 * Turns one run of token ids into samples with two model calls. The text model's durations become
 * whole frame counts, its two feature tracks are repeated by those counts, and the acoustic model
 * renders them together with seeded noise. The counts tie the steps together: their sum sets the
 * length of both tracks, of the noise and of the audio read back. Failing predictions and outputs
 * of an unexpected form are turned into predictionFailed on the way.
 */
#include "sonavel/tts/dadedid/dadedid-synthesizer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/dadedid/dadedid-error.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel::DadedidSynthesizer {
namespace {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

DictionaryFeatureProvider predict(const platform::Model& model, DictionaryFeatureProvider::Features inputs) {
    try {
        return model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw DadedidError::predictionFailed(error.what());
    }
}

// C × T floats of an output whose shape ends with T, read through its last two strides.
std::vector<float> readChannelsByTime(const platform::FeatureProvider& outputs, const std::string& name, std::size_t channels,
                                      std::size_t time) {
    const auto value = outputs.featureValue(name);
    if (!value) throw DadedidError::predictionFailed("missing output '" + name + "'");
    if (value->dataType() != MultiArrayDataType::float32) throw DadedidError::predictionFailed("output '" + name + "' is not float32");
    const auto& shape = value->shape();
    std::size_t product = 1;
    for (const std::size_t dim : shape) product *= dim;
    // Leading dimensions of 1 are accepted, since only the last dimension and the product count:
    // for 1 channel and 5 steps, [5], [1, 5] and [1, 1, 5] all pass.
    if (shape.empty() || shape.back() != time || product != channels * time) {
        throw DadedidError::predictionFailed(
            fmt::format("output '{}' has shape {}, expected {}\u00D7{}", name, platform::shapeText(shape), channels, time));
    }
    const auto& strides = value->strides();
    // The rows of an output may be padded, so positions come from the strides and not from the
    // shape: with 5 steps and a channel stride of 8, channel 1 starts at element 8. A
    // one-dimensional output has no channel stride; 0 serves, as channel 0 is the only one read.
    const std::size_t timeStride = strides.back();
    const std::size_t channelStride = strides.size() > 1 ? strides[strides.size() - 2] : 0;
    const float* data = value->data<float>();
    std::vector<float> out(channels * time);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t t = 0; t < time; ++t) out[c * time + t] = data[c * channelStride + t * timeStride];
    }
    return out;
}

std::shared_ptr<MultiArray> int32Array(const std::vector<std::int32_t>& values, MultiArray::Shape shape) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::int32, false, platform::MultiArrayLayout::dense);
    platform::writeInt32s(*array, values);
    return array;
}

std::shared_ptr<MultiArray> floatArray(const std::vector<float>& values, MultiArray::Shape shape) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    platform::writeFloats(*array, values);
    return array;
}

}  // namespace

std::vector<long long> frameCounts(std::span<const float> durations, float speed) {
    // The largest float below 2^63: the quotients a 64-bit count can hold.
    constexpr float limit = 9.2233715e18f;
    std::vector<long long> counts;
    counts.reserve(durations.size());
    for (std::size_t k = 0; k < durations.size(); ++k) {
        const float quotient = durations[k] / speed;
        // Has to come before the cast below, because converting a float that the integer type
        // cannot hold is undefined behaviour. NaN and infinity are caught here too.
        if (!std::isfinite(quotient) || quotient >= limit || quotient < -limit) {
            throw DadedidError::inputProcessingFailed(fmt::format("duration {} of token {} at speed {} gives {} frames, not a frame count",
                                                                  floatText(durations[k]), k, floatText(speed), floatText(quotient)));
        }
        // In the default rounding mode a duration of 5 at speed 2 gives 2.5 and so 2 frames, while
        // 7 gives 3.5 and so 4. A quotient that rounds to 0 or less is raised to 1, so no token
        // vanishes from the tracks.
        counts.push_back(std::max(1LL, static_cast<long long>(std::nearbyint(quotient))));
    }
    return counts;
}

// Expects channels × counts.size() values in the track and no negative count; frameCounts gives at
// least 1. With two channels, the track 1 2 3 4 and the counts 2 and 1, the result is 1 1 2 3 3 4.
std::vector<float> expand(std::span<const float> track, std::size_t channels, std::span<const long long> counts) {
    const std::size_t tokens = counts.size();
    std::size_t frames = 0;
    for (const long long count : counts) frames += static_cast<std::size_t>(count);
    std::vector<float> out;
    out.reserve(channels * frames);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t k = 0; k < tokens; ++k) out.insert(out.end(), static_cast<std::size_t>(counts[k]), track[c * tokens + k]);
    }
    return out;
}

std::vector<float> noise(std::uint64_t seed, std::size_t count) {
    PairedGaussianNoise source(seed, PairedGaussianNoise::dadedidTwoPi);
    std::vector<float> values(count);
    // The values are drawn in order from one source, so a smaller count gives the beginning of the
    // same run.
    for (float& value : values) value = source.next();
    return values;
}

std::vector<float> synthesize(std::span<const std::int32_t> inputIds, std::optional<DadedidVoice> voice, float speed, std::uint64_t noiseSeed,
                              const platform::Model& text, const platform::Model& acoustic) {
    using namespace DadedidConstants;
    const std::size_t n = inputIds.size();
    if (n < 3 || n > maxTokens) throw DadedidError::inputProcessingFailed(fmt::format("token count {} out of range (3...{})", n, maxTokens));
    // Written as a negation so that NaN, which compares false with everything, is refused as well.
    if (!(speed > 0.0f)) throw DadedidError::inputProcessingFailed("speed must be > 0, got " + floatText(speed));

    DictionaryFeatureProvider::Features textInputs{{"input_ids", int32Array({inputIds.begin(), inputIds.end()}, {1, n})}};
    std::shared_ptr<MultiArray> voiceInput;
    // The voice is optional for both models: without one, neither gets a "voice" input. With one,
    // both are given the same array.
    if (voice) {
        voiceInput = int32Array({position(*voice)}, {1});
        textInputs.emplace("voice", voiceInput);
    }
    const auto encoded = predict(text, std::move(textInputs));
    const auto durations = readChannelsByTime(encoded, "duration", 1, n);
    const auto prosody = readChannelsByTime(encoded, "d", prosodyChannels, n);
    const auto features = readChannelsByTime(encoded, "asr_tok", textChannels, n);

    const auto counts = frameCounts(durations, speed);
    long long total = 0;
    for (const long long count : counts) {
        // A sum that overflows is pinned to the largest value instead of wrapping round, so it
        // still fails the limit check below. Each count is at least 1, so adding more tokens
        // overflows again and the total stays pinned.
        if (__builtin_add_overflow(total, count, &total)) total = std::numeric_limits<long long>::max();
    }
    // Checked before anything is stretched, which bounds the memory used by the tracks and the
    // noise. At 600 samples per frame, counts of 2, 5 and 3 make 10 frames and 6000 samples.
    if (total > maxFrames) throw DadedidError::durationOverflow(total, maxFrames);
    const auto frames = static_cast<std::size_t>(total);

    DictionaryFeatureProvider::Features acousticInputs{
        {"en", floatArray(expand(prosody, prosodyChannels, counts), {1, prosodyChannels, frames})},
        {"asr", floatArray(expand(features, textChannels, counts), {1, textChannels, frames})},
        {"noise", floatArray(noise(noiseSeed, samplesPerFrame * frames), {1, 1, samplesPerFrame * frames})}};
    if (voiceInput) acousticInputs.emplace("voice", voiceInput);
    const auto rendered = predict(acoustic, std::move(acousticInputs));
    // The audio must have exactly as many samples as the noise that went in; another length is an
    // error and is not trimmed.
    return readChannelsByTime(rendered, "audio", 1, samplesPerFrame * frames);
}

}  // namespace sonavel::DadedidSynthesizer
