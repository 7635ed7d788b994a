/*
 * Plays the part of an asset writer without touching a file: each call consults the script in the
 * shared state, records what happened there and moves the writer's own status along. The status
 * goes from unknown to writing in startWriting and from there to failed or completed; appends are
 * accepted only while it is writing. One mutex, held in the shared state, guards the script, the
 * record and also status_ and error_.
 */
#include "platform/audio/fake-asset-writer.hpp"

namespace platform {

FakeAssetWriter::FakeAssetWriter(std::shared_ptr<State> state, std::filesystem::path path, AssetFileType type)
    : state_(std::move(state)) {
    // Uses the member, as the parameter of nearly the same name has been moved from. The state
    // must not be null.
    std::lock_guard guard(state_->lock);
    state_->path = std::move(path);
    state_->type = type;
}

bool FakeAssetWriter::addAudioTrack(const AudioTrackSettings& settings) {
    std::lock_guard guard(state_->lock);
    // A second track of the same kind is refused too, and the settings of the first stay recorded.
    if (state_->refusesAudioTrack || state_->audioTrack) return false;
    state_->audioTrack = settings;
    return true;
}

bool FakeAssetWriter::addVideoTrack(const VideoTrackSettings& settings) {
    std::lock_guard guard(state_->lock);
    if (state_->refusesVideoTrack || state_->videoTrack) return false;
    state_->videoTrack = settings;
    return true;
}

bool FakeAssetWriter::startWriting() {
    std::lock_guard guard(state_->lock);
    // Set before the scripted failure is looked at, so a failed start is still recorded as an
    // attempt.
    state_->started = true;
    if (state_->startFailure) {
        status_ = Status::failed;
        error_ = state_->startFailure;
        return false;
    }
    status_ = Status::writing;
    return true;
}

bool FakeAssetWriter::isReadyForMoreAudio() const {
    std::lock_guard guard(state_->lock);
    return state_->audioReady;
}

bool FakeAssetWriter::isReadyForMoreVideo() const {
    std::lock_guard guard(state_->lock);
    return state_->videoReady;
}

// Takes the lock itself, so callers must not hold it. A scripted failure ends the writing status,
// and later appends stop at the first test; neither kind of refused append is recorded.
bool FakeAssetWriter::append(Append append) {
    std::lock_guard guard(state_->lock);
    if (status_ != Status::writing) return false;
    if (state_->appendFailure) {
        status_ = Status::failed;
        error_ = state_->appendFailure;
        return false;
    }
    state_->appends.push_back(std::move(append));
    return true;
}

bool FakeAssetWriter::appendAudio(std::span<const float> interleaved, std::int64_t startSample) {
    // The samples are copied, so the record does not depend on the caller's memory.
    return append({Append::Kind::audio, startSample, {interleaved.begin(), interleaved.end()}, 0, 0});
}

bool FakeAssetWriter::appendVideo(const VideoFrame& frame, std::int64_t presentationTime) {
    // Only the frame's size and time are recorded, not its picture.
    return append({Append::Kind::video, presentationTime, {}, frame.width, frame.height});
}

void FakeAssetWriter::finishWriting(std::function<void()> completion) {
    {
        std::lock_guard guard(state_->lock);
        state_->finished = true;
        // The status stays as it was, and the completion waits in the state for whoever holds it
        // to call.
        if (state_->finishNeverCompletes) {
            state_->heldCompletion = std::move(completion);
            return;
        }
        // A writer that failed earlier, or never started, keeps its status and error, yet its
        // completion still runs.
        if (status_ == Status::writing) {
            if (state_->finishFailure) {
                status_ = Status::failed;
                error_ = state_->finishFailure;
            } else {
                status_ = Status::completed;
            }
        }
    }
    // Called after the lock is released: a completion that asks for status() would otherwise block
    // on the mutex its own thread holds. Calling an empty std::function would throw, hence the
    // test.
    if (completion) completion();
}

AssetWriter::Status FakeAssetWriter::status() const {
    std::lock_guard guard(state_->lock);
    return status_;
}

std::optional<std::string> FakeAssetWriter::errorDescription() const {
    std::lock_guard guard(state_->lock);
    return error_;
}

int FakeAssetWriter::errorNumber() const {
    std::lock_guard guard(state_->lock);
    // The scripted number is reported only once a failure has set error_; until then it is 0.
    return error_ ? state_->failureErrorNumber : 0;
}

int FakeAssetWriter::stalledErrorNumber() const {
    std::lock_guard guard(state_->lock);
    return status_ == Status::writing ? state_->stalledErrorNumber : 0;
}

}  // namespace platform
