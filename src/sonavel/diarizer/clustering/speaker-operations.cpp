/*
 * Turns raw speaker embeddings into comparable unit vectors and builds speaker records, histories
 * and per-speaker averages from them. The functions take their input by reference or value and
 * return new data, so a caller must store a result for it to take effect; the one object they
 * share is the logger. The usual path is validate, normalise, then compare by cosine distance or
 * blend. The last and largest function works on a finished diarization: it cuts each speaker's
 * speech down to the stretches no one else covers, weights the chunks by them, drops outliers
 * around a medoid and averages the rest.
 */
#include "sonavel/diarizer/clustering/speaker-operations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "sonavel/diarizer/diarizer-types.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/vdsp-operations.hpp"

namespace sonavel::SpeakerUtilities {

namespace {

// Serves both as the distance of unusable input and as the starting value of the nearest-speaker
// search, so such input loses every "less than" comparison.
constexpr float infinity = std::numeric_limits<float>::infinity();

// A function-local static is built on first use, so it does not depend on the order in which other
// globals are initialised.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

// A NaN or infinite value carries through to the sum; validateEmbedding relies on that.
float sumOfSquares(std::span<const float> values) {
    float sum = 0;
    for (float value : values) sum += value * value;
    return sum;
}

}  // namespace

// Gathers the dot product and both squared lengths in one pass, then turns the similarity into 1 −
// similarity: 0 for the same direction, 1 for perpendicular, 2 for opposite.
float cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error(fmt::format("Invalid embeddings: a.count={}, b.count={}", a.size(), b.size()));
        return infinity;
    }
    float dot = 0, sa = 0, sb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    // Written as a negated test so that a NaN sum is caught here as well as zero; a plain "<= 0"
    // would let NaN through.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Stored embeddings are normalised: skip the roots and the division for them.
    const float similarity =
        std::abs(sa - 1) <= 0.001f && std::abs(sb - 1) <= 0.001f ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
    // The similarity can leave −1 to 1 through rounding or through the shortcut, which accepts
    // lengths slightly off 1. A vector with squared length 1.0008 compared with itself gives a dot
    // product of 1.0008; the clamp makes that distance 0 instead of −0.0008.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);
}

// Checks run in the order empty, magnitude, finite values. The magnitude must be strictly above
// the minimum, so a vector exactly at it is refused.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(sumOfSquares(embedding));
    // A NaN value makes the magnitude NaN, fails this comparison and is logged as low magnitude.
    // An infinite value passes here and is stopped by the finite test below.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + floatText(magnitude));
        return false;
    }
    if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// The rules are tried from most to least certain, and the first that fits decides. With the macOS
// settings, distance 0.5 and 2 seconds joins without updating, since 0.5 is above 0.45 and 2 is
// below 4; distance 0.3 and 5 seconds does both; distance 0.3 and half a second is refused as too
// short.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // This near-match rule ignores minSegmentDuration, so even a very short segment joins. Only
    // the update still needs minSpeakerDuration.
    if (distance < 0.2f) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

// Scans every candidate with cosineDistance. The strict comparison keeps the earlier of two
// equally near speakers, and a candidate at infinite distance is never taken, so the result holds
// no speaker when the list is empty or nothing is comparable.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker closest{std::nullopt, infinity};
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < closest.distance) closest = {candidate, distance};
    }
    return closest;
}

// Duration is tested before the embedding, so a segment that is too short is refused without the
// quality checks logging anything. Success carries the normalised embedding, not the one passed
// in.
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
    if (duration < config.minSpeakerDuration) {
        return SpeakerCreationFailure{"Duration " + floatText(duration) + " < minimum " +
                                      floatText(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const SpeakerTime createdAt = std::chrono::system_clock::now();
    const SpeakerTime updatedAt = std::chrono::system_clock::now();
    // Without a name, id "7" becomes "Speaker 7"; a name that is present but empty is kept as it
    // is.
    return SpeakerCreationParams{id, name.value_or("Speaker " + id), duration, VDSPOperations::l2Normalize(embedding),
                                 createdAt, updatedAt};
}

// Wraps validateSpeakerCreation: a failure is logged and becomes an empty result, while success is
// copied into a Speaker that starts out not permanent.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->message);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.embedding, {.id = params.id, .name = params.name, .duration = params.duration, .createdAt = params.createdAt, .updatedAt = params.updatedAt, .isPermanent = false});
}

std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
    // The size test must come before the blend, whose loop indexes both lists by the length of the
    // current one.
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = VDSPOperations::l2Normalize(current);
    const auto n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    // Both sides have unit length here, so alpha alone sets their influence, whatever the original
    // magnitudes. With alpha 0.9, (1, 0) and (0, 1) blend to (0.9, 0.1), which is shorter than 1
    // and is therefore normalised again to about (0.994, 0.110).
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const platform::Uuid& segmentId, std::span<const float> embedding,
                                                    SpeakerTime timestamp, std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId.text());
        return std::nullopt;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    std::vector<RawEmbedding> updated = history;
    // Makes room before appending by dropping the first entry. At most one goes per call, so a
    // full history of 50 shrinks to 49 and returns to 50.
    if (!updated.empty() && std::ssize(updated) >= maxCapacity) updated.erase(updated.begin());
    // Taken after the eviction and before the append, so the flag is set only when at least two
    // earlier entries remain, that is, from three entries on in the returned list.
    const bool shouldRecalculate = updated.size() > 1;
    updated.emplace_back(segmentId, normalized, timestamp);
    return RawEmbeddingAddition{std::move(updated), shouldRecalculate};
}

// Removes only the first entry with this segment id. An unknown id returns the history unchanged
// with no removed entry.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const platform::Uuid& segmentId) {
    const auto found = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == history.end()) return {history, std::nullopt, false};
    std::vector<RawEmbedding> updated = history;
    updated.erase(updated.begin() + (found - history.begin()));
    // Must be read before the list is moved into the result. The removed entry is copied from the
    // untouched input history, so erasing from the copy does not invalidate it.
    const bool shouldRecalculate = !updated.empty();
    return {std::move(updated), *found, shouldRecalculate};
}

// Applies one segment to a speaker's data: it extends the history, capped at 50 entries, blends
// the main embedding and adds the duration. A segment that is too short or invalid yields nothing
// at all.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const platform::Uuid& segmentId, float alpha,
                                                            float minSegmentDuration) {
    if (segmentDuration < minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    const SpeakerTime now = std::chrono::system_clock::now();
    auto addition = addRawEmbedding(currentRawEmbeddings, segmentId, normalized, now, 50);
    if (!addition) return std::nullopt;  // a normalised valid embedding always passes again
    // If the current main embedding is empty or of another size, the blend is none while the
    // history and duration still advance, so callers must check that field separately.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(addition->updated),
                               currentDuration + segmentDuration, addition->shouldRecalculate};
}

// Joins both histories, trims them to the capacity and averages what is left into the new main
// embedding. The duration is the full sum of both speakers, even when entries were dropped.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity) {
    std::vector<RawEmbedding> joined = speaker1Raw;
    joined.insert(joined.end(), speaker2Raw.begin(), speaker2Raw.end());
    const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(maxCapacity, 0));
    // Only an overfull list is reordered: 40 and 30 entries with a capacity of 50 leave the 50
    // newest, newest first, with ties keeping speaker1's entries ahead. A list that fits keeps
    // speaker1's entries followed by speaker2's.
    if (joined.size() > capacity) {
        std::stable_sort(joined.begin(), joined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        joined.resize(capacity);
    }
    std::optional<std::vector<float>> main;
    if (!joined.empty()) {
        std::vector<std::vector<float>> embeddings;
        embeddings.reserve(joined.size());
        for (const auto& raw : joined) embeddings.push_back(raw.embedding);
        main = averageEmbeddings(embeddings);
    }
    return {std::move(joined), speaker1Duration + speaker2Duration, std::move(main)};
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t added = 0;
    for (const auto& embedding : embeddings) {
        // Vectors of another length are skipped and not counted. The first one always matches its
        // own length, so the divisor below is at least 1.
        if (embedding.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
        ++added;
    }
    for (float& value : sum) value /= static_cast<float>(added);
    return VDSPOperations::l2Normalize(sum);
}

// Clean speaker embeddings.

namespace {

using Interval = std::pair<double, double>;
using Intervals = std::vector<Interval>;

// Gives the sorted, disjoint form that subtract needs. Touching intervals join too: [0, 2], [2, 3]
// and [5, 6] become [0, 3] and [5, 6].
Intervals merged(Intervals intervals) {
    std::erase_if(intervals, [](const Interval& interval) { return !(interval.first < interval.second); });
    std::stable_sort(intervals.begin(), intervals.end(),
                     [](const Interval& a, const Interval& b) { return a.first < b.first; });
    Intervals out;
    for (const auto& interval : intervals) {
        if (!out.empty() && interval.first <= out.back().second) {
            // The maximum matters when an interval lies inside the previous one: [2, 3] must not
            // shorten [0, 10].
            out.back().second = std::max(out.back().second, interval.second);
        } else {
            out.push_back(interval);
        }
    }
    return out;
}

// `cut` sorted and disjoint, as merged() gives it.
Intervals subtract(const Intervals& base, const Intervals& cut) {
    Intervals out;
    for (const auto& [start, end] : base) {
        // The cursor marks where the part not yet cut away begins. For base [0, 10] and cuts [2,
        // 3] and [5, 12], it emits [0, 2], moves to 3, emits [3, 5] and moves to 12, which is past
        // the end, so nothing more is added.
        double cursor = start;
        for (const auto& [cutStart, cutEnd] : cut) {
            if (!(cursor < cutEnd && cutStart < end)) continue;
            if (cursor < cutStart) out.emplace_back(cursor, cutStart);
            cursor = std::max(cursor, cutEnd);
        }
        if (end > cursor) out.emplace_back(cursor, end);
    }
    return out;
}

// Each slot's clean speech, a stretch several slots cover shared equally among them.
std::vector<float> sharedWeights(const std::vector<Intervals>& lists) {
    // Each interval becomes a start and an end event, and a sweep over time divides every stretch
    // between events among the slots active in it. Slot 0 on [0, 10] and slot 1 on [5, 15] get 5 +
    // 2.5 and 2.5 + 5, so the weights add up to the 15 seconds covered.
    struct Event {
        double time;
        bool isStart;
        std::size_t slot;
    };
    std::vector<Event> events;
    for (std::size_t slot = 0; slot < lists.size(); ++slot) {
        for (const auto& [start, end] : lists[slot]) {
            if (!(start < end)) continue;
            events.push_back({start, true, slot});
            events.push_back({end, false, slot});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.time != b.time) return a.time < b.time;
        return !a.isStart && b.isStart;
    });
    std::vector<double> weights(lists.size(), 0.0);
    // A multiset, so that a slot whose intervals overlap stays active until the last of them ends;
    // erasing through the iterator removes just one copy.
    std::multiset<std::size_t> active;
    double previous = events.empty() ? 0.0 : events.front().time;
    for (const auto& event : events) {
        const double elapsed = event.time - previous;
        if (elapsed > 0 && !active.empty()) {
            const double share = elapsed / static_cast<double>(active.size());
            for (std::size_t slot : active) weights[slot] += share;
        }
        if (event.isStart) {
            active.insert(event.slot);
        } else if (const auto found = active.find(event.slot); found != active.end()) {
            active.erase(found);
        }
        previous = event.time;
    }
    return {weights.begin(), weights.end()};
}

// Each vector must hold at least dimension values, which the caller ensures by skipping speakers
// with mixed sizes. The sum is not divided by the weights, since the caller normalises it.
std::vector<float> weightedSum(const std::vector<std::vector<float>>& vectors, const std::vector<float>& weights,
                               std::size_t dimension) {
    std::vector<float> sum(dimension, 0.0f);
    const std::size_t count = std::min(vectors.size(), weights.size());
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t d = 0; d < dimension; ++d) sum[d] += weights[i] * vectors[i][d];
    }
    return sum;
}

// The slot points into the speaker's interval lists. Those also hold chunks that never became
// entries, so it can differ from the entry's own index.
struct Entry {
    std::vector<float> embedding;
    std::size_t slot;
};

// The entries kept around the medoid; none when the speaker is left out.
std::optional<std::vector<std::size_t>> selectEntries(const std::vector<Entry>& entries, float maxDistanceToMedoid) {
    const std::size_t n = entries.size();
    if (n == 1) return std::vector<std::size_t>{0};
    std::vector<float> distances(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            distances[i * n + j] = distances[j * n + i] = cosineDistance(entries[i].embedding, entries[j].embedding);
        }
    }
    // With two entries both row sums are equal and no medoid stands out, so they either agree and
    // both stay, or the speaker is left out.
    if (n == 2) {
        if (distances[1] > maxDistanceToMedoid) return std::nullopt;
        return std::vector<std::size_t>{0, 1};
    }
    // The medoid is the entry with the smallest summed distance to the others, the earliest on a
    // tie. With distances 0.1 (0 to 1), 0.9 (0 to 2) and 0.85 (1 to 2), the sums are 1.0, 0.95 and
    // 1.75, so entry 1 wins; a limit of 0.5 then keeps 0 and 1.
    std::size_t medoid = 0;
    float best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        float rowSum = 0;
        for (std::size_t j = 0; j < n; ++j) rowSum += distances[i * n + j];
        if (i == 0 || rowSum < best) {
            best = rowSum;
            medoid = i;
        }
    }
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < n; ++i) {
        if (i == medoid || distances[medoid * n + i] <= maxDistanceToMedoid) selected.push_back(i);
    }
    return selected;
}

}  // namespace

// Runs in three passes: collect each speaker's clean intervals, turn chunks into weighted entries,
// then select and average per speaker. A speaker that fails a threshold is skipped without
// affecting the others.
std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(const DiarizationResult& result,
                                                                   double minChunkCleanSpeech,
                                                                   double minTotalCleanSpeech,
                                                                   float maxDistanceToMedoid, double minConsensus,
                                                                   std::int64_t minChunks) {
    std::map<std::string, std::vector<float>> embeddings;
    if (!result.chunkEmbeddings) {
        logger().warning("cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true");
        return embeddings;
    }
    const auto& chunks = *result.chunkEmbeddings;

    std::map<std::string, Intervals> speech;
    for (const auto& segment : result.segments) {
        if (segment.endTimeSeconds > segment.startTimeSeconds) {
            speech[segment.speakerId].emplace_back(segment.startTimeSeconds, segment.endTimeSeconds);
        }
    }

    std::map<std::string, Intervals> clean;
    for (const auto& chunk : chunks) {
        // The clean intervals depend only on the speaker, so they are worked out once, at that
        // speaker's first chunk.
        if (chunk.speakerId.empty() || clean.contains(chunk.speakerId)) continue;
        Intervals others;
        for (const auto& [speakerId, intervals] : speech) {
            if (speakerId != chunk.speakerId) others.insert(others.end(), intervals.begin(), intervals.end());
        }
        const auto own = speech.find(chunk.speakerId);
        // Merging the speaker's own segments keeps overlapping ones from counting twice. A speaker
        // with chunks but no segments gets an empty list, and so no clean speech.
        clean[chunk.speakerId] = subtract(own == speech.end() ? Intervals{} : merged(own->second), merged(others));
    }

    std::map<std::string, std::vector<Intervals>> chunkIntervals;
    std::map<std::string, std::vector<Entry>> entries;
    for (const auto& chunk : chunks) {
        if (chunk.speakerId.empty()) continue;
        const auto& values = chunk.embedding256;
        // Tested ahead of validateEmbedding so that chunks with NaN or infinite values are passed
        // over without a log line each.
        if (!std::all_of(values.begin(), values.end(), [](float value) { return std::isfinite(value); })) continue;
        if (!validateEmbedding(values, 0.1f)) continue;
        Intervals within;
        for (const auto& [start, end] : clean[chunk.speakerId]) {
            const Interval clipped{std::max(chunk.startTimeSeconds, start), std::min(chunk.endTimeSeconds, end)};
            if (clipped.first < clipped.second) within.push_back(clipped);
        }
        // The slot is taken before the minimum is tested, so a chunk with too little clean speech
        // still shares its seconds and counts towards the speaker's total, though its embedding is
        // not used.
        auto& lists = chunkIntervals[chunk.speakerId];
        const std::size_t slot = lists.size();
        double cleanSeconds = 0;
        for (const auto& [start, end] : within) cleanSeconds += end - start;
        lists.push_back(std::move(within));
        if (cleanSeconds < minChunkCleanSpeech) continue;
        entries[chunk.speakerId].push_back({VDSPOperations::l2Normalize(values), slot});
    }

    for (const auto& [speakerId, speakerEntries] : entries) {
        const std::size_t dimension = speakerEntries.front().embedding.size();
        if (std::any_of(speakerEntries.begin(), speakerEntries.end(),
                        [&](const Entry& entry) { return entry.embedding.size() != dimension; })) {
            logger().warning("Mixed embedding sizes for speaker " + speakerId + "; skipping");
            continue;
        }
        const auto selected = selectEntries(speakerEntries, maxDistanceToMedoid);
        // The minimum applies to the entries left after outliers are dropped, not to the chunks
        // the speaker started with.
        if (!selected || std::ssize(*selected) < minChunks) continue;
        const std::vector<float> weights = sharedWeights(chunkIntervals[speakerId]);
        float total = 0, chosen = 0;
        for (float weight : weights) total += weight;
        for (std::size_t index : *selected) chosen += weights[speakerEntries[index].slot];
        // The total includes short chunks and outliers, so the consensus is the share of clean
        // speech behind the kept entries. Weights 6, 3 and 1 with the last one rejected give 9 of
        // 10, which passes a minConsensus of 0.8 but not 0.95.
        if (double(chosen) < minTotalCleanSpeech || double(chosen) < minConsensus * double(total)) continue;
        std::vector<std::vector<float>> vectors;
        std::vector<float> vectorWeights;
        for (std::size_t index : *selected) {
            vectors.push_back(speakerEntries[index].embedding);
            vectorWeights.push_back(weights[speakerEntries[index].slot]);
        }
        embeddings[speakerId] = VDSPOperations::l2Normalize(weightedSum(vectors, vectorWeights, dimension));
    }
    return embeddings;
}

}  // namespace sonavel::SpeakerUtilities
