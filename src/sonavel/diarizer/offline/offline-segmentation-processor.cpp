/*
 * Cuts a recording into windows, runs the segmentation model on them in batches and turns its
 * class scores into log-probabilities and on/off speaker weights. process drives everything: after
 * a warmup it lists window starts, has WindowBuffer fill each window, packs the batch into one
 * array, predicts, and takes the scores through selectOutput. Each window's result is appended to
 * the output and, while the caller wants it, also handed to the chunk handler. Windows are
 * processed in start order, which lets WindowBuffer reuse overlapping samples and keeps offsets
 * and results aligned. Statistics collects figures for the log and has no effect on the output.
 */
#include "sonavel/diarizer/offline/offline-segmentation-processor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/offline/profiling-log.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"
#include "sonavel/shared/signpost.hpp"
#include "sonavel/shared/vdsp-operations.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;

// Lower bounds for the logged distribution, counted cumulatively: a winning probability of 0.96 is
// counted under the first five. winningCounts in Statistics needs the same length.
constexpr std::array<float, 9> probabilityThresholds = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineSegmentation");
    return instance;
}

// What the closing diagnostics report.
struct Statistics {
    // The two class arrays have one slot per powerset entry; a class beyond the eighth is not
    // counted in them.
    std::array<std::int64_t, 8> classCounts{};
    std::array<float, 8> classProbabilitySums{};
    std::array<std::int64_t, 9> winningCounts{};
    std::int64_t speechFrames = 0;
    float winningSum = 0;
    float emptyClassSum = 0;
    // The extremes start at the opposite ends so that the first speech frame can set both. They
    // mean something only once speechFrames is above zero.
    float winningMinimum = 1.0f;
    float winningMaximum = 0.0f;
    std::int64_t maskSpeechFrames = 0;
    Clock::duration preparation{};
    Clock::duration prediction{};
    std::int64_t windows = 0;
};

// The window of the plan, kept between windows so that an overlapping one is made by
// shifting the previous one and reading only the samples it adds.
class WindowBuffer {
public:
    // The source is held by reference and must outlive this buffer. Its length is read once, here.
    WindowBuffer(const AudioSampleSource& source, std::int64_t windowSamples, std::int64_t step)
        : source_(source), samples_(std::size_t(windowSamples)), total_(source.sampleCount()), step_(step) {}

    // Samples [start, start + N) of the recording, zeros past its end.
    const std::vector<float>& populateWindow(std::int64_t start) {
        const auto n = std::int64_t(samples_.size());
        float* data = samples_.data();
        // Shifting works only when this window starts exactly one step after the held one and
        // overlaps it. With 160000 samples and a step of 32000, moving from 0 to 32000 keeps
        // 128000 samples and reads 32000 from position 160000. Any other request reads the whole
        // window.
        if (step_ < n && held_ && heldStart_ + step_ == start) {
            const std::int64_t kept = n - step_;
            // Source and destination overlap whenever more than one step is kept, which memmove
            // allows and memcpy does not.
            std::memmove(data, data + step_, std::size_t(kept) * sizeof(float));
            const std::int64_t tailStart = start + kept;
            // Near the end only part of the step exists: with 170000 samples in total, the tail at
            // 160000 yields 10000 samples. It is 0 once the tail lies past the end.
            const std::int64_t fresh = tailStart < total_ ? std::min(step_, total_ - tailStart) : 0;
            source_.copySamples(data + kept, tailStart, fresh);
            // The storage still holds samples of the previous window here, so the part without
            // audio must be cleared explicitly.
            std::fill(data + kept + fresh, data + n, 0.0f);
        } else {
            // The lower bound of 0 covers a start beyond the end, which yields a window of zeros.
            const std::int64_t available = std::max<std::int64_t>(std::min(total_ - start, n), 0);
            source_.copySamples(data, start, available);
            std::fill(data + available, data + n, 0.0f);
        }
        held_ = true;
        // Must record every filled window, because the next call decides from it whether the
        // samples can be shifted.
        heldStart_ = start;
        return samples_;
    }

private:
    const AudioSampleSource& source_;
    std::vector<float> samples_;
    std::int64_t total_;
    std::int64_t step_;
    bool held_ = false;
    std::int64_t heldStart_ = 0;
};

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Prefers the output called "segments", then "log_probs", then the first output that holds an
// array. If there is none, the error lists the available names.
std::shared_ptr<MultiArray> selectOutput(const platform::FeatureProvider& outputs) {
    if (auto segments = outputs.featureValue("segments")) return segments;
    if (auto logProbs = outputs.featureValue("log_probs")) return logProbs;
    // Names come in name order, so the first array by name is taken.
    const auto names = outputs.featureNames();
    for (const auto& name : names) {
        if (auto value = outputs.featureValue(name)) return value;
    }
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back("\"" + name + "\"");
    throw Error::processingFailed(
        fmt::format("Segmentation model missing expected multiarray output. Available: [{}]", fmt::join(quoted, ", ")));
}


}  // namespace

// Row k lists the local speakers active when class k wins: class 0 is silence, class 4 means
// speakers 0 and 1 together. The order has to match the model's class order, and the highest
// speaker index fixes the three weight columns used in process.
const std::array<std::vector<std::size_t>, 8> OfflineSegmentationProcessor::powerset = {{
    {}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2},
}};

// Runs one prediction on a single blank window before the real work. The result is discarded, and
// a failure is only logged, so it cannot stop the segmentation that follows.
void OfflineSegmentationProcessor::performWarmup(const platform::Model& segmentationModel, std::int64_t windowSamples) {
    try {
        const auto buffer =
            memoryOptimizer_.getPooledBuffer(fmt::format("offline_segmentation_warmup_{}", windowSamples),
                                             {1, 1, std::size_t(windowSamples)}, MultiArrayDataType::float32);
        resetData(*buffer, 0);
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", buffer}}));
    } catch (...) {
        logger_.debug("Segmentation warmup skipped due to error: " + platform::errorDescription(std::current_exception()));
    }
}

// Returns one entry per window in start order. Cancellation is checked before each batch is
// prepared, again before its prediction and once after its results are stored, so a single
// prediction is not interrupted.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const platform::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& chunkHandler,
                                                         const platform::CancellationToken& cancellation) {
    const std::int64_t total = audioSource.sampleCount();
    if (total <= 0) throw Error::noSpeechDetected();
    const std::int64_t windowSamples = config.samplesPerWindow();
    // The window length is truncated to whole samples, so a very short duration can become 0;
    // 0.00001 s at 16000 Hz is 0.16 samples.
    if (windowSamples < 1) {
        throw Error::processingFailed(fmt::format("Segmentation window of {} s at {} Hz holds no sample",
                                                  config.segmentation.windowDurationSeconds,
                                                  config.segmentation.sampleRate));
    }
    const std::int64_t step = config.samplesPerStep();
    const auto& settings = config.segmentation;
    const double sampleRate = double(settings.sampleRate);
    const float onset = settings.speechOnsetThreshold;
    logger_.debug(fmt::format("Offline segmentation: chunkSize={}, stepSize={}, totalSamples={}", windowSamples, step, total));

    performWarmup(segmentationModel, windowSamples);

    SegmentationOutput output;
    // Must agree with the width of the weight rows built below and with the speaker indexes in
    // powerset.
    output.numSpeakers = 3;
    Statistics stats;
    WindowBuffer window(audioSource, windowSamples, step);
    std::int64_t nextStart = 0;
    std::int64_t windowIndex = 0;
    bool delivering = bool(chunkHandler);
    bool firstBatch = true;
    // Declared outside the loop because the values of the last batch describe the whole output
    // afterwards.
    std::int64_t frames = 0;
    double frameDuration = 0;

    // A window starts at every step before the end of the audio, even if most of it is padding:
    // 100000 samples with a step of 32000 give starts at 0, 32000, 64000 and 96000.
    while (nextStart < total) {
        cancellation.throwIfCancelled();
        std::vector<std::int64_t> starts;
        while (nextStart < total && std::int64_t(starts.size()) < settings.batchSize) {
            starts.push_back(nextStart);
            // Compares with the remaining distance before adding, so a huge step cannot overflow
            // the sum.
            nextStart = step > total - nextStart ? total : nextStart + step;
        }
        // Audio remains at this point, so the list is empty only for a batch size below 1. Without
        // this exit the outer loop would never advance.
        if (starts.empty()) {
            if (firstBatch) throw Error::processingFailed("Segmentation produced no analysis windows");
            break;
        }
        firstBatch = false;
        const std::size_t count = starts.size();

        const auto preparationStart = Clock::now();
        // The count is part of the buffer name because the last batch can be smaller: 70 windows
        // in batches of 32 need shapes for 32 and for 6.
        const auto buffer =
            memoryOptimizer_.getPooledBuffer(fmt::format("offline_segmentation_audio_{}_{}", count, windowSamples),
                                             {count, 1, std::size_t(windowSamples)}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < count; ++i) {
            // Window i goes to offset i × windowSamples. It has to be copied before the next
            // populateWindow call, which reuses the same storage.
            memoryOptimizer_.optimizedCopy(window.populateWindow(starts[i]), *buffer, i * std::size_t(windowSamples),
                                           false);
        }
        stats.preparation += Clock::now() - preparationStart;

        platform::DictionaryFeatureProvider outputs({});
        {
            const SignpostInterval interval("Segmentation Model Prediction");
            cancellation.throwIfCancelled();
            const auto predictionStart = Clock::now();
            outputs = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", buffer}}));
            stats.prediction += Clock::now() - predictionStart;
        }

        const auto scores = selectOutput(outputs);
        const auto& shape = scores->shape();
        std::size_t batches = 0, classes = 0;
        // A two-dimensional result has no batch axis and is read as one window, so it passes the
        // check below only for a batch of one.
        if (shape.size() == 2) {
            batches = 1, frames = std::int64_t(shape[0]), classes = shape[1];
        } else if (shape.size() == 3) {
            batches = shape[0], frames = std::int64_t(shape[1]), classes = shape[2];
        } else {
            throw Error::processingFailed("Unexpected segmentation output shape " + platform::shapeText(shape));
        }
        // Windows must map one to one onto rows: never drop a window or read past the rows.
        if (batches != count) {
            throw Error::processingFailed(
                fmt::format("Segmentation output holds {} windows for a batch of {}", batches, count));
        }
        // Extra classes are reported but do not stop the run; they still take part in the
        // normalisation below.
        if (classes > powerset.size()) {
            logger_.error(fmt::format("Segmentation model returned {} classes but only {} powerset entries available",
                                      classes, powerset.size()));
        }
        // The model decides the frame count, so the frame length follows from it: a 10 s window
        // with 500 frames gives 0.02 s per frame.
        frameDuration = settings.windowDurationSeconds / double(frames);
        const auto frameCount = std::size_t(frames);
        const std::vector<float> values = platform::readFloats(*scores, count * frameCount * classes);

        for (std::size_t b = 0; b < count; ++b) {
            std::vector<std::vector<float>> logProbs(frameCount);
            std::vector<std::vector<float>> weights(frameCount, std::vector<float>(3, 0.0f));
            for (std::size_t f = 0; f < frameCount; ++f) {
                // The scores are one flat run ordered by window, frame and class. With 500 frames
                // and 7 classes, frame 2 of window 1 starts at (500 + 2) × 7 = 3514.
                const std::span<const float> x(values.data() + (b * frameCount + f) * classes, classes);
                std::size_t best = 0;
                float top = std::numeric_limits<float>::lowest();
                for (std::size_t k = 0; k < classes; ++k) {
                    // The strict comparison keeps the lower class on a tie. NaN never compares
                    // greater, so a frame of only NaN scores stays at class 0.
                    if (x[k] > top) top = x[k], best = k;
                }
                // Subtracting the log of the summed exponentials normalises the scores, so that
                // the probabilities add up to 1. Two equal scores of 0 give a log-sum of about
                // 0.693 and a probability of 0.5 each.
                const float lse = VDSPOperations::logSumExp(x);
                auto& logp = logProbs[f];
                logp.resize(classes);
                std::vector<float> p(classes);
                for (std::size_t k = 0; k < classes; ++k) {
                    logp[k] = x[k] - lse;
                    p[k] = std::exp(logp[k]);
                }
                for (std::size_t k = 0; k < std::min<std::size_t>(8, classes); ++k) stats.classProbabilitySums[k] += p[k];
                if (best < 8) ++stats.classCounts[best];
                // A winner beyond the table falls on its last row, which keeps the lookup in range
                // and marks all three speakers active.
                const std::size_t row = std::min<std::size_t>(7, best);
                const float empty = classes > 0 ? p[0] : 0.0f;
                if (!powerset[row].empty()) {
                    // Weights are either 0 or 1, taken from the winning class alone: class 4 gives
                    // 1, 1, 0. The probabilities reach the caller only through logProbs.
                    for (const std::size_t speaker : powerset[row]) weights[f][speaker] = 1.0f;
                    const float winning = p[row];
                    ++stats.speechFrames;
                    stats.winningSum += winning;
                    stats.winningMinimum = std::min(stats.winningMinimum, winning);
                    stats.winningMaximum = std::max(stats.winningMaximum, winning);
                    stats.emptyClassSum += empty;
                    for (std::size_t t = 0; t < probabilityThresholds.size(); ++t) {
                        if (winning >= probabilityThresholds[t]) ++stats.winningCounts[t];
                    }
                }
                // This count looks at the total of the non-silent classes, not at the winner. With
                // silence at 0.4 and two other classes at 0.3, silence wins the frame, yet 1 - 0.4
                // = 0.6 reaches an onset of 0.5 and the frame counts as speech.
                if (std::min(std::max(1.0f - empty, 0.0f), 1.0f) >= onset) ++stats.maskSpeechFrames;
            }

            const double offset = double(starts[b]) / sampleRate;
            output.chunkOffsets.push_back(offset);
            // The output receives copies first, because the chunk below moves the local vectors
            // away.
            output.logProbs.push_back(logProbs);
            output.speakerWeights.push_back(weights);
            if (delivering) {
                const SegmentationChunk chunk{windowIndex, offset, frameDuration, std::move(logProbs), std::move(weights)};
                // A stop ends only the delivery of chunks. The remaining windows are still
                // segmented and added to the output.
                if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) delivering = false;
            }
            if (windowIndex == 0) {
                std::array<std::int64_t, 3> speaking{};
                // Reads the stored copy, since the local weights may already have been moved into
                // the chunk.
                for (const auto& frame : output.speakerWeights.back()) {
                    for (std::size_t s = 0; s < 3; ++s) speaking[s] += frame[s] >= onset ? 1 : 0;
                }
                logger_.debug(fmt::format("Chunk 0 speaker frame counts: [{}]", fmt::join(speaking, ", ")));
            }
            ++windowIndex;
            ++stats.windows;
        }
        cancellation.throwIfCancelled();
    }

    output.numChunks = std::int64_t(output.logProbs.size());
    output.numFrames = frames;
    output.frameDuration = frameDuration;

    std::int64_t classified = 0;
    for (const auto count : stats.classCounts) classified += count;
    if (classified > 0) {
        // Class 0 is silence, so the remaining classified frames are speech by winning class. The
        // mask figure logged next uses the onset test and can differ.
        const std::int64_t speech = classified - stats.classCounts[0];
        logger_.debug(fmt::format("Segmentation histogram: speechFrames={} totalFrames={} speechRatio={:.3f} "
                                  "avgNonSpeechProb={:.3f}",
                                  speech, classified, double(speech) / double(classified),
                                  double(stats.classProbabilitySums[0]) / double(classified)));
    }
    // Assumes the same number of frames in each window, as numFrames in the output does.
    const std::int64_t allFrames = frames * output.numChunks;
    if (allFrames > 0) {
        logger_.debug(fmt::format("Segmentation mask speech frames = {} / {} (ratio={:.3f}, speechSeconds≈{:.1f}s)",
                                  stats.maskSpeechFrames, allFrames,
                                  double(stats.maskSpeechFrames) / double(allFrames),
                                  double(stats.maskSpeechFrames) * frameDuration));
    }
    // The averages divide by the number of speech frames, so a recording without any skips this
    // block.
    if (stats.speechFrames > 0) {
        const double speech = double(stats.speechFrames);
        logger_.debug(fmt::format("Winning speaker probability stats: count={}, avg={:.3f}, min={:.3f}, max={:.3f}",
                                  stats.speechFrames, double(stats.winningSum) / speech, stats.winningMinimum,
                                  stats.winningMaximum));
        std::vector<std::string> distribution;
        for (std::size_t t = 0; t < probabilityThresholds.size(); ++t) {
            distribution.push_back(fmt::format("≥{:.3f}:{}", probabilityThresholds[t], stats.winningCounts[t]));
        }
        logger_.debug("Winning probability distribution " + fmt::format("{}", fmt::join(distribution, ", ")));
        logger_.debug(fmt::format("Empty-class probability on speech frames: avg={:.3f}",
                                  double(stats.emptyClassSum) / speech));
    }
    // The divisor is at least 1, so the per-window times never divide by zero.
    const double windows = double(std::max<std::int64_t>(stats.windows, 1));
    const std::string timings = fmt::format(
        "Segmentation timings: windows={} prepareTotal={:.2f}ms (perWindow={:.4f}ms) predictionTotal={:.2f}ms "
        "(perWindow={:.4f}ms)",
        stats.windows, milliseconds(stats.preparation), milliseconds(stats.preparation) / windows,
        milliseconds(stats.prediction), milliseconds(stats.prediction) / windows);
    logger_.debug(timings);
    writeProfilingLine(timings, profilingLogger());
    return output;
}

}  // namespace sonavel
