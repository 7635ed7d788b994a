#pragma once
// Converts a stream of mono float sample arrays from one rate to another, array by array,
// keeping the filter state between arrays so that the joined output is one continuous
// signal. One thread at a time.

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform {
class AudioFormatConverter;
}

namespace pipeline {

class StreamResampler {
public:
    // Rates in samples per second, both positive; equal rates pass samples through.
    StreamResampler(double from, double to);
    ~StreamResampler();
    StreamResampler(StreamResampler&&) noexcept;
    StreamResampler& operator=(StreamResampler&&) noexcept;

    // The samples at the target rate produced so far: at most ceil(count × ratio) + 64.
    // Frames the filter holds back come out of a later call. An empty input, or a
    // conversion that fails, gives an empty array.
    std::vector<float> convert(std::span<const float> samples);

    double ratio() const { return ratio_; }

private:
    std::unique_ptr<platform::AudioFormatConverter> converter_;
    double ratio_;
};

}  // namespace pipeline
