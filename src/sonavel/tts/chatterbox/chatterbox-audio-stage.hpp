#pragma once
// Speech tokens to 24 kHz samples for both Chatterbox engines: the flow model turns the
// voice prompt's tokens and the new ones, with the prompt's mel frames, the speaker
// embedding and seeded noise, into mel frames; the vocoder turns the new frames, seeded
// phases and noise into samples, which are cut to length and given a silent, faded start.
// Every random value comes from the synthesis's generator, in a fixed order.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel::ChatterboxAudioStage {

// pi just below its nearest float: the vocoder's phases and fade use it.
inline constexpr float piBelow = 3.1415925f;

// The flow's "mel", at least melChannels x melFrameBucket values. Buckets, channels,
// embedding size come from sizes; N = prompt tokens + speech tokens must be within the
// flow bucket (the callers refuse more).
std::shared_ptr<platform::MultiArray> runFlow(const platform::Model& flow, const ChatterboxTables::Voice& voice,
                                              std::span<const std::int64_t> speechTokens, SplitMix64& rng,
                                              const ChatterboxDimensions& sizes);

// The samples of the melFrames frames after the prompt's 2 x promptTokens.
std::vector<float> runVocoder(const platform::Model& vocoder, const platform::MultiArray& mel, std::int64_t promptTokens,
                              std::int64_t melFrames, SplitMix64& rng, const ChatterboxDimensions& sizes);

// The first frame's samples set to 0, the second's multiplied by a raised-cosine ramp from 0 to 1.
void silenceAndFadeIn(std::vector<float>& samples, std::int64_t samplesPerMelFrame);

}  // namespace sonavel::ChatterboxAudioStage
