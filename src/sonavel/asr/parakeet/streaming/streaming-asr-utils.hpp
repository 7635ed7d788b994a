#pragma once
// Buffering, state clearing, the last partial chunk and token text, as the live
// recognisers share them.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/audio-buffer.hpp"

namespace sonavel {

class AudioConverter;
class Tokenizer;

namespace StreamingAsrUtils {

// Converts the buffer and appends its samples; a conversion error leaves `to` unchanged.
void appendAudio(const platform::AudioBuffer& buffer, const AudioConverter& converter, std::vector<float>& to);

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks);

// Hands step each window of `window` samples, `shift` apart, that the buffer holds whole,
// then drops from its front what the windows consumed, once (also when step throws): a
// buffer given whole costs what the same samples given in blocks cost. A shift of 0 counts
// as a whole window.
void forEachWindow(std::vector<float>& buffer, std::size_t window, std::size_t shift,
                   const std::function<void(std::span<const float>)>& step);

// False, calling nothing, for an empty buffer. Otherwise pads it with zeros to
// chunkSamples, hands the first chunkSamples samples to processChunk and, once that
// succeeds, empties the buffer. A failing processChunk leaves the padded buffer.
bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk);

// The pieces of the known ids in order, "▁" as a blank, spaces and tabs trimmed.
std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils
}  // namespace sonavel
