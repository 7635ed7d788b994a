/*
 * Keeps a list of known speakers and matches voice embeddings against it by cosine distance.
 * assignSpeaker() is the main path: it scans for the closest speaker, then either updates that one
 * or appends a new one under the next free number. The other methods load, look up, merge, remove
 * or protect entries of the same list, speakerDatabase. The counters highestSpeakerId_ and
 * nextSpeakerId_ must stay in step with it: inserting raises them, removing and merging leave them
 * alone, and reset() and initializeKnownSpeakers() recompute them from the list.
 */
#include "sonavel/diarizer/clustering/speaker-manager.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "sonavel/diarizer/clustering/speaker-operations.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/vdsp-operations.hpp"

namespace sonavel {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
// Compared against before adding 1 to an id, because signed overflow is undefined.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();

SpeakerTime now() { return std::chrono::system_clock::now(); }

std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

// A linear search that gives the first entry with this id, or end(). The iterator is good only
// until the list next grows or shrinks, so look the speaker up again after an insertion or
// removal.
std::vector<Speaker>::iterator SpeakerManager::find(const std::string& id) {
    return std::find_if(speakerDatabase.begin(), speakerDatabase.end(), [&](const Speaker& s) { return s.id == id; });
}

std::vector<Speaker>::const_iterator SpeakerManager::find(const std::string& id) const {
    return std::find_if(speakerDatabase.begin(), speakerDatabase.end(), [&](const Speaker& s) { return s.id == id; });
}

// Raises the counters past an id that came from outside, so that assignSpeaker() does not hand it
// out again. With 5 next, id "7" makes it 8 and id "3" leaves it at 5. Ids that are not numbers
// cannot collide with generated ones and are ignored.
void SpeakerManager::noteIdInUse(const std::string& id) {
    const auto value = parseInt64(id);
    if (!value) return;
    highestSpeakerId_ = std::max(highestSpeakerId_, *value);
    // No value means the numbers have run out; that state lasts until recountIds() runs.
    if (!nextSpeakerId_) return;
    nextSpeakerId_ = *value == largestId ? std::nullopt : std::optional(std::max(*nextSpeakerId_, *value + 1));
}

// Derives both counters from the speakers now held, so the next id can also go down: numbers of
// speakers removed earlier may be given out again. Ids "2" and "9" give 10; an empty list, or one
// without positive numbers, gives 1.
void SpeakerManager::recountIds() {
    highestSpeakerId_ = 0;
    for (const auto& speaker : speakerDatabase) {
        if (const auto value = parseInt64(speaker.id)) highestSpeakerId_ = std::max(highestSpeakerId_, *value);
    }
    nextSpeakerId_ = highestSpeakerId_ == largestId ? std::nullopt : std::optional(highestSpeakerId_ + 1);
}

// Returns a copy of the matched or newly created speaker, or nothing when the embedding has the
// wrong size, the speech is too short for a new speaker or the ids have run out. The two unnamed
// parameters have no effect.
std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration, float,
                                                     std::optional<float> threshold,
                                                     const std::optional<std::string>&) {
    if (embedding.size() != embeddingSize) {
        logger_.error(fmt::format("Invalid embedding size: {}", embedding.size()));
        return std::nullopt;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float limit = threshold.value_or(speakerThreshold);
    const Match closest = findClosestSpeaker(normalized);
    // The limit is exclusive here but inclusive in findSpeaker(): at a limit of 0.65, a distance
    // of exactly 0.65 does not match here, yet does there.
    if (closest.id && closest.distance < limit) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // Looked up again so that the caller's copy includes the update just made.
        return getSpeaker(*closest.id);
    }
    // Tested after matching, so a short segment can still be credited to a known speaker but
    // cannot create one. The negated form also turns away a NaN duration.
    if (!(minSpeechDuration <= speechDuration)) {
        logger_.debug("Audio segment too short (" + floatText(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    if (!nextSpeakerId_) {
        // Every id up to the largest is taken or passed; a new one would repeat one held.
        logger_.error(fmt::format("No speaker id left after {}; no new speaker created", highestSpeakerId_));
        return std::nullopt;
    }
    const std::int64_t number = *nextSpeakerId_;
    // The number is used up here and does not come back when the speaker is removed; only a
    // recount can free it.
    nextSpeakerId_ = number == largestId ? std::nullopt : std::optional(number + 1);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    const std::string id = std::to_string(number);
    Speaker speaker(normalized, {.id = id, .name = "Speaker " + id, .duration = speechDuration});
    // The first embedding goes into the history before the speaker is stored, so the stored entry
    // and the returned copy both have it.
    speaker.addRawEmbedding(RawEmbedding(platform::Uuid::random(), normalized, now()));
    speakerDatabase.push_back(speaker);
    logger_.info("Created new speaker " + id + " (distance to closest: " + floatText(closest.distance) + ")");
    return speaker;
}

// Returns no id and an infinite distance when the list is empty. The strict comparison keeps the
// earlier speaker on a tie and passes over a NaN distance.
SpeakerManager::Match SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
    Match best{std::nullopt, infinity};
    for (const auto& speaker : speakerDatabase) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {speaker.id, distance};
    }
    return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    const auto speaker = find(speakerId);
    if (speaker == speakerDatabase.end()) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    // A second limit decides how much a match may change. With a speaker limit of 0.65 and an
    // embedding limit of 0.45, a distance of 0.3 goes on to adjust the speaker's embedding, while
    // 0.5 adds to the duration and refreshes the time but leaves the voice profile alone, so
    // doubtful matches do not make it drift.
    if (distance < embeddingThreshold) {
        if (!passesMagnitudeFloor(embedding)) return;
        speaker->updateMainEmbedding(duration, embedding, platform::Uuid::random(), 0.9f);
        return;
    }
    speaker->duration += duration;
    speaker->updatedAt = now();
}

// Looks up without changing anything. On a miss the distance is infinity rather than that of the
// nearest speaker, so a caller cannot read from it how close the miss was.
SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                  std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    const Match closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= limit) return closest;
    return {std::nullopt, infinity};
}

std::vector<SpeakerManager::Candidate> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                            std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<Candidate> matches;
    for (const auto& speaker : speakerDatabase) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= limit) matches.push_back({speaker.id, distance});
    }
    // A stable sort puts the nearest first and leaves equal distances in list order, so the first
    // result agrees with findClosestSpeaker() on ties.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& speaker : speakerDatabase) {
        if (predicate(speaker)) ids.push_back(speaker.id);
    }
    return ids;
}

// Loads speakers in the given order; the mode decides what happens when an id is already held.
// Duplicates inside the input count too: the first is inserted and a later one is skipped, merged
// or written over it. Entries whose embedding has the wrong size are dropped with a warning and
// the rest still load.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    using Mode = SpeakerInitializationMode;
    if (mode == Mode::reset) reset(preserveIfPermanent);
    for (const auto& speaker : speakers) {
        if (speaker.currentEmbedding.size() != embeddingSize) {
            logger_.warning(fmt::format("Skipping speaker {} - invalid embedding size: {}", speaker.id,
                                        speaker.currentEmbedding.size()));
            continue;
        }
        // Searched afresh on each pass, because the push_back below can move the list and
        // invalidate an earlier iterator.
        const auto held = find(speaker.id);
        bool taken = true;
        if (held == speakerDatabase.end()) {
            speakerDatabase.push_back(speaker);
        } else {
            // The flag of the held speaker counts here, not that of the incoming one.
            const bool isProtected = held->isPermanent && preserveIfPermanent;
            switch (mode) {
                case Mode::skip:
                    logger_.warning("Speaker " + speaker.id + " is already initialized. Skipping new speaker.");
                    taken = false;
                    break;
                case Mode::merge:
                    if (isProtected) {
                        logger_.warning("Failed to merge Speaker " + speaker.id + " into Speaker " + held->id +
                                        " because the existing speaker is permanent. Skipping");
                        taken = false;
                    } else {
                        logger_.warning("Speaker " + speaker.id + " is already initialized. Merging with old speaker.");
                        held->mergeWith(speaker, speaker.name);
                    }
                    break;
                case Mode::overwrite:
                // After a reset, an id can still be held by a permanent speaker that was kept or
                // by an earlier entry of this input, so reset shares the overwrite rules.
                // Overwriting replaces the whole record, its permanent flag included.
                case Mode::reset:
                    if (isProtected) {
                        logger_.warning("Failed to overwrite Speaker " + speaker.id + " because it is permanent. Skipping");
                        taken = false;
                    } else {
                        logger_.warning("Speaker " + speaker.id + " is already initialized. Overwriting old speaker.");
                        *held = speaker;
                    }
                    break;
            }
        }
        if (taken) {
            logger_.info(fmt::format("Initialized known speaker: {} with {} raw embeddings", speaker.id,
                                     speaker.rawEmbeddings.size()));
        }
    }
    // One recount at the end covers every mode, including the speakers that were held before the
    // call.
    recountIds();
    logger_.info(fmt::format("Initialized with {} known speakers, next ID will be: {}", speakerDatabase.size(),
                             nextSpeakerId_ ? std::to_string(*nextSpeakerId_) : std::string("none")));
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

// Inserts a speaker under an unknown id, or replaces the data of the one held. Absent optional
// values mean different things in the two cases: an insertion fills them in, with the id as name
// and the current time for dates, while an update keeps the held name but still refreshes
// updatedAt.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
    // Read once, so a new speaker without given dates gets equal creation and update times.
    const SpeakerTime start = now();
    const auto held = find(id);
    if (held == speakerDatabase.end()) {
        Speaker speaker(currentEmbedding, {.id = id, .name = name.value_or(id), .duration = duration, .createdAt = createdAt.value_or(start), .updatedAt = updatedAt.value_or(start), .isPermanent = isPermanent});
        speaker.updateCount = updateCount;
        speaker.rawEmbeddings = rawEmbeddings;
        speakerDatabase.push_back(std::move(speaker));
        noteIdInUse(id);
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    held->currentEmbedding = currentEmbedding;
    held->duration = duration;
    held->rawEmbeddings = rawEmbeddings;
    held->updateCount = updateCount;
    held->updatedAt = updatedAt.value_or(start);
    if (name) held->name = *name;
    // An update can set the flag but not clear it; revokePermanence() does that. The held
    // createdAt also stays, even when the caller passes another.
    if (isPermanent) held->isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
}

// Compares each unordered pair once, which grows with the square of the list: 4 speakers give 6
// comparisons. Pairs may overlap, as with A-B and B-C, so after one merge another pair can name a
// speaker that is gone; mergeSpeaker() then returns without doing anything.
std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                          bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<MergePair> pairs;
    for (std::size_t i = 0; i < speakerDatabase.size(); ++i) {
        for (std::size_t j = i + 1; j < speakerDatabase.size(); ++j) {
            const Speaker& a = speakerDatabase[i];
            const Speaker& b = speakerDatabase[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
                // When just one of the two is permanent, its id comes second, the place of the
                // destination in mergeSpeaker(), so that it survives. If neither is, the earlier
                // speaker comes second.
                pairs.push_back(b.isPermanent ? MergePair{a.id, b.id} : MergePair{b.id, a.id});
            }
        }
    }
    return pairs;
}

// Folds the source into the destination and drops the source. Equal ids return at once, since the
// speaker would otherwise be merged with itself and then erased. The permanent check covers the
// source alone, as the destination stays in the list.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (source == destination) return;
    const auto from = find(source);
    const auto into = find(destination);
    if (from == speakerDatabase.end() || into == speakerDatabase.end()) return;
    if (stopIfPermanent && from->isPermanent) return;
    // Must come before the erase, which invalidates both iterators.
    into->mergeWith(*from, mergedName);
    speakerDatabase.erase(from);
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto held = find(id);
    if (held == speakerDatabase.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    if (keepIfPermanent && held->isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    speakerDatabase.erase(held);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent) {
    std::erase_if(speakerDatabase, [&](const Speaker& speaker) {
        // A speaker updated exactly at the cutoff stays, as only strictly older ones go.
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + speaker.id + " due to inactivity");
        return true;
    });
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // Converts fractional seconds to the clock's own tick: 90.5 removes speakers last updated more
    // than 90.5 seconds ago. A negative value puts the cutoff in the future.
    const auto age = std::chrono::duration_cast<SpeakerTime::duration>(std::chrono::duration<double>(seconds));
    removeSpeakersInactive(now() - age, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    std::erase_if(speakerDatabase, [&](const Speaker& speaker) {
        // The predicate runs before the permanent check, so it also sees speakers that will be
        // kept.
        if (!predicate(speaker) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + speaker.id + " based on predicate");
        return true;
    });
}

// The flag protects a speaker only in calls that ask for it through their keep, stop or preserve
// argument; a removal without that argument set still drops the speaker.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto held = find(id);
    if (held == speakerDatabase.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    held->isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto held = find(id);
    if (held == speakerDatabase.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    held->isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& speaker : speakerDatabase) speaker.isPermanent = false;
}

// Numbering restarts from what is left: at 1 after a full clear, or at 8 when a permanent speaker
// "7" is the highest one kept.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent) {
        std::erase_if(speakerDatabase, [](const Speaker& speaker) { return !speaker.isPermanent; });
    } else {
        speakerDatabase.clear();
    }
    recountIds();
    logger_.info("Speaker database reset");
}

bool SpeakerManager::hasSpeaker(const std::string& id) const { return find(id) != speakerDatabase.end(); }

// Returns a copy, so changing it does not alter the list; use upsertSpeaker() to write changes
// back.
std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto held = find(id);
    if (held == speakerDatabase.end()) return std::nullopt;
    return *held;
}

// The order is that of text, not of numbers: "10" comes before "2".
std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& speaker : speakerDatabase) ids.push_back(speaker.id);
    return sorted(std::move(ids));
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return sorted(findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; }));
}

// Moves one history entry to the end of another speaker's history. The embeddings, durations and
// update counts of both speakers stay as they were. Returns false, with nothing changed, when a
// speaker or the segment is not found or both ids name the same speaker.
bool SpeakerManager::reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to) {
    const auto source = find(from);
    const auto target = find(to);
    if (source == speakerDatabase.end() || target == speakerDatabase.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId.text() + " not found in speaker " + from);
        return false;
    }
    if (source == target) {
        // Moving an entry onto its own speaker would list it twice.
        logger_.info("Segment " + segmentId.text() + " is already in speaker " + to);
        return false;
    }
    // Copied out first, because erasing invalidates the entry.
    const RawEmbedding moved = *entry;
    history.erase(entry);
    target->rawEmbeddings.push_back(moved);
    logger_.info("Reassigned segment " + segmentId.text() + " from " + from + " to " + to);
    return true;
}

// The strings are the sorted ids, not the speakers' name fields.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // Returns early because the average below divides by the number of speakers.
    if (speakerDatabase.empty()) return {0, 0, 0, 0};
    const auto total = static_cast<std::int64_t>(speakerDatabase.size());
    float totalDuration = 0;
    std::int64_t updates = 0;
    std::int64_t withHistory = 0;
    for (const auto& speaker : speakerDatabase) {
        totalDuration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    // Ten updates per speaker count as full confidence: 12 updates over 3 speakers give 4 / 10 =
    // 0.4, and 30 over 2 give 1.5, which is logged as it is but returned as 1.
    const float average = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
    logger_.info(fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.2f}, With history: {}",
                             total, totalDuration, average, withHistory));
    return {total, totalDuration, std::min(average, 1.0f), withHistory};
}

}  // namespace sonavel
