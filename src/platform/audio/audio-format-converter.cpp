/*
 * Converts audio between sample types, channel counts and rates, pulling input blocks from the
 * caller until the output buffer is full or the input ends. Each block is first turned into
 * interleaved floats in the output's channel count, then resampled if the rates differ, and last
 * written in the output's sample type. Frames that do not fit stay in the state for the next
 * convert call, so one stream's calls must use the same converter. A new stream needs a reset
 * first, since the end of the input is remembered too.
 */
#include "platform/audio/audio-format-converter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <soxr.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// libsoxr (and the OpenMP runtime it brings) is opened on the first conversion between
// rates rather than at every program start.
#define QUILLBAY_SOXR_FUNCTIONS(X) \
    X(soxr_io_spec) X(soxr_quality_spec) X(soxr_create) X(soxr_process) X(soxr_clear) X(soxr_delete)

QUILLBAY_ENTRY_POINTS(Soxr, soxrLibrary, "libsoxr", QUILLBAY_SOXR_FUNCTIONS, "libsoxr.so.0")

enum class ChannelMap { same, mixToMono, copyFromMono };

// Equal counts are tested first, so mono to mono is a plain copy and not a mix. 2 to 1 mixes and 1
// to 6 copies, while 2 to 6 has no mapping and make then gives no converter.
std::optional<ChannelMap> channelMap(std::uint32_t from, std::uint32_t to) {
    if (from == to) return ChannelMap::same;
    if (to == 1) return ChannelMap::mixToMono;
    if (from == 1) return ChannelMap::copyFromMono;
    return std::nullopt;
}

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxrLibrary().soxr_delete(resampler); }
};

// Integers are scaled so that the lowest value becomes -1.0: for 16 bits, -32768 gives -1.0 and
// 16384 gives 0.5. Float input passes unscaled and may exceed that range.
template <class Sample>
void readChannel(const AudioBuffer& buffer, std::uint32_t channel, float* into, std::size_t intoStride) {
    const Sample* samples = buffer.channelData<Sample>(channel);
    std::size_t stride = buffer.stride();
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        Sample value = samples[i * stride];
        float sample;
        if constexpr (std::is_same_v<Sample, std::int16_t>) sample = float(value) / 32768.0f;
        else if constexpr (std::is_same_v<Sample, std::int32_t>) sample = float(double(value) / 2147483648.0);
        else sample = float(value);
        into[i * intoStride] = sample;
    }
}

// One channel of a buffer as float, every intoStride-th value of into.
void readChannel(const AudioBuffer& buffer, std::uint32_t channel, float* into, std::size_t intoStride) {
    // The sample type must match the format here, because channelData returns null for a different
    // type and the loop reads through the pointer unchecked.
    switch (buffer.format().commonFormat()) {
        case AudioCommonFormat::float32: readChannel<float>(buffer, channel, into, intoStride); break;
        case AudioCommonFormat::float64: readChannel<double>(buffer, channel, into, intoStride); break;
        case AudioCommonFormat::int16: readChannel<std::int16_t>(buffer, channel, into, intoStride); break;
        case AudioCommonFormat::int32: readChannel<std::int32_t>(buffer, channel, into, intoStride); break;
    }
}

template <class Sample>
void writeFrames(const float* interleaved, std::size_t frames, AudioBuffer& output, std::size_t at) {
    std::uint32_t channels = output.format().channelCount();
    std::size_t stride = output.stride();
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        // The stride holds for both layouts: in interleaved stereo, frame 10 of channel 1 is
        // sample 1 + 10 * 2 = 21, and in a separate plane it is sample 10 of that plane.
        Sample* samples = output.channelData<Sample>(channel) + at * stride;
        for (std::size_t i = 0; i < frames; ++i) {
            float value = interleaved[i * channels + channel];
            if constexpr (std::is_same_v<Sample, std::int16_t>) {
                // Clamping is needed because full scale does not fit: 1.0 scales to 32768, one
                // above the largest value, and is stored as 32767. Going through double keeps the
                // 32-bit limits below exact, which float could not hold.
                samples[i * stride] = Sample(std::clamp(std::lrint(double(value) * 32768.0), -32768L, 32767L));
            } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
                samples[i * stride] = Sample(std::clamp(std::llrint(double(value) * 2147483648.0), -2147483648LL, 2147483647LL));
            } else {
                samples[i * stride] = Sample(value);
            }
        }
    }
}

// Interleaved float frames in the output's channel count, written at frame `at`.
void writeFrames(const float* interleaved, std::size_t frames, AudioBuffer& output, std::size_t at) {
    switch (output.format().commonFormat()) {
        case AudioCommonFormat::float32: writeFrames<float>(interleaved, frames, output, at); break;
        case AudioCommonFormat::float64: writeFrames<double>(interleaved, frames, output, at); break;
        case AudioCommonFormat::int16: writeFrames<std::int16_t>(interleaved, frames, output, at); break;
        case AudioCommonFormat::int32: writeFrames<std::int32_t>(interleaved, frames, output, at); break;
    }
}

}  // namespace

// What one convert call leaves for the next: mapped frames not yet used, the resampler with its
// own history, and how far the end of the stream has got.
struct AudioFormatConverter::State {
    State(const AudioFormat& input, const AudioFormat& output, ChannelMap map) : input(input), output(output), map(map) {}

    AudioFormat input;
    AudioFormat output;
    ChannelMap map;
    std::unique_ptr<soxr, SoxrDeleter> resampler;  // only when the rates differ
    // Input frames already mapped to the output's channels, interleaved, not yet converted.
    std::vector<float> pending;
    std::size_t pendingStart = 0;  // in frames
    std::vector<float> scratch;  // resampled interleaved frames
    std::vector<float> channel;  // one input channel while mixing
    bool inputEnded = false;
    bool drained = false;  // the resampler has handed out its tail

    // Used frames stay in the vector and only pendingStart moves past them: 2000 stereo values
    // with a start of 300 leave 700 frames.
    std::size_t pendingFrames() const { return pending.size() / output.channelCount() - pendingStart; }
    const float* pendingData() const { return pending.data() + pendingStart * output.channelCount(); }

    void take(const AudioBuffer& buffer) {
        std::uint32_t outChannels = output.channelCount();
        std::size_t frames = buffer.frameLength();
        // The used frames are dropped only when nothing is left to convert, so no samples have to
        // be moved. convert calls this function just in that case, which keeps the vector from
        // growing with the stream.
        if (pendingFrames() == 0) {
            pending.clear();
            pendingStart = 0;
        }
        std::size_t start = pending.size();
        pending.resize(start + frames * outChannels);
        float* into = pending.data() + start;
        switch (map) {
            case ChannelMap::same:
                for (std::uint32_t c = 0; c < outChannels; ++c) readChannel(buffer, c, into + c, outChannels);
                break;
            case ChannelMap::copyFromMono:
                readChannel(buffer, 0, into, outChannels);
                for (std::size_t i = 0; i < frames; ++i) {
                    for (std::uint32_t c = 1; c < outChannels; ++c) into[i * outChannels + c] = into[i * outChannels];
                }
                break;
            case ChannelMap::mixToMono: {
                // Sum in channel order, then scale, all in single precision.
                std::uint32_t inChannels = input.channelCount();
                // The mix is an average, so it cannot get louder than its loudest channel: two
                // channels at 1.0 give 1.0, and 0.5 with 0.25 gives 0.375.
                float scale = 1.0f / float(inChannels);
                channel.resize(frames);
                // The output is mono here, so the first channel can be read straight into its
                // place and the others added to it through the spare vector.
                readChannel(buffer, 0, into, 1);
                for (std::uint32_t c = 1; c < inChannels; ++c) {
                    readChannel(buffer, c, channel.data(), 1);
                    for (std::size_t i = 0; i < frames; ++i) into[i] += channel[i];
                }
                for (std::size_t i = 0; i < frames; ++i) into[i] *= scale;
                break;
            }
        }
    }
};

AudioFormatConverter::AudioFormatConverter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The destructor and the moves are defined below State because unique_ptr needs the complete type
// to destroy it.
AudioFormatConverter::~AudioFormatConverter() = default;
AudioFormatConverter::AudioFormatConverter(AudioFormatConverter&&) noexcept = default;
AudioFormatConverter& AudioFormatConverter::operator=(AudioFormatConverter&&) noexcept = default;

std::optional<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& input, const AudioFormat& output) {
    auto map = channelMap(input.channelCount(), output.channelCount());
    if (!map) return std::nullopt;
    auto state = std::make_unique<State>(input, output, *map);
    // With equal rates the resampler stays empty, and convert takes that as the sign to write
    // pending frames directly.
    if (input.sampleRate() != output.sampleRate()) {
        const Soxr& functions = soxrLibrary();
        soxr_io_spec_t io = functions.soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t quality = functions.soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t error = nullptr;
        // The channel count is the output's, since channels are mapped before resampling and the
        // pending frames already have that layout.
        soxr_t resampler = functions.soxr_create(input.sampleRate(), output.sampleRate(), output.channelCount(), &error, &io,
                                       &quality, nullptr);
        if (error || !resampler) return std::nullopt;
        state->resampler.reset(resampler);
    }
    return AudioFormatConverter(std::move(state));
}

const AudioFormat& AudioFormatConverter::inputFormat() const { return state_->input; }
const AudioFormat& AudioFormatConverter::outputFormat() const { return state_->output; }

// Both end flags must be cleared along with the samples, or the next convert would report the end
// without asking for input. The resampler is cleared as well, so that no sound from the old stream
// runs into the new one. Formats and channel mapping stay.
void AudioFormatConverter::reset() {
    State& state = *state_;
    state.pending.clear();
    state.pendingStart = 0;
    state.inputEnded = false;
    state.drained = false;
    if (state.resampler) soxrLibrary().soxr_clear(state.resampler.get());
}

AudioFormatConverter::Outcome AudioFormatConverter::convert(AudioBuffer& output, const InputBlock& input) {
    State& state = *state_;
    if (!(output.format() == state.output)) {
        return {OutputStatus::error, "The output buffer is not in the converter's output format."};
    }
    // Without this check the loop would never run, and a caller would be told there is data while
    // getting 0 frames each time.
    if (output.frameCapacity() == 0) return {OutputStatus::error, "The output buffer has no room for frames."};
    const std::uint32_t channels = state.output.channelCount();
    const std::size_t capacity = output.frameCapacity();
    const double ratio = state.output.sampleRate() / state.input.sampleRate();
    std::size_t written = 0;
    auto finish = [&](OutputStatus status) {
        output.setFrameLength(static_cast<std::uint32_t>(written));
        return Outcome{status, {}};
    };

    while (written < capacity) {
        std::size_t room = capacity - written;
        if (state.pendingFrames() == 0 && !state.inputEnded) {
            // The request is the input needed to fill the remaining room: 1000 frames from 48000
            // to 44100 Hz ask for 1089. The block may have another length, as any surplus waits in
            // pending. The upper bound keeps the value within 32 bits.
            auto wanted = static_cast<std::uint32_t>(std::min<double>(std::ceil(double(room) / ratio), 1u << 30));
            // An input callback that leaves the status alone ends the stream.
            InputStatus status = InputStatus::endOfStream;
            const AudioBuffer* buffer = input(std::max<std::uint32_t>(wanted, 1), status);
            // The end flag stays unset, so a later call asks for input again. Frames written
            // before the input ran dry are still delivered.
            if (status == InputStatus::noDataNow) return finish(OutputStatus::inputRanDry);
            if (status == InputStatus::endOfStream) {
                state.inputEnded = true;
                continue;
            }
            if (!buffer || !(buffer->format() == state.input)) {
                output.setFrameLength(static_cast<std::uint32_t>(written));
                return {OutputStatus::error, "The input buffer is not in the converter's input format."};
            }
            state.take(*buffer);
            // An empty block adds nothing, so the loop simply asks for the next one.
            continue;
        }

        std::size_t produced = 0;
        if (!state.resampler) {
            produced = std::min(room, state.pendingFrames());
            writeFrames(state.pendingData(), produced, output, written);
            state.pendingStart += produced;
        } else {
            state.scratch.resize(room * channels);
            std::size_t consumed = 0;
            bool flushing = state.pendingFrames() == 0;  // only once the input has ended
            // A null input tells soxr that no more will come and makes it hand out the frames it
            // still holds back. Before that, a call may take input and produce nothing, and the
            // loop goes on feeding it.
            soxr_error_t error = soxrLibrary().soxr_process(state.resampler.get(), flushing ? nullptr : state.pendingData(),
                                              state.pendingFrames(), &consumed, state.scratch.data(), room, &produced);
            if (error) {
                output.setFrameLength(static_cast<std::uint32_t>(written));
                return {OutputStatus::error, error};
            }
            state.pendingStart += consumed;
            writeFrames(state.scratch.data(), produced, output, written);
            // Only an empty flush proves the tail is out, since a long tail can take several
            // rounds or several output buffers.
            if (flushing && produced == 0) state.drained = true;
        }
        written += produced;
        // The end can come together with frames: with equal rates, 600 frames of input for a
        // buffer of 1000 return endOfStream and a length of 600.
        if (state.inputEnded && state.pendingFrames() == 0 && (!state.resampler || state.drained)) {
            return finish(OutputStatus::endOfStream);
        }
    }
    // The output is full here. If the input ended exactly at this point, the next call reports
    // that with 0 frames.
    return finish(OutputStatus::haveData);
}

}  // namespace platform
