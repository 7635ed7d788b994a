/*
 * Turns audio into per-speaker probabilities along two paths that meet in runWindow, where the
 * model runs and the state update follows. The streaming path buffers samples in the front end,
 * drains the complete windows in runChunks and counts the frames it accounts for. The whole-buffer
 * path computes all mel frames at once and cuts them with a loader. Both use the same state_, so a
 * whole-buffer run resets any open stream first. Windows have to pass in stream order, since each
 * update prepares the cache and FIFO the next window is run against.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

}  // namespace

// The updater is built from config_ and models_, so those two must stay declared before it. The
// whole-buffer mel object applies pre-emphasis itself, while the front end applies it to the raw
// samples.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_),
      completeMel_(makeNemotron3MelSpectrogram(Nemotron3StreamingFrontend::preemph)) {}

Nemotron3Diarizer::~Nemotron3Diarizer() = default;

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    if (streamFinished_) {
        throw Nemotron3Error::invalidState("audio appended after finishStream; reset() starts a new stream");
    }
    frontend_.appendAudio(samples);
}

// The model sees the state as const and the update comes after it, so a prediction that throws
// leaves the state as it was.
Nemotron3ChunkResult Nemotron3Diarizer::runWindow(const Nemotron3ChunkWindow& window, Timings* timings) {
    auto clock = Clock::now();
    const auto output = config_.splitGraph ? models_.runSplit(window.features, window.length, state_, config_)
                                           : models_.run(window.features, window.length, state_, config_);
    if (timings) {
        timings->inference += secondsSince(clock);
        timings->inputPrep += output.inputPrepSeconds;
        timings->predict += output.predictSeconds;
        timings->readback += output.readbackSeconds;
        clock = Clock::now();
    }
    // Mel offsets to encoder frames: the left context to the nearest frame (halves up), the
    // right one rounded up; only a stream's last window has a partial one.
    const int s = config_.subsamplingFactor;
    // With s = 8, a left offset of 12 gives (12 + 4) / 8 = 2 and a right offset of 9 gives (9 + 7)
    // / 8 = 2. windowFrameCount repeats both formulas and must change with them.
    const int lc = (window.leftOffset + s / 2) / s;
    const int rc = (window.rightOffset + s - 1) / s;
    auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                  output.highResPredictions, lc, rc);
    if (timings) timings->stateUpdate += secondsSince(clock);
    return result;
}

// The core is the smaller of the window's capacity less both contexts and the encoded frames after
// the left context. With s = 8, a capacity of 10, length 20, left offset 8 and right offset 0,
// that is min(10 - 1 - 0, 3 - 1) = 2 encoder frames, then multiplied by upsampleFactor.
int Nemotron3Diarizer::windowFrameCount(const Nemotron3ChunkWindow& window) const {
    const int s = config_.subsamplingFactor;
    const int lc = (window.leftOffset + s / 2) / s;
    const int rc = (window.rightOffset + s - 1) / s;
    const int encoded = (window.length + s - 1) / s;
    return config_.upsampleFactor * std::min(config_.chunkEncFrames() - lc - rc, std::max(encoded - lc, 0));
}

// An encoder frame that is only partly filled still yields a full set of output frames, so the
// last result can run past the audio. With 37 mel frames computed and 32 frames streamed, a result
// of 8 is cut to 5.
void Nemotron3Diarizer::trimToStream(Nemotron3ChunkResult& result) const {
    const std::int64_t room = std::max<std::int64_t>(frontend_.melFramesComputed() - streamedFrameCount_, 0);
    if (room >= result.frameCount) return;
    result.frameCount = int(room);
    result.probabilities.resize(std::size_t(room) * result.numSpeakers);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final) {
    // Results left by an earlier failure are older than anything computed now, so they go first.
    std::vector<Nemotron3ChunkResult> results = std::exchange(pending_, {});
    // nextChunk moves past a window before the model sees it, so a failed window is not tried
    // again.
    while (auto window = frontend_.nextChunk(final)) {
        Nemotron3ChunkResult result;
        try {
            result = runWindow(*window, nullptr);
        } catch (...) {
            // Zeros in place of the failed chunk's frames keep later frames where they belong.
            Nemotron3ChunkResult standIn;
            standIn.numSpeakers = config_.numSpeakers;
            standIn.frameCount = windowFrameCount(*window);
            standIn.probabilities.assign(std::size_t(standIn.frameCount) * standIn.numSpeakers, 0.0f);
            // Trimming compares with the frames streamed before this chunk, so it has to come
            // before the count is raised.
            if (final) trimToStream(standIn);
            streamedFrameCount_ += standIn.frameCount;
            results.push_back(std::move(standIn));
            // results already holds what was taken out of pending_ above, so this assignment loses
            // nothing and keeps the order.
            pending_ = std::move(results);
            throw;
        }
        if (final) trimToStream(result);
        streamedFrameCount_ += result.frameCount;
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
    // Once finishStream has been called no window is run here. If the final pass failed, the
    // windows left need another finishStream call.
    if (streamFinished_) return std::exchange(pending_, {});
    return runChunks(false);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    if (finalPassComplete_) return std::exchange(pending_, {});
    // Set before the pass, so that audio is refused even when the pass throws. finalPassComplete_
    // is set only after it succeeds, which lets a repeated call go on with the remaining windows.
    streamFinished_ = true;
    auto results = runChunks(true);
    finalPassComplete_ = true;
    return results;
}

void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    finalPassComplete_ = false;
    pending_.clear();
    streamedFrameCount_ = 0;
}

// Although the stream's counters stay as they are, state_ does go through the update, so a call in
// the middle of a stream affects the chunks after it.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, int chunkMelLength, int leftOffsetMel,
                                             int rightOffsetMel) {
    Nemotron3ChunkWindow window;
    window.features.assign(chunkFeatures.begin(), chunkFeatures.end());
    window.length = chunkMelLength;
    window.leftOffset = leftOffsetMel;
    window.rightOffset = rightOffsetMel;
    return runWindow(window, nullptr);
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(std::span<const float> samples,
                                                                     const std::optional<std::vector<bool>>& speechMask) {
    reset();
    PipelineProfile profile;
    const auto totalStart = Clock::now();
    auto clock = Clock::now();
    auto mel = completeMel_->computeFlatTransposed(samples, 0, AudioMelSpectrogram::PaddingMode::center);
    const int melFrames = mel.melLength;
    // Windows are cut over melFrames, but their valid length and the final frame count are limited
    // by the reported count.
    const int reported = mel.numFrames;
    profile.melSeconds = secondsSince(clock);

    const int n = config_.numSpeakers;
    const int s = config_.subsamplingFactor;
    const int coreMel = config_.chunkLen * s;
    std::vector<float> probabilities;
    probabilities.reserve(std::size_t(n) * melFrames);
    Nemotron3FeatureLoader loader(config_, std::move(mel.mel), melFrames, reported);
    Timings timings;
    // Follows the loader's own position, which it does not expose: both advance by one core and
    // stop at melFrames.
    int coreStart = 0;
    while (true) {
        clock = Clock::now();
        auto window = loader.next();
        profile.chunkSliceSeconds += secondsSince(clock);
        if (!window) break;
        bool silent = false;
        if (speechMask) {
            const auto from = std::size_t(coreStart);
            // Mask entries that do not exist count as silence. With 200 mel frames, a core of 80
            // and a mask of 150 entries, the third core starts at 160 while to is 150, so the
            // chunk is skipped.
            const auto to = std::min(speechMask->size(), std::size_t(std::min(melFrames, coreStart + coreMel)));
            silent = from >= to || std::none_of(speechMask->begin() + std::ptrdiff_t(from),
                                                 speechMask->begin() + std::ptrdiff_t(to), [](bool speech) { return speech; });
        }
        if (silent) {
            // The zeros take up as many frames as the model would have given, so later chunks keep
            // their place in time.
            probabilities.insert(probabilities.end(), std::size_t(windowFrameCount(*window)) * n, 0.0f);
            ++profile.skippedChunks;
        } else {
            const auto result = runWindow(*window, &timings);
            clock = Clock::now();
            probabilities.insert(probabilities.end(), result.probabilities.begin(), result.probabilities.end());
            profile.outputAppendSeconds += secondsSince(clock);
            ++profile.chunkCount;
        }
        coreStart = std::min(melFrames, coreStart + coreMel);
    }
    profile.inferenceSeconds = timings.inference;
    profile.inputPrepSeconds = timings.inputPrep;
    profile.predictSeconds = timings.predict;
    profile.readbackSeconds = timings.readback;
    profile.stateUpdateSeconds = timings.stateUpdate;
    profile.totalSeconds = secondsSince(totalStart);
    lastProfile_ = profile;

    // The last encoder frame may reach past the audio, so the surplus output frames are cut here.
    const int frameCount = std::min(int(probabilities.size() / std::size_t(n)), reported);
    probabilities.resize(std::size_t(frameCount) * n);
    return {std::move(probabilities), frameCount};
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, int frameCount,
                                                          int numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    std::vector<Nemotron3Segment> found;
    for (int speaker = 0; speaker < numSpeakers; ++speaker) {
        int runStart = -1;
        // The loop goes one step past the last frame, where active is false, to close a run that
        // is still open. At 0.01 s per frame, activity in frames 3 to 7 closes at frame 8 and
        // gives 0.03 s to 0.08 s.
        for (int frame = 0; frame <= frameCount; ++frame) {
            const bool active = frame < frameCount && probabilities[std::size_t(frame) * numSpeakers + speaker] > threshold;
            if (active && runStart < 0) runStart = frame;
            if (!active && runStart >= 0) {
                if (frameSeconds * float(frame - runStart) >= minDurationSeconds) {
                    found.push_back({speaker, frameSeconds * float(runStart), frameSeconds * float(frame)});
                }
                runStart = -1;
            }
        }
    }
    // Segments were collected speaker by speaker, and the stable sort keeps that order among equal
    // starts.
    std::stable_sort(found.begin(), found.end(),
                     [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
    return found;
}

}  // namespace sonavel
