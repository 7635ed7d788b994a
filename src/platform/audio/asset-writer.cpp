// The asset writer over FFmpeg: libavcodec's own AAC encoder, libx264, libswscale to
// YUV 4:2:0, and the MP4/QuickTime muxer in fragmented mode, writing through our own
// file descriptor so that each fragment can be synced to the disk and a failing write
// keeps its errno. Fragments are cut by hand (frag_custom) so that each begins on a video
// key frame: the first video frame at or after every fragment boundary is forced to be one
// and starts the fragment. When
// no video reaches a boundary (the screen stopped) the audio cuts the fragment a second
// later, and the next video frame is again a key frame. The movie header is held back
// until every track has its first packet, so that its edit lists, counted in samples,
// place the first audio sample (after the encoder's priming) exactly where it belongs.
// Screen frames are turned into 4:2:0 on a converter thread of their own, a few frames
// ahead of the encoder, so that the conversion and the encoding overlap instead of adding up.
// x264 runs its threads on whole frames and so hands each frame back a few frames late; the
// movie's audio packets wait for the video of their time, so that a fragment cut at a key
// frame still splits both tracks at that time, and a screen that stops sending frames has
// the frames still in the encoder flushed out before the audio cuts the fragment without it.

#include "platform/audio/asset-writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/audio/ffmpeg-entry-points.hpp"
#include "platform/audio/ffmpeg-support.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"

namespace platform {
namespace {

using ffmpeg::CodecContextDeleter;
using ffmpeg::FrameDeleter;
using ffmpeg::PacketDeleter;

// A fragment cut by audio waits this long past the boundary for a video key frame.
constexpr double videoGraceSeconds = 1;
// Converted frames waiting for the encoder, or being converted: enough for the converter
// to stay ahead, few enough that 1080p costs 12 MB.
constexpr std::size_t convertedFrames = 4;
// x264's frame threads; each one more holds back one more frame (1/30 s), which must stay
// well below audioHoldSeconds. Past 8, 1080p gains little.
constexpr int maxVideoThreads = 8;
// A movie's audio packet waits at most this long, counted in audio, for the video of its
// time; audio further ahead than that means the screen stopped sending frames.
constexpr double audioHoldSeconds = 0.5;
constexpr int ioBufferBytes = 64 * 1024;

// The file the muxer writes, by descriptor; the first failing call's errno is kept. Bytes
// the disk refuses (full, turned read-only) are held in memory, in order, and offered again
// at every flush, so a disk that gets room back misses nothing; past the limit the file fails.
struct FileSink {
    int fd = -1;
    int error = 0;
    std::atomic<int> stalled = 0;  // errno of the disk refusing the held bytes; 0 while it takes them
    std::size_t heldLimit = AssetWriter::heldBytesLimit;
    std::vector<std::uint8_t> held;

    static int write(void* opaque, std::uint8_t* bytes, int count) {
        auto* sink = static_cast<FileSink*>(opaque);
        std::size_t taken = 0;
        if (sink->held.empty()) {
            int error = sink->put(bytes, std::size_t(count), &taken);
            if (!error) return count;
            sink->stall(error);
        }
        std::size_t rest = std::size_t(count) - taken;
        if (sink->held.size() + rest > sink->heldLimit) return fail(sink, sink->stalled.load());
        sink->held.insert(sink->held.end(), bytes + taken, bytes + count);
        return count;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* sink = static_cast<FileSink*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat status {};
            return ::fstat(sink->fd, &status) == 0 ? std::int64_t(status.st_size + off_t(sink->held.size())) : fail(sink, errno);
        }
        // Held bytes belong before the place sought.
        if (!sink->release()) return fail(sink, sink->stalled.load());
        off_t position = ::lseek(sink->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return position < 0 ? fail(sink, errno) : std::int64_t(position);
    }

    static int fail(FileSink* sink, int error) {
        if (!sink->error) sink->error = error;
        return AVERROR(error);
    }

    // Writes what is held; true when nothing is left.
    bool release() {
        if (held.empty()) return true;
        std::size_t taken = 0;
        int failed = put(held.data(), held.size(), &taken);
        held.erase(held.begin(), held.begin() + std::ptrdiff_t(taken));
        if (failed) {
            stall(failed);
            return false;
        }
        return true;
    }

    // Flushes to the disk what is written; true when nothing is held and the disk has it all.
    bool sync() {
        if (!release()) return false;
        if (::fdatasync(fd) == 0) {
            stalled = 0;
            return true;
        }
        stall(errno);
        return false;
    }

private:
    // 0, or the errno that stopped the writing; taken counts what went out.
    int put(const std::uint8_t* bytes, std::size_t count, std::size_t* taken) {
        *taken = 0;
        while (*taken < count) {
            ssize_t written = ::write(fd, bytes + *taken, count - *taken);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return errno;
            *taken += std::size_t(written);
        }
        return 0;
    }

    void stall(int cause) {
        stalled = cause;
        if (!error) error = cause;
    }
};

// A screen frame on its way to the encoder: the converter fills one of the writer's
// converted frames from source, and the writer's thread gives that frame back once encoded.
struct Conversion {
    VideoFrame source;
    AVFrame* converted = nullptr;  // absent when done and the conversion failed
    bool done = false;
};

struct Item {
    enum class Kind { audio, video, finish };
    Kind kind = Kind::audio;
    std::vector<float> samples;
    std::int64_t startSample = 0;
    std::shared_ptr<Conversion> conversion;
    std::int64_t presentationTime = 0;
    std::function<void()> completion;
};

class FFmpegAssetWriter final : public AssetWriter {
public:
    FFmpegAssetWriter(std::filesystem::path path, AssetFileType type, std::size_t heldBytesLimit)
        : path_(std::move(path)), type_(type) {
        sink_.heldLimit = heldBytesLimit;
        try {
            ffmpeg::silenceLogging();
        } catch (const std::runtime_error& error) {
            throw AssetWriterError(std::string("the file could not be set up: ") + error.what());
        }
        const char* muxer = type == AssetFileType::appleM4A ? "ipod" : "mov";
        int status = ffmpeg::api().avformat_alloc_output_context2(&format_, nullptr, muxer, path_.c_str());
        if (status < 0 || !format_) throw AssetWriterError("the file could not be set up: " + ffmpeg::errorText(status));
        packet_.reset(ffmpeg::api().av_packet_alloc());
        if (!packet_) throw AssetWriterError("the file could not be set up: " + ffmpeg::errorText(AVERROR(ENOMEM)));
    }

    ~FFmpegAssetWriter() override {
        for (auto* thread : {&worker_, &converter_}) {
            if (!thread->joinable()) continue;
            thread->request_stop();
            queued_.notify_all();
            thread->join();
        }
        if (scaler_) ffmpeg::api().sws_freeContext(scaler_);
        closeFile();
        ffmpeg::api().avformat_free_context(format_);
    }

    bool addAudioTrack(const AudioTrackSettings& settings) override {
        if (audio_ || started_) return false;
        const AVCodec* codec = ffmpeg::api().avcodec_find_encoder_by_name("aac");
        if (!codec || settings.channelCount == 0 || !(settings.sampleRate > 0)) return false;
        std::unique_ptr<AVCodecContext, CodecContextDeleter> context(ffmpeg::api().avcodec_alloc_context3(codec));
        if (!context) return false;
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->sample_rate = int(settings.sampleRate);
        ffmpeg::api().av_channel_layout_default(&context->ch_layout, int(settings.channelCount));
        context->bit_rate = settings.bitRate;
        context->time_base = AVRational{1, context->sample_rate};
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (ffmpeg::api().avcodec_open2(context.get(), codec, nullptr) < 0) return false;
        AVStream* stream = addStream(context.get());
        if (!stream) return false;
        audio_ = std::move(context);
        audioStream_ = stream;
        audioSettings_ = settings;
        audioFrame_.reset(ffmpeg::api().av_frame_alloc());
        fifo_.assign(settings.channelCount, {});
        return audioFrame_ != nullptr;
    }

    bool addVideoTrack(const VideoTrackSettings& settings) override {
        if (video_ || started_ || type_ != AssetFileType::quickTimeMovie) return false;
        if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2) return false;
        videoSettings_ = settings;
        auto context = openVideoEncoder();
        if (!context) return false;
        AVStream* stream = addStream(context.get());
        if (!stream) return false;
        video_ = std::move(context);
        videoStream_ = stream;
        for (std::size_t n = 0; n < convertedFrames; ++n) {
            std::unique_ptr<AVFrame, FrameDeleter> frame(ffmpeg::api().av_frame_alloc());
            if (!frame) return false;
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = settings.width;
            frame->height = settings.height;
            if (ffmpeg::api().av_frame_get_buffer(frame.get(), 0) < 0) return false;
            freeFrames_.push_back(frame.get());
            convertedPool_.push_back(std::move(frame));
        }
        return true;
    }

    std::unique_ptr<AVCodecContext, CodecContextDeleter> openVideoEncoder() {
        const AVCodec* codec = ffmpeg::api().avcodec_find_encoder_by_name("libx264");
        if (!codec) return nullptr;
        std::unique_ptr<AVCodecContext, CodecContextDeleter> context(ffmpeg::api().avcodec_alloc_context3(codec));
        if (!context) return nullptr;
        context->width = videoSettings_.width;
        context->height = videoSettings_.height;
        context->pix_fmt = AV_PIX_FMT_YUV420P;
        context->time_base = AVRational{1, videoTimeScale};
        context->framerate = AVRational{30, 1};
        context->max_b_frames = 0;
        // As many as x264 would choose for the cores the process may use (its affinity mask).
        context->thread_count = std::min(maxVideoThreads, int(processorsAvailable() * 3 / 2));
        // Key frames come where fragments begin; this only bounds a run of frames without one.
        context->gop_size = int(2 * movieFragmentSeconds * 30);
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ffmpeg::api().av_opt_set(context->priv_data, "preset", "veryfast", 0);
        ffmpeg::api().av_opt_set(context->priv_data, "tune", "zerolatency", 0);
        // Threads on whole frames rather than on slices of one, which wait for each frame's
        // slowest slice: the encoder keeps up with the screen on a loaded machine.
        ffmpeg::api().av_opt_set(context->priv_data, "x264-params", "sliced-threads=0", 0);
        ffmpeg::api().av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
        if (ffmpeg::api().avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
        return context;
    }

    bool startWriting() override {
        std::lock_guard guard(lock_);
        if (started_) return status_ == Status::writing;
        started_ = true;
        if (!audio_ && !video_) return fail("the file has no track");
        fragmentSeconds_ = video_ ? movieFragmentSeconds : audioFragmentSeconds;
        nextBoundary_ = fragmentSeconds_;
        nextKeyFrame_ = fragmentSeconds_;
        int status = openFile();
        if (status < 0) return fail("the file could not be created: " + ffmpeg::errorText(status));
        AVDictionary* options = nullptr;
        ffmpeg::api().av_dict_set(&options, "movflags", "empty_moov+delay_moov+default_base_moof+frag_custom", 0);
        // Edit lists count in the movie's time scale; in samples they place the audio exactly.
        ffmpeg::api().av_dict_set_int(&options, "movie_timescale", std::int64_t(audioSettings_.sampleRate), 0);
        if (video_) ffmpeg::api().av_dict_set_int(&options, "video_track_timescale", videoTimeScale, 0);
        status = ffmpeg::api().avformat_write_header(format_, &options);
        ffmpeg::api().av_dict_free(&options);
        if (status < 0) return fail("the file header could not be written: " + ffmpeg::errorText(status));
        ffmpeg::api().avio_flush(format_->pb);
        if (format_->pb->error < 0) return fail("the file header could not be written: " + ffmpeg::errorText(format_->pb->error));
        status_ = Status::writing;
        worker_ = std::jthread([this](std::stop_token stop) { work(stop); });
        if (video_) converter_ = std::jthread([this](std::stop_token stop) { convert(stop); });
        return true;
    }

    bool isReadyForMoreAudio() const override {
        std::lock_guard guard(lock_);
        return double(queuedAudioFrames_) < audioQueueSeconds * audioSettings_.sampleRate;
    }

    bool isReadyForMoreVideo() const override {
        std::lock_guard guard(lock_);
        return queuedVideoFrames_ < videoQueueFrames;
    }

    bool appendAudio(std::span<const float> interleaved, std::int64_t startSample) override {
        if (!audio_) return false;
        Item item;
        item.kind = Item::Kind::audio;
        item.samples.assign(interleaved.begin(), interleaved.end());
        item.startSample = startSample;
        std::int64_t frames = std::int64_t(interleaved.size() / audioSettings_.channelCount);
        return enqueue(std::move(item), frames, 0);
    }

    bool appendVideo(const VideoFrame& frame, std::int64_t presentationTime) override {
        if (!video_ || !frame.pixels || frame.width <= 0 || frame.height <= 0) return false;
        Item item;
        item.kind = Item::Kind::video;
        item.conversion = std::make_shared<Conversion>(Conversion{frame});
        item.presentationTime = presentationTime;
        return enqueue(std::move(item), 0, 1);
    }

    void finishWriting(std::function<void()> completion) override {
        {
            std::lock_guard guard(lock_);
            if (status_ == Status::writing && !finishing_) {
                finishing_ = true;
                Item item;
                item.kind = Item::Kind::finish;
                item.completion = std::move(completion);
                queue_.push_back(std::move(item));
                queued_.notify_all();
                return;
            }
        }
        // Nothing is being written: done at once.
        if (completion) completion();
    }

    Status status() const override {
        std::lock_guard guard(lock_);
        return status_;
    }

    std::optional<std::string> errorDescription() const override {
        std::lock_guard guard(lock_);
        return error_;
    }

    int errorNumber() const override {
        std::lock_guard guard(lock_);
        return errorNumber_;
    }

    int stalledErrorNumber() const override { return sink_.stalled.load(); }

private:
    // With the lock held. The descriptor is locked as long as it is open: recovery leaves
    // alone a file whose writer still lives.
    int openFile() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return keepErrno(errno);
        ::flock(fd, LOCK_EX | LOCK_NB);
        sink_.fd = fd;
        // The new name must survive a power loss as well as the fragments behind it.
        int folder = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
        auto* buffer = static_cast<unsigned char*>(ffmpeg::api().av_malloc(ioBufferBytes));
        if (buffer) {
            format_->pb = ffmpeg::api().avio_alloc_context(buffer, ioBufferBytes, 1, &sink_, nullptr, &FileSink::write,
                                                           &FileSink::seek);
        }
        if (!format_->pb) {
            ffmpeg::api().av_free(buffer);
            return AVERROR(ENOMEM);
        }
        format_->pb->seekable = AVIO_SEEKABLE_NORMAL;
        return 0;
    }

    void closeFile() {
        if (format_->pb) {
            ffmpeg::api().av_free(format_->pb->buffer);
            ffmpeg::api().avio_context_free(&format_->pb);
        }
        if (sink_.fd >= 0) ::close(sink_.fd);
        sink_.fd = -1;
    }

    // With the lock held.
    int keepErrno(int error) {
        if (!errorNumber_) errorNumber_ = error;
        return AVERROR(error);
    }

    AVStream* addStream(AVCodecContext* context) {
        AVStream* stream = ffmpeg::api().avformat_new_stream(format_, nullptr);
        if (!stream) return nullptr;
        if (ffmpeg::api().avcodec_parameters_from_context(stream->codecpar, context) < 0) return nullptr;
        stream->time_base = context->time_base;
        return stream;
    }

    // With the lock held.
    bool fail(std::string reason) {
        if (!error_) error_ = std::move(reason);
        if (!errorNumber_) errorNumber_ = sink_.error;
        status_ = Status::failed;
        return false;
    }

    bool enqueue(Item item, std::int64_t audioFrames, std::size_t videoFrames) {
        std::lock_guard guard(lock_);
        if (status_ != Status::writing || finishing_) return false;
        queuedAudioFrames_ += audioFrames;
        queuedVideoFrames_ += videoFrames;
        if (item.conversion) conversions_.push_back(item.conversion);
        queue_.push_back(std::move(item));
        queued_.notify_all();
        return true;
    }

    void work(std::stop_token stop) {
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock_);
                queued_.wait(guard, stop, [this] { return !queue_.empty(); });
                if (stop.stop_requested()) return;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            bool healthy = status() == Status::writing;
            switch (item.kind) {
                case Item::Kind::audio:
                    if (healthy) healthy = writeAudio(item.samples, item.startSample);
                    break;
                case Item::Kind::video: {
                    AVFrame* converted = nullptr;
                    {
                        std::unique_lock guard(lock_);
                        queued_.wait(guard, stop, [&] { return item.conversion->done; });
                        if (stop.stop_requested()) return;
                        converted = item.conversion->converted;
                    }
                    if (healthy) healthy = writeVideo(converted, item.presentationTime);
                    if (converted) {
                        std::lock_guard guard(lock_);
                        freeFrames_.push_back(converted);
                    }
                    queued_.notify_all();
                    break;
                }
                case Item::Kind::finish:
                    complete(healthy);
                    if (item.completion) item.completion();
                    return;
            }
            std::lock_guard guard(lock_);
            if (item.kind == Item::Kind::audio) {
                queuedAudioFrames_ -= std::int64_t(item.samples.size() / audioSettings_.channelCount);
            } else {
                queuedVideoFrames_ -= 1;
            }
            if (!healthy && status_ == Status::writing) fail(pendingError_.value_or("the file could not be written"));
        }
    }

    bool failWith(const std::string& reason, int status) {
        pendingError_ = reason + ": " + ffmpeg::errorText(status);
        return false;
    }

    bool writeAudio(const std::vector<float>& interleaved, std::int64_t startSample) {
        std::size_t channels = fifo_.size();
        auto frames = std::int64_t(interleaved.size() / channels);
        if (!nextSample_) {
            nextSample_ = startSample;
            fifoStart_ = startSample;
        }
        std::int64_t skip = 0;
        if (startSample > *nextSample_) {
            // Frames that never came are silence, so that every later frame keeps its time.
            std::int64_t missing = startSample - *nextSample_;
            while (missing > 0) {
                std::int64_t now = std::min<std::int64_t>(missing, audio_->frame_size);
                for (auto& plane : fifo_) plane.insert(plane.end(), std::size_t(now), 0.0f);
                missing -= now;
                *nextSample_ += now;
                if (!encodeAudio(false)) return false;
            }
        } else if (startSample < *nextSample_) {
            skip = std::min(frames, *nextSample_ - startSample);
        }
        for (std::int64_t frame = skip; frame < frames; ++frame) {
            for (std::size_t channel = 0; channel < channels; ++channel) {
                fifo_[channel].push_back(interleaved[std::size_t(frame) * channels + channel]);
            }
        }
        *nextSample_ += frames - skip;
        return encodeAudio(false);
    }

    // Encodes whole frames from the fifo, and at the end what is left.
    bool encodeAudio(bool last) {
        auto frameSize = std::size_t(audio_->frame_size);
        while (fifo_[0].size() >= frameSize || (last && !fifo_[0].empty())) {
            std::size_t count = std::min(frameSize, fifo_[0].size());
            AVFrame* frame = audioFrame_.get();
            ffmpeg::api().av_frame_unref(frame);
            frame->nb_samples = int(count);
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = audio_->sample_rate;
            if (ffmpeg::api().av_channel_layout_copy(&frame->ch_layout, &audio_->ch_layout) < 0 || ffmpeg::api().av_frame_get_buffer(frame, 0) < 0) {
                pendingError_ = "the audio could not be encoded: out of memory";
                return false;
            }
            for (std::size_t channel = 0; channel < fifo_.size(); ++channel) {
                auto& plane = fifo_[channel];
                std::copy_n(plane.begin(), count, reinterpret_cast<float*>(frame->data[channel]));
                plane.erase(plane.begin(), plane.begin() + std::ptrdiff_t(count));
            }
            frame->pts = fifoStart_;
            fifoStart_ += std::int64_t(count);
            int status = ffmpeg::api().avcodec_send_frame(audio_.get(), frame);
            if (status < 0) return failWith("the audio could not be encoded", status);
            if (!drain(audio_.get(), audioStream_)) return false;
        }
        return true;
    }

    // The converter's thread: converts each queued screen frame, in order, into a free
    // frame of the pool.
    void convert(std::stop_token stop) {
        for (;;) {
            std::shared_ptr<Conversion> next;
            AVFrame* target = nullptr;
            {
                std::unique_lock guard(lock_);
                queued_.wait(guard, stop, [this] { return !conversions_.empty() && !freeFrames_.empty(); });
                if (stop.stop_requested()) return;
                next = std::move(conversions_.front());
                conversions_.pop_front();
                target = freeFrames_.back();
                freeFrames_.pop_back();
            }
            const bool converted = convertFrame(next->source, target);
            {
                std::lock_guard guard(lock_);
                if (!converted) freeFrames_.push_back(target);
                next->converted = converted ? target : nullptr;
                next->source.pixels.reset();  // the capture's buffer is free as soon as it is read
                next->done = true;
            }
            queued_.notify_all();
        }
    }

    bool convertFrame(const VideoFrame& frame, AVFrame* target) {
        if (ffmpeg::api().av_frame_make_writable(target) < 0) return false;
        scaler_ = ffmpeg::api().sws_getCachedContext(scaler_, frame.width, frame.height, AV_PIX_FMT_BGR0, video_->width,
                                       video_->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler_) return false;
        const std::uint8_t* source[] = {frame.pixels->data()};
        int sourceStride[] = {int(frame.bytesPerRow)};
        ffmpeg::api().sws_scale(scaler_, source, sourceStride, 0, frame.height, target->data, target->linesize);
        return true;
    }

    // The writer's thread, with the frame the converter made (absent when it could not).
    bool writeVideo(AVFrame* converted, std::int64_t presentationTime) {
        if (presentationTime <= lastVideoTime_) return true;
        lastVideoTime_ = presentationTime;
        if (!converted) {
            pendingError_ = "the video could not be converted";
            return false;
        }
        double seconds = double(presentationTime) / videoTimeScale;
        // The screen is back after a pause: its first frame, a key frame, begins a fragment,
        // cut now rather than when the encoder hands the frame back.
        if (videoFlushed_ && !(reopenVideoEncoder() && releaseAudio(seconds) && cutAt(seconds))) return false;
        // Decided here, not from the packets: the encoder's threads hold a few frames, which
        // must not all be forced to be key frames while the boundary's key frame is in flight.
        bool key = keyNext_ || seconds >= nextKeyFrame_;
        keyNext_ = false;
        if (key) nextKeyFrame_ = (std::floor(seconds / fragmentSeconds_) + 1) * fragmentSeconds_;
        converted->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        converted->pts = presentationTime;
        int status = ffmpeg::api().avcodec_send_frame(video_.get(), converted);
        if (status < 0) return failWith("the video could not be encoded", status);
        ++videoInFlight_;
        return drain(video_.get(), videoStream_);
    }

    // Ends the encoder's stream, so that the frames it holds are written now.
    bool flushVideoEncoder() {
        videoFlushed_ = true;
        int status = ffmpeg::api().avcodec_send_frame(video_.get(), nullptr);
        if (status < 0 && status != AVERROR_EOF) return failWith("the encoder failed", status);
        return drain(video_.get(), videoStream_);
    }

    // A new encoder for the frames after a flush; its first frame is a key frame. The movie
    // has one set of parameter sets, so the new encoder must make the same ones.
    bool reopenVideoEncoder() {
        auto context = openVideoEncoder();
        if (!context) {
            pendingError_ = "the video encoder could not be restarted";
            return false;
        }
        const AVCodecParameters* parameters = videoStream_->codecpar;
        if (context->extradata_size != parameters->extradata_size ||
            !std::equal(context->extradata, context->extradata + context->extradata_size, parameters->extradata)) {
            pendingError_ = "the video encoder could not be restarted";
            return false;
        }
        video_ = std::move(context);
        videoFlushed_ = false;
        keyNext_ = true;
        return true;
    }

    // Writes every packet the encoder has ready.
    bool drain(AVCodecContext* codec, AVStream* stream) {
        for (;;) {
            int status = ffmpeg::api().avcodec_receive_packet(codec, packet_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
            if (status < 0) return failWith("the encoder failed", status);
            if (!writePacket(codec, stream)) return false;
        }
    }

    // Each packet the encoders hand over, in packet_. A movie's audio waits for the video
    // of its time.
    bool writePacket(AVCodecContext* codec, AVStream* stream) {
        AVPacket* packet = packet_.get();
        double seconds = double(packet->pts) * av_q2d(codec->time_base);
        if (!video_) return mux(packet, codec, stream);
        if (stream != videoStream_) {
            HeldPacket held{std::unique_ptr<AVPacket, PacketDeleter>(ffmpeg::api().av_packet_alloc()), seconds};
            if (!held.packet) return failWith("the audio could not be written", AVERROR(ENOMEM));
            ffmpeg::api().av_packet_move_ref(held.packet.get(), packet);
            heldAudio_.push_back(std::move(held));
            return releaseAudio(seconds - audioHoldSeconds);
        }
        --videoInFlight_;
        return releaseAudio(seconds) && mux(packet, codec, stream);
    }

    // Writes the held audio packets presented before the given time.
    bool releaseAudio(double before) {
        while (!heldAudio_.empty() && heldAudio_.front().seconds < before) {
            HeldPacket held = std::move(heldAudio_.front());
            heldAudio_.pop_front();
            if (!mux(held.packet.get(), audio_.get(), audioStream_)) return false;
        }
        return true;
    }

    bool mux(AVPacket* packet, AVCodecContext* codec, AVStream* stream) {
        double seconds = double(packet->pts) * av_q2d(codec->time_base);
        bool isVideo = stream == videoStream_;
        bool cut = false;
        if (!video_) {
            cut = seconds >= nextBoundary_;
        } else if (isVideo) {
            cut = (packet->flags & AV_PKT_FLAG_KEY) && seconds >= nextBoundary_;
        } else if (seconds >= nextBoundary_ + videoGraceSeconds) {
            cut = true;
            keyNext_ = true;
            // The frames the encoder still holds belong before the cut.
            if (videoInFlight_ > 0 && !flushVideoEncoder()) return false;
        }
        if (cut && !cutAt(seconds)) return false;
        ffmpeg::api().av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        int status = ffmpeg::api().av_write_frame(format_, packet);
        ffmpeg::api().av_packet_unref(packet);
        if (status < 0) return failWith("the file could not be written", status);
        (isVideo ? videoWritten_ : audioWritten_) = true;
        // The movie header waits for every track's first packet, whose times its edit
        // lists hold; the first flush of a delayed header writes the header alone.
        if (!headerWritten_ && audioWritten_ == bool(audio_) && videoWritten_ == bool(video_)) return flush(true);
        return true;
    }

    bool cutAt(double seconds) {
        // Before the movie header, whose edit lists need each track's first packet, the
        // first fragment simply goes on.
        if (headerWritten_ && !cutFragment()) return false;
        nextBoundary_ = (std::floor(seconds / fragmentSeconds_) + 1) * fragmentSeconds_;
        return true;
    }

    bool cutFragment() {
        if (!headerWritten_ && !flush(true)) return false;
        return flush(false);
    }

    bool flush(bool header) {
        if (header) headerWritten_ = true;
        int status = ffmpeg::api().av_write_frame(format_, nullptr);
        if (status < 0) return failWith("the file could not be written", status);
        // Out of our buffers, so that a killed process leaves every whole fragment behind,
        // and onto the disk, so that a lost machine does too.
        ffmpeg::api().avio_flush(format_->pb);
        if (format_->pb->error < 0) return failWith("the file could not be written", format_->pb->error);
        // A disk that refuses the fragment leaves it held; the next flush offers it again.
        sink_.sync();
        return true;
    }

    void complete(bool healthy) {
        if (healthy && audio_) healthy = encodeAudio(true);
        if (healthy && audio_) {
            int status = ffmpeg::api().avcodec_send_frame(audio_.get(), nullptr);
            healthy = (status >= 0 || status == AVERROR_EOF) ? drain(audio_.get(), audioStream_) : failWith("the encoder failed", status);
        }
        if (healthy && video_ && !videoFlushed_) healthy = flushVideoEncoder();
        if (healthy) healthy = releaseAudio(std::numeric_limits<double>::infinity());
        if (healthy) {
            int status = ffmpeg::api().av_write_trailer(format_);
            if (status < 0) healthy = failWith("the file could not be completed", status);
        }
        if (format_->pb) {
            ffmpeg::api().avio_flush(format_->pb);
            if (healthy && format_->pb->error < 0) healthy = failWith("the file could not be written", format_->pb->error);
            if (healthy && !sink_.sync()) healthy = failWith("the file could not be written", AVERROR(sink_.stalled.load()));
        }
        std::lock_guard guard(lock_);
        closeFile();
        if (healthy && status_ == Status::writing) {
            status_ = Status::completed;
        } else {
            fail(pendingError_.value_or("the file could not be written"));
        }
    }

    std::filesystem::path path_;
    AssetFileType type_;
    AVFormatContext* format_ = nullptr;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> audio_;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> video_;
    AVStream* audioStream_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AudioTrackSettings audioSettings_;

    mutable std::mutex lock_;
    std::condition_variable_any queued_;
    std::deque<Item> queue_;
    std::deque<std::shared_ptr<Conversion>> conversions_;  // video items not yet converted, in order
    std::vector<AVFrame*> freeFrames_;  // of convertedPool_, neither being converted nor waiting to be encoded
    std::int64_t queuedAudioFrames_ = 0;
    std::size_t queuedVideoFrames_ = 0;
    bool started_ = false;
    bool finishing_ = false;
    Status status_ = Status::unknown;
    std::optional<std::string> error_;
    int errorNumber_ = 0;
    FileSink sink_;

    // The writer's thread alone.
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVFrame, FrameDeleter> audioFrame_;
    std::vector<std::unique_ptr<AVFrame, FrameDeleter>> convertedPool_;  // set up before the threads start
    VideoTrackSettings videoSettings_;
    struct HeldPacket {
        std::unique_ptr<AVPacket, PacketDeleter> packet;
        double seconds = 0;  // its presentation time
    };
    std::deque<HeldPacket> heldAudio_;  // encoded movie audio not yet written, oldest first
    int videoInFlight_ = 0;  // frames sent to the video encoder and not yet handed back
    bool videoFlushed_ = false;  // the encoder's stream was ended; the next frame needs a new one

    // The converter's thread alone.
    SwsContext* scaler_ = nullptr;
    std::vector<std::vector<float>> fifo_;  // one plane per channel, not yet encoded
    std::int64_t fifoStart_ = 0;  // sample number of the fifo's first frame
    std::optional<std::int64_t> nextSample_;  // where the next appended frame belongs
    std::int64_t lastVideoTime_ = -1;
    double fragmentSeconds_ = audioFragmentSeconds;
    double nextBoundary_ = audioFragmentSeconds;
    double nextKeyFrame_ = movieFragmentSeconds;  // the first video frame at or after it is forced to be a key frame
    bool audioWritten_ = false;
    bool videoWritten_ = false;
    bool headerWritten_ = false;
    bool keyNext_ = true;
    std::optional<std::string> pendingError_;

    std::jthread worker_;
    std::jthread converter_;
};

}  // namespace

std::unique_ptr<AssetWriter> makeAssetWriter(const std::filesystem::path& path, AssetFileType type) {
    return makeAssetWriterHolding(path, type, AssetWriter::heldBytesLimit);
}

std::unique_ptr<AssetWriter> makeAssetWriterHolding(const std::filesystem::path& path, AssetFileType type,
                                                    std::size_t heldBytesLimit) {
    return std::make_unique<FFmpegAssetWriter>(path, type, heldBytesLimit);
}

}  // namespace platform
