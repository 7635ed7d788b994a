/*
 * Passes audio and video on to one platform writer and keeps order and failures straight. New
 * audio is handed on only after the audio waiting in held_ has gone; video is never queued, so a
 * frame the encoder cannot take is counted and dropped. The first failure lands in failure_ and
 * stops both kinds of append. finish empties the queue, then closes the file and waits for the
 * callback, with one deadline over both waits.
 */
#include "quillbay/recording/model/recording-writer.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillbay {

RecordingWriter::RecordingWriter(std::filesystem::path path, platform::AssetFileType fileType, double sampleRate,
                                 std::optional<SystemSource::VideoSize> video, Settings settings)
    : path_(std::move(path)), sampleRate_(sampleRate), settings_(std::move(settings)) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    writer_ = settings_.makeAssetWriter(path_, fileType);
    if (!writer_->addAudioTrack({sampleRate_, 2, 96000})) throw WriterError();
    if (video) {
        if (!writer_->addVideoTrack({video->width, video->height})) throw WriterError();
        hasVideo_ = true;
    }
}

bool RecordingWriter::startIfNeeded() {
    // Starting is tried once; later calls answer from failure_, so a failed append turns the
    // following ones away here too.
    if (started_) return !failure_;
    started_ = true;
    if (writer_->startWriting()) return true;
    failure_ = writer_->errorDescription().value_or("the writer would not start");
    return false;
}

void RecordingWriter::appendAudio(std::span<const float> samples, std::int64_t startSample) {
    if (!startIfNeeded()) return;
    // Half a frame never comes from the mixer; it is left out.
    const auto frames = static_cast<std::int64_t>(samples.size() / 2);
    samples = samples.first(static_cast<std::size_t>(frames) * 2);
    // Held audio goes first, or this chunk would overtake it. Emptying the queue may have filled
    // the encoder, so it is asked again.
    if (handOverHeld() && writer_->isReadyForMoreAudio()) {
        if (!writer_->appendAudio(samples, startSample))
            failure_ = writer_->errorDescription().value_or("audio append failed");
        return;
    }
    if (failure_) return;
    // A chunk that would pass the limit is dropped whole. At 48000 Hz the limit is 480000 frames:
    // with 479000 waiting, 1000 more fit and 1001 do not.
    if (double(heldFrames_ + frames) > heldAudioSeconds * sampleRate_) {
        droppedAudioFrames_ += frames;
        return;
    }
    held_.push_back({std::vector<float>(samples.begin(), samples.end()), startSample});
    heldFrames_ += frames;
}

bool RecordingWriter::handOverHeld() {
    while (!held_.empty() && !failure_ && writer_->isReadyForMoreAudio()) {
        HeldAudio& first = held_.front();
        if (!writer_->appendAudio(first.samples, first.startSample))
            failure_ = writer_->errorDescription().value_or("audio append failed");
        // A refused chunk is taken off too, and counted before pop_front ends the reference, so
        // heldFrames_ matches held_.
        heldFrames_ -= static_cast<std::int64_t>(first.samples.size() / 2);
        held_.pop_front();
    }
    return held_.empty() && !failure_;
}

void RecordingWriter::appendVideo(const platform::VideoFrame& frame, double recordingSeconds) {
    // The negated comparison turns away NaN as well as negative times.
    if (!hasVideo_ || !(recordingSeconds >= 0)) return;
    if (!startIfNeeded()) return;
    if (!writer_->isReadyForMoreVideo()) {
        ++droppedVideoFrames_;
        return;
    }
    const auto presentation = std::llround(recordingSeconds * platform::AssetWriter::videoTimeScale);
    if (!writer_->appendVideo(frame, presentation))
        failure_ = writer_->errorDescription().value_or("video append failed");
}

std::optional<std::string> RecordingWriter::finish() {
    if (!started_) {
        writer_.reset();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        return "nothing was written";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settings_.finishTimeoutSeconds);
    // The encoder says when it can take more only when asked: held audio is offered again
    // as its queue drains.
    while (!handOverHeld() && !failure_) {
        if (std::chrono::steady_clock::now() >= deadline) return "the file did not finish writing in time";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (failure_) return failure_;
    struct Box {
        std::mutex lock;
        std::condition_variable done;
        bool value = false;
    };
    // Shared with the callback, which may still run after a timeout has made finish return.
    auto box = std::make_shared<Box>();
    writer_->finishWriting([box] {
        std::lock_guard guard(box->lock);
        box->value = true;
        box->done.notify_all();
    });
    std::unique_lock guard(box->lock);
    // The predicate also catches a callback that ran before this wait began.
    if (!box->done.wait_until(guard, deadline, [&] { return box->value; }))
        return "the file did not finish writing in time";
    if (writer_->status() == platform::AssetWriter::Status::completed) return std::nullopt;
    return writer_->errorDescription().value_or("finish failed");
}

}  // namespace quillbay
