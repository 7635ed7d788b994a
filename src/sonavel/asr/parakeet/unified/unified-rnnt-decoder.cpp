/*
 * Turns encoder frames into tokens by greedy transducer search, and plans which stretch of a
 * growing stream to encode next. UnifiedRnntDecoder runs the prediction network once per call and
 * again after each emitted token, and asks the joint for a decision on the current frame until it
 * answers blank or the symbol cap is reached. UnifiedStreamingWindower shares no state with it;
 * its plans carry the start frame and the look-ahead to withhold, from which a frame range and
 * global offset for decode can be derived.
 */
#include "sonavel/asr/parakeet/unified/unified-rnnt-decoder.hpp"

#include <algorithm>

#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-front-end.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using platform::MultiArray;
using ArrayRef = std::shared_ptr<MultiArray>;

UnifiedRnntDecoder::UnifiedRnntDecoder(platform::Model decoderModel, platform::Model jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)), jointDecisionModel_(std::move(jointDecisionModel)), config_(std::move(config)) {
    reset();
}

ArrayRef UnifiedRnntDecoder::zeroState() const {
    return nemotron_detail::float32Zeros(
        {static_cast<std::size_t>(config_.decoderLayers), 1, static_cast<std::size_t>(config_.decoderHidden)});
}

void UnifiedRnntDecoder::reset() {
    // Both arrays are made before any member changes, so a throw while making them leaves the old
    // state whole.
    auto h = zeroState();
    auto c = zeroState();
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(std::int32_t token, const ArrayRef& h, const ArrayRef& c) const {
    auto outputs = decoderModel_.prediction(UnifiedDecoderFeatureProvider(
        nemotron_detail::int32Array({1, 1}, token), nemotron_detail::int32Array({1}, 1), h, c));
    DecoderStep step{outputs.featureValue("decoder"), outputs.featureValue("h_out"), outputs.featureValue("c_out")};
    if (!step.decoder || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, std::int64_t frameBegin,
                                                                     std::int64_t frameEnd, std::int64_t globalFrameOffset) {
    // The prediction output is not kept between calls; it is recomputed by feeding the last token
    // to the state from before that token. This run happens even for an empty frame range.
    auto step = runDecoder(lastToken_, hState_, cState_);
    auto token = lastToken_;
    auto hIn = hState_;
    auto cIn = cState_;
    std::vector<Emission> emissions;
    for (auto t = frameBegin; t < frameEnd; ++t) {
        auto encoderStep = StreamingNemotronMultilingualAsrManager::extractEncoderStep(encoded, static_cast<std::size_t>(t));
        // At the cap decoding moves on to the next frame without a blank, which bounds the work
        // when the joint keeps emitting.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            auto joint = jointDecisionModel_.prediction(UnifiedJointDecisionFeatureProvider(encoderStep, step.decoder));
            auto tokenId = joint.featureValue("token_id");
            if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const auto k = platform::int32FromNumber(tokenId->value(0));
            // A blank leaves the prediction output and state as they are, so the next frame is
            // judged against the same step.
            if (k == config_.blankIdx) break;
            auto prob = joint.featureValue("token_prob");
            emissions.push_back({k, globalFrameOffset + t, prob ? static_cast<float>(prob->value(0)) : 0.0f});
            // Takes the state out of step before step is overwritten: hIn and cIn have to be the
            // state preceding k, to pair with k as the last token.
            hIn = step.hOut;
            cIn = step.cOut;
            step = runDecoder(k, hIn, cIn);
            token = k;
        }
    }
    // Members change only after the last model call, so a throw above leaves the carried
    // hypothesis untouched.
    lastToken_ = token;
    hState_ = std::move(hIn);
    cState_ = std::move(cIn);
    return emissions;
}

std::optional<UnifiedStreamingWindower::WindowPlan> UnifiedStreamingWindower::nextWindow(std::int64_t totalSamples,
                                                                                         bool isFinal) {
    if (finalFlushEmitted) return std::nullopt;
    auto need = config.chunkFrames * config.frameSamples;
    // The first window waits for chunk plus look-ahead; later ones need just one chunk more. With
    // 13 and 13 frames of 1280 samples, windows end at 33280, then 49920.
    if (consumedSamples == 0) need += config.rightFrames * config.frameSamples;
    auto end = consumedSamples + need;
    if (totalSamples < end) {
        // Audio consumed to its very end is still pending, because the last window's look-ahead
        // frames were withheld and need the flush. An empty stream has nothing to flush.
        const bool pending = consumedSamples < totalSamples || (consumedSamples == totalSamples && totalSamples > 0);
        if (!isFinal || !pending) return std::nullopt;
        end = totalSamples;
    }
    // If a final stream still holds more than this window reaches, an ordinary window comes first,
    // so the caller has to repeat until none is returned.
    const bool flush = isFinal && end >= totalSamples;
    if (flush) finalFlushEmitted = true;
    const auto window = (config.leftFrames + config.chunkFrames + config.rightFrames) * config.frameSamples;
    auto start = std::max<std::int64_t>(end - window, 0);
    // Rounds up to a frame boundary, so the window never exceeds its full length. With 70 left
    // frames, a flush ending at 130000 gives 7120, rounded to 7680, frame 6.
    start = (start + config.frameSamples - 1) / config.frameSamples * config.frameSamples;
    consumedSamples = end;
    return WindowPlan{start, end, start / config.frameSamples, flush ? 0 : config.rightFrames};
}

}  // namespace sonavel
