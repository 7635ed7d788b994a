#pragma once
// The settings of the unified recognisers: window geometry in encoder frames, audio
// framing, model shape and decoding limits.

#include <cstdint>
#include <optional>
#include <string>

#include "sonavel/asr/parakeet/unified/unified-model-family.hpp"

namespace sonavel {

struct UnifiedConfig {
    UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();  // models of this family
    std::int64_t leftFrames = 70;  // left context of a streaming window, encoder frames
    std::int64_t chunkFrames = 13;  // frames decoded per streaming step
    std::int64_t rightFrames = 13;  // look-ahead frames after the chunk
    std::int64_t sampleRate = 16000;  // Hz
    std::int64_t frameSamples = 1280;  // audio samples per encoder frame
    std::int64_t melFeatures = 128;  // mel bins of the encoder input
    std::int64_t decoderLayers = 2;  // layers of the prediction network's recurrent state
    std::int64_t decoderHidden = 640;  // width of that state
    std::int64_t blankIdx = 1024;  // blank token id
    std::int64_t maxSymbolsPerFrame = 10;  // most tokens the greedy decoder emits on one frame
    bool seamTimingRealignment = true;  // the offline recogniser hands seam windows to the merger

    // Every value as given; an absent blank id is the family's.
    static UnifiedConfig make(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                              std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                              std::int64_t decoderLayers, std::int64_t decoderHidden, std::optional<std::int64_t> blankIdx,
                              std::int64_t maxSymbolsPerFrame, bool seamTimingRealignment, UnifiedModelFamily family);
    // The English presets of the streaming catalogue: 70 frames of left context.
    static UnifiedConfig parakeetEnglish(std::int64_t chunkFrames, std::int64_t rightFrames);

    // "<left>_<chunk>_<right>", e.g. "70_13_13".
    std::string contextSuffix() const;
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }
    // (chunk + right) frames in milliseconds, truncated.
    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace sonavel
