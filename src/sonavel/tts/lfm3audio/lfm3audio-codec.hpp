#pragma once
// The codec decoder: frames of 12 codes become waveform at 24 kHz. Each code dequantises
// to 4 latent values (finite scalar quantisation, levels 8, 7, 6, 6); a stateful streaming
// network turns each frame into 6 hidden rows, carrying its caches and 29 cached positions
// from call to call; the spectral head and overlap-add turn rows into 320 samples each.
// The frame queue hands frames from the generation loop to the codec task.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-spectral-head.hpp"

namespace sonavel {

using LFM3AudioFrame = std::array<std::int32_t, 12>;  // one code per codebook

class LFM3AudioCodecWorker {
public:
    static constexpr std::size_t rowsPerFrame = 6;
    static constexpr std::size_t hiddenWidth = 512;
    static constexpr std::size_t cachedPositions = 29;
    static constexpr std::int32_t codes = 2016;  // 0 ... 2015

    // Models by frames per call (1, 4, 25). Throws LFM3AudioError: modelNotFound without
    // "f1", invalidModel for a missing tensor or a function whose "lat48", "mask" or
    // "hidden" does not hold what its frames need.
    LFM3AudioCodecWorker(const std::map<int, platform::Model>& models, std::shared_ptr<const LFM3AudioCodecHead> head);
    ~LFM3AudioCodecWorker();

    // Forgets the stream: caches, positions, the overlap-add's tail.
    void reset();
    // The frames in the largest chunks there are functions for; with finalize the last
    // chunk flushes the tail, and no frames flush it alone.
    std::vector<float> push(const std::vector<LFM3AudioFrame>& frames, bool finalize);
    // Exactly one function's frames. Throws LFM3AudioError (processingFailed) for a code
    // outside 0 ... 2015.
    std::vector<float> decode(const std::vector<LFM3AudioFrame>& frames, bool finalize);

    bool hasFunction(int frames) const { return functions_.contains(frames); }
    // Dequantised latents of a code: 4 values.
    static std::array<float, 4> latents(std::int32_t code);

private:
    struct Function;
    std::vector<float> decodeLocked(const std::vector<LFM3AudioFrame>& frames, bool finalize);

    std::mutex lock_;
    std::map<int, std::unique_ptr<Function>> functions_;
    std::shared_ptr<const LFM3AudioCodecHead> head_;
    std::vector<float> fsq_;  // 4 per code
    std::unique_ptr<LFM3AudioSpectralHead> spectral_;
    std::unique_ptr<LFM3AudioOverlapAdd> overlapAdd_;
    std::unique_ptr<LFM3AudioStreamCaches> caches_;  // shaped like function f1's
    int flip_ = 0;
    std::size_t decodedRows_ = 0;
};

// Frames from one producer to one consumer, which takes everything pending at once.
class LFM3AudioFrameQueue {
public:
    void push(const LFM3AudioFrame& frame);
    // No more frames will come; a waiting consumer gets what is pending.
    void finish();
    // Every pending frame, waiting for one when there are none; none once finished and
    // drained.
    std::optional<std::vector<LFM3AudioFrame>> next();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<LFM3AudioFrame> pending_;
    bool finished_ = false;
};

}  // namespace sonavel
