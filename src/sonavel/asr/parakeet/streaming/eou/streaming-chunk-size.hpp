#pragma once
// The three chunk sizes of the end-of-utterance model, with each one's window geometry.

#include <cstdint>
#include <string_view>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    std::int64_t chunkSamples;  // samples of one window handed to the encoder
    std::int64_t melFrames;  // mel frames the spectrogram gives for one window
    std::int64_t durationMs;  // the window's length in milliseconds (630 for ms320, whose window outruns its step)
    std::string_view modelSubdirectory;  // the variant's sub-folder in the repository
    std::int64_t validOutputLen;  // encoder frames decoded per window
    std::int64_t preCacheSize;  // time length of the encoder's "pre_cache"
    std::int64_t shiftSamples;  // samples the buffer advances after a window
};

const StreamingChunkGeometry& geometry(StreamingChunkSize size);
// shiftSamples × 1000 / (validOutputLen × 16000), rounded half away from zero: 40, 80, 80.
std::int64_t frameDurationMs(StreamingChunkSize size);
Repo repo(StreamingChunkSize size);

}  // namespace sonavel
