#include "platform/audio/audio-file.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/files/regular-file.hpp"

#include "platform/audio/ffmpeg-entry-points.hpp"
#include "platform/audio/ffmpeg-support.hpp"

namespace platform {
namespace {

// Only the containers of the formats we accept, and only local files: a general demuxer
// would also follow playlists and concatenation lists inside a dropped file to other
// files or to the network.
constexpr const char* allowedContainers = "wav,aiff,caf,flac,mp3,ogg,matroska,mov";

std::string describe(AudioFileError::Case errorCase, const std::filesystem::path& path, const std::string& reason) {
    const std::string name = path.string();
    switch (errorCase) {
        case AudioFileError::Case::openFailed: return "Could not open the audio file " + name + ": " + reason;
        case AudioFileError::Case::noAudioTrack: return "The file " + name + " holds no audio track.";
        case AudioFileError::Case::unsupportedEncoding:
            return "The audio file " + name + " uses an encoding that cannot be decoded: " + reason;
        case AudioFileError::Case::readFailed: return "Could not read the audio file " + name + ": " + reason;
        case AudioFileError::Case::formatChanged:
            return "The audio file " + name + " changes its sample rate or channels part-way through.";
        case AudioFileError::Case::bufferFormatMismatch:
            return "The buffer for reading " + name + " is not in the file's processing format.";
    }
    return {};
}

struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { ffmpeg::api().avformat_close_input(&context); }
};
using ffmpeg::CodecContextDeleter;
using ffmpeg::FrameDeleter;
using ffmpeg::PacketDeleter;

template <class Sample>
float toFloat(Sample value) {
    if constexpr (std::is_same_v<Sample, std::uint8_t>) return (float(value) - 128.0f) / 128.0f;
    else if constexpr (std::is_same_v<Sample, std::int16_t>) return float(value) / 32768.0f;
    else if constexpr (std::is_same_v<Sample, std::int32_t>) return float(double(value) / 2147483648.0);
    else if constexpr (std::is_same_v<Sample, std::int64_t>) return float(double(value) / 9223372036854775808.0);
    else return float(value);
}

template <class Sample>
void appendPlanes(const AVFrame& frame, bool planar, int first, int frames, std::vector<std::vector<float>>& planes) {
    int channels = static_cast<int>(planes.size());
    for (int channel = 0; channel < channels; ++channel) {
        auto& plane = planes[channel];
        if constexpr (std::is_same_v<Sample, float>) {
            // Decoders of lossy formats give float planes already: a copy, not a conversion.
            if (planar) {
                auto* samples = reinterpret_cast<const float*>(frame.extended_data[channel]) + first;
                plane.insert(plane.end(), samples, samples + frames);
                continue;
            }
        }
        std::size_t start = plane.size();
        plane.resize(start + frames);
        if (planar) {
            auto* samples = reinterpret_cast<const Sample*>(frame.extended_data[channel]) + first;
            for (int i = 0; i < frames; ++i) plane[start + i] = toFloat(samples[i]);
        } else {
            auto* samples = reinterpret_cast<const Sample*>(frame.extended_data[0]) + std::size_t(first) * channels + channel;
            for (int i = 0; i < frames; ++i) plane[start + i] = toFloat(samples[std::size_t(i) * channels]);
        }
    }
}

// Appends frames of a decoded frame, from its sample first on, to per-channel float planes.
bool appendFrame(const AVFrame& frame, int first, int frames, std::vector<std::vector<float>>& planes) {
    auto format = static_cast<AVSampleFormat>(frame.format);
    bool planar = ffmpeg::api().av_sample_fmt_is_planar(format);
    switch (ffmpeg::api().av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: appendPlanes<std::uint8_t>(frame, planar, first, frames, planes); return true;
        case AV_SAMPLE_FMT_S16: appendPlanes<std::int16_t>(frame, planar, first, frames, planes); return true;
        case AV_SAMPLE_FMT_S32: appendPlanes<std::int32_t>(frame, planar, first, frames, planes); return true;
        case AV_SAMPLE_FMT_S64: appendPlanes<std::int64_t>(frame, planar, first, frames, planes); return true;
        case AV_SAMPLE_FMT_FLT: appendPlanes<float>(frame, planar, first, frames, planes); return true;
        case AV_SAMPLE_FMT_DBL: appendPlanes<double>(frame, planar, first, frames, planes); return true;
        default: return false;
    }
}

// Codecs whose container figure is the exact count of decoded frames: no encoder delay
// (PCM, FLAC, ALAC) or a delay the container already accounts for (Vorbis granules;
// MP4 edit lists, with reads cut at that count since the decoder does not drop the
// padding of the last packet). Opus granules include the pre-skip the decoder drops.
std::optional<std::int64_t> exactContainerLength(const AVFormatContext& format, const AVStream& stream,
                                                 std::int64_t headerDuration) {
    if (headerDuration == AV_NOPTS_VALUE || headerDuration < 0) return std::nullopt;
    const AVCodecParameters& codec = *stream.codecpar;
    std::int64_t frames = ffmpeg::api().av_rescale_q(headerDuration, stream.time_base, AVRational{1, codec.sample_rate});
    std::string_view container = format.iformat->name;
    const AVCodecDescriptor* descriptor = ffmpeg::api().avcodec_descriptor_get(codec.codec_id);
    bool lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) &&
                    !(descriptor->props & AV_CODEC_PROP_LOSSY);
    if (lossless) return frames;
    if (container.find("mov") != std::string_view::npos) return frames;
    if (container == "ogg" && codec.codec_id == AV_CODEC_ID_VORBIS) return frames;
    if (container == "ogg" && codec.codec_id == AV_CODEC_ID_OPUS) return std::max<std::int64_t>(0, frames - codec.initial_padding);
    return std::nullopt;
}

// One demuxer and decoder over the file, handing out float planes.
class Decoder {
public:
    explicit Decoder(const std::filesystem::path& path) : path_(path) {
        try {
            ffmpeg::silenceLogging();
        } catch (const std::runtime_error& error) {
            fail(AudioFileError::Case::openFailed, error.what());
        }

        // A named pipe or a device at the path would hang the demuxer or feed it for ever.
        try {
            RegularFile checked(path);
        } catch (const FileReadError& error) {
            fail(AudioFileError::Case::openFailed, error.reason());
        }
        AVDictionary* options = nullptr;
        ffmpeg::api().av_dict_set(&options, "protocol_whitelist", "file", 0);
        ffmpeg::api().av_dict_set(&options, "format_whitelist", allowedContainers, 0);
        AVFormatContext* raw = nullptr;
        int status = ffmpeg::api().avformat_open_input(&raw, ("file:" + path.string()).c_str(), nullptr, &options);
        ffmpeg::api().av_dict_free(&options);
        if (status < 0) fail(AudioFileError::Case::openFailed, ffmpeg::errorText(status));
        format_.reset(raw);

        // Durations the container itself records; stream-info probing may add estimates.
        std::vector<std::int64_t> headerDurations;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            AVStream* stream = format_->streams[i];
            headerDurations.push_back(stream->duration);
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) stream->discard = AVDISCARD_ALL;
        }
        status = ffmpeg::api().avformat_find_stream_info(format_.get(), nullptr);
        if (status < 0) fail(AudioFileError::Case::openFailed, ffmpeg::errorText(status));

        streamIndex_ = ffmpeg::api().av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (streamIndex_ < 0) fail(AudioFileError::Case::noAudioTrack);
        AVStream* stream = format_->streams[streamIndex_];
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (int(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
        }
        headerDuration_ = streamIndex_ < int(headerDurations.size()) ? headerDurations[streamIndex_] : AV_NOPTS_VALUE;

        const AVCodec* codec = ffmpeg::api().avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) fail(AudioFileError::Case::unsupportedEncoding, ffmpeg::api().avcodec_get_name(stream->codecpar->codec_id));
        codec_.reset(ffmpeg::api().avcodec_alloc_context3(codec));
        if (!codec_) fail(AudioFileError::Case::openFailed, ffmpeg::errorText(AVERROR(ENOMEM)));
        status = ffmpeg::api().avcodec_parameters_to_context(codec_.get(), stream->codecpar);
        if (status >= 0) {
            // The time base lets the decoder honour the container's encoder-delay markers.
            codec_->pkt_timebase = stream->time_base;
            status = ffmpeg::api().avcodec_open2(codec_.get(), codec, nullptr);
        }
        if (status < 0) fail(AudioFileError::Case::unsupportedEncoding, ffmpeg::errorText(status));

        auto processing = AudioFormat::make(AudioCommonFormat::float32, stream->codecpar->sample_rate,
                                            static_cast<std::uint32_t>(stream->codecpar->ch_layout.nb_channels), false);
        if (!processing) {
            fail(AudioFileError::Case::unsupportedEncoding,
                 std::to_string(stream->codecpar->ch_layout.nb_channels) + " channels at " +
                     std::to_string(stream->codecpar->sample_rate) + " Hz");
        }
        processingFormat_ = processing;
        planes_.resize(processing->channelCount());
        packet_.reset(ffmpeg::api().av_packet_alloc());
        frame_.reset(ffmpeg::api().av_frame_alloc());
        if (!packet_ || !frame_) fail(AudioFileError::Case::openFailed, ffmpeg::errorText(AVERROR(ENOMEM)));
    }

    const AudioFormat& processingFormat() const { return *processingFormat_; }

    // Whether a seek lands where a read from the start would: MP4, whose packets carry
    // exact times (its codecs settle within the pre-roll), and the lossless formats.
    bool seekable() const {
        const AVStream& stream = *format_->streams[streamIndex_];
        if (stream.time_base.num <= 0 || stream.time_base.den <= 0) return false;
        const AVCodecDescriptor* descriptor = ffmpeg::api().avcodec_descriptor_get(stream.codecpar->codec_id);
        const bool lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) && !(descriptor->props & AV_CODEC_PROP_LOSSY);
        return lossless || std::string_view(format_->iformat->name).find("mov") != std::string_view::npos;
    }

    // Moves to the file's frame, decoding from preRoll frames before it so that the codec
    // has settled; the next frame handed out is that frame. False when the container does
    // not land there (the decoder is then in no state to read on).
    bool seekTo(std::int64_t frame, std::int64_t preRoll) {
        // The first frame's time is the file's frame 0.
        if (!firstTime_ && !decodeMore()) return false;
        if (!firstTime_) return false;
        const AVStream& stream = *format_->streams[streamIndex_];
        const AVRational samples{1, int(processingFormat_->sampleRate())};
        const std::int64_t from = std::max<std::int64_t>(0, frame - preRoll);
        const std::int64_t time = *firstTime_ + ffmpeg::api().av_rescale_q(from, samples, stream.time_base);
        if (ffmpeg::api().av_seek_frame(format_.get(), streamIndex_, time, AVSEEK_FLAG_BACKWARD) < 0) return false;
        ffmpeg::api().avcodec_flush_buffers(codec_.get());
        for (auto& plane : planes_) plane.clear();
        pendingStart_ = 0;
        finished_ = false;
        target_ = frame;
        landedLate_ = false;
        try {
            while (target_ && !finished_) decodeMore();
        } catch (const AudioFileError&) {
            return false;
        }
        // Landed past the frame, or at the end without reaching it.
        return !target_ && !landedLate_;
    }
    std::optional<std::int64_t> exactLength() const {
        return exactContainerLength(*format_, *format_->streams[streamIndex_], headerDuration_);
    }
    void limitTo(std::int64_t frames) { limit_ = frames; }

    std::size_t pendingFrames() const { return planes_[0].size() - pendingStart_; }
    const float* pending(std::size_t channel) const { return planes_[channel].data() + pendingStart_; }
    void consume(std::size_t frames) {
        pendingStart_ += frames;
        if (pendingStart_ == planes_[0].size()) {
            for (auto& plane : planes_) plane.clear();
            pendingStart_ = 0;
        }
    }

    // Decodes until at least one more frame is pending. False at the end of the audio.
    bool decodeMore() {
        while (!finished_) {
            int status = ffmpeg::api().avcodec_receive_frame(codec_.get(), frame_.get());
            if (status == 0) {
                if (takeFrame()) return true;
                continue;
            }
            if (status == AVERROR_EOF) {
                finished_ = true;
                break;
            }
            if (status != AVERROR(EAGAIN)) fail(AudioFileError::Case::readFailed, ffmpeg::errorText(status));
            feedPacket();
        }
        return false;
    }

    [[noreturn]] void fail(AudioFileError::Case errorCase, std::string reason = {}) const {
        throw AudioFileError(errorCase, path_, std::move(reason));
    }

private:
    void feedPacket() {
        for (;;) {
            int status = ffmpeg::api().av_read_frame(format_.get(), packet_.get());
            if (status == AVERROR_EOF) {
                status = ffmpeg::api().avcodec_send_packet(codec_.get(), nullptr);  // drain the decoder
                if (status < 0 && status != AVERROR_EOF) fail(AudioFileError::Case::readFailed, ffmpeg::errorText(status));
                return;
            }
            if (status < 0) fail(AudioFileError::Case::readFailed, ffmpeg::errorText(status));
            bool ours = packet_->stream_index == streamIndex_;
            if (ours) status = ffmpeg::api().avcodec_send_packet(codec_.get(), packet_.get());
            ffmpeg::api().av_packet_unref(packet_.get());
            if (!ours) continue;
            if (status < 0) fail(AudioFileError::Case::readFailed, ffmpeg::errorText(status));
            return;
        }
    }

    // Moves the received frame into the planes. False when it added nothing.
    bool takeFrame() {
        const AVFrame& frame = *frame_;
        if (frame.sample_rate != int(processingFormat_->sampleRate()) ||
            frame.ch_layout.nb_channels != int(processingFormat_->channelCount())) {
            ffmpeg::api().av_frame_unref(frame_.get());
            fail(AudioFileError::Case::formatChanged);
        }
        // The time the decoder moved past samples it dropped itself (encoder delay).
        const std::int64_t time = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
        if (!firstTime_ && decoded_ == 0 && time != AV_NOPTS_VALUE) firstTime_ = time;
        std::int64_t first = 0;
        if (target_) {
            // After a seek: frames before the one asked for are dropped.
            if (time == AV_NOPTS_VALUE || !firstTime_) {
                ffmpeg::api().av_frame_unref(frame_.get());
                landedLate_ = true;
                finished_ = true;
                return false;
            }
            const AVRational samples{1, int(processingFormat_->sampleRate())};
            const std::int64_t start = ffmpeg::api().av_rescale_q(time - *firstTime_, format_->streams[streamIndex_]->time_base, samples);
            if (start > *target_) landedLate_ = true;
            if (start + frame.nb_samples <= *target_) {
                ffmpeg::api().av_frame_unref(frame_.get());
                return false;
            }
            first = std::max<std::int64_t>(0, *target_ - start);
            decoded_ = start + first;
            target_.reset();
        }
        std::int64_t frames = frame.nb_samples - first;
        if (limit_) frames = std::clamp<std::int64_t>(*limit_ - decoded_, 0, frames);
        bool known = frames == 0 || appendFrame(frame, static_cast<int>(first), static_cast<int>(frames), planes_);
        int sampleFormat = frame.format;
        ffmpeg::api().av_frame_unref(frame_.get());
        if (!known) fail(AudioFileError::Case::unsupportedEncoding, ffmpeg::api().av_get_sample_fmt_name(AVSampleFormat(sampleFormat)));
        decoded_ += frames;
        if (limit_ && decoded_ >= *limit_) finished_ = true;
        return frames > 0;
    }

    std::filesystem::path path_;
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format_;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    int streamIndex_ = -1;
    std::int64_t headerDuration_ = AV_NOPTS_VALUE;
    std::optional<AudioFormat> processingFormat_;
    std::vector<std::vector<float>> planes_;  // decoded frames not yet handed out, from pendingStart_
    std::size_t pendingStart_ = 0;
    std::optional<std::int64_t> limit_;
    std::int64_t decoded_ = 0;
    bool finished_ = false;
    std::optional<std::int64_t> firstTime_;  // of the first frame handed out, in the stream's time base
    std::optional<std::int64_t> target_;  // after a seek: the frame the next one handed out must be
    bool landedLate_ = false;  // a seek landed past its frame, or on a frame without a time
};

}  // namespace

AudioFileError::AudioFileError(Case errorCase, std::filesystem::path path, std::string reason)
    : case_(errorCase), path_(std::move(path)), reason_(std::move(reason)), description_(describe(case_, path_, reason_)) {}

struct AudioFile::State {
    std::filesystem::path path;
    Decoder decoder;
    std::int64_t length = 0;
    std::int64_t position = 0;
    std::exception_ptr deferredError;  // a decoding failure, raised once the frames before it are read
};

namespace {

// Decodes a second copy of the file to the end. A decoding failure ends the count there,
// as reading would end there.
std::int64_t countFrames(const std::filesystem::path& path) {
    Decoder counter(path);
    std::int64_t frames = 0;
    try {
        while (counter.decodeMore()) {
            frames += counter.pendingFrames();
            counter.consume(counter.pendingFrames());
        }
    } catch (const AudioFileError&) {
    }
    return frames;
}

}  // namespace

AudioFile::AudioFile(const std::filesystem::path& path)
    : state_(std::make_unique<State>(State{path, Decoder(path), 0, 0, nullptr})) {
    if (auto exact = state_->decoder.exactLength()) {
        state_->length = *exact;
        state_->decoder.limitTo(*exact);
    } else {
        state_->length = countFrames(path);
    }
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

const std::filesystem::path& AudioFile::path() const { return state_->path; }
const AudioFormat& AudioFile::processingFormat() const { return state_->decoder.processingFormat(); }
std::int64_t AudioFile::length() const { return state_->length; }
std::int64_t AudioFile::framePosition() const { return state_->position; }

void AudioFile::seek(std::int64_t frame) {
    State& state = *state_;
    frame = std::clamp<std::int64_t>(frame, 0, state.length);
    if (frame == state.position) return;
    // A second of decoding before the frame lets every codec the fast way takes settle.
    const auto preRoll = static_cast<std::int64_t>(processingFormat().sampleRate());
    const bool near = frame > state.position && frame - state.position <= 2 * preRoll;
    bool restart = frame < state.position;
    // Within the pre-roll of the start the codec's own start (its delay dropped) is nearer.
    if (!near && frame > preRoll && state.decoder.seekable()) {
        if (state.decoder.seekTo(frame, preRoll)) {
            state.position = frame;
            state.deferredError = nullptr;
            return;
        }
        // The container did not land on the frame: decode from the beginning instead.
        restart = true;
    }
    if (restart) {
        Decoder fresh(state.path);
        if (auto exact = fresh.exactLength()) fresh.limitTo(*exact);
        state.decoder = std::move(fresh);
        state.position = 0;
        state.deferredError = nullptr;
    }
    auto scratch = AudioBuffer::make(processingFormat(), std::uint32_t(std::min<std::int64_t>(frame - state.position, 1 << 14)));
    if (!scratch) throw AudioFileError(AudioFileError::Case::readFailed, state.path, "no memory to skip to the frame");
    while (state.position < frame) {
        read(*scratch, std::uint32_t(std::min<std::int64_t>(frame - state.position, scratch->frameCapacity())));
        if (scratch->frameLength() == 0) break;
    }
}

void AudioFile::read(AudioBuffer& buffer, std::uint32_t frameCount) {
    Decoder& decoder = state_->decoder;
    if (!(buffer.format() == decoder.processingFormat())) decoder.fail(AudioFileError::Case::bufferFormatMismatch);
    std::size_t wanted = std::min(frameCount, buffer.frameCapacity());
    if (state_->deferredError && decoder.pendingFrames() == 0) std::rethrow_exception(state_->deferredError);

    std::size_t filled = 0;
    while (filled < wanted) {
        if (decoder.pendingFrames() == 0) {
            if (state_->deferredError) break;
            try {
                if (!decoder.decodeMore()) break;
            } catch (const AudioFileError&) {
                // Every later read fails the same way.
                state_->deferredError = std::current_exception();
                if (filled == 0) throw;
                break;
            }
        }
        std::size_t take = std::min(wanted - filled, decoder.pendingFrames());
        for (std::uint32_t channel = 0; channel < buffer.format().channelCount(); ++channel) {
            std::memcpy(buffer.channelData<float>(channel) + filled, decoder.pending(channel), take * sizeof(float));
        }
        decoder.consume(take);
        filled += take;
    }
    buffer.setFrameLength(static_cast<std::uint32_t>(filled));
    state_->position += static_cast<std::int64_t>(filled);
}

}  // namespace platform
