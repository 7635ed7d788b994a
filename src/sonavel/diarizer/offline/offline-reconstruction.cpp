/*
 * Stitches overlapping windows onto a single frame grid and reads speaker segments off it.
 * buildSegments drives the flow: it sums cluster weights and speaker counts per global frame,
 * keeps the strongest clusters of each frame and, if configured, lets applyZeroVoteReembed replace
 * the choice where no cluster scored. Runs of frames become segments, which pass through
 * mergeSegments and then sanitize; that order matters, because short pieces can be joined into one
 * long enough to survive the duration filter. buildSpeakerDatabase stands apart and averages the
 * embeddings of segments per speaker. Apart from logging, the object only reads its configuration,
 * so calls leave nothing behind for one another.
 */
#include "sonavel/diarizer/offline/offline-reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "sonavel/shared/rounding.hpp"

namespace sonavel {

namespace ZeroVoteReembedder {

// One pass opens a run at the first zero-vote frame and closes it at the next frame that is not
// one. With frames of 0.25 s and a minimum of 0.5 s, zero-vote frames 3 and 4 give {3, 5}, while a
// lone frame lasts 0.25 s and is dropped.
std::vector<std::pair<std::int64_t, std::int64_t>> detectRuns(const std::vector<std::int64_t>& counts,
                                                              const std::vector<std::vector<double>>& sums,
                                                              double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    // The negated comparison also turns away NaN, which a plain test for <= 0 would let through.
    if (!(frameDuration > 0)) return runs;
    const auto frames = std::int64_t(std::min(counts.size(), sums.size()));
    std::optional<std::int64_t> start;
    auto close = [&](std::int64_t end) {
        // The minimum is inclusive. The start is cleared even for a run that is too short, so the
        // next run cannot inherit it.
        if (start && minDurationSeconds <= frameDuration * double(end - *start)) runs.emplace_back(*start, end);
        start.reset();
    };
    for (std::int64_t g = 0; g < frames; ++g) {
        const auto& row = sums[std::size_t(g)];
        // Only a count of exactly 1 qualifies, because the caller later writes a single cluster
        // into the frame. An empty row passes as all zero.
        const bool zeroVote = counts[std::size_t(g)] == 1 && std::all_of(row.begin(), row.end(), [](double s) { return s == 0; });
        if (zeroVote && !start) start = g;
        if (!zeroVote && start) close(g);
    }
    // A run that reaches the last frame has no later frame to close it. Without an open run this
    // does nothing.
    close(frames);
    return runs;
}

// Compares the embedding with each centroid by cosine and gives up as a whole if one comparison is
// unusable, so the positions in cosines stay equal to cluster indexes. For {3, 4} against {1, 0}
// and {0, 1} the cosines are 3/5 = 0.6 and 4/5 = 0.8, and cluster 1 is chosen.
std::optional<Assignment> assignment(const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    Assignment result{0, {}};
    for (const auto& centroid : centroids) {
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, ee = 0, cc = 0;
        for (std::size_t i = 0; i < embedding.size(); ++i) {
            dot += embedding[i] * centroid[i];
            ee += embedding[i] * embedding[i];
            cc += centroid[i] * centroid[i];
        }
        const double cosine = dot / std::sqrt(ee * cc);
        // A vector of zeros on either side gives 0/0, which ends here instead of putting NaN into
        // the comparison below.
        if (!std::isfinite(cosine)) return std::nullopt;
        result.cosines.push_back(cosine);
    }
    for (std::size_t k = 1; k < result.cosines.size(); ++k) {
        // The comparison is strict, so equal cosines keep the lower cluster index.
        if (result.cosines[k] > result.cosines[std::size_t(result.clusterIndex)]) result.clusterIndex = std::int64_t(k);
    }
    return result;
}

}  // namespace ZeroVoteReembedder

namespace {

float clampUnit(double value) { return float(std::clamp(value, 0.0, 1.0)); }

// Orders by start, then end, then speaker id. Ids compare as text, so "S10" comes before "S2" when
// the times are equal.
bool sortKey(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
    if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
    if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
    return a.speakerId < b.speakerId;
}

}  // namespace

// hardClusters is indexed by window and then by local speaker. A label outside the cluster range
// gives no cluster any weight, yet its speaker still raises the expected speaker count; this is
// one way a frame can expect a speaker while no cluster has a vote.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double frameDuration = segmentation.frameDuration;
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(frameDuration > 0) || !std::isfinite(frameDuration)) {
        return {};
    }
    std::vector<double> starts;
    for (std::int64_t c = 0; c < segmentation.numChunks; ++c) {
        // A window without a stored offset is placed as if windows lay end to end: with 10 s
        // windows, window 3 starts at 30 s.
        const double start = std::size_t(c) < segmentation.chunkOffsets.size()
                                 ? segmentation.chunkOffsets[std::size_t(c)]
                                 : double(c) * config_.segmentation.windowDurationSeconds;
        if (!std::isfinite(start)) return {};  // a timeline without an end
        starts.push_back(start);
    }
    double end = 0;
    for (double start : starts) end = std::max(end, start + frameDuration * double(segmentation.numFrames));
    // The grid reaches the latest window end. Windows at 0 s and 2 s with four frames of 1 s end
    // at 4 s and 6 s, giving 6 frames. There is at least one frame, so F - 1 below cannot wrap
    // around.
    const double frameCount = std::max(1.0, std::ceil(end / frameDuration));
    // Bounds the memory for the grid and keeps the conversion to an integer valid.
    if (!std::isfinite(frameCount) || frameCount > 1e9) return {};
    const auto F = std::size_t(frameCount);
    // One column exists even without centroids, so label 0 still yields a speaker, with an empty
    // embedding.
    const std::size_t K = std::max<std::size_t>(1, centroids.size());

    // activation sums a cluster's weight over the windows covering a frame, and hits counts the
    // windows where that weight was above zero. countSum and coverage do the same for the expected
    // number of speakers, with coverage counting every window frame that lands there.
    std::vector<std::vector<double>> activation(F, std::vector<double>(K, 0.0)), hits(F, std::vector<double>(K, 0.0));
    std::vector<double> countSum(F, 0.0), coverage(F, 0.0);
    for (std::size_t c = 0; c < starts.size() && c < segmentation.speakerWeights.size(); ++c) {
        const auto& frames = segmentation.speakerWeights[c];
        // A negative label matches no cluster, so a window without labels feeds only the speaker
        // count.
        const std::vector<std::int64_t> unassigned(std::size_t(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2);
        const auto& labels = c < hardClusters.size() ? hardClusters[c] : unassigned;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // Window starts need not fall on the grid, so each frame goes to the nearest slot.
            // With 0.5 s frames, frame 2 of a window at 1.2 s lies at 2.2 s, which is 4.4 frames,
            // and lands in slot 4.
            const double g = roundHalfAwayFromZero((starts[c] + frameDuration * double(f)) / frameDuration);
            // The clamp catches negative offsets and windows that hold more frames than numFrames,
            // which would otherwise index outside the grid.
            const auto frame = std::size_t(std::clamp(g, 0.0, double(F - 1)));
            const auto& weights = frames[f];
            std::vector<double> maxima(K, 0.0);
            for (std::size_t j = 0; j < labels.size() && j < weights.size(); ++j) {
                const std::int64_t k = labels[j];
                // Two local speakers of one window with the same label count once, by the larger
                // weight, so a split speaker does not vote twice.
                if (k >= 0 && std::size_t(k) < K) maxima[std::size_t(k)] = std::max(maxima[std::size_t(k)], double(weights[j]));
            }
            double total = 0;
            for (float w : weights) total += double(w);
            countSum[frame] += total;
            coverage[frame] += 1;
            for (std::size_t k = 0; k < K; ++k) {
                if (maxima[k] > 0) {
                    activation[frame][k] += maxima[k];
                    hits[frame][k] += 1;
                }
            }
        }
    }
    std::vector<std::vector<double>> mean(F, std::vector<double>(K, 0.0));
    for (std::size_t g = 0; g < F; ++g) {
        // The mean is taken over windows where the cluster had weight, not over all covering
        // windows: weights 1, 1 and 0 give a sum of 2 and a mean of 1. The sum ranks clusters, the
        // mean only feeds the quality score.
        for (std::size_t k = 0; k < K; ++k) mean[g][k] = hits[g][k] > 0 ? activation[g][k] / hits[g][k] : 0.0;
    }
    const auto countLimit = double(std::min<std::int64_t>(segmentation.numSpeakers, std::int64_t(K)));
    std::vector<std::int64_t> speakerCount(F, 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t g = 0; g < F; ++g) {
        // A frame no window covers keeps a count of 0, so open segments end there.
        if (!(coverage[g] > 0)) continue;
        // Totals of 2, 2 and 1 active speakers over three windows average 1.67 and give 2. The
        // limit is the smaller of local speakers and clusters, and the inner max keeps the clamp
        // bounds in order if that limit is negative.
        speakerCount[g] = std::int64_t(std::clamp(roundHalfToEven(countSum[g] / coverage[g]), 0.0, std::max(countLimit, 0.0)));
        ++histogram[speakerCount[g]];
    }
    if (!histogram.empty()) {
        std::string items;
        for (const auto& [count, frames] : histogram) items += (items.empty() ? "" : ", ") + fmt::format("{}:{}", count, frames);
        logger_.debug("Speaker-count histogram " + items);
    }
    std::vector<std::vector<std::int64_t>> clusters(F);
    for (std::size_t g = 0; g < F; ++g) {
        if (speakerCount[g] < 1) continue;
        std::vector<std::int64_t> order(K);
        std::iota(order.begin(), order.end(), 0);
        // A stable sort leaves equal sums in index order. When no cluster has weight, cluster 0
        // therefore wins by position alone; that is the tie-break the re-embedding step may
        // overrule.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return activation[g][std::size_t(a)] > activation[g][std::size_t(b)]; });
        order.resize(std::min<std::size_t>(std::size_t(speakerCount[g]), K));
        clusters[g] = order;
    }
    // Has to run before segments are built, because it edits the per-frame clusters they are read
    // from.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && !centroids.empty()) {
        applyZeroVoteReembed(clusters, speakerCount, activation, frameDuration, centroids, spanEmbedder);
    }

    struct Accumulator {
        double start, end, scoreSum;
        std::int64_t frameCount;
    };
    std::vector<TimedSpeakerSegment> segments;
    // Cluster k is named S(k + 1), so cluster 0 becomes S1. The score is the average of the frame
    // means: 1.0 and 0.5 over two frames give 0.75.
    auto emit = [&](std::int64_t k, const Accumulator& span, double to) {
        std::vector<float> embedding;
        if (std::size_t(k) < centroids.size()) {
            for (double v : centroids[std::size_t(k)]) embedding.push_back(float(v));
        } else if (!centroids.empty()) {
            embedding.assign(centroids.front().size(), 0.0f);
        }
        segments.emplace_back("S" + std::to_string(k + 1), std::move(embedding), float(span.start), float(to),
                              clampUnit(span.scoreSum / double(span.frameCount)));
    };
    std::map<std::int64_t, Accumulator> open;
    for (std::size_t g = 0; g < F; ++g) {
        const double t = frameDuration * double(g);
        const auto& present = clusters[g];
        // Speakers missing from this frame are closed at its start time before the present ones
        // are opened or extended. Erasing returns the next valid iterator, so the loop advances
        // only when nothing was removed.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(present.begin(), present.end(), it->first) == present.end()) {
                if (it->second.start < t) emit(it->first, it->second, t);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::int64_t k : present) {
            // Frames reassigned by re-embedding still have a mean of 0 here, which lowers the
            // quality of the segment that holds them.
            const double v = std::size_t(k) < K ? mean[g][std::size_t(k)] : 0.0;
            auto [entry, inserted] = open.try_emplace(k, Accumulator{t, t + frameDuration, v, 1});
            if (!inserted) {
                entry->second.end = t + frameDuration;
                entry->second.scoreSum += v;
                entry->second.frameCount += 1;
            }
        }
    }
    // Speakers still present in the last frame have no later frame to close them.
    for (const auto& [k, span] : open) {
        if (span.start < span.end) emit(k, span, span.end);
    }
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Overwrites the tie-break cluster for each detected run. Counts and activation sums are left as
// they are, so the new cluster gains no score from this.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                                                 const std::vector<std::int64_t>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration, const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    for (const auto& [first, last] : runs) {
        const double start = double(first) * frameDuration, end = double(last) * frameDuration;
        const std::string span = fmt::format("[{:.2f}s\u2013{:.2f}s]", start, end);
        std::optional<ZeroVoteReembedder::Assignment> chosen;
        if (const auto embedding = spanEmbedder(start, end)) {
            chosen = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        }
        // Both a missing embedding and one that cannot be compared with the centroids end here,
        // and the run keeps its earlier cluster.
        if (!chosen) {
            logger_.warning("Zero-vote re-embed " + span + ": embedding failed; keeping tie-break assignment");
            continue;
        }
        for (std::int64_t g = first; g < last; ++g) perFrameClusters[std::size_t(g)] = {chosen->clusterIndex};
        std::string cosines;
        for (double c : chosen->cosines) cosines += (cosines.empty() ? "" : ", ") + fmt::format("{:.3f}", c);
        logger_.info(fmt::format("Zero-vote re-embed {}: assigned S{} (cosines [{}])", span, chosen->clusterIndex + 1, cosines));
    }
}

// Sweeps the sorted segments and compares each one only with the current one. A segment of another
// speaker sorted between two of the same speaker therefore keeps them apart, even when their gap
// is small.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) const {
    if (segments.empty()) return segments;
    std::sort(segments.begin(), segments.end(), sortKey);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        // An overlap makes the gap negative, so overlapping neighbours of one speaker merge under
        // any threshold of zero or more.
        if (next.speakerId == current.speakerId &&
            double(next.startTimeSeconds) - double(current.endTimeSeconds) <= gapThreshold) {
            const double dc = double(current.endTimeSeconds) - double(current.startTimeSeconds);
            const double dn = double(next.endTimeSeconds) - double(next.startTimeSeconds);
            // Quality is weighted by duration, without the gap: 3 s at 0.8 and 1 s at 0.4 give 2.8
            // / 4 = 0.7. Two segments of zero length fall back to the plain mean to avoid dividing
            // by zero.
            const double quality = dc + dn > 0 ? (dc * current.qualityScore + dn * next.qualityScore) / (dc + dn)
                                               : (double(current.qualityScore) + double(next.qualityScore)) / 2;
            // The first segment's embedding is kept. Taking the later end stops a segment
            // contained in the current one from shortening it.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
            continue;
        }
        merged.push_back(current);
        current = next;
    }
    merged.push_back(current);
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    std::sort(segments.begin(), segments.end(), sortKey);
    // The stricter of the two limits wins; the default settings of 0 s and 1 s drop segments under
    // 1 s.
    const double shortest = std::max(config_.segmentation.minDurationOn, config_.embedding.minSegmentDurationSeconds);
    // Written as a negation so that a NaN duration is dropped too.
    std::erase_if(segments, [&](const TimedSpeakerSegment& s) { return !(double(s.durationSeconds()) >= shortest); });
    if (config_.postProcessing.exclusiveSegments) return excludeOverlaps(segments);
    return segments;
}

// Needs segments sorted by start, and the earlier one wins. With a 1 s minimum, 0-5 s followed by
// 4-8 s becomes 0-5 s and 5-8 s, and the second quality is scaled by 3/4.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const {
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float start = kept.empty() ? segment.startTimeSeconds : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
        const float end = segment.endTimeSeconds;
        // The length is tested again because trimming can leave too little. A segment skipped here
        // does not move the boundary for the next one.
        if (!(end > start) || !(double(end - start) >= config_.embedding.minSegmentDurationSeconds)) continue;
        const float whole = end - segment.startTimeSeconds;
        const double factor = whole > 0 ? double(end - start) / double(whole) : 1.0;
        kept.emplace_back(segment.speakerId, segment.embedding, start, end, clampUnit(segment.qualityScore * factor));
    }
    return kept;
}

// Takes the plain mean of each speaker's embeddings, without weighting by duration: {1, 0} and {0,
// 1} give {0.5, 0.5}.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, std::size_t>> sums;
    for (const auto& segment : segments) {
        // The first segment of a speaker seeds the sum with a count of 1 and fixes the vector
        // length.
        auto [entry, inserted] = sums.try_emplace(segment.speakerId, segment.embedding, 1);
        if (inserted) continue;
        auto& [sum, count] = entry->second;
        // An embedding of another length is left out of both the sum and the count, so the mean
        // stays correct.
        if (segment.embedding.size() != sum.size()) continue;
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += segment.embedding[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [speaker, entry] : sums) {
        auto& [sum, count] = entry;
        const float scale = 1.0f / float(count);
        for (float& v : sum) v *= scale;
        database[speaker] = std::move(sum);
    }
    return database;
}

}  // namespace sonavel
