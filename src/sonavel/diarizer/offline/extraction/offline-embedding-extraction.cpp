// The extraction pass of OfflineEmbeddingExtractor: segmentation chunks in, one timed
// embedding with its rho projection per active local speaker out.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"

#include "sonavel/diarizer/offline/extraction/offline-embedding-extractor.hpp"
#include "sonavel/diarizer/offline/extraction/weight-interpolation.hpp"
#include "sonavel/shared/rounding.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;

// What processChunk needs once a window's audio has been queued. The offset and frame duration are
// the values add settled on, not necessarily those the chunk carried.
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex;
    double chunkOffsetSeconds;
    double frameDuration;
    std::vector<std::vector<float>> speakerWeights;
};

// A finished mask that waits for its rho. Its embedding waits at the same index of
// pendingEmbeddings_, kept apart because the transform takes a list of embeddings alone.
struct OfflineEmbeddingPending {
    std::int64_t chunkIndex;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    std::vector<float> frameWeights;
    double startTime;
    double endTime;
};

// The last mask of a slot that went through the embedding model, with the embedding it gave.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

float sum(std::span<const float> values) {
    float total = 0;
    for (const float value : values) total += value;
    return total;
}

// b must be at least as long as a; reuses compares the sizes before it calls this.
float dot(std::span<const float> a, std::span<const float> b) {
    float total = 0;
    for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
    return total;
}

// A mask close enough to the one behind the cached embedding reuses it.
bool reuses(const std::vector<float>& mask, const std::vector<float>& cached, float threshold) {
    // Masks that cannot be compared count as having similarity 0, so only a threshold of 0 or less
    // accepts them.
    if (mask.empty() || mask.size() != cached.size()) return threshold <= 0;
    const float norms = std::sqrt(dot(mask, mask)) * std::sqrt(dot(cached, cached));
    if (!(norms > 0)) return threshold <= 0;
    // Cosine similarity: masks 1 1 0 0 and 1 1 1 0 give 2 / (√2 · √3) ≈ 0.816, which passes a
    // threshold of 0.8 but not one of 0.9.
    return dot(mask, cached) / norms >= threshold;
}

// One pass over a chunk stream; all of it lives in the call.
class ExtractionPass {
public:
    // Keeps references to the extractor, its config, the source, the logger and the pool, so these
    // must outlive the pass. The FBANK batch is capped at 32 windows; the PLDA batch is at least
    // 1, so a batch size of 0 flushes after each embedding.
    ExtractionPass(OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source, const AppLogger& logger,
                   std::shared_ptr<PLDATransform> transform, ANEMemoryOptimizer& pool)
        : extractor_(extractor),
          config_(extractor.config()),
          source_(source),
          logger_(logger),
          transform_(std::move(transform)),
          pool_(pool),
          windowSamples_(std::max<std::int64_t>(config_.samplesPerWindow(), 0)),
          window_(std::size_t(windowSamples_), 0.0f),
          sampleCount_(source.sampleCount()),
          fbankBatch_(std::size_t(std::min<std::int64_t>(extractor.modelBatchLimit(), 32))),
          pldaBatch_(std::size_t(std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit(), config_.embedding.batchSize)))) {
        if (const auto* strategy = std::get_if<OfflineDiarizerConfig::MaskSimilarity>(&config_.embedding.skipStrategy)) {
            threshold_ = strategy->threshold;
        }
        results_.reserve(std::size_t(8 * std::max<std::int64_t>(config_.embedding.batchSize, 0)));
    }

    // Cuts the chunk's window out of the audio and queues it; the masks are only looked at once a
    // full FBANK batch has been computed.
    void add(const SegmentationChunk& chunk) {
        const std::size_t frames = chunk.speakerWeights.size();
        if (frames == 0) return;
        const double windowSeconds = config_.segmentation.windowDurationSeconds;
        // Without a usable frame duration the window is divided evenly: 10 s over 500 frames gives
        // 0.02 s.
        const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : windowSeconds / double(frames);
        const double offset =
            std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds : windowSeconds * double(chunk.chunkIndex);
        const double rate = double(config_.segmentation.sampleRate);
        const double scaled = roundHalfAwayFromZero(offset * rate);
        // The range is tested on the double, because converting one that does not fit an integer
        // is undefined. The negated comparison also sends NaN to 0. An offset of 2.5 s at 16000 Hz
        // starts at sample 40000.
        const std::int64_t start = !(scaled > 0) ? 0 : scaled >= double(sampleCount_) ? sampleCount_ : std::int64_t(scaled);
        const std::int64_t end = std::min(sampleCount_, start + windowSamples_);
        // A chunk that starts at or after the end of the audio contributes nothing.
        if (start >= end) return;

        // The window buffer is shared by all chunks; clearing it keeps samples of the previous one
        // out of any part the copy leaves unwritten.
        std::fill(window_.begin(), window_.end(), 0.0f);
        source_.copySamples(window_.data(), start, windowSamples_);
        fbankQueue_.push_back(extractor_.prepareFbankInput(window_, end - start));
        ++windows_;
        // Pushed in step with fbankQueue_: processFbankBatch pairs windows and outputs by
        // position.
        infos_.push_back({chunk.chunkIndex, offset, frameDuration, chunk.speakerWeights});
        if (fbankQueue_.size() >= fbankBatch_) processFbankBatch();
    }

    // The FBANK remainder goes first because it can add pending embeddings, which the flush then
    // picks up. The report comes before the move since it reads results_. The results are moved
    // out, so this is the last call on a pass.
    std::vector<TimedEmbedding> finish() {
        if (!fbankQueue_.empty()) processFbankBatch();
        if (!pending_.empty()) flush();
        report();
        return std::move(results_);
    }

private:
    void processFbankBatch() {
        const auto started = Clock::now();
        const auto outputs = extractor_.runFbankBatch(fbankQueue_);
        fbankTime_ += Clock::now() - started;
        ++fbankBatches_;
        if (outputs.size() != infos_.size()) {
            throw Error::processingFailed(
                fmt::format("FBANK batch produced mismatched output count ({} vs {})", outputs.size(), infos_.size()));
        }
        for (std::size_t i = 0; i < infos_.size(); ++i) processChunk(infos_[i], outputs[i]);
        // The mask cache links only chunks of one FBANK batch.
        if (threshold_) cache_.clear();
        fbankQueue_.clear();
        infos_.clear();
    }

    void processChunk(const OfflineChunkBatchInfo& info, const std::shared_ptr<MultiArray>& features) {
        const auto& rows = info.speakerWeights;
        const std::size_t frames = rows.size();
        const std::size_t slots = frames == 0 ? 0 : rows.front().size();
        if (frames == 0 || slots == 0) return;
        // Every row must give the first row's slots: never read past a shorter one.
        for (std::size_t f = 1; f < frames; ++f) {
            if (rows[f].size() < slots) {
                throw Error::processingFailed(fmt::format(
                    "Segmentation chunk {} has {} weights in frame {}, fewer than the {} of its first frame",
                    info.chunkIndex, rows[f].size(), f, slots));
            }
        }
        // The clean weight a mask needs, in frames and never below 1: a minimum of 0.25 s at 0.1 s
        // per frame is 2.5, rounded up to 3.
        const float minActive =
            info.frameDuration <= 0
                ? 1.0f
                : float(std::max<double>(1, std::ceil(config_.embedding.minSegmentDurationSeconds / info.frameDuration)));
        std::vector<bool> overlapped(frames, false);
        if (config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                std::size_t active = 0;
                for (std::size_t s = 0; s < slots; ++s) active += rows[f][s] > 0.001f ? 1 : 0;
                // A frame counts as overlapped for all slots as soon as two of them exceed 0.001.
                overlapped[f] = active >= 2;
            }
        }

        // Row-major [F, S] and its transpose [S, F], so that each slot's weights are one row.
        const auto rowMajor = pool_.getPooledBuffer(fmt::format("offline_embedding_row_major_{}_{}", frames, slots),
                                                    {frames, slots}, MultiArrayDataType::float32);
        const auto transposed = pool_.getPooledBuffer(fmt::format("offline_embedding_transposed_{}_{}", slots, frames),
                                                      {slots, frames}, MultiArrayDataType::float32);
        std::vector<float> block(frames * slots, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) std::copy_n(rows[f].begin(), slots, block.begin() + std::ptrdiff_t(f * slots));
        platform::writeFloats(*rowMajor, block);
        std::vector<float> columns(slots * frames);
        for (std::size_t s = 0; s < slots; ++s) {
            for (std::size_t f = 0; f < frames; ++f) columns[s * frames + f] = block[f * slots + s];
        }
        platform::writeFloats(*transposed, columns);

        for (std::size_t s = 0; s < slots; ++s) {
            // The span points into `columns`, so each slot reads its weights over time without a
            // copy.
            processSlot(info, features, std::span(columns).subspan(s * frames, frames), overlapped, minActive, s);
        }
        maskEvaluations_ += std::int64_t(slots);
    }

    // Takes one slot from raw weights to a pending embedding: choose a mask, resample it to the
    // model's frame count, reuse or compute the embedding, then record the time span. Each early
    // return leaves the slot without an embedding and counts it in emptyMasks_.
    void processSlot(const OfflineChunkBatchInfo& info, const std::shared_ptr<MultiArray>& features,
                     std::span<const float> column, const std::vector<bool>& overlapped, float minActive, std::size_t s) {
        const auto maskStart = Clock::now();
        const std::size_t frames = column.size();
        const float fullSum = sum(column);
        // Written as a negation so that a NaN sum is dropped as well.
        if (!(fullSum > 0)) {
            ++emptyMasks_, maskTime_ += Clock::now() - maskStart;
            return;
        }
        std::vector<float> clean(column.begin(), column.end());
        if (config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < frames; ++f) {
                if (overlapped[f]) clean[f] = 0;
            }
        }
        const float cleanSum = sum(clean);
        // Less than a fifth of the window in clean weight is too little: with 500 frames the sum
        // must reach 100. This is tested before the fallback below, so a slot heard almost only in
        // overlap is dropped and does not fall back to its full mask.
        if (cleanSum < 0.2f * float(frames)) {
            ++emptyMasks_, maskTime_ += Clock::now() - maskStart;
            return;
        }
        std::vector<float> mask;
        float activity = 0;
        // When the clean part is shorter than the minimum segment, the full column with its
        // overlapped frames is used instead. `clean` may be moved from here on and must not be
        // read again.
        if (cleanSum >= minActive) {
            mask = std::move(clean), activity = cleanSum;
        } else {
            mask.assign(column.begin(), column.end()), activity = fullSum;
            ++fallbackMasks_;
        }
        maskTime_ += Clock::now() - maskStart;
        if (!(activity > 0)) {
            ++emptyMasks_;
            return;
        }

        const auto resampleStart = Clock::now();
        const std::int64_t weightFrames = extractor_.weightFrameCount();
        std::vector<float> weights;
        // When the model reports no weight frames the weights stay empty, their sum is 0, and the
        // slot is dropped below. Interpolation is needed only when the lengths differ.
        if (!mask.empty() && weightFrames >= 1) {
            weights = std::int64_t(mask.size()) == weightFrames
                          ? mask
                          : WeightInterpolation::InterpolationCoefficients(std::int64_t(mask.size()), weightFrames)
                                .interpolate(mask);
        }
        const float weightSum = sum(weights);
        resampleTime_ += Clock::now() - resampleStart;
        if (!(weightSum > 0)) {
            ++emptyMasks_;
            return;
        }

        std::vector<float> embedding;
        const auto cached = cache_.find(s);
        // Compares the masks before resampling. A reuse leaves the cache entry as it is, so later
        // masks are measured against the one the model really ran on and small changes cannot add
        // up unnoticed from chunk to chunk.
        if (threshold_ && cached != cache_.end() && reuses(mask, cached->second.mask, *threshold_)) {
            embedding = cached->second.embedding;
            ++skipped_;
        } else {
            const auto embeddingStart = Clock::now();
            embedding = extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(weights));
            embeddingTime_ += Clock::now() - embeddingStart;
            if (threshold_) cache_[s] = {mask, embedding};
        }

        // The span runs from the first to the last active frame and takes in the gaps: activity in
        // frames 3, 4 and 7 gives 3 … 7. endFrame is inclusive, hence the + 1 in its time: at 0.02
        // s per frame and an offset of 10 s the span is 10.06 … 10.16 s.
        std::int64_t startFrame = 0, endFrame = 0;
        bool found = false;
        for (std::size_t f = 0; f < frames; ++f) {
            if (mask[f] > 0.001f) {
                if (!found) startFrame = std::int64_t(f), found = true;
                endFrame = std::int64_t(f);
            }
        }
        if (!found) endFrame = startFrame;
        ++valid_;
        pending_.push_back({info.chunkIndex, std::int64_t(s), startFrame, endFrame, mask,
                            info.chunkOffsetSeconds + info.frameDuration * double(startFrame),
                            info.chunkOffsetSeconds + info.frameDuration * double(endFrame + 1)});
        pendingEmbeddings_.push_back(std::move(embedding));
        // Comes after both pushes, since flush relies on the two lists having equal length.
        if (pending_.size() >= pldaBatch_) flush();
        activitySum_ += double(activity);
    }

    // Turns all pending embeddings into results with one transform call. A missing transform is an
    // error only here, so a pass without a single active speaker finishes without one.
    void flush() {
        if (!transform_) throw Error::modelNotLoaded("PLDA transform");
        const auto started = Clock::now();
        auto rho = transform_->transform(pendingEmbeddings_);
        pldaTime_ += Clock::now() - started;
        // Rows are matched by position, so a different count would attach a rho to the wrong
        // speaker.
        if (rho.size() != pending_.size()) {
            throw Error::processingFailed(
                fmt::format("PldaRho batch size mismatch (expected {}, got {})", pending_.size(), rho.size()));
        }
        // Results keep the order in which they became pending: by chunk as received, then by slot.
        // The masks and vectors are moved, which is why both lists are cleared straight after.
        for (std::size_t j = 0; j < pending_.size(); ++j) {
            auto& record = pending_[j];
            results_.push_back(TimedEmbedding{record.chunkIndex, record.speakerIndex, record.startFrame, record.endFrame,
                                              std::move(record.frameWeights), record.startTime, record.endTime,
                                              std::move(pendingEmbeddings_[j]), std::move(rho[j])});
        }
        transformedRows_ += std::int64_t(rho.size());
        pending_.clear();
        pendingEmbeddings_.clear();
        ++pldaBatches_;
    }

    // valid_ also counts reused embeddings, so the embedding time per valid mask is an average
    // over both kinds and falls as more are skipped.
    void report() const {
        if (valid_ == 0) {
            logger_.debug("Embedding extractor produced no valid speaker masks");
        } else {
            logger_.debug(fmt::format("Embedding masks generated: {} (meanActiveFrames={:.2f}, fallbackMasks={}, emptyMasks={})",
                                      results_.size(), activitySum_ / double(valid_), fallbackMasks_, emptyMasks_));
        }
        if (windows_ == 0 && maskEvaluations_ == 0 && transformedRows_ == 0) return;
        // Guards the averages against a count of zero, as when windows were read but no mask was
        // valid.
        const auto average = [](double total, std::int64_t count) { return count < 1 ? 0.0 : total / double(count); };
        std::string line = fmt::format(
            "Embedding timings: fbankTotal={:.2f}ms (perWindow={:.3f}ms), maskPrepTotal={:.2f}ms (perEval={:.3f}ms), "
            "resampleTotal={:.2f}ms (perValid={:.3f}ms), embeddingTotal={:.2f}ms (perValid={:.3f}ms), "
            "pldaTotal={:.2f}ms (perValid={:.3f}ms), batches(fbank={}, plda={})",
            milliseconds(fbankTime_), average(milliseconds(fbankTime_), windows_), milliseconds(maskTime_),
            average(milliseconds(maskTime_), maskEvaluations_), milliseconds(resampleTime_),
            average(milliseconds(resampleTime_), valid_), milliseconds(embeddingTime_),
            average(milliseconds(embeddingTime_), valid_), milliseconds(pldaTime_),
            average(milliseconds(pldaTime_), valid_), fbankBatches_, pldaBatches_);
        if (skipped_ > 0) line += fmt::format(", skipped={}/{}", skipped_, valid_);
        logger_.debug(line);
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    OfflineEmbeddingExtractor& extractor_;
    const OfflineDiarizerConfig& config_;
    const AudioSampleSource& source_;
    const AppLogger& logger_;
    std::shared_ptr<PLDATransform> transform_;
    ANEMemoryOptimizer& pool_;
    // Members are initialised in the order of declaration: config_ must stay above windowSamples_,
    // and that above window_, which takes its size from it.
    const std::int64_t windowSamples_;
    std::vector<float> window_;
    const std::int64_t sampleCount_;
    const std::size_t fbankBatch_;
    const std::size_t pldaBatch_;
    std::optional<float> threshold_;  // the mask-similarity threshold; none: never reuse

    // Filled and cleared together with infos_, index for index.
    std::vector<std::shared_ptr<MultiArray>> fbankQueue_;
    std::vector<OfflineChunkBatchInfo> infos_;
    std::vector<OfflineEmbeddingPending> pending_;
    std::vector<std::vector<float>> pendingEmbeddings_;
    // Keyed by the slot within a chunk, and filled only when a threshold is set.
    std::map<std::size_t, CachedSpeakerEmbedding> cache_;
    std::vector<TimedEmbedding> results_;

    std::int64_t windows_ = 0, fbankBatches_ = 0, pldaBatches_ = 0, maskEvaluations_ = 0, valid_ = 0, skipped_ = 0;
    std::int64_t fallbackMasks_ = 0, emptyMasks_ = 0, transformedRows_ = 0;
    double activitySum_ = 0;
    Clock::duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
};

}  // namespace

// Copies the samples into a source of its own and goes on with the overload for sources.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(std::span<const float> audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         const platform::CancellationToken& cancellation) {
    const ArrayAudioSampleSource source(std::vector<float>(audio.begin(), audio.end()));
    return extractEmbeddings(source, segmentation, cancellation);
}

// Feeds a complete segmentation through the streaming overload, so both ways in share one pass.
// All chunks are sent and the channel is finished before reading begins.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         const platform::CancellationToken& cancellation) {
    auto [sender, receiver] = platform::makeChannel<SegmentationChunk>();
    for (std::int64_t a = 0; a < segmentation.numChunks; ++a) {
        const auto index = std::size_t(a);
        // Chunks without weights are left out, but the others keep their original index, so the
        // chunk numbers of the results may have gaps.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        sender.send(SegmentationChunk{
            a,
            index < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[index]
                                                     : double(a) * config_.segmentation.windowDurationSeconds,
            segmentation.frameDuration,
            index < segmentation.logProbs.size() ? segmentation.logProbs[index] : std::vector<std::vector<float>>{},
            segmentation.speakerWeights[index],
        });
    }
    sender.finish();
    return extractEmbeddings(audioSource, receiver, cancellation);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, const platform::ChannelReceiver<SegmentationChunk>& segmentationStream,
    const platform::CancellationToken& cancellation) {
    ExtractionPass pass(*this, audioSource, logger_, pldaTransform_, *memoryOptimizer_);
    try {
        // The warmup is optional: a failure is logged and the extraction goes on.
        performEmbeddingWarmup();
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }
    while (true) {
        auto chunk = segmentationStream.next(cancellation);
        // Checked before the end of the stream is accepted, so that a cancelled wait that yields
        // no chunk is not taken for a normal end and answered with partial results.
        cancellation.throwIfCancelled();
        if (!chunk) break;
        pass.add(*chunk);
    }
    // Handles the windows and embeddings that did not fill a batch; without it the tail of the
    // stream would be lost.
    return pass.finish();
}

}  // namespace sonavel
