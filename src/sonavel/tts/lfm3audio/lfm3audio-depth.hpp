#pragma once
// The depth decoder: one hidden row of the backbone becomes the 12 codes of an audio
// frame. "depth_in" projects the row into one slot per codebook once; "depth_pass" then
// scores all codebooks three times, four more decided each pass in a random order, by
// Gumbel-max sampling with temperature, top-k and a repetition penalty over the codes of
// the last frames. Also the frame's random draw, the windowed code counts and the
// codebook embedding that turns a frame back into the backbone's next input row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-codec.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {

namespace LFM3AudioCodebook {
inline constexpr std::size_t codebooks = 12;
inline constexpr std::size_t entries = 2017;  // codes 0 ... 2015, then the end-of-audio code
inline constexpr std::int32_t endOfAudio = 2016;
inline constexpr std::size_t flatSize = codebooks * entries;  // 24204, indexed c x 2017 + code
}  // namespace LFM3AudioCodebook

// A synthesis's random source.
using LFM3AudioRandom = SplitMix64;

// One frame's draw: the order codebooks are decided in and a Gumbel sample per entry.
struct LFM3AudioDepthFrame {
    static constexpr std::size_t outputsPerFrame = 12113;  // random outputs one draw takes

    std::array<int, LFM3AudioCodebook::codebooks> order{};
    std::vector<std::uint16_t> noise;  // 24204 half-precision values

    // scratch is reused from frame to frame (resized to 24204 values when it is not).
    static LFM3AudioDepthFrame draw(LFM3AudioRandom& random, std::vector<float>& scratch);
};

// How often each code occurred in each codebook over the last window frames.
class LFM3AudioPresenceHistory {
public:
    explicit LFM3AudioPresenceHistory(int window = 4096);
    // Throws LFM3AudioError (processingFailed) for a code outside 0 ... 2016.
    void push(const LFM3AudioFrame& frame);
    // 1 where a code occurred in the window, else 0, as half precision.
    std::vector<std::uint16_t> mask() const;
    std::int32_t count(std::size_t flatIndex) const { return counts_[flatIndex]; }

private:
    int window_;
    std::vector<LFM3AudioFrame> ring_;
    std::size_t head_ = 0;
    std::vector<std::int32_t> counts_;
};

// The backbone input row of a frame: the sum of its codes' table rows.
struct LFM3AudioCodebookEmbedding {
    LFM3AudioTable table;  // 24204 rows of 2048 halves
    // Throws LFM3AudioError (processingFailed) for a code outside 0 ... 2016.
    std::vector<std::uint16_t> embed(const LFM3AudioFrame& codes) const;
};

class LFM3AudioDepthDecoder {
public:
    // Throws LFM3AudioError (invalidModel): a missing tensor, or shapes other than a row
    // of 2048, 12 slots of 1024 and 24204 logits.
    LFM3AudioDepthDecoder(platform::Model depthIn, platform::Model depthPass, LFM3AudioTable tables,
                          LFM3AudioSpeechSampling sampling);
    ~LFM3AudioDepthDecoder();

    // The 12 codes (by codebook) of the frame the hidden row stands for. Throws
    // LFM3AudioError (processingFailed) for a row that is not 2048 values.
    LFM3AudioFrame frame(const std::vector<std::uint16_t>& hidden, const LFM3AudioDepthFrame& draw,
                         const LFM3AudioPresenceHistory& history);

    // The k-th largest of the values (k clamped to 1 ... count), reordering them; minus
    // infinity for no values.
    static float kthLargest(float* values, std::size_t count, int k);

private:
    std::int32_t choose(std::size_t codebook, const LFM3AudioDepthFrame& draw, const LFM3AudioPresenceHistory& history);

    platform::Model depthIn_, depthPass_;
    std::unique_ptr<LFM3AudioInputs> inInputs_, passInputs_;
    platform::PredictionOptions inOptions_, passOptions_;
    std::shared_ptr<platform::MultiArray> hidden_, depthInput_, slots_, logits_;
    LFM3AudioTable tables_;
    LFM3AudioSpeechSampling sampling_;
    std::vector<float> row_, selection_;
    std::vector<float> projected_, slotRow_;  // depth_in's output and one table row, as floats
};

}  // namespace sonavel
