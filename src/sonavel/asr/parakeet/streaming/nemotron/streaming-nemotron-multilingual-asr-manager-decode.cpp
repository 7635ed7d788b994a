// Speculative blank decoding: one decoder step and one batched joint call score K encoder
// frames at once against the same decoder output (a blank never changes the decoder
// state), so a blank stretch costs one call per K frames; the first non-blank frame emits
// its token and is finished on one of the regular paths.

#include <limits>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using namespace nemotron_detail;

namespace {

// Bounds the drain loop, which otherwise ends only on a blank; a model that kept choosing tokens
// would hold decoding on a single frame.
constexpr std::int64_t maxDrainTokens = 9;  // with the hit token, ten tokens on one frame

float scoreAt(const MultiArray& logits, std::size_t offset) {
    if (logits.dataType() == MultiArrayDataType::float16) return platform::floatFromFloat16(logits.data<std::uint16_t>()[offset]);
    return logits.data<float>()[offset];
}

// The first largest score of one row; a row with nothing above the most negative float is blank.
std::int64_t rowArgmax(const MultiArray& logits, std::size_t rowOffset, std::size_t vocabularyStride, std::size_t vocabulary,
                       std::int64_t blank) {
    // NaN compares false with everything, so it never becomes the best score, and a row made up of
    // NaN comes out as blank.
    float best = -std::numeric_limits<float>::max();
    std::int64_t index = blank;
    for (std::size_t v = 0; v < vocabulary; ++v) {
        float value = scoreAt(logits, rowOffset + v * vocabularyStride);
        if (value > best) {
            best = value;
            index = static_cast<std::int64_t>(v);
        }
    }
    return index;
}

}  // namespace

// Each window scores up to K frames and ends at its first hit; the next one starts right after the
// hit frame. With K = 4 and 10 frames, a hit in row 2 of the first window makes the second cover
// frames 3 to 6; if those are all blank, the third has the 3 frames left. The token, h and c
// references carry the decoder state from window to window.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecode(const ArrayRef& encoded, const ArrayRef& encoderProj,
                                                                        std::size_t frames, std::int32_t& token, ArrayRef& h,
                                                                        ArrayRef& c, std::vector<std::int64_t>& newTokens) {
    const auto k = static_cast<std::size_t>(jointNoEncProjBatchedK_);
    const std::int64_t blank = config_.blankIdx;
    // Kept between calls and rebuilt only when K changes. It has K rows even for a shorter window,
    // because the batch size is taken from the model's declared input shape.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k) {
        encProjBatchReusable_ = float32Zeros({1, k, nemotronProjectionWidth});
    }
    // Shapes were checked against the configuration when the encoder gave them.
    const auto& projStrides = encoderProj->strides();
    // Without frames nothing is predicted, and the decoder state stays as it is.
    if (frames < 1) return;
    float* window = encProjBatchReusable_->data<float>();
    const bool reuseBuffers = true;
    std::size_t t = 0;
    while (t < frames) {
        const std::size_t width = std::min(frames - t, k);
        auto decoded = predict(*decoder_,
                               DictionaryFeatureProvider({{"token", tokenInput(token, reuseBuffers)},
                                                          {"token_length", tokenLengthInput(reuseBuffers)},
                                                          {"h_in", h},
                                                          {"c_in", c}}),
                               decoderPredictionOptions_);
        // These states are only candidates: a hit hands them to emitToken, while an all-blank
        // window drops them and leaves h and c alone.
        auto decoderOut = decoded.featureValue("decoder_out");
        auto hOut = decoded.featureValue("h_out");
        auto cOut = decoded.featureValue("c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Speculative decoder failed");
        auto decoderStep = sliceDecoderOutput(*decoderOut);

        for (std::size_t row = 0; row < k; ++row) {
            float* out = window + row * nemotronProjectionWidth;
            // Rows past the end are zeroed because the reused buffer would otherwise still hold
            // frames of the previous window. With K = 8 and 3 frames left, rows 3 to 7 are
            // cleared.
            if (row >= width) {
                std::fill(out, out + nemotronProjectionWidth, 0.0f);
                continue;
            }
            for (std::size_t j = 0; j < nemotronProjectionWidth; ++j) {
                out[j] = scoreAt(*encoderProj, (t + row) * projStrides[1] + j * projStrides[2]);
            }
        }
        auto scored = predict(*jointNoEncProjBatched_,
                              DictionaryFeatureProvider({{"encoder_proj", encProjBatchReusable_}, {"decoder", decoderStep}}),
                              jointNoEncProjBatchedPredictionOptions_);
        auto logits = scored.featureValue("logits");
        // Rows are addressed through stride 1 and scores through stride 3, which needs four
        // dimensions. Only the first width rows are read, so fewer than K rows are acceptable for
        // a short window.
        if (!logits || logits->shape().size() != 4 || logits->shape()[1] < width) {
            throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        }
        const std::size_t vocabulary = logits->shape()[3];
        const auto& s = logits->strides();
        std::optional<std::size_t> hitRow;
        std::int64_t hitToken = blank;
        // Stops at the first non-blank row: the later rows were scored against a decoder output
        // that is out of date once a token is emitted. Padding rows are not looked at.
        for (std::size_t row = 0; row < width; ++row) {
            const std::size_t rowOffset = row * s[1];
            auto candidate = rowArgmax(*logits, rowOffset, s[3], vocabulary, blank);
            // The blank test comes after this call, so its answer, not the raw argmax, decides
            // whether the row is a hit.
            candidate = biasedChoice(candidate, vocabulary, [&](std::int64_t id) {
                return scoreAt(*logits, rowOffset + std::size_t(id) * s[3]);
            });
            if (candidate != blank) {
                hitRow = row;
                hitToken = candidate;
                break;
            }
        }
        ++specWindowsTotal_;
        if (!hitRow) {
            ++specWindowsAllBlank_;
            // Advances by width, not K, so that a short last window ends exactly at frames.
            t += width;
            continue;
        }
        ++specWindowsHitNonBlank_;
        const std::size_t frame = t + *hitRow;
        // Comes before the drain, which has to continue from the state that follows the hit token.
        emitToken(hitToken, frame, token, h, c, hOut, cOut, newTokens);

        // The rest of the hit frame on the regular paths.
        auto step = encoderStep(encoded, frame);
        ArrayRef projection;
        // Stays null on the other paths. The loop below picks b3b1 under this same condition, so
        // that path gets a real projection.
        if (decoderJointNoEncProj_) projection = encoderProjStep(encoderProj, frame);
        for (std::int64_t drained = 0; drained < maxDrainTokens; ++drained) {
            DecodingPath path;
            // The first available path wins, in this order; the argmax model is also passed over
            // while prefersLogitsLocked() holds.
            if (decoderJointNoEncProj_) {
                path = DecodingPath::b3b1;
            } else if (decoderJointArgmax_ && !prefersLogitsLocked()) {
                path = DecodingPath::b2;
            } else if (decoderJoint_) {
                path = DecodingPath::b1;
            } else if (joint_) {
                path = DecodingPath::bare;
            } else {
                throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
            }
            auto result = runDecodingStep(path, token, h, c, step, projection, reuseBuffers, true);
            // A blank finishes the frame, and the states that came with it are dropped.
            if (result.token == blank) break;
            emitToken(result.token, frame, token, h, c, result.h, result.c, newTokens);
        }
        // The window's rows after the hit are scored again in the next window, against the new
        // decoder output. With t = 8 and a hit in row 2, frame 10 is finished and the next window
        // starts at 11.
        t = frame + 1;
    }
}

}  // namespace sonavel
