/*
 * Decodes a clip into one mono buffer up front and plays it through a stream of the sound server,
 * with pause, stop and seek. make reads the clip; play opens the stream on demand, converts the
 * clip to the stream's rate and queues it once, from a start that seek may have left in
 * pendingSeek_. stop closes the stream and forgets the schedule and position, so the next play
 * starts afresh. The stream's callbacks touch only the Shared block, under its lock; play and
 * isPlaying read the flags there, so the end of the clip is noticed by asking, not by an event.
 */
#include "quillbay/note/model/mono-player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/audio/audio-file.hpp"
#include "platform/audio/audio-format-converter.hpp"
#include "platform/audio/channel-math.hpp"

namespace quillbay {

namespace {

// Frame counts are cast to 32 bits when buffers are made, so longer clips are refused, not cut. At
// 48000 Hz the limit is nearly 25 hours.
constexpr std::int64_t maxFrames = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::optional<platform::AudioBuffer> MonoPlayer::monoBuffer(const std::filesystem::path& file, double start,
                                                            std::optional<double> length) {
    try {
        platform::AudioFile audio(file);
        const auto& format = audio.processingFormat();
        const double rate = format.sampleRate();
        const std::int64_t total = audio.length();
        std::int64_t first = 0;
        std::int64_t count = total;
        if (length) {
            const double wanted = std::max(0.0, *length) * rate;
            const double at = start * rate;
            // The stretch is cut to what the file holds. At 48000 Hz with 300000 frames in the
            // file, start 2.5 and length 10 give first 120000 and, of the 480000 wanted, 180000
            // frames. A start past the end gives first equal to total and a count of 0, refused
            // below.
            first = at > 0 ? std::int64_t(std::min(at, double(total))) : 0;
            // The extra frame keeps an overlong request recognisable: clamped to exactly maxFrames
            // it would pass the next test and play cut short.
            count = std::min<std::int64_t>(total - first, std::int64_t(std::min(wanted, double(maxFrames) + 1)));
        }
        if (count < 1 || count > maxFrames) return std::nullopt;
        if (first > 0) {
            audio.seek(first);
            // A seek that lands elsewhere would play the wrong stretch, so the clip is given up
            // instead.
            if (audio.framePosition() != first) return std::nullopt;
        }
        // Each part read is summed into the mono clip at once, so the file's channels are
        // never held whole; the clip is scaled to its peak once it is complete.
        const auto mono = platform::ChannelMath::monoFormat(rate);
        if (!mono || format.channelCount() == 0) return std::nullopt;
        auto clip = platform::AudioBuffer::make(*mono, std::uint32_t(count));
        auto part = platform::AudioBuffer::make(format, std::uint32_t(std::min<std::int64_t>(count, 1 << 16)));
        if (!clip || !part) return std::nullopt;
        float* out = clip->channelData<float>(0);
        std::uint32_t filled = 0;
        float peak = 0;
        while (filled < count) {
            audio.read(*part, std::uint32_t(std::min<std::int64_t>(count - filled, part->frameCapacity())));
            if (part->frameLength() == 0) break;
            // The peak of each part is taken while it is fresh in the cache.
            peak = platform::ChannelMath::largerPeak(peak, platform::ChannelMath::sumChannels(*part, out + filled));
            filled += part->frameLength();
        }
        // A container's count can run past what decodes; what was read is the clip.
        if (filled == 0) return std::nullopt;
        clip->setFrameLength(filled);
        platform::ChannelMath::applyPlaybackGain(out, filled, peak);
        return clip;
    } catch (const platform::AudioFileError&) {
        return std::nullopt;
    }
}

std::shared_ptr<const platform::AudioBuffer> MonoPlayer::resample(std::shared_ptr<const platform::AudioBuffer> buffer,
                                                                  double rate) {
    if (!buffer) return nullptr;
    const double source = buffer->format().sampleRate();
    if (source == rate) return buffer;
    const auto target = platform::AudioFormat::monoFloat32(rate);
    if (!target || source <= 0) return nullptr;
    auto converter = platform::AudioFormatConverter::make(buffer->format(), *target);
    if (!converter) return nullptr;
    // Room for the converted length plus 1024 spare frames: one second going from 44100 to 48000
    // Hz gets 49024. The negated test below also refuses a NaN, before the cast to 32 bits.
    const double capacity = rate / source * double(buffer->frameLength()) + 1024;
    if (!(capacity <= double(maxFrames))) return nullptr;
    auto output = platform::AudioBuffer::make(*target, std::uint32_t(capacity));
    if (!output) return nullptr;
    bool handedOver = false;
    const auto outcome = converter->convert(*output, [&](std::uint32_t, platform::AudioFormatConverter::InputStatus& status) {
        // The end of the input, not "no data for now": only that flushes the resampler's
        // delay, which would otherwise cut the clip's last few hundredths of a second.
        if (handedOver) {
            status = platform::AudioFormatConverter::InputStatus::endOfStream;
            return static_cast<const platform::AudioBuffer*>(nullptr);
        }
        handedOver = true;
        status = platform::AudioFormatConverter::InputStatus::haveData;
        return buffer.get();
    });
    if (outcome.status == platform::AudioFormatConverter::OutputStatus::error || output->frameLength() == 0) return nullptr;
    return std::make_shared<const platform::AudioBuffer>(std::move(*output));
}

std::optional<std::uint32_t> MonoPlayer::sliceStart(const platform::AudioBuffer& buffer, double seconds) {
    const double rate = buffer.format().sampleRate();
    if (!(rate > 0) || !(seconds > 0)) return std::nullopt;
    // Half a second at 48000 Hz is frame 24000. A time shorter than one frame floors to 0 and
    // gives nothing, the same as the beginning, which play takes as offset 0.
    const double first = std::floor(seconds * rate);
    if (!(first > 0) || !(first < double(buffer.frameLength()))) return std::nullopt;
    return std::uint32_t(first);
}

std::unique_ptr<MonoPlayer> MonoPlayer::make(const std::filesystem::path& file, double start, std::optional<double> length,
                                             std::shared_ptr<platform::SoundServer> server) {
    auto buffer = monoBuffer(file, start, length);
    if (!buffer) return nullptr;
    return std::unique_ptr<MonoPlayer>(new MonoPlayer(std::move(*buffer), std::move(server)));
}

MonoPlayer::MonoPlayer(platform::AudioBuffer buffer, std::shared_ptr<platform::SoundServer> server)
    : server_(std::move(server)),
      buffer_(std::make_shared<const platform::AudioBuffer>(std::move(buffer))),
      shared_(std::make_shared<Shared>()) {}

MonoPlayer::~MonoPlayer() {
    if (stream_) stream_->close();
}

double MonoPlayer::duration() const {
    const double rate = buffer_->format().sampleRate();
    return rate > 0 ? double(buffer_->frameLength()) / rate : 0;
}

double MonoPlayer::currentTime() const {
    if (stream_) {
        // Played time counts from where the clip was queued: after seeking to 30 s, with 2 s
        // played, this gives 32. A stream is opened anew after each stop, so its count belongs to
        // one schedule.
        if (auto played = stream_->playedSeconds()) return playheadOffset_ + *played;
    }
    return playheadOffset_;
}

bool MonoPlayer::isPlaying() const {
    if (!stream_ || !playing_) return false;
    std::lock_guard guard(shared_->endLock);
    return !shared_->reachedEnd;
}

std::optional<double> MonoPlayer::outputSampleRate() const {
    if (!stream_) return std::nullopt;
    return stream_->sampleRate();
}

void MonoPlayer::play() {
    {
        std::unique_lock guard(shared_->endLock);
        const bool finished = shared_->reachedEnd;
        // A moved output may run at another rate, so started_ is cleared to have the rate read and
        // the clip converted again below if it differs. isScheduled_ stays set, so the data
        // already queued is not queued twice.
        if (std::exchange(shared_->moved, false)) started_ = false;
        // stop takes endLock itself and the mutex is not recursive, so it is released first.
        guard.unlock();
        if (finished) stop();
    }
    if (!started_) {
        // A stream the server moved keeps its queue; only a stopped player opens another.
        if (!stream_) {
            std::weak_ptr<Shared> weak = shared_;
            platform::PlaybackStreamCallbacks callbacks;
            callbacks.onPlayedBack = [weak] {
                auto shared = weak.lock();
                if (!shared) return;
                std::lock_guard guard(shared->endLock);
                if (shared->scheduled == shared->playthrough) shared->reachedEnd = true;
            };
            callbacks.onMoved = [weak] {
                auto shared = weak.lock();
                if (!shared) return;
                std::lock_guard guard(shared->endLock);
                shared->moved = true;
            };
            try {
                stream_ = server_->openPlaybackStream(std::move(callbacks));
            } catch (const platform::SoundServerError&) {
                // started_ and pendingSeek_ are left as they were, so a later play tries again
                // from the same place.
                return;
            }
        }
        const double rate = stream_->sampleRate();
        if (!playbackBuffer_ || playbackBuffer_->format().sampleRate() != rate) {
            playbackBuffer_ = resample(buffer_, rate);
            if (!playbackBuffer_) playbackBuffer_ = buffer_;
        }
        started_ = true;
    }
    if (!isScheduled_) {
        double offset = pendingSeek_.value_or(0);
        std::uint32_t first = 0;
        if (offset != 0) {
            if (auto start = sliceStart(*playbackBuffer_, offset)) first = *start;
            else offset = 0;
        }
        pendingSeek_.reset();
        playheadOffset_ = offset;
        {
            std::lock_guard guard(shared_->endLock);
            // Both numbers agree only while this data is current. The first play makes them 1 and
            // 1; stop raises playthrough to 2, so an end report arriving then finds 1 against 2
            // and is ignored.
            shared_->scheduled = ++shared_->playthrough;
            shared_->reachedEnd = false;
        }
        stream_->schedule(playbackBuffer_, first);
        isScheduled_ = true;
    }
    stream_->play();
    playing_ = true;
}

void MonoPlayer::pause() {
    if (stream_) stream_->pause();
    playing_ = false;
}

void MonoPlayer::stop() {
    if (stream_) {
        stream_->flush();
        stream_->close();
        stream_.reset();
    }
    started_ = false;
    playing_ = false;
    isScheduled_ = false;
    pendingSeek_.reset();
    playheadOffset_ = 0;
    std::lock_guard guard(shared_->endLock);
    ++shared_->playthrough;
    shared_->reachedEnd = false;
    shared_->moved = false;
}

void MonoPlayer::seek(double seconds) {
    stop();
    const double target = std::clamp(seconds, 0.0, duration());
    if (target < duration()) {
        // stop clears pendingSeek_, so the target is set after it and before play, which consumes
        // it. A paused or stopped player starts playing too.
        pendingSeek_ = target;
        play();
    }
}

}  // namespace quillbay
