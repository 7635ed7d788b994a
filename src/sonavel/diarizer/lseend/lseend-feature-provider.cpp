/*
 * Moves audio through two queues: whole chunks leave audioQueue_, become normalised mel frames in
 * processAudioQueueLocked, and wait in melQueue_ until emitNextChunk loads a block into input_.
 * The queues, running mean, mask position and model state are shared under lock_ and must advance
 * in stream order, because the mean depends on the frames before it. drainRightContextWithSilence
 * pushes out a stream's tail, and reset or rollback replaces that whole set together so its parts
 * stay in step.
 */
#include "sonavel/diarizer/lseend/lseend-feature-provider.hpp"

#include <algorithm>

namespace sonavel {
namespace {

AudioMelSpectrogram::Configuration melSettings(const LSEENDMetadata& m) {
    AudioMelSpectrogram::Configuration settings;
    settings.sampleRate = int(m.sampleRate);
    settings.nMels = int(m.nMels);
    settings.nFFT = int(m.nFFT());
    settings.hopLength = int(m.hopLength);
    settings.winLength = int(m.winLength);
    settings.preemph = 0;
    settings.padTo = 1;
    // Clamps silence to a fixed level: the natural log of 1e-10 is about -23.03, which log10Scale
    // later turns into -10.
    settings.logFloor = 1e-10f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
    settings.windowPeriodic = true;
    return settings;
}

// Zeros for the model's delay followed by one block of ones: convDelay 9 and chunkSize 5 give 9
// zeros and 5 ones.
std::vector<float> maskPattern(const LSEENDMetadata& m) {
    std::vector<float> mask(std::size_t(m.convDelay), 0.0f);
    mask.resize(std::size_t(m.convDelay + m.chunkSize), 1.0f);
    return mask;
}

// Chunk and contexts add up to exactly subsampling × chunkSize STFT frames. With 50 frames, a hop
// of 80 and an FFT of 512, 4000 + 256 + 176 = 4432 samples, and (4432 - 512) / 80 + 1 = 50.
StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
    const std::int64_t half = m.nFFT() / 2;
    return StreamingChunkQueue(m.subsampling * m.chunkSize * m.hopLength, half, half - m.hopLength, 1);
}

// Sized for chunkSize windows of 2 × contextSize + 1 mel frames, one every subsampling frames. The
// third argument may be negative: context 7 and subsampling 10 give -2, so a block of 5 spans 50 +
// 7 - 2 = 55 frames.
StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, const Snapshot* restoringFrom)
    : chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      decoderMask_(maskPattern(metadata)),
      converter_(double(metadata.sampleRate)),
      melSpectrogram_(melSettings(metadata)),
      input_(metadata, restoringFrom ? std::optional(restoringFrom->state) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueFor(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueFor(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(std::size_t(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0) {}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

// Resampling happens before the lock is taken, so it does not hold up a thread emitting blocks,
// and a throw there leaves the queue as it was. converted must outlive queued, which may point
// into it.
void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> converted;
    std::span<const float> queued = samples;
    if (sampleRate && !samples.empty() && *sampleRate != converter_.targetFormat().sampleRate()) {
        converted = converter_.resample(samples, *sampleRate);
        queued = converted;
    }
    std::lock_guard guard(lock_);
    audioQueue_.append(queued);
    if (eagerPreprocessing) processAudioQueueLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    const auto samples = converter_.resampleAudioFile(path);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return std::int64_t(samples.size());
}

// The caller must hold lock_, which is not recursive. Audio short of a whole chunk stays queued
// for a later pass.
void LSEENDFeatureProvider::processAudioQueueLocked() {
    const auto audio = audioQueue_.popAllChunks();
    if (!audio) return;
    auto features = melSpectrogram_.computeFlatTransposed(*audio, 0, AudioMelSpectrogram::PaddingMode::prePadded);
    const auto bands = std::size_t(nMels_);
    const auto frames = std::size_t(features.melLength);
    features.mel.resize(frames * bands);
    for (std::size_t t = 0; t < frames; ++t) {
        float* frame = features.mel.data() + t * bands;
        cmnCount_ += 1;
        const float count = float(cmnCount_);
        // The running mean includes the frame it normalises.
        for (std::size_t b = 0; b < bands; ++b) {
            const float value = frame[b] * log10Scale;
            // For values 2 then 4 in a band the mean goes to 2 and then 3, giving 0 and 1; a
            // stream's first frame therefore normalises to zero.
            cmnMean_[b] += (value - cmnMean_[b]) / count;
            frame[b] = value - cmnMean_[b];
        }
    }
    melQueue_.append(features.mel);
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(0.0f, flushSampleCount_);
    const std::int64_t chunk = audioQueue_.chunkFloats();
    // Whole chunks alone leave the queue, so a partial one is filled up. With 10000 unread floats,
    // a context of 432 and chunks of 4000, the remainder is 1568 and 2432 zeros are added.
    const std::int64_t remainder = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
    if (remainder > 0) audioQueue_.append(0.0f, chunk - remainder);
    if (flush) processAudioQueueLocked();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    processAudioQueueLocked();
    const auto block = melQueue_.popNextChunk();
    if (!block) return nullptr;
    const auto maskLength = std::int64_t(decoderMask_.size());
    // Slides the mask window until it rests on the final ones. With 9 zeros, 5 ones and blocks of
    // 5, end goes 5, 10, 14 and stays there, and the warm-up passed on is 5, 4, then 0.
    const std::int64_t end = std::min(maskLength, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const std::int64_t start = end - chunkFrames_;
    input_.loadInputs(*block, std::span(decoderMask_).subspan(std::size_t(start), std::size_t(chunkFrames_)),
                      std::min(chunkFrames_, maskLength - end));
    return &input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // The state needs a deep copy because the model writes its new state into the same arrays it
    // reads.
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(const Snapshot& snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // Goes through setState so that the model's output arrays are bound to the restored state too.
    if (!keepingState) input_.setState(snapshot.state.copy());
    melQueue_ = snapshot.melQueue;
    audioQueue_ = snapshot.audioQueue;
    cmnMean_ = snapshot.cmnMean;
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// Returning the mask position to zero makes the next block begin with warm-up again, matching the
// cleared model state.
void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

}  // namespace sonavel
