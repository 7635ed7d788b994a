/*
 * Maps each chunk size to its fixed geometry and its model repository. Both switches fall back to
 * the 160 ms entry for a value outside the enumerators, so geometry and model still belong
 * together.
 */
#include "sonavel/asr/parakeet/streaming/eou/streaming-chunk-size.hpp"

#include <cmath>

namespace sonavel {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
    // Static storage keeps the returned reference valid after the call.
    static const StreamingChunkGeometry ms160{2560, 17, 160, "160ms", 2, 16, 1280};
    static const StreamingChunkGeometry ms320{10080, 64, 630, "320ms", 4, 9, 5120};
    static const StreamingChunkGeometry ms1280{20480, 129, 1280, "1280ms", 16, 16, 20480};
    switch (size) {
        case StreamingChunkSize::ms160: return ms160;
        case StreamingChunkSize::ms320: return ms320;
        case StreamingChunkSize::ms1280: return ms1280;
    }
    return ms160;
}

// Milliseconds of audio per valid output frame, rounded to nearest: a shift of 5120 samples
// yielding 4 frames gives 5120000 / 64000 = 80.
std::int64_t frameDurationMs(StreamingChunkSize size) {
    const auto& g = geometry(size);
    return static_cast<std::int64_t>(
        std::round(static_cast<double>(g.shiftSamples) * 1000.0 / static_cast<double>(g.validOutputLen * 16000)));
}

Repo repo(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return Repo::parakeetEou160;
        case StreamingChunkSize::ms320: return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

}  // namespace sonavel
