/*
 * Splits audio into chunks, finds who is active in each frame, and turns the activity into timed
 * segments with speaker ids. Each chunk goes through segmentation, masked embedding extraction and
 * speaker assignment in that order, since each stage uses the one before. The speaker manager is
 * shared by all chunks and runs, and it supplies the ids that link a voice from one chunk to the
 * next. The models must be set through initialize before any extraction or diarization. Speakers
 * are tracked by position within a chunk, and an empty id marks a position that got no speaker.
 */
#include "sonavel/diarizer/diarizer-manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/rounding.hpp"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// A duration setting taken to whole seconds, halves away from zero; refused when it is not
// finite or its seconds do not fit 64 bits.
std::int64_t wholeSeconds(float value, std::string_view setting) {
    const double rounded = roundHalfAwayFromZero(double(value));
    // 2^63 itself is the first double beyond the range.
    if (!std::isfinite(rounded) || rounded >= 0x1p63 || rounded < -0x1p63) {
        throw DiarizerError::processingFailed(
            fmt::format("{} of {} seconds does not fit a 64-bit count", setting, floatText(value)));
    }
    return std::int64_t(rounded);
}

// The builtin returns true when the product does not fit, so the error is raised before a wrapped
// value can be used. 10 s at 16000 Hz gives 160000 samples.
std::int64_t samplesOf(std::int64_t seconds, std::int64_t sampleRate, std::string_view setting) {
    std::int64_t samples = 0;
    if (__builtin_mul_overflow(seconds, sampleRate, &samples)) {
        throw DiarizerError::processingFailed(
            fmt::format("{} of {} s at {} Hz does not fit a 64-bit sample count", setting, seconds, sampleRate));
    }
    return samples;
}

float magnitude(std::span<const float> values) {
    float sum = 0;
    for (const float value : values) sum += value * value;
    return std::sqrt(sum);
}

}  // namespace

// Both limits scale with the one threshold: 0.7 gives 0.84 and 0.56. They are read from the
// parameter, so they do not depend on config_ being initialised first.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : speakerManager(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      config_(config) {}

std::optional<platform::Model> DiarizerManager::segmentationModel() const {
    if (!models_) return std::nullopt;
    return models_->segmentationModel;
}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor is built before the move below, after which the parameter's embedding model
    // can no longer be relied on.
    embeddingExtractor.emplace(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Dropping the models is enough to make diarization and embedding extraction throw notInitialized
// until initialize runs again. The known speakers stay.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

// Treats the whole input as one voice by passing a single mask of ones. The mask needs one value
// per segmentation frame, and that count is read from the model's declared output shape, where {1,
// 500, 7} would give 500.
std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) const {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel.modelDescription().outputs;
    const auto segments = outputs.find("segments");
    // The shape needs at least two dimensions, because the frame count is read from index 1.
    if (segments == outputs.end() || !segments->second.multiArrayConstraint ||
        segments->second.multiArrayConstraint->shape.size() <= 1) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const std::size_t frames = segments->second.multiArrayConstraint->shape[1];
    const auto embeddings = embeddingExtractor->getEmbeddings(samples, {std::vector<float>(frames, 1.0f)}, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return embeddings.front();
}

// Each setting is rounded to whole seconds before it is multiplied. A chunk of 10 s with an
// overlap of 2 s at 16000 Hz gives 160000 samples and a step of 128000.
DiarizerManager::Chunking DiarizerManager::chunking(std::int64_t sampleRate) const {
    if (sampleRate < 1) throw DiarizerError::processingFailed(fmt::format("sampleRate {} is below 1 Hz", sampleRate));
    const std::int64_t chunkSize = samplesOf(wholeSeconds(config_.chunkDuration, "chunkDuration"), sampleRate, "chunkDuration");
    const std::int64_t overlapSize = samplesOf(wholeSeconds(config_.chunkOverlap, "chunkOverlap"), sampleRate, "chunkOverlap");
    std::int64_t step = 0;
    if (__builtin_sub_overflow(chunkSize, overlapSize, &step)) {
        throw DiarizerError::processingFailed(fmt::format(
            "chunkDuration {} and chunkOverlap {} give a step beyond 64 bits", floatText(config_.chunkDuration),
            floatText(config_.chunkOverlap)));
    }
    // A step of 0 would keep the chunk loop at the same position for ever.
    if (step == 0) {
        throw DiarizerError::processingFailed(
            fmt::format("chunkDuration {} and chunkOverlap {} give a chunk step of 0 samples",
                        floatText(config_.chunkDuration), floatText(config_.chunkOverlap)));
    }
    // A negative chunk would make every chunk a range of negative length.
    if (step > 0 && chunkSize < 0) {
        throw DiarizerError::processingFailed(
            fmt::format("chunkDuration {} gives a negative chunk size", floatText(config_.chunkDuration)));
    }
    return {chunkSize, step};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    const Chunking chunks = chunking(sampleRate);
    // The run works on its own copy, so a progress handler that calls cleanup does not take the
    // models away in the middle of the loop.
    const DiarizerModels models = *models_;

    // The lower limit of 1 keeps a negative chunk size, which can come with a negative step, from
    // turning into a huge unsigned length.
    std::vector<float> buffer(std::size_t(std::max<std::int64_t>(chunks.chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    std::vector<ChunkEmbedding> chunkEmbeddings;
    double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    const std::size_t n = samples.size();
    // A negative step comes from an overlap longer than the chunk. No chunk is processed then, and
    // the result has no segments.
    if (chunks.step > 0) {
        const auto step = std::size_t(chunks.step);
        std::int64_t chunkIndex = 0;
        for (std::size_t s = 0; s < n; ++chunkIndex) {
            const std::size_t length = std::min(std::size_t(chunks.chunkSize), n - s);
            const double offset = atTime + double(s) / double(sampleRate);
            auto chunk = processChunkWithSpeakerTracking(samples.subspan(s, length), chunkIndex, offset, models,
                                                         chunks.chunkSize, buffer);
            std::move(chunk.segments.begin(), chunk.segments.end(), std::back_inserter(segments));
            std::move(chunk.chunkEmbeddings.begin(), chunk.chunkEmbeddings.end(), std::back_inserter(chunkEmbeddings));
            // Compared with what remains rather than as s + step, which could wrap around. For
            // 300000 samples and a step of 128000 the chunks start at 0, 128000 and 256000; at the
            // third, 44000 samples remain, so it is the last.
            const bool last = step >= n - s;
            if (progressHandler) progressHandler(last ? 1.0 : double(s + step) / double(n));
            segmentationSeconds += chunk.segmentationSeconds;
            embeddingSeconds += chunk.embeddingSeconds;
            clusteringSeconds += chunk.clusteringSeconds;
            if (last) break;
            s += step;
        }
    }
    // Empty audio still reports completion through this call. After a normal run it repeats the
    // 1.0 of the last chunk, so a handler has to accept that value twice.
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(segments);
    const double postProcessingSeconds = secondsSince(postStart);
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = std::move(chunkEmbeddings);
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        // Covers every speaker the manager holds at this point, including those from earlier calls
        // or set in advance.
        for (const auto& speaker : speakerManager.speakerDatabase) database[speaker.id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0, segmentationSeconds, embeddingSeconds,
                                         clusteringSeconds, postProcessingSeconds);
    }
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, std::int64_t chunkIndex, double chunkOffset, const DiarizerModels& models,
    std::int64_t chunkSize, std::vector<float>& buffer) {
    ChunkResult result;
    const auto start = Clock::now();
    const auto size = std::size_t(chunkSize);
    if (buffer.size() != size) buffer.assign(size, 0.0f);
    // The buffer is reused between chunks, so it is cleared first. Otherwise a short last chunk
    // would be followed by the tail of the previous one instead of silence.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(size, chunk.size()), buffer.begin());
    const std::span<const float> audio(buffer);

    const SpeakerActivity segments =
        segmentationProcessor.getSegments(audio, models.segmentationModel, segmentationChunkSize).first;
    result.segmentationSeconds = secondsSince(start);
    if (!embeddingExtractor) throw DiarizerError::notInitialized();

    const auto embeddingStart = Clock::now();
    const auto& frames = segments.front();
    const std::size_t speakers = SegmentationProcessor::speakerCount;
    // Frames where two or more speak count for nobody: an embedding hears one voice.
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0;
        for (const float value : frames[f]) sum += value;
        // A frame with activities {1, 0.4, 0} sums to 1.4 and is kept, while {1, 1, 0} sums to 2
        // and is zeroed in all masks.
        const float alone = sum < 2.0f ? 1.0f : 0.0f;
        for (std::size_t p = 0; p < speakers && p < frames[f].size(); ++p) masks[p][f] = frames[f][p] * alone;
    }
    // Uses the same padded audio as the segmentation, so the mask frames line up with it. The code
    // below indexes the result by speaker position and so relies on one embedding per mask.
    const auto embeddings = embeddingExtractor->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    result.embeddingSeconds = secondsSince(embeddingStart);

    const auto clusteringStart = Clock::now();
    // These sums include the frames with several speakers that the masks leave out, so the speech
    // time given to assignSpeaker counts overlapped speech too.
    std::vector<float> activities(speakers, 0.0f);
    for (const auto& frame : frames) {
        for (std::size_t p = 0; p < speakers && p < frame.size(); ++p) activities[p] += frame[p];
    }
    std::vector<std::string> ids(speakers);
    for (std::size_t p = 0; p < speakers; ++p) {
        // A position that is too quiet, has an invalid embedding or is refused by the manager
        // keeps an empty id. Both builders below pass over such positions.
        if (activities[p] <= config_.minActiveFramesCount) continue;
        if (!validateEmbedding(embeddings[p])) continue;
        const auto speaker = speakerManager.assignSpeaker(embeddings[p], activities[p] * float(frameStepSeconds));
        if (speaker) ids[p] = speaker->id;
    }
    result.clusteringSeconds = secondsSince(clusteringStart);

    result.segments = createTimedSegments(segments, chunkOffset, frameStepSeconds, embeddings, ids, activities);
    if (config_.exposeChunkEmbeddings) {
        result.chunkEmbeddings = buildChunkEmbeddings(chunkIndex, ids, embeddings, segments, chunkOffset, frameStepSeconds);
    }
    return result;
}

// Turns each position's activity into runs of active frames and emits a segment for each run that
// is long enough. Times are start plus step times the frame index, with the end frame excluded.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const SpeakerActivity& segments, double start,
                                                                      double step,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& ids,
                                                                      const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> timed;
    if (segments.empty() || segments.front().empty()) return timed;
    const auto& frames = segments.front();
    const std::size_t frameCount = frames.size();
    const std::size_t speakers = frames.front().size();
    for (std::size_t p = 0; p < speakers && p < activities.size(); ++p) {
        if (activities[p] < config_.minActiveFramesCount) continue;
        const auto emit = [&](std::size_t a, std::size_t e) {
            if (p >= ids.size() || ids[p].empty() || p >= embeddings.size()) return;
            const double begin = start + step * double(a);
            const double end = start + step * double(e);
            if (float(end - begin) < config_.minSpeechDuration) return;
            // Summed activity over run length, scaled by the embedding's length up to a limit of
            // 10. An activity of 80, a run of 100 frames and a length of 5 give 0.8 × 0.5 = 0.4.
            // The activity is that of the whole chunk, not of this run alone.
            const float quality =
                (activities[p] / float(e - a)) * std::fmin(magnitude(embeddings[p]) / 10.0f, 1.0f);
            timed.emplace_back(ids[p], embeddings[p], float(begin), float(end), quality);
        };
        bool running = false;
        std::size_t runStart = 0;
        for (std::size_t j = 0; j < frameCount; ++j) {
            const auto& frame = frames[j];
            if (p >= frame.size()) continue;
            const float value = frame[p];
            bool othersActive = false;
            for (std::size_t q = 0; q < frame.size(); ++q) {
                if (q != p && frame[q] > 0.3f) othersActive = true;
            }
            // The bar is halved while another speaker is above 0.3, so a value of 0.2 counts as
            // speech beside a louder voice but not on its own.
            const float threshold = othersActive ? 0.15f : 0.3f;
            if (value > threshold) {
                if (!running) running = true, runStart = j;
            } else if (value <= threshold && running) {  // NaN is neither active nor inactive
                emit(runStart, j);
                running = false;
            }
        }
        // A run that is still open at the end of the chunk has met no inactive frame, so it is
        // closed here.
        if (running) emit(runStart, frameCount);
    }
    // Segments were collected speaker by speaker, so they are put in time order; the stable sort
    // keeps equal starts in speaker order.
    std::stable_sort(timed.begin(), timed.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return timed;
}

// Gives one record per identified speaker, spanning the first to the last frame with any activity,
// pauses included. With start 10 and step 0.02, activity from frame 5 to frame 49 gives 10.1 to
// 11.0, as the end is that of the last frame.
std::vector<ChunkEmbedding> DiarizerManager::buildChunkEmbeddings(std::int64_t chunkIndex,
                                                                  const std::vector<std::string>& ids,
                                                                  const std::vector<std::vector<float>>& embeddings,
                                                                  const SpeakerActivity& segments, double start,
                                                                  double step) {
    std::vector<ChunkEmbedding> result;
    if (segments.empty()) return result;
    const auto& frames = segments.front();
    for (std::size_t p = 0; p < ids.size(); ++p) {
        if (ids[p].empty() || p >= embeddings.size()) continue;
        std::optional<std::size_t> first, last;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            if (p < frames[f].size() && frames[f][p] > 0) {
                if (!first) first = f;
                last = f;
            }
        }
        if (!first) continue;
        result.push_back(ChunkEmbedding{ids[p], chunkIndex, std::int64_t(p), start + step * double(*first),
                                        start + step * double(*last + 1), embeddings[p], {}});
    }
    return result;
}

}  // namespace sonavel
