/*
 * Sums, averages, picks out and scales the channels of float buffers, and builds buffers from
 * sample lists. The functions that derive a mono buffer start from monoBeside, which checks the
 * source and sizes the result, and then fill its one plane. A playback mix takes two passes over
 * the samples: the first sums the channels and finds the peak, the second applies the gain that
 * this peak gives. The gain has to wait for the peak of the whole mix, so a mix summed in parts
 * combines the part peaks before it is scaled. The only state kept between calls is a constant
 * table of mono formats.
 */
#include "platform/audio/channel-math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

namespace platform::ChannelMath {

namespace {

using platform::AudioBuffer;

const std::map<double, platform::AudioFormat>& monoFormats() {
    // Built on the first call and unchanged afterwards, so the returned reference stays valid and
    // later lookups need no lock.
    static const std::map<double, platform::AudioFormat> formats = [] {
        std::map<double, platform::AudioFormat> made;
        for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0,
                            176400.0, 192000.0}) {
            if (auto format = platform::AudioFormat::monoFloat32(rate)) made.emplace(rate, *format);
        }
        return made;
    }();
    return formats;
}

// Tests channel 0 only; a null pointer there means the buffer cannot be read as float, and callers
// give up before touching samples.
bool hasFloatChannels(const AudioBuffer& buffer) {
    return buffer.channelData<float>(0) != nullptr;
}

// An empty mono buffer beside the source, at its rate and capacity.
std::optional<AudioBuffer> monoBeside(const AudioBuffer& source) {
    if (!hasFloatChannels(source)) return std::nullopt;
    const auto format = monoFormat(source.format().sampleRate());
    if (!format) return std::nullopt;
    auto made = AudioBuffer::make(*format, source.frameCapacity());
    // The length is set before any sample is written, because callers loop up to it or hand it on
    // as the count; they must then fill every frame.
    if (made) made->setFrameLength(source.frameLength());
    return made;
}

// Four samples at a time; an hour's mix is most of a gigabyte, and the compiler does not
// vectorise these loops by itself at the optimisation level of the build.
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));
// Must equal the 16 bytes of a vector divided by the 4 bytes of a float, as the loops step by it.
constexpr std::size_t lanes = 4;

// Copying through memcpy allows any float address, where dereferencing a vector pointer would
// require 16-byte alignment.
Lanes load(const float* at) {
    Lanes value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void store(float* at, Lanes value) { std::memcpy(at, &value, sizeof value); }

// The largest magnitude, or not a number when any sample is one.
float peakOf(const float* samples, std::size_t count) {
    Lanes peak = {0, 0, 0, 0};
    LaneMask nan = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        const Lanes x = load(samples + i);
        // Clearing the top bit of each float drops its sign, so -0.5 becomes 0.5 without a branch.
        const Lanes magnitude = Lanes(LaneMask(x) & 0x7fffffff);
        // Only not a number differs from itself. The mask has to remember it, because the
        // comparison below is false for such a lane and keeps the old peak.
        nan |= x != x;
        peak = magnitude > peak ? magnitude : peak;
    }
    float largest = 0;
    bool notANumber = false;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        notANumber = notANumber || nan[lane] != 0;
        largest = std::max(largest, peak[lane]);
    }
    // The last count % 4 samples go one by one: with 10 samples the lanes cover 0 to 7 and this
    // loop takes 8 and 9.
    for (; i < count; ++i) {
        const float magnitude = std::fabs(samples[i]);
        notANumber = notANumber || std::isnan(magnitude);
        largest = std::max(largest, magnitude);
    }
    return notANumber ? NAN : largest;
}

// out[i] = the sum of every channel at frame i.
void addChannels(const AudioBuffer& source, float* out) {
    const std::uint32_t channels = source.format().channelCount();
    const std::size_t stride = source.stride();
    const std::size_t frames = source.frameLength();
    // Without this exit the lane-wise path would read planes[0] from an empty list.
    if (channels == 0) {
        std::fill(out, out + frames, 0.0f);
        return;
    }
    if (stride == 1) {
        // Separate planes, as files are read: a lane-wise sum.
        std::vector<const float*> planes;
        for (std::uint32_t c = 0; c < channels; ++c) planes.push_back(source.channelData<float>(c));
        std::size_t i = 0;
        for (; i + lanes <= frames; i += lanes) {
            Lanes sum = load(planes[0] + i);
            for (std::uint32_t c = 1; c < channels; ++c) sum += load(planes[c] + i);
            store(out + i, sum);
        }
        for (; i < frames; ++i) {
            float sum = planes[0][i];
            for (std::uint32_t c = 1; c < channels; ++c) sum += planes[c][i];
            out[i] = sum;
        }
    } else {
        // This path adds one channel at a time onto out, so out must start at zero and must not
        // overlap the source samples.
        for (std::size_t i = 0; i < frames; ++i) out[i] = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* in = source.channelData<float>(c);
            for (std::size_t i = 0; i < frames; ++i) out[i] += in[i * stride];
        }
    }
}

}  // namespace

float sumChannels(const AudioBuffer& source, float* out) {
    addChannels(source, out);
    return peakOf(out, source.frameLength());
}

// The explicit test makes the result independent of argument order: std::max(a, b) alone would
// return a when only b is not a number.
float largerPeak(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return NAN;
    return std::max(a, b);
}

void applyPlaybackGain(float* samples, std::size_t count, float peak) {
    // A not-a-number peak (some sample is one) or an infinite one leaves the mix unscaled.
    if (peak == 0 || !std::isfinite(peak)) return;
    const float gain = playbackGain(peak);
    // A peak already at playbackPeak gives a gain of exactly 1, and the pass over the samples is
    // skipped.
    if (gain == 1) return;
    const Lanes scale = {gain, gain, gain, gain};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes) store(samples + i, load(samples + i) * scale);
    for (; i < count; ++i) samples[i] *= gain;
}

void scaleToPlaybackPeak(float* samples, std::size_t count) { applyPlaybackGain(samples, count, peakOf(samples, count)); }

std::optional<platform::AudioFormat> monoFormat(double sampleRate) {
    // Not a number would match any key of the map.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return std::nullopt;
    const auto& cached = monoFormats();
    // The match is exact: 44100 is found, while 44100.5 falls through and gets a format made for
    // this call.
    if (auto found = cached.find(sampleRate); found != cached.end()) return found->second;
    return platform::AudioFormat::monoFloat32(sampleRate);
}

std::optional<AudioBuffer> channel(int index, const AudioBuffer& buffer) {
    // The negative test comes first, so the cast to unsigned only sees indexes from 0 up.
    if (index < 0 || static_cast<std::uint32_t>(index) >= buffer.format().channelCount()) return std::nullopt;
    auto mono = monoBeside(buffer);
    if (!mono) return std::nullopt;
    const float* in = buffer.channelData<float>(static_cast<std::uint32_t>(index));
    float* out = mono->channelData<float>(0);
    // Consecutive frames of a channel lie stride samples apart: with a stride of 2, frames 0, 1
    // and 2 are read from in[0], in[2] and in[4].
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) out[i] = in[i * buffer.stride()];
    return mono;
}

std::optional<AudioBuffer> downmix(const AudioBuffer& buffer) {
    auto mono = monoBeside(buffer);
    if (!mono) return std::nullopt;
    float* out = mono->channelData<float>(0);
    addChannels(buffer, out);
    const std::uint32_t channels = buffer.format().channelCount();
    // Stereo samples 0.5 and -0.25 sum to 0.25 and become 0.125. A single channel keeps its
    // values.
    const float scale = channels < 2 ? 1.0f : 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < mono->frameLength(); ++i) out[i] *= scale;
    return mono;
}

float playbackGain(float peak) {
    // A peak of 1.8 gives 0.5 and a peak of 0.3 gives about 3; a peak of 0.1 would need 9 and is
    // held at 4, so a quiet mix can stay below playbackPeak.
    if (peak > 0 && std::isfinite(peak)) return std::min(playbackPeak / peak, playbackMaxGain);
    return 1;
}

std::optional<AudioBuffer> playbackMix(const AudioBuffer& buffer) {
    auto mono = monoBeside(buffer);
    if (!mono) return std::nullopt;
    float* out = mono->channelData<float>(0);
    // sumChannels runs first, as an argument: it fills out and returns the peak, and only then is
    // out scaled in place.
    applyPlaybackGain(out, mono->frameLength(), sumChannels(buffer, out));
    return mono;
}

std::optional<AudioBuffer> makeBuffer(double sampleRate, const std::vector<std::vector<float>>& channels) {
    // Checking the size here also keeps front() off an empty list and makes the narrowing of the
    // channel count lossless.
    if (channels.empty() || channels.size() > platform::AudioFormat::maxChannels) return std::nullopt;
    const auto format = platform::AudioFormat::make(platform::AudioCommonFormat::float32, sampleRate,
                                                    static_cast<std::uint32_t>(channels.size()), false);
    if (!format) return std::nullopt;
    // The first list sets the length: lists of 3 and 1 samples make 3 frames, the second channel
    // ending in two zeros.
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    auto buffer = AudioBuffer::make(*format, frames);
    if (!buffer || !hasFloatChannels(*buffer)) return std::nullopt;
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
        float* out = buffer->channelData<float>(c);
        // A shorter list leaves the rest of its channel silent; a longer one is cut.
        const std::size_t count = std::min<std::size_t>(channels[c].size(), frames);
        for (std::size_t i = 0; i < frames; ++i) out[i] = i < count ? channels[c][i] : 0.0f;
    }
    buffer->setFrameLength(frames);
    return buffer;
}

}  // namespace platform::ChannelMath
