#pragma once
// The last stage of whole-file diarization: chunk frames stitched onto one global frame
// grid, a speaker count and clusters per frame, optional re-embedding of stretches where
// no cluster had weight, then contiguous speaker segments, merged gaps, short segments
// dropped and optionally overlaps trimmed; and the speaker database of their embeddings.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sonavel/diarizer/diarizer-types.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

namespace ZeroVoteReembedder {
struct Assignment {
    std::int64_t clusterIndex;
    std::vector<double> cosines;  // to every centroid, in order
};
// Half-open frame ranges where one speaker is expected but no cluster had weight, at
// least minDurationSeconds long.
std::vector<std::pair<std::int64_t, std::int64_t>> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                                              const std::vector<std::vector<double>>& activationSums,
                                                              double frameDuration, double minDurationSeconds);
// The centroid of the largest cosine; none for unusable input.
std::optional<Assignment> assignment(const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids);
}  // namespace ZeroVoteReembedder

class OfflineReconstruction {
public:
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double start, double end)>;

    explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

    // No segments for an empty segmentation or a frame duration or chunk offset that is
    // not a positive finite number of seconds.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = nullptr) const;
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments);

private:
    void applyZeroVoteReembed(std::vector<std::vector<std::int64_t>>& perFrameClusters,
                              const std::vector<std::int64_t>& speakerCountPerFrame,
                              const std::vector<std::vector<double>>& activationSums, double frameDuration,
                              const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const;
    std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineReconstruction"};
};

}  // namespace sonavel
