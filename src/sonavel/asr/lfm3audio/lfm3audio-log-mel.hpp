#pragma once
// The encoder's front end: 128-band log-mel frames of 16 kHz audio (400-sample periodic
// Hann window every 160 samples, Slaney filters, log10 floored at -12, then x / 4 + 1),
// computed with a windowed DFT basis as matrix products, whole or streamed. A stream
// gives exactly the frames of the whole signal, value for value.
//
// The basis is even about its middle sample in its cosine rows and odd in its sine rows, and
// bin 200 - k is bin k with every odd sample's sign turned (its sine rows also negated): so each
// frame is folded once (x[j] + x[400 - j], x[j] - x[400 - j]), split into even and odd samples,
// and bins k and 200 - k come from the same products of half rows, a quarter of the
// multiplications of the whole basis. Each band weighs only the bins its filter covers.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace sonavel {

// Frames band-major: band b of frame t is data[b * frames + t].
struct LFM3AudioMelBuffer {
    static constexpr std::size_t bands = 128;

    std::vector<float> data;
    std::size_t frames = 0;

    // The other buffer's frames after these, band by band.
    void append(const LFM3AudioMelBuffer& other);
    // Frames first ..< end of every band.
    LFM3AudioMelBuffer columns(std::size_t first, std::size_t end) const;
};

class LFM3AudioLogMel {
public:
    static constexpr std::size_t window = 400;  // samples, 25 ms
    static constexpr std::size_t hop = 160;  // samples, 10 ms
    static constexpr std::size_t bins = 201;  // 0 to 8000 Hz in 40 Hz steps
    static constexpr std::size_t mels = LFM3AudioMelBuffer::bands;

    LFM3AudioLogMel();

    // The whole slice, zero-padded at its end to whole frames (one frame at least).
    LFM3AudioMelBuffer operator()(std::span<const float> samples) const;
    // The frames that fit in count samples as they are; none below one window.
    LFM3AudioMelBuffer frames(const float* samples, std::size_t count) const;

    // Padded length of a signal of n samples: a window at least, then whole hops.
    static std::size_t paddedLength(std::size_t n);
    // mels x 201 Slaney filters with area normalisation, band after band.
    static std::vector<float> melFilters(std::size_t mels, int sampleRate);

    // 402 x 400: windowed cosine rows, then windowed negated sine rows.
    const std::vector<float>& basis() const { return tables_->basis; }
    const std::vector<float>& filters() const { return tables_->filters; }

private:
    // The log-mel of `count` frames of the samples, into the buffer's frames from `at` on.
    void fill(const float* samples, std::size_t count, LFM3AudioMelBuffer& into, std::size_t at) const;

    struct Band {
        std::size_t first = 0;  // the first bin of non-zero weight
        std::vector<float> weights;
    };
    struct Tables {
        std::vector<float> basis;
        std::vector<float> filters;
        // Rows of bins 0 ... 100 (sines: 1 ... 100) at the even or odd samples of 1 ... 200
        // (sines: 1 ... 199).
        std::vector<float> evenCosines, oddCosines, evenSines, oddSines;
        std::vector<Band> bands;
    };
    // Built once; copies of the value share them.
    std::shared_ptr<const Tables> tables_;
};

class LFM3AudioMelStream {
public:
    explicit LFM3AudioMelStream(LFM3AudioLogMel mel = {}) : mel_(std::move(mel)) {}

    // The frames completed by these samples; the final push pads the signal's end as the
    // whole-signal rule does. Nothing once finished.
    LFM3AudioMelBuffer push(std::span<const float> samples, bool isFinal);

    std::size_t totalSamples() const { return totalSamples_; }
    std::size_t emittedFrames() const { return emittedFrames_; }
    bool finished() const { return finished_; }

private:
    LFM3AudioLogMel mel_;
    std::vector<float> pending_;  // starts at sample emittedFrames * hop of the stream
    std::size_t totalSamples_ = 0;
    std::size_t emittedFrames_ = 0;
    bool finished_ = false;
};

}  // namespace sonavel
