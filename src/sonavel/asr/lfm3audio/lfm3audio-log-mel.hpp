#pragma once
// The encoder's front end: 128-band log-mel frames of 16 kHz audio (400-sample periodic
// Hann window every 160 samples, Slaney filters, log10 floored at -12, then x / 4 + 1),
// whole or streamed. Each frame's power spectrum comes from the shared real FFT of the
// windowed frame, one frame at a time into the same aligned work array, so a frame's values
// never depend on how the signal was cut: a stream gives exactly the frames of the whole
// signal, value for value. Each band weighs only the bins its filter covers.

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

    const std::vector<float>& filters() const { return tables_->filters; }

private:
    // The log-mel of `count` frames of the samples, into the buffer's frames from `at` on.
    void fill(const float* samples, std::size_t count, LFM3AudioMelBuffer& into, std::size_t at) const;

    struct Band {
        std::size_t first = 0;  // the first bin of non-zero weight
        std::vector<float> weights;
    };
    struct Tables {
        std::vector<float> hann;  // the periodic window, computed in double precision
        std::vector<float> filters;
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
