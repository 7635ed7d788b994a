/*
 * Speaks a text in the voice of a prompt recording. synthesize measures and levels the prompt,
 * turns it into mel frames, estimates the total frame count from the token counts, and encodes
 * prompt and text tokens together. It then walks seeded noise through the decoder along the time
 * schedule and renders the generated frames with a vocoder of fitting width. The solver functions
 * hold the arithmetic and need no model. The store has to be loaded before the call, as its
 * accessors throw otherwise.
 */
#include "sonavel/tts/luxtts/luxtts-synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/luxtts/luxtts-constants.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"
#include "sonavel/tts/luxtts/luxtts-mel-extractor.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {

using namespace LuxTtsConstants;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace LuxTtsSolver {

// Gives the text as many frames per token as the prompt has, divided by speed, and adds the
// prompt's own frames. With 100 prompt frames, 20 prompt tokens and 30 text tokens, speed 1 gives
// 100 + 150 = 250 and speed 2 gives 100 + 75 = 175.
std::optional<long long> featuresLength(long long promptFrames, long long promptTokenCount, long long textTokenCount, double speed) {
    const double generated = std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                       static_cast<double>(textTokenCount) / speed);
    const double total = static_cast<double>(promptFrames) + generated;
    // Tested as a double because converting a value outside the 64-bit range is undefined. A
    // prompt token count of 0 divides to infinity or NaN and ends here too.
    if (!std::isfinite(total) || total >= 9.2233720368547758e18 || total < -9.2233720368547758e18) return std::nullopt;
    return promptFrames + static_cast<long long>(generated);
}

// Returns numSteps + 1 times, from 0 to 1, bent by tShift: 1 keeps them even, less than 1 makes
// the early steps shorter. Four steps with tShift 0.5 give about 0, 0.143, 0.333, 0.6 and 1.
std::vector<double> timeSteps(int numSteps, double tShift) {
    std::vector<double> steps;
    for (int k = 0; k <= numSteps; ++k) {
        const double s = static_cast<double>(k) / static_cast<double>(numSteps);
        steps.push_back(tShift * s / ((tShift - 1.0) * s + 1.0));
    }
    return steps;
}

// Maps each frame to the token it speaks, with an equal whole number of frames per token. For 3
// tokens and 11 frames, each token gets 3 frames and the last 2 frames keep index 3, one past the
// last token, which synthesize uses as the pad row. No tokens, or fewer frames than tokens,
// throws.
std::vector<std::size_t> tokensIndex(std::size_t tokensCount, std::size_t featuresLength) {
    const std::size_t perToken = tokensCount == 0 ? 0 : featuresLength / tokensCount;
    if (perToken < 1) throw LuxTtsError::degenerateDuration(static_cast<long long>(featuresLength), static_cast<long long>(tokensCount));
    std::vector<std::size_t> index(featuresLength, tokensCount);
    for (std::size_t i = 0; i < tokensCount; ++i) std::fill_n(index.begin() + static_cast<std::ptrdiff_t>(i * perToken), perToken, i);
    return index;
}

// Projects x along v to both ends of the path, time 0 and time 1, and blends the two at tNext,
// which equals x + (tNext - tCur) * v. For x = 1, v = 2, tCur = 0.25 and tNext = 0.5 the ends are
// 0.5 and 2.5, and the result is 1.5. v must be at least as long as x.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext, bool isLast) {
    std::vector<double> next(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double end = x[i] + (1.0 - tCur) * v[i];
        next[i] = isLast ? end : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * end;
    }
    return next;
}

}  // namespace LuxTtsSolver

namespace {

// Allocation failures leave as inferenceFailed, like those of a prediction.
std::shared_ptr<MultiArray> makeArray(MultiArray::Shape shape, MultiArrayDataType type) {
    try {
        return MultiArray::make(std::move(shape), type, true, platform::MultiArrayLayout::dense);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

platform::DictionaryFeatureProvider predict(const std::string& stage, const platform::Model& model,
                                            const platform::DictionaryFeatureProvider::Features& inputs) {
    try {
        return model.prediction(platform::DictionaryFeatureProvider(inputs));
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

std::string listText(const std::vector<std::size_t>& values) { return platform::shapeText(values); }

// The leading rows × length block of a float32 output with rows of stride 1.
void copyRows(const MultiArray& array, float* buffer, std::size_t rows, std::size_t length, const std::string& stage) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t rank = shape.size();
    // The rank test stands before the reads of the last two dimensions, which need at least two
    // entries. The last stride must be 1 because whole rows are copied at once.
    if (array.dataType() != MultiArrayDataType::float32 || rank < 2 || strides.back() != 1 || shape.back() < length || shape[rank - 2] < rows) {
        throw LuxTtsError::inferenceFailed(stage, fmt::format("unexpected output layout: shape {} strides {} dtype {} for {}\u00D7{} read",
                                                              listText(shape), listText(strides), static_cast<int>(array.dataType()), rows, length));
    }
    const float* data = array.data<float>();
    // Rows may lie further apart in the model's output than in the buffer: with length 100 and a
    // row stride of 128, row 2 is read at 256 and written at 200. Leading dimensions are read at
    // index 0.
    for (std::size_t i = 0; i < rows; ++i) std::copy_n(data + i * strides[rank - 2], length, buffer + i * length);
}

std::shared_ptr<MultiArray> output(const platform::FeatureProvider& outputs, const std::string& name, const std::string& stage,
                                   const std::string& missing) {
    auto value = outputs.featureValue(name);
    if (!value) throw LuxTtsError::inferenceFailed(stage, missing);
    return value;
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds, std::span<const std::int64_t> textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed, std::uint64_t seed) const {
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negation so that NaN is refused along with zero and negative speeds.
    if (!(speed > 0.0f)) throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + floatText(speed) + ")");

    // Cut before the level is measured, so rms describes just the samples that are used. The copy
    // is needed because the gain below is applied in place.
    std::vector<float> prompt(promptAudio24k.begin(), promptAudio24k.begin() + static_cast<std::ptrdiff_t>(std::min(promptAudio24k.size(), maxPromptSamples)));
    float sumOfSquares = 0.0f;
    for (const float sample : prompt) sumOfSquares += sample * sample;
    const float meanSquare = sumOfSquares / static_cast<float>(prompt.size());
    // Refuses silence and a NaN sum, and so keeps rms from being 0 in the division below.
    if (!(meanSquare > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = std::sqrt(meanSquare);
    // Only quiet prompts are changed. One at half of targetRms is doubled here, and the finished
    // speech is halved at the end to match.
    if (rms < targetRms) {
        for (float& sample : prompt) sample *= targetRms / rms;
    }
    const auto mel = LuxTtsMelExtractor().extract(prompt);
    if (mel.empty()) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");
    const std::size_t promptFrames = mel.size();

    std::vector<std::int32_t> ids;
    // The prompt's ids come first, in the same order as the frames, where the prompt also leads.
    for (const auto part : {promptTokenIds, textTokenIds}) {
        for (const std::int64_t id : part) {
            // Checked before the cast, which would otherwise change the id without notice.
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
                throw LuxTtsError::tokenizerFailed(fmt::format("token id {} does not fit 32 bits", id));
            }
            ids.push_back(static_cast<std::int32_t>(id));
        }
    }
    const std::size_t b = ids.size();
    // One slot must stay free after the ids, since row b of the encoder's output is read as the
    // pad row.
    if (b > maxTokens - 1) throw LuxTtsError::inputTooLong(fmt::format("prompt + text tokens {} + pad slot > {}", b, maxTokens));
    const auto estimate = LuxTtsSolver::featuresLength(static_cast<long long>(promptFrames), static_cast<long long>(promptTokenIds.size()),
                                                       static_cast<long long>(textTokenIds.size()), static_cast<double>(speed));
    const std::string tooManyFrames = " frames (shorter text or shorter prompt required)";
    if (!estimate) {
        // So small a speed that the estimate leaves the integer range: reported as it stands.
        const double beyond = static_cast<double>(promptFrames) +
                              std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenIds.size()) *
                                        static_cast<double>(textTokenIds.size()) / static_cast<double>(speed));
        throw LuxTtsError::inputTooLong(fmt::format("features length {} > {}{}", beyond, maxFrames, tooManyFrames));
    }
    if (*estimate > static_cast<long long>(maxFrames)) throw LuxTtsError::inputTooLong(fmt::format("features length {} > {}{}", *estimate, maxFrames, tooManyFrames));
    const auto e = static_cast<std::size_t>(*estimate);
    const long long generated = *estimate - static_cast<long long>(promptFrames);
    // With a single generated frame, (d - 1) * hop48k further down would keep no samples.
    if (generated < 2) throw LuxTtsError::tokenizerFailed(fmt::format("estimated only {} generated frames \u2014 text too short", generated));
    const auto d = static_cast<std::size_t>(generated);
    int bucket = 0;
    // Takes the first bucket that holds d frames, so vocoderBuckets has to be in ascending order
    // for this to be the narrowest. 0 stands for no fit.
    for (const int candidate : vocoderBuckets) {
        if (static_cast<std::size_t>(candidate) >= d) {
            bucket = candidate;
            break;
        }
    }
    if (bucket == 0) {
        throw LuxTtsError::inputTooLong(fmt::format("generated frames {} exceed the largest vocoder bucket ({})", d, vocoderBuckets.back()));
    }

    // Text encoder: one embedding row per id, then the first pad row.
    auto tokens = makeArray({1, maxTokens}, MultiArrayDataType::int32);
    platform::writeInt32s(*tokens, ids);
    auto tokenMask = makeArray({1, maxTokens}, MultiArrayDataType::float32);
    // Marks the slots from b to the end as padding, the one whose row is read below included.
    platform::writeFloats(*tokenMask, std::vector<float>(maxTokens - b, 1.0f), b);
    const auto encoded = predict("TextEncoder", store_->textEncoder(), {{"tokens", tokens}, {"padding_mask", tokenMask}});
    std::vector<float> embeddings((b + 1) * featDim);
    copyRows(*output(encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings.data(), b + 1, featDim, "TextEncoder");

    // Throws if there are fewer frames than tokens. Leftover frames get index b, which is why b +
    // 1 embedding rows were copied.
    const auto frameTokens = LuxTtsSolver::tokensIndex(b, e);
    auto textCondition = makeArray({1, maxFrames, featDim}, MultiArrayDataType::float32);
    auto speechCondition = makeArray({1, maxFrames, featDim}, MultiArrayDataType::float32);
    auto frameMask = makeArray({1, maxFrames}, MultiArrayDataType::float32);
    auto guidance = makeArray({1}, MultiArrayDataType::float32);
    auto time = makeArray({1}, MultiArrayDataType::float32);
    auto state = makeArray({1, maxFrames, featDim}, MultiArrayDataType::float32);
    {
        std::vector<float> text(e * featDim), speech(promptFrames * featDim);
        // Repeats the embedding row of each frame's token, so the text condition covers prompt and
        // generated frames alike.
        for (std::size_t f = 0; f < e; ++f) std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(frameTokens[f] * featDim), featDim, text.begin() + static_cast<std::ptrdiff_t>(f * featDim));
        for (std::size_t f = 0; f < promptFrames; ++f) {
            // The speech condition is filled for the prompt's frames only. Reading mel this way
            // needs featDim to be no larger than the extractor's band count.
            for (std::size_t m = 0; m < featDim; ++m) speech[f * featDim + m] = mel[f][m] * featScale;
        }
        platform::writeFloats(*textCondition, text);
        platform::writeFloats(*speechCondition, speech);
        platform::writeFloats(*frameMask, std::vector<float>(maxFrames - e, 1.0f), e);
        platform::writeFloats(*guidance, std::vector<float>{guidanceScale});
    }

    // The prompt's frames start as noise as well; the recording reaches the decoder through the
    // speech condition. The same seed gives the same starting noise.
    std::vector<float> x = SeededGaussianNoise(seed).nextGaussianArray(e * featDim);
    std::vector<float> velocity(e * featDim);
    const auto schedule = LuxTtsSolver::timeSteps(numSteps, tShift);
    // Fetched once, so an unload during the loop cannot make a later step throw notInitialized.
    const platform::Model decoder = store_->fmDecoder();
    for (int k = 0; k < numSteps; ++k) {
        const float tCur = static_cast<float>(schedule[static_cast<std::size_t>(k)]);
        const float tNext = static_cast<float>(schedule[static_cast<std::size_t>(k) + 1]);
        platform::writeFloats(*time, std::vector<float>{tCur});
        // time and state are reused, so both must be rewritten before each prediction. Just the
        // first e frames of state are written, and the mask marks the rest as padding.
        platform::writeFloats(*state, x);
        const std::string stage = fmt::format("FmDecoder step {}", k);
        const auto outputs = predict(stage, decoder,
                                     {{"t", time}, {"x", state}, {"text_condition", textCondition}, {"speech_condition", speechCondition},
                                      {"guidance_scale", guidance}, {"padding_mask", frameMask}});
        copyRows(*output(outputs, "v", stage, "no v output"), velocity.data(), e, featDim, stage);
        const bool isLast = k == numSteps - 1;
        // The same step as anchorEulerUpdate, in float and in place: end is computed before x[i]
        // is overwritten. In the last step tNext is 1, so end is the result and the blend is left
        // out.
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float end = x[i] + (1.0f - tCur) * velocity[i];
            x[i] = isLast ? end : (1.0f - tNext) * (x[i] - tCur * velocity[i]) + tNext * end;
        }
    }

    // Only the generated frames reach the vocoder, band-major, the rest silence.
    const auto width = static_cast<std::size_t>(bucket);
    // Unused columns get the logarithm of the floor, the lowest value the extractor can give.
    std::vector<float> vocoderMel(featDim * width, std::log(logMelFloor));
    for (std::size_t m = 0; m < featDim; ++m) {
        // Turns frame-major x into band-major rows of the bucket's width, skipping the prompt. In
        // a bucket of 282, band 2 of generated frame 5 lands at 2 * 282 + 5 = 569. The bucket
        // choice guarantees that d fits the width.
        for (std::size_t j = 0; j < d; ++j) vocoderMel[m * width + j] = 10.0f * x[(promptFrames + j) * featDim + m];
    }
    auto melInput = makeArray({1, featDim, width}, MultiArrayDataType::float32);
    platform::writeFloats(*melInput, vocoderMel);
    const std::string stage = fmt::format("Vocoder{}", bucket);
    // The first use of a bucket loads its model here. Load errors keep their own kind, as the
    // argument is evaluated before predict enters its try.
    const auto rendered = predict(stage, store_->vocoder(bucket), {{"mel", melInput}});
    const auto audio = output(rendered, "audio", stage, "no audio output");
    const std::size_t available = audio->shape().empty() ? audio->count() : audio->shape().back();
    // Cuts off the sound of the filler columns, or takes what the model gave if that is shorter.
    const std::size_t kept = std::min(available, (d - 1) * hop48k);
    LuxTtsSynthesisResult result;
    result.samples.resize(kept);
    copyRows(*audio, result.samples.data(), 1, kept, stage);
    for (float& sample : result.samples) {
        // Clamped before the level is restored, so the order matters: with a prompt at half of
        // targetRms, a sample of 1.4 becomes 1 and then 0.5, where the reverse order would give
        // 0.7.
        sample = std::clamp(sample, -1.0f, 1.0f);
        if (rms < targetRms) sample *= rms / targetRms;
    }
    logger_.info(fmt::format("LuxTTS synth: prompt {} frames, generated {} frames (bucket {}), {} samples @48kHz", promptFrames, d, bucket, kept));
    result.sampleRate = outputSampleRate;
    result.promptFrames = promptFrames;
    result.generatedFrames = d;
    result.featuresLength = e;
    return result;
}

}  // namespace sonavel
