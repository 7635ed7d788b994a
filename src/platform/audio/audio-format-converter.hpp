#pragma once
// Pull-style conversion between two audio formats: sample type, layout, channels
// (mixed down to mono by the mean of the channels, or copied up from mono) and sample
// rate (very high quality band-limited resampling over libsoxr).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format.hpp"

namespace platform {

class AudioFormatConverter {
public:
    enum class InputStatus { haveData, noDataNow, endOfStream };
    enum class OutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

    // Asked for about frameCount frames, the input block returns a buffer in the input
    // format with its status set to haveData, or sets noDataNow or endOfStream and
    // returns nullptr. The converter copies what it is given before it asks again.
    using InputBlock = std::function<const AudioBuffer*(std::uint32_t frameCount, InputStatus& status)>;

    struct Outcome {
        OutputStatus status = OutputStatus::haveData;
        std::string errorDescription;  // with OutputStatus::error only
    };

    // No converter for channel counts it cannot map (other than N to N, N to 1, 1 to N)
    // or when the resampler cannot be set up.
    static std::optional<AudioFormatConverter> make(const AudioFormat& input, const AudioFormat& output);
    ~AudioFormatConverter();
    AudioFormatConverter(AudioFormatConverter&&) noexcept;
    AudioFormatConverter& operator=(AudioFormatConverter&&) noexcept;

    const AudioFormat& inputFormat() const;
    const AudioFormat& outputFormat() const;

    // Fills the output buffer from its start, pulling input as it needs, and sets its
    // frame length. haveData: the buffer is full and more may follow; inputRanDry: the
    // block had nothing for now; endOfStream: the input ended and everything has been
    // handed out (the buffer may still hold the last frames); error: see the outcome.
    Outcome convert(AudioBuffer& output, const InputBlock& input);
    // Forgets all input and the end of the stream, ready for a new stream of the same formats.
    void reset();

private:
    struct State;
    explicit AudioFormatConverter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
