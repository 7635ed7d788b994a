/*
 * Sets up and clears the state carried between chunks, and cuts a signal's features into chunks.
 * The loader computes all features once in its constructor, then each next call copies out one
 * window and advances startFeat, so a loader serves a single pass.
 */
#include "sonavel/diarizer/sortformer/sortformer-types.hpp"

#include <algorithm>

#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(std::size_t(config.preEncoderDims), 0.0f) {
    spkcache.reserve(std::size_t((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
    fifo.reserve(std::size_t((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    fifo = {};
    meanSilenceEmbedding = {};
    spkcacheLength = fifoLength = silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    // Without audio featLength stays 0, and next gives none at once.
    if (!audio.empty()) {
        AudioMelSpectrogram spectrogram;
        auto result = spectrogram.computeFlatTransposed(audio);
        featLength = result.melLength;
        featSeqLength = result.melLength;
        // Fixes the size that next's iterator arithmetic relies on.
        result.mel.resize(std::size_t(featLength * melFeatures));
        featSeq = std::move(result.mel);
    }
    // Rounds up to count a partial last chunk: 100 frames in chunks of 48 give 147 / 48 = 3.
    numChunks = chunkLen < 1 ? 0 : (featLength + chunkLen - 1) / chunkLen;
}

// For 100 frames, chunks of 48 and contexts of 8 and 16, the windows are frames 0-63, 40-99 and
// 88-99, since contexts shrink at the signal's ends.
std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    const std::int64_t left = std::min(lc, startFeat);
    const std::int64_t right = std::min(featLength - endFeat, rc);
    const std::int64_t first = startFeat - left;
    const std::int64_t last = endFeat + right;
    Chunk chunk;
    chunk.features.assign(featSeq.begin() + std::ptrdiff_t(first * melFeatures),
                          featSeq.begin() + std::ptrdiff_t(last * melFeatures));
    chunk.length = std::max<std::int64_t>(0, std::min(last - first, featSeqLength - startFeat + left));
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    // Advances by the core alone, so cores neither overlap nor leave gaps.
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonavel
