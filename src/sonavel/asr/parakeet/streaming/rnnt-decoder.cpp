/*
 * Decodes encoder frames greedily into token ids and the frames they came from, stopping early at
 * an end-of-utterance token. For each frame decodeWithEOU runs the fused model if there is one,
 * else the prediction network followed by the joint, and repeats until a blank or the symbol
 * limit. The last token and the two recurrent states live in the object and carry over between
 * calls, so successive outputs continue one sequence until resetState.
 */
#include "sonavel/asr/parakeet/streaming/rnnt-decoder.hpp"

#include <algorithm>

#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"

namespace sonavel {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using nemotron_detail::float32Zeros;
using nemotron_detail::int32Array;

namespace {

// Throws with the output's name, so the code after it can use the array without a null check.
std::shared_ptr<MultiArray> required(const DictionaryFeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    if (!value) throw RnntDecoderError::missingOutput(name);
    return value;
}

std::shared_ptr<MultiArray> zeroState() {
    return float32Zeros({RnntDecoder::layers, 1, RnntDecoder::hiddenSize});
}

// Step U - 1 of a prediction output [1, D, U], as [1, D, 1].
std::shared_ptr<MultiArray> sliceDecoderStep(const MultiArray& decoder) {
    // Strides are followed because the output may be padded. For a dense [1, 4, 2] array they are
    // 8, 2 and 1, so i = 3 reads index 3 * 2 + 1 * 1 = 7, the final element.
    const auto width = decoder.shape()[1];
    const auto last = decoder.shape()[2] - 1;
    auto step = float32Zeros({1, width, 1});
    const auto& s = decoder.strides();
    auto* out = step->data<float>();
    for (std::size_t i = 0; i < width; ++i) out[i] = decoder.data<float>()[i * s[1] + last * s[2]];
    return step;
}

// The models return the chosen id itself, so no arg max is taken here.
std::int32_t tokenOf(const MultiArray& tokenId) { return platform::int32FromNumber(tokenId.value(0)); }

}  // namespace

// The text is built from name_, since the parameter has been moved from; this needs name_ to be
// declared before description_.
RnntDecoderError::RnntDecoderError(std::string name)
    : name_(std::move(name)), description_("RNNT decoder missing expected output: " + name_) {}

RnntDecoderError RnntDecoderError::missingOutput(std::string name) { return RnntDecoderError(std::move(name)); }

RnntDecoder::RnntDecoder(platform::Model decoderModel, platform::Model jointModel, std::optional<platform::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
    // Gives the states their zero arrays before a first step can pass them to a model.
    resetState();
}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

// Needs fusedModel_ to be set. It returns the new states without storing them; the caller decides
// whether they take effect.
RnntDecoder::Step RnntDecoder::runFusedStep(const std::shared_ptr<MultiArray>& encoderStep) const {
    auto outputs = fusedModel_->prediction(DictionaryFeatureProvider({{"targets", int32Array({1, 1}, lastToken_)},
                                                                      {"h_in", hState_},
                                                                      {"c_in", cState_},
                                                                      {"encoder_step", encoderStep}}));
    auto token = tokenOf(*required(outputs, "token_id"));
    return {token, required(outputs, "h_out"), required(outputs, "c_out")};
}

// Does the fused step's work with two models and returns the same three values, again leaving the
// members unchanged.
RnntDecoder::Step RnntDecoder::runReferenceStep(const std::shared_ptr<MultiArray>& encoderStep) const {
    auto prediction = decoderModel_.prediction(DictionaryFeatureProvider({{"targets", int32Array({1, 1}, lastToken_)},
                                                                          {"target_length", int32Array({1}, 1)},
                                                                          {"h_in", hState_},
                                                                          {"c_in", cState_}}));
    auto decoder = required(prediction, "decoder");
    auto h = required(prediction, "h_out");
    auto c = required(prediction, "c_out");
    // The joint is given one prediction step. An output with a single step passes through as it
    // is; a longer one is cut to its last.
    if (decoder->shape().size() == 3 && decoder->shape()[2] >= 2) decoder = sliceDecoderStep(*decoder);
    auto joint = jointModel_.prediction(DictionaryFeatureProvider({{"encoder_step", encoderStep}, {"decoder_step", decoder}}));
    return {tokenOf(*required(joint, "token_id")), std::move(h), std::move(c)};
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                                     std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    const auto frames = static_cast<std::int64_t>(encoderOutput.shape()[2]);
    // With 10 frames, skipFrames 2 and validOutLen 8, frames 2 to 7 are decoded. A length beyond
    // the array is cut to it, and an empty range gives an empty result.
    const auto end = validOutLen ? std::min(frames, *validOutLen) : frames;
    DecodeResult result;
    for (auto t = std::max<std::int64_t>(skipFrames, 0); t < end; ++t) {
        auto encoderStep =
            StreamingNemotronMultilingualAsrManager::extractEncoderStep(encoderOutput, static_cast<std::size_t>(t));
        // One frame may yield several tokens. The limit keeps a model that never answers blank
        // from holding the loop on one frame.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            auto step = fusedModel_ ? runFusedStep(encoderStep) : runReferenceStep(encoderStep);
            // Tokens found so far are returned, but the end token is not listed, the stored states
            // stay as they were and later frames are not decoded.
            if (step.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank changes no state, so the next frame is tried with the same last token and
            // states.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(t);
            // Token and states advance together, and just for an emitted token; the next step, on
            // this frame or a later one, is conditioned on them.
            lastToken_ = step.token;
            hState_ = std::move(step.h);
            cState_ = std::move(step.c);
        }
    }
    return result;
}

}  // namespace sonavel
