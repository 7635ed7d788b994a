#pragma once
// Greedy RNN-T decoding of a range of encoder frames for the unified recognisers, with the
// single-step joint's built-in decision. The LSTM state and the last token carry from one
// call to the next, so consecutive windows continue one hypothesis; a failed call leaves
// the state exactly as it was. Not thread-safe: one recogniser owns it.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/unified/unified-config.hpp"

namespace sonavel {

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // globalFrameOffset plus the local frame
        float prob = 0;  // the joint's "token_prob", 0 when it gives none
        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(platform::Model decoderModel, platform::Model jointDecisionModel, UnifiedConfig config);

    // Zero state and the blank as the last token.
    void reset();

    // Frames [frameBegin, frameEnd) of encoded ([1, D, T] float32, any strides), local to it.
    std::vector<Emission> decode(const platform::MultiArray& encoded, std::int64_t frameBegin, std::int64_t frameEnd,
                                 std::int64_t globalFrameOffset);

    std::int32_t lastToken() const { return lastToken_; }
    const platform::MultiArray& hState() const { return *hState_; }
    const platform::MultiArray& cState() const { return *cState_; }

private:
    struct DecoderStep {
        std::shared_ptr<platform::MultiArray> decoder, hOut, cOut;
    };
    DecoderStep runDecoder(std::int32_t token, const std::shared_ptr<platform::MultiArray>& h,
                           const std::shared_ptr<platform::MultiArray>& c) const;
    std::shared_ptr<platform::MultiArray> zeroState() const;

    platform::Model decoderModel_;
    platform::Model jointDecisionModel_;
    UnifiedConfig config_;
    // The state before lastToken was fed: feeding it gives the current prediction output.
    std::shared_ptr<platform::MultiArray> hState_, cState_;
    std::int32_t lastToken_ = 0;
};

// Plans, over a growing stream, the next window of left context, chunk and look-ahead,
// and one final flush.
struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0;  // global, first sample of the window
        std::int64_t endSample = 0;  // global, one past its last sample
        std::int64_t startFrame = 0;  // startSample / frameSamples
        std::int64_t rightContextFrames = 0;  // look-ahead frames not to decode yet; 0 for the flush
        bool operator==(const WindowPlan&) const = default;
    };

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;  // global sample where the next chunk starts
    std::int64_t decodedFrames = 0;  // global frame up to which frames are decoded; the recogniser keeps it
    bool finalFlushEmitted = false;

    // None when not enough audio has come (or after the flush); updates consumedSamples
    // and finalFlushEmitted.
    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);
};

}  // namespace sonavel
