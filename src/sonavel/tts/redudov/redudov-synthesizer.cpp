/*
 * Maps phoneme scalars to token ids and renders one chunk of tokens as audio through two models.
 * The encoder gives statistics and a log duration per token; durations() turns the latter into
 * whole frames, whose sum picks the frame bucket of the second model. Between the two, each
 * token's statistics are repeated over its frames and mixed with seeded noise. Both models take
 * fixed sizes, so inputs are padded and masked, and the surplus audio is cut off before the fade.
 * Nothing in the synthesizer changes during a call; loaded models live in the shared store.
 */
#include "sonavel/tts/redudov/redudov-synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/redudov/redudov-error.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"

namespace sonavel {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace RedudovSymbols {

// A symbol's position is its id, so the order of the parts is part of the contract with the
// models: inserting or moving a symbol shifts the ids after it. The pad comes first to get id 0,
// the value used for filling below.
const std::vector<char32_t>& symbols() {
    static const std::vector<char32_t> table = [] {
        std::vector<char32_t> all{U'_'};
        for (const std::string_view part : {StyleTTS2TextCleaner::punctuation, StyleTTS2TextCleaner::letters, StyleTTS2TextCleaner::ipaLetters}) {
            const auto scalars = platform::toScalars(part);
            all.insert(all.end(), scalars.begin(), scalars.end());
        }
        return all;
    }();
    return table;
}

const std::unordered_map<char32_t, std::int32_t>& scalarToID() {
    static const std::unordered_map<char32_t, std::int32_t> table = [] {
        std::unordered_map<char32_t, std::int32_t> ids;
        const auto& all = symbols();
        // Assignment overwrites an earlier entry; an insert would keep the first position and give
        // the repeated symbol another id.
        for (std::size_t i = 0; i < all.size(); ++i) ids[all[i]] = static_cast<std::int32_t>(i);  // the later position wins
        return ids;
    }();
    return table;
}

std::vector<std::int32_t> sequence(std::string_view text) {
    std::vector<std::int32_t> ids;
    const auto& table = scalarToID();
    for (const char32_t scalar : platform::toScalars(text)) {
        if (const auto found = table.find(scalar); found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

// Ids land on the odd positions of a zero-filled list: {5, 9} becomes {0, 5, 0, 9, 0}. Empty input
// gives {0}, which the manager recognises by its size of one.
std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids) {
    std::vector<std::int32_t> out(2 * ids.size() + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) out[2 * i + 1] = ids[i];
    return out;
}

}  // namespace RedudovSymbols

namespace {

// Building the feature provider is inside the try too, so bad inputs and a failing model both
// surface as predictionFailed.
platform::DictionaryFeatureProvider predict(const platform::Model& model, platform::DictionaryFeatureProvider::Features inputs) {
    try {
        return model.prediction(platform::DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw RedudovError::predictionFailed(error.what());
    }
}

// The output as floats in row-major order, at least minimum of them.
std::vector<float> floats(const platform::FeatureProvider& outputs, const std::string& name, std::size_t minimum) {
    const auto value = outputs.featureValue(name);
    if (!value) throw RedudovError::predictionFailed("missing output '" + name + "'");
    if (value->dataType() == MultiArrayDataType::int32) throw RedudovError::predictionFailed("unsupported dtype for '" + name + "'");
    // The callers index the result without further checks, so the minimum they pass has to cover
    // the highest index they read.
    if (value->count() < minimum) {
        throw RedudovError::predictionFailed(fmt::format("output '{}' holds {} values, expected at least {}", name, value->count(), minimum));
    }
    return platform::readFloats(*value);
}

// The product of the shape's dimensions must equal the number of values, as it does for the token
// mask, the latent and the frame mask.
std::shared_ptr<MultiArray> floatArray(const std::vector<float>& values, MultiArray::Shape shape) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    platform::writeFloats(*array, values);
    return array;
}

}  // namespace

RedudovSynthesizer::RedudovSynthesizer(std::shared_ptr<RedudovModelStore> store, RedudovVariant variant)
    : store_(std::move(store)), variant_(variant) {}

// Expects logw to hold at least tokens values; synthesize() ensures it through the minimum it asks
// of the output. The finiteness test on speed is needed besides the comparison, because NaN is not
// <= 0.
std::vector<long long> RedudovSynthesizer::durations(std::span<const float> logw, std::size_t tokens, float speed) {
    if (!std::isfinite(speed) || speed <= 0.0f) {
        throw RedudovError::inputProcessingFailed("speed must be positive and finite, got " + floatText(speed));
    }
    std::vector<long long> frames(tokens);
    for (std::size_t i = 0; i < tokens; ++i) {
        if (!std::isfinite(logw[i])) {
            throw RedudovError::inputProcessingFailed(fmt::format("log duration {} of token {} is not finite", floatText(logw[i]), i));
        }
        // Rounding up gives even a very short token one frame, unless the exponential underflows
        // to zero. A log duration of 1 is e = 2.72, so 3 frames at speed 1, and 1.36, so 2 frames,
        // at speed 2.
        const float duration = std::ceil((1.0f / speed) * std::exp(logw[i]));
        // Anything past the largest bucket fails as an overflow; the cap keeps the sum of 512
        // counts within 64 bits however large the quotient.
        constexpr float cap = 1e15f;
        // A finite log duration such as 100 still overflows the float exponential to infinity, and
        // converting that to an integer would be undefined; the clamp comes first for this reason.
        frames[i] = static_cast<long long>(std::clamp(duration, 0.0f, cap));
    }
    return frames;
}

void RedudovSynthesizer::edgeFade(std::vector<float>& samples) {
    const std::size_t m = samples.size();
    if (m < 2) return;
    const auto fadeSamples = static_cast<std::size_t>(RedudovConstants::edgeFadeMs * RedudovConstants::sampleRate / 1000.0);
    // The halves must not overlap, or middle samples would be scaled twice. With 120 fade samples,
    // an output of 100 fades 50 from each side.
    const std::size_t length = m < 2 * fadeSamples ? m / 2 : fadeSamples;
    for (std::size_t i = 0; i < length; ++i) {
        // The gain starts at 0, so the outermost samples become silent, and ends one step short of
        // 1, where the untouched part begins.
        const float gain = static_cast<float>(i) / static_cast<float>(length);
        samples[i] *= gain;
        samples[m - 1 - i] *= gain;
    }
}

std::vector<float> RedudovSynthesizer::synthesize(std::span<const std::int32_t> tokens, float noiseScale, float speed,
                                                  std::uint64_t noiseSeed) const {
    using RedudovConstants::encoderTokens;
    const std::size_t n = tokens.size();
    // The upper bound protects the padding below: resize() would silently cut a longer list and
    // the mask fill would run past its end.
    if (n == 0 || n > encoderTokens) {
        throw RedudovError::inputProcessingFailed(fmt::format("token count {} out of range (1...{})", n, encoderTokens));
    }
    std::vector<std::int32_t> ids(tokens.begin(), tokens.end());
    // The filler has the same id as the blank, so only the mask tells the encoder where the real
    // tokens stop.
    ids.resize(encoderTokens, 0);
    std::vector<float> mask(encoderTokens, 0.0f);
    std::fill_n(mask.begin(), n, 1.0f);
    auto idArray = MultiArray::make({1, encoderTokens}, MultiArrayDataType::int32, false, platform::MultiArrayLayout::dense);
    platform::writeInt32s(*idArray, ids);

    const std::size_t channels = RedudovConstants::interChannels(variant_);
    const auto encoded = predict(store_->encoder(), {{"tokens", idArray}, {"x_mask", floatArray(mask, {1, 1, encoderTokens})}});
    // Values lie channel by channel, 512 tokens apart, hence the index k * encoderTokens + j
    // further down. The full block is required even for a short chunk because channel k starts
    // behind all the padding of those before it.
    const auto mean = floats(encoded, "m_p", channels * encoderTokens);
    const auto logDeviation = floats(encoded, "logs_p", channels * encoderTokens);
    const auto logw = floats(encoded, "logw", n);

    const auto frames = durations(logw, n, speed);
    long long total = 0;
    for (const long long d : frames) total += d;
    if (total < 1) throw RedudovError::inputProcessingFailed("predicted zero total duration");
    // Tested before the store is asked, so an overlong chunk costs no model load. The bucket then
    // holds at least total frames, which keeps the mask and latent writes in range.
    if (total > RedudovConstants::maxFrames) throw RedudovError::durationOverflow(total, RedudovConstants::maxFrames);
    const auto [bucketModel, bucket] = store_->synthesizer(total);
    const auto t = static_cast<std::size_t>(bucket);

    // Frames from total up to the bucket's end stay zero and are masked out.
    std::vector<float> latent(channels * t, 0.0f);
    std::vector<float> frameMask(t, 0.0f);
    std::fill_n(frameMask.begin(), static_cast<std::size_t>(total), 1.0f);
    // One value is drawn per channel within each frame. Swapping these loops, or skipping draws,
    // would change the audio produced by a given seed.
    PairedGaussianNoise noise(noiseSeed, PairedGaussianNoise::redudovTwoPi);
    std::size_t frame = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // frame runs on across tokens: durations of 2 and 3 put the first token in frames 0 and 1
        // and the second in 2 to 4, ending at total.
        for (long long repeat = 0; repeat < frames[j]; ++repeat, ++frame) {
            for (std::size_t k = 0; k < channels; ++k) {
                const float g = noise.next();
                // The deviation is predicted as a logarithm, hence the exponential. A noise scale
                // of 0 leaves the mean alone when that exponential is finite.
                latent[k * t + frame] = mean[k * encoderTokens + j] + noiseScale * (g * std::exp(logDeviation[k * encoderTokens + j]));
            }
        }
    }

    const auto rendered = predict(bucketModel, {{"z_p", floatArray(latent, {1, channels, t})}, {"y_mask", floatArray(frameMask, {1, 1, t})}});
    auto audio = floats(rendered, "audio", 0);
    const auto spoken = static_cast<std::size_t>(total) * RedudovConstants::hopLength;
    // The part behind the predicted frames belongs to bucket padding: 100 frames keep 25600
    // samples. Shorter output is left at its length. The cut precedes the fade so that the fade
    // falls on the real end.
    if (audio.size() > spoken) audio.resize(spoken);
    edgeFade(audio);
    for (float& sample : audio) sample = std::clamp(sample, -1.0f, 1.0f);
    return audio;
}

}  // namespace sonavel
