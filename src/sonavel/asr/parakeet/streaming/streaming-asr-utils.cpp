/*
 * Moves live audio towards a recogniser's model step and turns token ids back into text. The
 * functions keep no state: the sample vector, token list and chunk counter belong to the caller
 * and are changed in place. Samples are appended at the back and leave from the front in windows,
 * and a last partial chunk is padded.
 */
#include "sonavel/asr/parakeet/streaming/streaming-asr-utils.hpp"

#include <algorithm>

#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel::StreamingAsrUtils {

void appendAudio(const platform::AudioBuffer& buffer, const AudioConverter& converter, std::vector<float>& to) {
    auto samples = converter.resampleBuffer(buffer);
    to.insert(to.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

void forEachWindow(std::vector<float>& buffer, std::size_t window, std::size_t shift,
                   const std::function<void(std::span<const float>)>& step) {
    // With a shift of 0 consumed would never advance and the same window would repeat for ever.
    if (shift == 0) shift = window;
    std::size_t consumed = 0;
    const auto dropConsumed = [&] { buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed)); };
    try {
        while (window > 0 && buffer.size() - consumed >= window) {
            step(std::span<const float>(buffer).subspan(consumed, window));
            // Capped so that the unsigned subtraction in the loop condition cannot wrap: 10
            // samples with window 4 and shift 12 give 10, not 12.
            consumed = std::min(consumed + shift, buffer.size());
        }
    } catch (...) {
        // The window whose step threw is not yet counted, so it stays at the front of the buffer.
        dropConsumed();
        throw;
    }
    dropConsumed();
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::size_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    if (audioBuffer.empty()) return false;
    if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunkSamples));
    audioBuffer.clear();
    return true;
}

std::string decodeTokens(std::span<const std::int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonavel::StreamingAsrUtils
