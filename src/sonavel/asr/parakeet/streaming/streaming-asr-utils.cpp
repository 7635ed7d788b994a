#include "sonavel/asr/parakeet/streaming/streaming-asr-utils.hpp"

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
