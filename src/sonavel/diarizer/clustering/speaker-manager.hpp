#pragma once
// The speaker database of the chunked diarizer, held in the process: it attributes each
// local speaker's embedding to a known speaker or founds a new one, and lets its owner load,
// upsert, merge, remove and protect speakers. Nothing fails: problems are logged under
// "SpeakerManager" and leave the database as it was.
//
// The table keeps insertion order, so tie-breaks and listings are reproducible. A plain
// value without a lock: its owner serialises every call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/diarizer/clustering/speaker-types.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // The speakers in insertion order, each under its own id.
    std::vector<Speaker> speakerDatabase;
    float speakerThreshold;  // cosine distance below which an embedding joins a speaker
    float embeddingThreshold;  // cosine distance below which a joined embedding refines it
    float minSpeechDuration;  // seconds an unmatched embedding needs to found a speaker
    float minEmbeddingUpdateDuration;  // seconds; kept for the owner

    // The joined or new speaker, or none. A 256-value embedding only.
    std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

    struct Match {
        std::optional<std::string> id;
        float distance;
    };
    // The nearest speaker at a distance of at most the threshold.
    Match findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    struct Candidate {
        std::string id;
        float distance;
        bool operator==(const Candidate&) const = default;
    };
    // Every speaker within the threshold, nearest first (ties in table order).
    std::vector<Candidate> findMatchingSpeakers(std::span<const float> embedding,
                                                std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt, bool isPermanent);

    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergePair&) const = default;
    };
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                              bool excludeIfBothPermanent = true) const;
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);

    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void reset(bool keepIfPermanent = false);

    bool hasSpeaker(const std::string& id) const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::vector<Speaker> getAllSpeakers() const { return speakerDatabase; }
    std::vector<Speaker> getSpeakerList() const { return speakerDatabase; }
    std::size_t speakerCount() const { return speakerDatabase.size(); }
    std::vector<std::string> speakerIds() const;  // sorted as text
    std::vector<std::string> permanentSpeakerIds() const;  // sorted as text

    // Moves one raw embedding between two speakers; main embeddings are not recomputed.
    // The same speaker on both sides changes nothing and answers false.
    bool reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to);
    std::vector<std::string> getCurrentSpeakerNames() const;

    struct GlobalStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        std::int64_t speakersWithHistory;
        bool operator==(const GlobalStats&) const = default;
    };
    GlobalStats getGlobalSpeakerStats() const;

    // The number the next created speaker gets; none once the largest 64-bit id is taken.
    std::optional<std::int64_t> nextSpeakerId() const { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

private:
    std::vector<Speaker>::iterator find(const std::string& id);
    std::vector<Speaker>::const_iterator find(const std::string& id) const;
    Match findClosestSpeaker(std::span<const float> embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    // Raises the counters past a numeric id.
    void noteIdInUse(const std::string& id);
    // Recomputes the counters from the speakers held.
    void recountIds();

    AppLogger logger_{"SpeakerManager"};
    std::optional<std::int64_t> nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonavel
