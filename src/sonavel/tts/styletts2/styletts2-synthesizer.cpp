/*
 * Runs one chunk of N tokens through eight model stages and does the plain float arithmetic that
 * joins them. Stage outputs are copied into flat row-major vectors, then wrapped in fresh arrays
 * as inputs of later stages. The token axis has three lengths on the way: N for the real tokens, T
 * for the padded BERT bucket, and F for the frames after alignment. Durations fix F, so everything
 * from the F0 stage onward waits for the duration predictor. The glue steps are free functions
 * without state, and synthesize holds its working data in locals, sharing just the model store and
 * the logger.
 */
#include "sonavel/tts/styletts2/styletts2-synthesizer.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/styletts2/styletts2-constants.hpp"
#include "sonavel/tts/styletts2/styletts2-diffusion.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"

namespace sonavel {

using platform::MultiArray;
using Shape = std::vector<std::size_t>;

namespace StyleTTS2GlueOps {

// Each bin adds a value between 0 and 1, so a token's length is a soft count of its bins. Five
// bins at logit 0 give 5 × 0.5 = 2.5, which rounds to 3 frames.
std::vector<int> roundDurations(const MultiArray& logits) {
    const auto& dims = logits.shape();
    if (dims.size() != 3) throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", platform::shapeText(dims));
    const std::size_t tokens = dims[1];
    const std::size_t bins = dims[2];
    std::vector<int> durations(tokens);
    for (std::size_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < bins; ++j) {
            // The flat index has no batch term, so the values come from batch 0.
            const auto x = static_cast<float>(logits.value(i * bins + j));
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // The floor of 1 gives even a token with a sum near 0 one frame, so the total frame count
        // is never below the token count.
        durations[i] = std::max(1, static_cast<int>(std::round(sum)));
    }
    return durations;
}

// Lays the tokens end to end along the frame axis, one row per token. Durations {2, 1} give a
// total of 3 and the rows [1, 1, 0] and [0, 0, 1].
Alignment buildAlignmentMatrix(const std::vector<int>& durations) {
    std::size_t total = 0;
    for (const int duration : durations) total += static_cast<std::size_t>(std::max(duration, 0));
    Alignment alignment{std::vector<float>(durations.size() * total, 0.0f), total};
    std::size_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // Negative durations count as 0 here just as in the total above; the two clamps must
        // agree, or the columns written would no longer fit the matrix.
        const auto length = static_cast<std::size_t>(std::max(durations[i], 0));
        for (std::size_t column = start; column < start + length; ++column) alignment.matrix[i * total + column] = 1.0f;
        start += length;
    }
    return alignment;
}

// With a matrix from buildAlignmentMatrix the product repeats each token's feature column for as
// many frames as the token lasts. One channel [5, 7] with durations {2, 1} becomes [5, 5, 7].
std::vector<float> matmulAligned(std::span<const float> features, std::size_t channels, std::size_t realN,
                                 std::span<const float> alignment, std::size_t totalFrames) {
    if (features.size() != channels * realN || alignment.size() != realN * totalFrames) {
        throw std::invalid_argument("matmulAligned: counts do not match the shapes");
    }
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    std::vector<float> out(channels * totalFrames);
    const auto lhs = static_cast<Eigen::Index>(channels), inner = static_cast<Eigen::Index>(realN),
               rhs = static_cast<Eigen::Index>(totalFrames);
    // The maps are views, so the product lands directly in out. RowMajor is required because Eigen
    // defaults to column-major, and noalias may skip the temporary because out shares no memory
    // with either input.
    Eigen::Map<RowMajor>(out.data(), lhs, rhs).noalias() =
        Eigen::Map<const RowMajor>(features.data(), lhs, inner) * Eigen::Map<const RowMajor>(alignment.data(), inner, rhs);
    return out;
}

// Moves element (r, c) to (c, r): the 2 × 3 list [1, 2, 3, 4, 5, 6] becomes [1, 4, 2, 5, 3, 6].
// The duration predictor's features need this, as they arrive token-first while matmulAligned
// takes them channel-first.
std::vector<float> transposeLast2D(std::span<const float> x, std::size_t rows, std::size_t cols) {
    if (x.size() != rows * cols) throw std::invalid_argument("transposeLast2D: count does not match the shape");
    std::vector<float> out(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = x[r * cols + c];
    }
    return out;
}

// The frame count stays the same, so the last frame of each channel drops out: [5, 6, 7] becomes
// [5, 5, 6].
std::vector<float> hifiganShift(std::span<const float> x, std::size_t channels, std::size_t frames) {
    if (x.size() != channels * frames) throw std::invalid_argument("hifiganShift: count does not match the shape");
    std::vector<float> out(x.size());
    for (std::size_t c = 0; c < channels; ++c) {
        const float* row = x.data() + c * frames;
        float* shifted = out.data() + c * frames;
        // Zero frames leave no first value to read, hence the guard.
        if (frames > 0) shifted[0] = row[0];
        for (std::size_t t = 1; t < frames; ++t) shifted[t] = row[t - 1];
    }
    return out;
}

// Mixes the two halves of the style vector with separate weights: alpha for the first refSplit
// values, beta for those after. With alpha 0.25, a sampled 2 and a reference 1 give 0.25 × 2 +
// 0.75 × 1 = 1.25. The weights are not clamped, so values outside 0 to 1 extrapolate.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    using StyleTTS2Constants::refSplit;
    using StyleTTS2Constants::styleDim;
    if (sPred256.size() != styleDim || refS256.size() != styleDim) throw std::invalid_argument("blendStyle needs two 256-value styles");
    BlendedStyle style{std::vector<float>(refSplit), std::vector<float>(refSplit)};
    for (std::size_t i = 0; i < refSplit; ++i) {
        style.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
        style.s128[i] = beta * sPred256[refSplit + i] + (1.0f - beta) * refS256[refSplit + i];
    }
    return style;
}

}  // namespace StyleTTS2GlueOps

namespace StyleTTS2MultiArray {
namespace {

// An empty shape is turned into {1}, so the array made from it has rank 1. A zero dimension makes
// the product 0 and therefore fits only an empty list.
Shape checkedShape(std::size_t count, const Shape& shape) {
    if (shape.empty()) {
        if (count != 1) throw std::invalid_argument("an empty shape holds exactly one value");
        return {1};
    }
    std::size_t product = 1;
    for (const std::size_t dim : shape) product *= dim;
    if (product != count) {
        throw std::invalid_argument(fmt::format("shape {} does not hold {} values", platform::shapeText(shape), count));
    }
    return shape;
}

}  // namespace

// The shape is checked while the arguments are evaluated, so a mismatch throws before an array is
// made.
std::shared_ptr<MultiArray> makeFloat32(std::span<const float> values, const Shape& shape) {
    auto array = MultiArray::make(checkedShape(values.size(), shape), platform::MultiArrayDataType::float32, false,
                                  platform::MultiArrayLayout::dense);
    platform::writeFloats(*array, values);
    return array;
}

std::shared_ptr<MultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape) {
    auto array = MultiArray::make(checkedShape(values.size(), shape), platform::MultiArrayDataType::int32, false,
                                  platform::MultiArrayLayout::dense);
    platform::writeInt32s(*array, values);
    return array;
}

std::vector<float> extractFloats(const MultiArray& array) { return platform::readFloats(array); }

Shape shape(const MultiArray& array) { return array.shape(); }

}  // namespace StyleTTS2MultiArray

namespace {

using platform::DictionaryFeatureProvider;
using Stage = StyleTTS2ModelStore::Stage;
using namespace StyleTTS2MultiArray;

// Rethrows a failed prediction under the stage's name, so the caller can tell which of the eight
// models broke. The original message is kept as text.
DictionaryFeatureProvider predict(const platform::Model& model, DictionaryFeatureProvider::Features inputs, const std::string& stage) {
    try {
        return model.prediction(DictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// The first output the model describes, as floats.
std::vector<float> singleOutput(const platform::Model& model, DictionaryFeatureProvider::Features inputs, const std::string& stage) {
    const auto outputs = predict(model, std::move(inputs), stage);
    const auto& declared = model.modelDescription().outputs;
    // The output's name is read from the model's description, so the code does not depend on it. A
    // model declaring no outputs ends in the same error as a missing value.
    const auto value = declared.empty() ? nullptr : outputs.featureValue(declared.begin()->first);
    if (!value) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return extractFloats(*value);
}

// The outputs in ascending name order, exactly count of them.
std::vector<std::shared_ptr<MultiArray>> orderedOutputs(const platform::Model& model, DictionaryFeatureProvider::Features inputs,
                                                        const std::string& stage, std::size_t count) {
    const auto outputs = predict(model, std::move(inputs), stage);
    const auto& declared = model.modelDescription().outputs;  // kept in name order
    // Callers pick outputs by position, so an additional or absent output could shift their
    // meaning; a wrong count stops here instead.
    if (declared.size() != count) throw StyleTTS2Error::inferenceFailed(stage, fmt::format("expected {} outputs, got {}", count, declared.size()));
    std::vector<std::shared_ptr<MultiArray>> values;
    for (const auto& [name, description] : declared) {
        auto value = outputs.featureValue(name);
        if (!value) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        values.push_back(std::move(value));
    }
    return values;
}

// The caller evaluates the condition and this only reports it. The message gives a count of values
// because a flat list no longer carries its shape.
void requireCount(bool holds, const std::string& stage, const std::string& expected, std::size_t got) {
    if (!holds) throw StyleTTS2Error::invalidTensorShape(stage, expected, fmt::format("{} values", got));
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                                    std::size_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const {
    using StyleTTS2Constants::refSplit;
    using StyleTTS2Constants::styleDim;
    const std::size_t n = tokenIds.size();
    // Ruling out zero tokens here also keeps the later divisions and remainders by n defined.
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
    std::size_t t = StyleTTS2Constants::defaultBertTokens;
    // The default length serves every chunk that fits it; only longer ones ask the store for a
    // bucket.
    if (n > t) t = static_cast<std::size_t>(StyleTTS2ModelStore::resolveBucket(static_cast<long long>(n)));
    // The padding below relies on t >= n: a smaller t would cut off tokens and let the attention
    // fill run past its end.
    if (t < n) throw StyleTTS2Error::textTooLong(static_cast<long long>(n), static_cast<long long>(t));
    // All n positions are real tokens, so this mask is 0 throughout. BERT's attention mask works
    // the other way round, with 1 on real tokens.
    const std::vector<float> zeroMask(n, 0.0f);

    // Text encoder: tEnc as [Ca, N].
    const auto tEnc = singleOutput(store_->stage(Stage::textEncoder),
                                   {{"tokens", makeInt32(tokenIds, {1, n})},
                                    {"input_lengths", makeInt32(std::vector<std::int32_t>{static_cast<std::int32_t>(n)}, {1})},
                                    {"text_mask", makeFloat32(zeroMask, {1, n})}},
                                   "text_encoder");
    // Without a remainder the division below gives the exact channel count: 5120 values for 10
    // tokens mean 512 channels.
    requireCount(tEnc.size() % n == 0, "text_encoder", fmt::format("[C, {}]", n), tEnc.size());
    const std::size_t ca = tEnc.size() / n;

    // BERT over the token axis padded to T.
    std::vector<std::int32_t> padded(tokenIds.begin(), tokenIds.end());
    // With n = 5 and t = 64, 59 zeros follow the ids, and the attention mask holds 5 ones and 59
    // zeros.
    padded.resize(t, 0);
    std::vector<std::int32_t> attention(t, 0);
    std::fill_n(attention.begin(), n, 1);
    // The store is given n rather than t, so the bucket it picks has to be the one the inputs were
    // padded to.
    const auto bert = orderedOutputs(store_->bertModel(static_cast<long long>(n)),
                                     {{"tokens", makeInt32(padded, {1, t})}, {"attention_mask", makeInt32(attention, {1, t})}}, "bert", 2);
    const auto bertDur = extractFloats(*bert[0]);
    requireCount(bertDur.size() % t == 0, "bert", fmt::format("[1, {}, C]", t), bertDur.size());
    const std::size_t cb = bertDur.size() / t;
    const auto& dEnShape = bert[1]->shape();
    // The token axis must come last, because the trimming below cuts each channel's row of t
    // values.
    if (dEnShape.size() != 3 || dEnShape[2] != t) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", fmt::format("[1, C, {}]", t), platform::shapeText(dEnShape));
    }
    const auto dEnFull = extractFloats(*bert[1]);
    const std::size_t cd = dEnFull.size() / t;
    std::vector<float> dEn(cd * n);
    // The padding sits at the end of every channel's row, so the rows are copied one by one. With
    // t = 64 and n = 5, channel 1 is read from index 64 and written at index 5.
    for (std::size_t c = 0; c < cd; ++c) std::copy_n(dEnFull.begin() + static_cast<std::ptrdiff_t>(c * t), n, dEn.begin() + static_cast<std::ptrdiff_t>(c * n));

    // Reference style.
    const std::size_t m = referenceMelFrames;
    requireCount(referenceMel.size() == 80 * m, "ref_encoder", fmt::format("[1, 1, 80, {}]", m), referenceMel.size());
    const auto refS = singleOutput(store_->stage(Stage::refEncoder), {{"mel", makeFloat32(referenceMel, {1, 1, 80, m})}}, "ref_encoder");
    requireCount(refS.size() == styleDim, "ref_encoder", "[1, 256]", refS.size());

    // Sampled style from seeded noise: 256 values, then four blocks of 256.
    StyleTTS2NoiseSource noise(noiseSeed);
    // Both arrays draw from one generator, so their order is part of what a seed means; swapping
    // the two calls would change the audio for the same seed.
    const auto noiseInit = noise.nextGaussianArray(styleDim);
    const auto noisesAux = noise.nextGaussianArray(4 * styleDim);
    // The sampler takes the BERT embedding at its full padded length t, unlike the duration
    // predictor, which gets features cut to n.
    const auto sPred = singleOutput(store_->samplerModel(static_cast<long long>(n)),
                                    {{"noise_init", makeFloat32(noiseInit, {1, 1, styleDim})},
                                     {"noises_aux", makeFloat32(noisesAux, {4, 1, 1, styleDim})},
                                     {"embedding", makeFloat32(bertDur, {1, t, cb})},
                                     {"features", makeFloat32(refS, {1, styleDim})}},
                                    "fused_diffusion_sampler");
    requireCount(sPred.size() == styleDim, "fused_diffusion_sampler", "[1, 256]", sPred.size());
    // From here s128 steers the duration and F0 stages, while ref128 goes to both decoder stages.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    // Durations and alignment.
    const auto predicted = orderedOutputs(store_->stage(Stage::durationPredictor),
                                          {{"d_en", makeFloat32(dEn, {1, cd, n})},
                                           {"s", makeFloat32(style.s128, {1, refSplit})},
                                           {"text_mask", makeFloat32(zeroMask, {1, n})}},
                                          "duration_predictor", 2);
    const auto d = extractFloats(*predicted[0]);
    requireCount(d.size() % n == 0, "duration_predictor", fmt::format("[1, {}, C]", n), d.size());
    const std::size_t cp = d.size() / n;
    const auto durations = StyleTTS2GlueOps::roundDurations(*predicted[1]);
    // One duration per token is needed, since the alignment's rows are multiplied with features
    // that have n columns.
    if (durations.size() != n) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", fmt::format("[1, {}, C]", n), platform::shapeText(predicted[1]->shape()));
    }
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const std::size_t f = alignment.totalFrames;
    logger_.info(fmt::format("StyleTTS2 alignment: {} tokens \u2192 {} frames", n, f));

    auto en = StyleTTS2GlueOps::matmulAligned(StyleTTS2GlueOps::transposeLast2D(d, n, cp), cp, n, alignment.matrix, f);
    auto asr = StyleTTS2GlueOps::matmulAligned(tEnc, ca, n, alignment.matrix, f);
    // Both feature sets move by the same frame, which keeps them in step with each other.
    if (StyleTTS2Constants::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, cp, f);
        asr = StyleTTS2GlueOps::hifiganShift(asr, ca, f);
    }

    const auto source = orderedOutputs(store_->stage(Stage::fusedF0nHarSource),
                                       {{"en", makeFloat32(en, {1, cp, f})}, {"s", makeFloat32(style.s128, {1, refSplit})}},
                                       "fused_f0n_har_source", 3);
    // The positions follow the ascending order of the output names, so renaming an output in the
    // model could swap these curves.
    const auto f0 = extractFloats(*source[0]);
    const auto nCurve = extractFloats(*source[1]);
    const auto har = extractFloats(*source[2]);

    const auto xPre = singleOutput(store_->stage(Stage::decoderPre),
                                   {{"asr", makeFloat32(asr, {1, ca, f})},
                                    {"f0_pred", makeFloat32(f0, {1, f0.size()})},
                                    {"n_pred", makeFloat32(nCurve, {1, nCurve.size()})},
                                    {"ref", makeFloat32(style.ref128, {1, refSplit})}},
                                   "decoder_pre");
    // The decoder works at two steps per frame: 100 frames must give 512 × 200 = 102400 values.
    requireCount(xPre.size() == 512 * 2 * f, "decoder_pre", fmt::format("[1, 512, {}]", 2 * f), xPre.size());

    auto audio = singleOutput(store_->stage(Stage::decoderUpsample),
                              {{"x_pre", makeFloat32(xPre, {1, 512, 2 * f})},
                               {"ref", makeFloat32(style.ref128, {1, refSplit})},
                               {"har_source", makeFloat32(har, {1, 1, har.size()})}},
                              "decoder_upsample");
    const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
    // The comparison guards the unsigned subtraction, which would otherwise wrap; audio no longer
    // than the trim comes back empty.
    audio.resize(audio.size() > trim ? audio.size() - trim : 0);
    return audio;
}

}  // namespace sonavel
