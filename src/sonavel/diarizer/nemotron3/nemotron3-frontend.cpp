/*
 * Cuts log-mel windows out of audio, either while samples arrive or from a matrix computed
 * beforehand. In the streaming form nextChunk has computeMel extend the mel cache as far as the
 * next window reaches, copies the window out and moves the core forward. Positions are indices
 * into the whole stream, while the buffers keep just a tail of it, so a buffer access subtracts
 * that buffer's base. Samples and frames are released once no later frame or window needs them.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-frontend.hpp"

#include <algorithm>

#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {
namespace {

constexpr std::int64_t hop = 160;
constexpr std::int64_t fftSize = 512;
constexpr std::int64_t windowLength = 400;
constexpr std::int64_t halfFrame = fftSize / 2;

// Drops the elements before keepFrom (an index of the element stream that starts at base),
// compacting only once the dead head outweighs what is kept, so that a long buffer is not
// moved once per window.
void compactFront(std::vector<float>& values, std::int64_t& base, std::int64_t keepFrom, std::int64_t width) {
    const auto dead = std::size_t((keepFrom - base) * width);
    // With width 1 and 1000 values, 400 dead ones stay where they are, while 500 are erased. The
    // base moves only together with the erasure, so an index minus the base stays right either
    // way.
    if (dead == 0 || dead * 2 < values.size()) return;
    values.erase(values.begin(), values.begin() + std::ptrdiff_t(std::min(dead, values.size())));
    base = keepFrom;
}

}  // namespace

std::unique_ptr<AudioMelSpectrogram> makeNemotron3MelSpectrogram(float preemphasis) {
    AudioMelSpectrogram::Configuration configuration;
    configuration.sampleRate = 16000;
    configuration.nMels = 128;
    configuration.nFFT = int(fftSize);
    configuration.hopLength = int(hop);
    configuration.winLength = int(windowLength);
    configuration.preemph = preemphasis;
    configuration.padTo = 1;
    configuration.logFloor = 5.9604645e-8f;
    configuration.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    configuration.windowPeriodic = false;
    return std::make_unique<AudioMelSpectrogram>(std::move(configuration));
}

// Pre-emphasis is off in this mel object because computeMel applies it: a segment cut from the
// middle of a stream needs the sample before its first one, which the object would not have.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(makeNemotron3MelSpectrogram(0)) {}

Nemotron3StreamingFrontend::~Nemotron3StreamingFrontend() = default;
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept = default;
Nemotron3StreamingFrontend& Nemotron3StreamingFrontend::operator=(Nemotron3StreamingFrontend&&) noexcept = default;

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += std::ssize(samples);
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
    const std::int64_t n = samplesReceived_;
    // Before the end, a frame counts once all the samples of its analysis frame have arrived; at
    // the end, zeros may fill its tail. For 16000 samples that is 15744 / 160 + 1 = 99 frames
    // while streaming and 16112 / 160 + 1 = 101 when final.
    const std::int64_t available = final ? (n >= 1 ? (n + fftSize - windowLength) / hop + 1 : 0)
                                         : (n >= halfFrame ? (n - halfFrame) / hop + 1 : 0);
    // Only as far as the next window reaches, so that audio appended in one large piece
    // is turned into features window by window.
    const std::int64_t reach = nextCoreMel_ + std::int64_t(config_.chunkLen + config_.chunkRightContext) * config_.subsamplingFactor;
    const std::int64_t target = std::min(available, reach);
    if (melFramesComputed_ >= target) return;

    const std::int64_t first = melFramesComputed_;
    const std::int64_t count = target - first;
    // Negative for the first frames of a stream: frame 0 starts at -256, and the part of the
    // segment before sample 0 stays zero.
    const std::int64_t segmentStart = first * hop - halfFrame;
    // Neighbouring frames overlap, so 3 frames take 2 × 160 + 512 = 832 samples.
    std::vector<float> segment(std::size_t((count - 1) * hop + fftSize), 0.0f);
    const std::int64_t from = std::max<std::int64_t>(segmentStart, 0);
    const std::int64_t to = std::min<std::int64_t>(segmentStart + std::ssize(segment), n);
    for (std::int64_t i = from; i < to; ++i) {
        const float x = audio_[std::size_t(i - audioBase_)];
        segment[std::size_t(i - segmentStart)] = i == 0 ? x : x - preemph * audio_[std::size_t(i - 1 - audioBase_)];
    }
    // The segment already contains the full analysis frame of each requested frame, zeros
    // included, so no further padding is wanted.
    const auto frames = mel_->computeFlatTransposed(segment, 0, AudioMelSpectrogram::PaddingMode::prePadded, int(count));
    melCache_.insert(melCache_.end(), frames.mel.begin(), frames.mel.begin() + std::ptrdiff_t(count * config_.melFeatures));
    melFramesComputed_ = target;
    // The next frame's analysis frame, and the sample before it for pre-emphasis.
    dropSamplesBefore(std::min(n, std::max<std::int64_t>(target * hop - halfFrame - 1, 0)));
}

void Nemotron3StreamingFrontend::dropSamplesBefore(std::int64_t streamIndex) {
    if (streamIndex <= audioStart_) return;
    audioStart_ = streamIndex;
    compactFront(audio_, audioBase_, audioStart_, 1);
}

void Nemotron3StreamingFrontend::dropMelFramesBefore(std::int64_t streamFrame) {
    // Early in a stream the caller's bound is negative because the left context reaches before
    // frame 0; nothing is dropped then.
    if (streamFrame <= melCacheStart_) return;
    melCacheStart_ = streamFrame;
    compactFront(melCache_, melCacheBase_, melCacheStart_, config_.melFeatures);
}

std::optional<Nemotron3ChunkWindow> Nemotron3StreamingFrontend::nextChunk(bool final) {
    const std::int64_t lcMel = std::int64_t(config_.chunkLeftContext) * config_.subsamplingFactor;
    const std::int64_t rcMel = std::int64_t(config_.chunkRightContext) * config_.subsamplingFactor;
    const std::int64_t coreMel = std::int64_t(config_.chunkLen) * config_.subsamplingFactor;
    computeMel(final);
    const std::int64_t computed = melFramesComputed_;
    const std::int64_t coreStart = nextCoreMel_;
    std::int64_t end = coreStart + coreMel;
    // With a core of 80 mel frames and a look-ahead of 56, the first streaming window waits for
    // 136 frames. The final pass needs just one core frame, so an empty stream gives no window.
    if (final ? coreStart >= computed : computed < end + rcMel) return std::nullopt;

    // Shortens the core only in the final pass; a streaming window gets here with its whole core
    // and look-ahead computed.
    end = std::min(end, computed);
    const std::int64_t rightOffset = std::min(computed - end, rcMel);
    // The first window has no left context, and later ones have as much as the stream holds, up to
    // lcMel.
    const std::int64_t leftOffset = std::min(coreStart, lcMel);
    const std::int64_t start = coreStart - leftOffset;
    const std::int64_t length = end + rightOffset - start;

    Nemotron3ChunkWindow window;
    // The size is the same for each window however few frames are real, and the frames after
    // length stay zero.
    window.features.assign(std::size_t(config_.chunkMelFrames()) * config_.melFeatures, 0.0f);
    const auto first = melCache_.begin() + std::ptrdiff_t((start - melCacheBase_) * config_.melFeatures);
    std::copy(first, first + std::ptrdiff_t(length * config_.melFeatures), window.features.begin());
    window.length = int(length);
    window.leftOffset = int(leftOffset);
    window.rightOffset = int(rightOffset);

    // Only the core is used up, so the look-ahead of this window is handed out again as core of
    // the next.
    nextCoreMel_ = end;
    // The next window starts no earlier than its left context before its core.
    dropMelFramesBefore(end - lcMel);
    return window;
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    audioBase_ = audioStart_ = samplesReceived_ = 0;
    melCacheBase_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
}

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, int featLength,
                                               int featSeqLength)
    : lcMel_(config.chunkLeftContext * config.subsamplingFactor),
      rcMel_(config.chunkRightContext * config.subsamplingFactor),
      coreMel_(config.chunkLen * config.subsamplingFactor),
      melFeatures_(config.melFeatures),
      capacityMel_(config.chunkEncFrames() * config.subsamplingFactor),
      featSeq_(std::move(featSeq)),
      featLength_(featLength),
      featSeqLength_(featSeqLength) {}

// Works like the final pass of nextChunk, since all frames exist from the start: the last core may
// be short and the look-ahead shrinks to what is left.
std::optional<Nemotron3ChunkWindow> Nemotron3FeatureLoader::next() {
    if (startFeat_ >= featLength_) return std::nullopt;
    const int end = std::min(featLength_, startFeat_ + coreMel_);
    const int leftOffset = std::min(lcMel_, startFeat_);
    const int start = startFeat_ - leftOffset;
    const int rightOffset = std::min(featLength_ - end, rcMel_);

    Nemotron3ChunkWindow window;
    window.features.assign(std::size_t(capacityMel_) * melFeatures_, 0.0f);
    const auto first = featSeq_.begin() + std::ptrdiff_t(start) * melFeatures_;
    std::copy(first, first + std::ptrdiff_t(end + rightOffset - start) * melFeatures_, window.features.begin());
    // Frames past the reported count are copied but not counted. With 100 real frames, 98
    // reported, a core start of 80 and a left offset of 8, the window spans 28 frames and its
    // length is min(28, 98 - 80 + 8) = 26.
    window.length = std::max(0, std::min(end + rightOffset - start, featSeqLength_ - startFeat_ + leftOffset));
    window.leftOffset = leftOffset;
    window.rightOffset = rightOffset;
    startFeat_ = end;
    return window;
}

}  // namespace sonavel
