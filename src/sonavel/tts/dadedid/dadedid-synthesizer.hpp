#pragma once
// One Dadedid chunk: the text model predicts per token a duration and two feature tracks; the
// tracks are stretched to frames by the rounded durations, seeded noise of 600 samples per
// frame is drawn, and the acoustic model renders the waveform, returned as it comes. Pure
// functions; the models are passed in.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/tts/dadedid/dadedid-constants.hpp"

namespace sonavel::DadedidSynthesizer {

// Throws DadedidError: inputProcessingFailed for fewer than 3 or more than 512 ids, a speed
// not above 0, or a duration quotient that is not finite or leaves the 64-bit range;
// durationOverflow above 4000 frames; predictionFailed for a failing model or an output
// missing, not float32 or of the wrong shape.
std::vector<float> synthesize(std::span<const std::int32_t> inputIds, std::optional<DadedidVoice> voice, float speed, std::uint64_t noiseSeed,
                              const platform::Model& text, const platform::Model& acoustic);

// max(1, round(duration / speed)), ties to even, in float. Throws as synthesize for a
// quotient that is not finite or not within the 64-bit range.
std::vector<long long> frameCounts(std::span<const float> durations, float speed);
// Each token's value repeated counts[k] times in every channel (channel-major in and out).
std::vector<float> expand(std::span<const float> track, std::size_t channels, std::span<const long long> counts);
// count standard normal values of the seed's stream.
std::vector<float> noise(std::uint64_t seed, std::size_t count);

}  // namespace sonavel::DadedidSynthesizer
