#pragma once
// The audio encoder: 128-band mel frames in, one row of 2048 half-precision values per 8
// frames out. The streaming model runs in calls of 8n new frames (n tokens per call, fixed
// by the function) plus the 8 before them, carrying its convolution and attention caches
// from call to call. The planner cuts a stream of frames into such calls.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"

namespace sonavel {

// The inputs of one call with n tokens.
struct LFM3AudioEncoderCall {
    std::vector<float> mel;  // 128 x (8n + 8), bin-major: 8 context frames, the new frames, zeros
    std::vector<float> m1;  // 4n + 4: 1 where the first stride-2 stage sees real input
    std::vector<float> m2;  // 2n + 2: the same after the second stage
    std::vector<float> mask;  // n x (fifo + n): cached positions oldest first, then the call's own
    std::size_t outputRows = 0;  // of the n rows, those that are real
};

class LFM3AudioEncoderPlanner {
public:
    explicit LFM3AudioEncoderPlanner(std::size_t tokensPerCall, std::size_t fifo = 31, std::size_t window = 32)
        : tokensPerCall_(tokensPerCall), fifo_(fifo), window_(window) {}

    // The calls these frames complete; the final push plans what is left (possibly no
    // frames) as one final call. Nothing after the final push.
    std::vector<LFM3AudioEncoderCall> push(const LFM3AudioMelBuffer& mel, bool isFinal);

    std::size_t tokensPerCall() const { return tokensPerCall_; }
    std::size_t tokens() const { return tokens_; }
    bool finished() const { return finished_; }

private:
    LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& mel, bool final);
    std::pair<std::vector<float>, std::vector<float>> stageMasks(bool first, std::size_t length) const;

    std::size_t tokensPerCall_;
    std::size_t fifo_;  // attention cache positions
    std::size_t window_;  // attention window, the row itself included
    LFM3AudioMelBuffer pending_;
    std::optional<std::vector<float>> context_;  // 128 x 8, bin-major
    std::size_t tokens_ = 0;  // rows produced so far
    bool finished_ = false;
};

class LFM3AudioCoreMLEncoder {
public:
    static constexpr std::size_t rowWidth = 2048;

    // One model per tokens-per-call function. Throws LFM3AudioError (modelNotFound,
    // invalidModel) and the array operations' errors.
    explicit LFM3AudioCoreMLEncoder(const std::map<int, platform::Model>& models);
    ~LFM3AudioCoreMLEncoder();

    // Empty caches for a new stream.
    void resetState();
    // The rows of a whole segment (ceil(frames / 8) of them), from empty caches, through
    // the smallest offline function that covers it.
    std::vector<std::uint16_t> encode(const LFM3AudioMelBuffer& mel);
    // Appends each call's real rows; the caches carry over from earlier runs. Rows of the
    // calls before a failure stay appended.
    void run(const std::vector<LFM3AudioEncoderCall>& calls, int tokensPerCall, std::vector<std::uint16_t>& rows);

private:
    struct Function;

    std::mutex lock_;
    std::map<int, std::unique_ptr<Function>> functions_;
    std::shared_ptr<platform::MultiArray> zeroConv_, zeroK_, zeroV_;
    std::shared_ptr<platform::MultiArray> conv_, k_, v_;
    bool flip_ = false;
};

}  // namespace sonavel
