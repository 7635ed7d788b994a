// Clustering and results of the offline clustering diarizer.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/offline/clustering/ahc-clustering.hpp"
#include "sonavel/diarizer/offline/clustering/kmeans-clustering.hpp"
#include "sonavel/diarizer/offline/clustering/vbx-clustering.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-manager.hpp"
#include "sonavel/diarizer/offline/offline-reconstruction.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;
using Vectors = std::vector<std::vector<double>>;
using platform::JsonValue;

using platform::secondsSince;

// Picks the embeddings that may shape the clusters: those whose values are all finite. If none
// qualifies, all are taken, so the result is empty only when the input is. Embeddings left out
// here still receive a cluster later, in the assignment step.
std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < timed.size(); ++i) {
        const auto& values = timed[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) indices.push_back(i);
    }
    if (indices.empty()) {
        for (std::size_t i = 0; i < timed.size(); ++i) indices.push_back(i);
    }
    return indices;
}

// Averages the members of each label. The map iterates in ascending label order and closes gaps,
// so a position in the result need not equal the label: labels 0, 2, 2 give two centroids, with
// label 2 at index 1.
Vectors computeCentroidsFromClusters(const Vectors& embeddings, const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] = sums[clusters[i]];
        // The first member of a cluster fixes the dimension; a longer one is cut to it, and a
        // shorter one adds nothing to the remaining values.
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t d = 0; d < sum.size() && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
        ++count;
    }
    Vectors centroids;
    for (auto& [label, entry] : sums) {
        for (double& value : entry.first) value /= double(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

// Tries three sources in order: the centroids delivered with an adjusted result, then means of the
// training vectors weighted by gamma, then plain means over the initial labels. The result is
// empty when there is no training data or the last source finds a label count that does not match.
Vectors computeCentroids(const Vectors& training, const VBxOutput& vbx, const std::vector<std::int64_t>& initialClusters) {
    if (training.empty()) return {};
    if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
    if (!vbx.gamma.empty() && !vbx.pi.empty()) {
        Vectors centroids;
        const std::size_t dimension = training.front().size();
        for (std::size_t c = 0; c < vbx.pi.size(); ++c) {
            // Clusters at or below the threshold, or with a NaN, are dropped and the rest move up,
            // so a centroid's index is not its column in gamma.
            if (!(vbx.pi[c] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> centroid(dimension, 0.0);
            double weights = 0;
            for (std::size_t j = 0; j < std::min(training.size(), vbx.gamma.size()); ++j) {
                // A gamma row too short for this cluster counts as weight 0, and non-positive or
                // NaN weights are skipped below, which keeps the divisor positive whenever
                // anything was added.
                const double weight = c < vbx.gamma[j].size() ? vbx.gamma[j][c] : 0.0;
                if (!(weight > 0)) continue;
                for (std::size_t d = 0; d < dimension && d < training[j].size(); ++d) centroid[d] += weight * training[j][d];
                weights += weight;
            }
            // Without any weight the centroid stays a zero vector but keeps its place;
            // centroidScores then gives it 0 against every embedding.
            if (weights > 0) {
                for (double& value : centroid) value /= weights;
            }
            centroids.push_back(std::move(centroid));
        }
        if (!centroids.empty()) return centroids;
    }
    return computeCentroidsFromClusters(training, initialClusters);
}

// One centroid, the mean of all embeddings, which puts everything into a single cluster when
// computeCentroids finds nothing. Non-finite values are not filtered here.
Vectors computeFallbackCentroids(const Vectors& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const auto& embedding : embeddings) {
        for (std::size_t d = 0; d < mean.size() && d < embedding.size(); ++d) mean[d] += embedding[d];
    }
    for (double& value : mean) value /= double(embeddings.size());
    return {mean};
}

std::vector<double> unitLength(std::vector<double> vector) {
    double squares = 0;
    for (const double value : vector) squares += value * value;
    // A zero vector, or one containing a NaN, is returned unchanged, which avoids dividing by
    // zero.
    if (squares > 0) {
        const double norm = std::sqrt(squares);
        for (double& value : vector) value /= norm;
    }
    return vector;
}

// Cosine similarity with one row per embedding and one column per centroid. Scaling both sides to
// unit length first reduces it to a dot product, so a vector's magnitude has no influence. Empty
// vectors or vectors of different lengths score 0.
Vectors centroidScores(const Vectors& embeddings, const Vectors& centroids) {
    Vectors units;
    for (const auto& centroid : centroids) units.push_back(unitLength(centroid));
    Vectors scores;
    for (const auto& embedding : embeddings) {
        const auto unit = unitLength(embedding);
        std::vector<double> row;
        for (const auto& centroid : units) {
            double score = 0;
            if (!unit.empty() && unit.size() == centroid.size()) {
                for (std::size_t d = 0; d < unit.size(); ++d) score += unit[d] * centroid[d];
            }
            row.push_back(score);
        }
        scores.push_back(std::move(row));
    }
    return scores;
}

// Gives each embedding its best-scoring centroid independently, so two speakers of the same chunk
// may share a cluster. Without centroids everything goes to cluster 0.
std::vector<std::int64_t> assignEmbeddings(const Vectors& embeddings, const Vectors& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<std::int64_t>(embeddings.size(), 0);
    std::vector<std::int64_t> assignments;
    for (const auto& row : centroidScores(embeddings, centroids)) {
        std::int64_t best = 0;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < row.size(); ++c) {
            // The strict comparison keeps the lowest index on a tie: scores 0.2, 0.9, 0.9 choose
            // 1. A row of NaN scores never passes it and stays at cluster 0.
            if (row[c] > top) top = row[c], best = std::int64_t(c);
        }
        assignments.push_back(best);
    }
    return assignments;
}

// Turns the flat list of assignments into a table indexed by chunk and then by local speaker. A
// slot that no embedding fills keeps -2, which cannot be confused with a cluster index. If two
// embeddings name the same slot, the later one wins.
std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                             const std::vector<TimedEmbedding>& timed,
                                                             const std::vector<std::int64_t>& assignments,
                                                             std::int64_t clusterCount) {
    std::vector<std::vector<std::int64_t>> chunks(
        std::size_t(std::max<std::int64_t>(segmentation.numChunks, 0)),
        std::vector<std::int64_t>(std::size_t(std::max<std::int64_t>(segmentation.numSpeakers, 0)), -2));
    for (std::size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
        const auto& embedding = timed[i];
        // The chunk and speaker numbers index the table directly below, so they must be checked
        // first. An assignment outside 0 to clusterCount - 1 leaves the slot at -2.
        if (embedding.chunkIndex < 0 || embedding.chunkIndex >= segmentation.numChunks || embedding.speakerIndex < 0 ||
            embedding.speakerIndex >= segmentation.numSpeakers || assignments[i] < 0 || assignments[i] >= clusterCount) {
            continue;
        }
        chunks[std::size_t(embedding.chunkIndex)][std::size_t(embedding.speakerIndex)] = assignments[i];
    }
    return chunks;
}

JsonValue numbers(const std::vector<float>& values) {
    JsonValue::Array array;
    for (const float value : values) array.push_back(JsonValue::number(value));
    return JsonValue::array(std::move(array));
}

JsonValue numbers(const std::vector<double>& values) {
    JsonValue::Array array;
    for (const double value : values) array.push_back(JsonValue::number(value));
    return JsonValue::array(std::move(array));
}

}  // namespace

// Pairs the two lists by position, so lists of different length yield a warning and no entries
// instead of wrongly labelled ones. Labels count from 1: assignment 0 becomes "S1".
std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<std::int64_t>& assignments,
    const AppLogger& logger) {
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning(fmt::format("buildPublicChunkEmbeddings: timedEmbeddings.count ({}) != assignments.count ({}); "
                                   "chunkEmbeddings will be empty",
                                   timedEmbeddings.size(), assignments.size()));
        return {};
    }
    std::vector<ChunkEmbedding> chunks;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& timed = timedEmbeddings[i];
        chunks.push_back(ChunkEmbedding{"S" + std::to_string(assignments[i] + 1), timed.chunkIndex, timed.speakerIndex,
                                        timed.startTime, timed.endTime, timed.embedding256, timed.rho128});
    }
    return chunks;
}

// Writes one JSON object per embedding in the given order. An embedding beyond the end of
// assignments is exported with cluster -1 instead of being left out.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::filesystem::path& path) const {
    JsonValue::Array rows;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& timed = embeddings[i];
        rows.push_back(JsonValue::object({
            {"chunkIndex", JsonValue::integer(timed.chunkIndex)},
            {"speakerIndex", JsonValue::integer(timed.speakerIndex)},
            {"startFrame", JsonValue::integer(timed.startFrame)},
            {"endFrame", JsonValue::integer(timed.endFrame)},
            {"startTime", JsonValue::number(timed.startTime)},
            {"endTime", JsonValue::number(timed.endTime)},
            {"embedding256", numbers(timed.embedding256)},
            {"rho128", numbers(timed.rho128)},
            {"cluster", JsonValue::integer(i < assignments.size() ? assignments[i] : -1)},
        }));
    }
    // The writer refuses non-finite numbers, so a NaN embedding fails the export.
    const std::string bytes = JsonValue::array(std::move(rows)).dump();
    // The text is complete before the path is touched, so a failure while building it leaves an
    // existing file as it was.
    platform::writeFileAtomically(path, bytes);
    logger_.info(fmt::format("Exported {} embeddings to {}", embeddings.size(), path.string()));
}

// Labels the finite embeddings by agglomerative clustering, refines those labels with VBx, derives
// centroids and then assigns every embedding, including those kept out of training, to a centroid.
// The assignments become a chunk table from which the segments and the speaker database are built.
// Throws if the models are not loaded or there are no embeddings.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    const auto current = models();
    if (!current) throw Error::modelNotLoaded("offline-diarizer");
    // The reference points into what current holds, so current has to stay in scope for the whole
    // call.
    const OfflineDiarizerModels& models = *current;
    const auto clusterStart = Clock::now();
    const auto pldaTransform = std::make_shared<PLDATransform>(models.pldaRhoModel, models.pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw Error::noSpeechDetected();

    Vectors embeddingFeatures, rhoFeatures;
    for (const auto& embedding : timed) {
        embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhoFeatures.push_back(embedding.rho128);
    }
    const auto clusteringStart = Clock::now();
    const auto training = selectTrainingEmbeddings(timed);
    Vectors trainingEmbeddings, trainingRho;
    // trainingEmbeddings, trainingRho and the initial labels run in parallel from here on:
    // position k in each means timed[training[k]]. Filtering one of them alone would attach labels
    // to the wrong vectors.
    for (const std::size_t i : training) {
        trainingEmbeddings.push_back(embeddingFeatures[i]);
        trainingRho.push_back(rhoFeatures[i]);
    }
    logger_.debug(fmt::format("Clustering will use {}/{} embeddings (NaN filtered)", training.size(), timed.size()));

    std::vector<std::int64_t> initialClusters;
    // Agglomerative clustering needs a pair to merge, so a single embedding simply gets label 0.
    if (trainingEmbeddings.size() >= 2) {
        initialClusters = AHCClustering().cluster(trainingEmbeddings, config_.clustering.threshold);
    } else if (trainingEmbeddings.size() == 1) {
        initialClusters = {0};
    }

    VBxOutput vbx;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const auto& limits = config_.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        // The constraints stay unset unless at least one limit is configured. They are resolved
        // against the number of training embeddings, not of all embeddings, since only those are
        // clustered.
        if (limits.numSpeakers || limits.minSpeakers || limits.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(std::int64_t(trainingEmbeddings.size()), limits.numSpeakers,
                                                           limits.minSpeakers, limits.maxSpeakers);
        }
        const VBxClustering vbxClustering(config_, pldaTransform->phiParameters());
        // Refinement works on the rho features, while the constraint step receives the 256-value
        // embeddings, the space in which centroids are compared later. Whether it adjusted the
        // result decides the centroid source and the assignment method below.
        vbx = VBxClustering::applyConstraints(vbxClustering.refine(trainingRho, initialClusters), trainingEmbeddings,
                                              constraints);
    } else {
        vbx.hardClusters = {initialClusters};
        // Labels count from 0, so the largest plus one is the number of clusters: 0, 2, 1 gives 3.
        // The empty case is separate because max_element would return the end iterator, which must
        // not be dereferenced.
        vbx.numClusters = initialClusters.empty() ? 0 : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
    }

    std::vector<std::int64_t> chunkIndices;
    for (const auto& embedding : timed) chunkIndices.push_back(embedding.chunkIndex);
    Vectors centroids = computeCentroids(trainingEmbeddings, vbx, initialClusters);
    if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);

    // With a single centroid there is nothing to choose between, and after an adjustment of the
    // speaker count the plain nearest-centroid assignment is used even if the constrained one is
    // configured.
    const bool constrained = config_.clustering.constrainedAssignment && !vbx.wasAdjusted && centroids.size() >= 2;
    // Both ways score all embeddings, not just the training ones, so assignments lines up with
    // timed. The constrained way also takes the chunk of each row, in the same order.
    const std::vector<std::int64_t> assignments =
        constrained ? ConstrainedClusterAssignment::assign(centroidScores(embeddingFeatures, centroids), chunkIndices)
                    : assignEmbeddings(embeddingFeatures, centroids);
    const auto chunkAssignments =
        buildChunkAssignments(prepared.segmentation, timed, assignments, std::int64_t(centroids.size()));

    // Read before the logging and the reconstruction, so that their time counts as
    // post-processing.
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (!assignments.empty()) {
        std::map<std::int64_t, std::int64_t> histogram;
        for (const auto assignment : assignments) ++histogram[assignment];
        std::vector<std::string> pairs;
        for (const auto& [index, count] : histogram) pairs.push_back(fmt::format("{}: {}", index, count));
        logger_.debug(fmt::format("Clustering completed in {}s with {} centroids (assignment histogram: [{}])",
                                  doubleText(clusteringSeconds), centroids.size(), fmt::join(pairs, ", ")));
    } else {
        logger_.debug("Clustering completed in " + doubleText(clusteringSeconds) + "s with no assignments");
    }

    OfflineReconstruction::SpanEmbedder spanEmbedder;
    std::shared_ptr<OfflineEmbeddingExtractor> reembedder;
    // When re-embedding is disabled or there are no centroids to compare with, spanEmbedder stays
    // unset and is passed on that way.
    if (config_.zeroVoteReembed.enabled && !centroids.empty()) {
        reembedder = std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel, pldaTransform,
                                                                 config_);
        // Captures by value, so the callback shares ownership of the extractor instead of
        // referring to a local variable.
        spanEmbedder = [reembedder, source = prepared.audioSource](double start,
                                                                    double end) -> std::optional<std::vector<float>> {
            try {
                return reembedder->embedSpan(*source, start, end);
            } catch (...) {
                // embedSpan throws for spans that are out of range or too short, among others. Any
                // failure becomes an empty optional, so one bad span does not abort the
                // diarization.
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction(config_);
    auto segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    auto database = OfflineReconstruction::buildSpeakerDatabase(segments);

    // Nothing catches an export error here, so a failed export fails the whole call even though
    // the segments are already built.
    if (config_.exportSettings.embeddingsPath) exportEmbeddings(timed, assignments, *config_.exportSettings.embeddingsPath);

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings) result.chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
    const double clusterWallSeconds = secondsSince(clusterStart);
    // What remains of the total wall time after the three measured stages. With 10s of
    // preparation, 3s in this call, 4s of segmentation, 5s of embedding and 2s of clustering, it
    // is 10 + 3 - 4 - 5 - 2 = 2s.
    double postProcessing = prepared.prepareWallSeconds + clusterWallSeconds - prepared.segmentationSeconds -
                            prepared.embeddingExtractionSeconds - clusteringSeconds;
    // Segmentation and embedding overlap in time, so the difference can fall below 0.
    if (!(postProcessing >= 0)) postProcessing = 0;
    result.timings = PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                                     prepared.embeddingExtractionSeconds, clusteringSeconds, postProcessing);
    // The segments may be moved only now, because the speaker database was built from them above.
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(database);
    return result;
}

}  // namespace sonavel
