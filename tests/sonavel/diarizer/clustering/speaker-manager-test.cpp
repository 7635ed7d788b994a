/*
 * Checks a speaker database held in memory: how it matches, creates, loads, merges and removes
 * speakers, how it numbers them, and what it logs on the way. The tests build their own databases
 * and feed them synthetic vectors of 256 values whose cosine distances are known by construction:
 * 0 on the same axis, 1 on different ones. Results are read back through getSpeaker, the id lists
 * and the id counters. The log is compared as exact text, so clearLog drops the messages of the
 * set-up before the steps that are checked.
 */
#include "sonavel/diarizer/clustering/speaker-manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/log-capture.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using platform::Uuid;
using Mode = SpeakerInitializationMode;

// A unit vector of 256 values at the given cosine distance from the first axis.
std::vector<float> atDistance(float distance, std::size_t otherAxis = 1) {
    std::vector<float> values(256, 0.0f);
    // With similarity s on the first axis and sqrt(1 - s * s) on the other, the squares add up to
    // 1 and the product with axis 0 is s. A distance of 0.3 gives 0.7 and about 0.714. The
    // distance must lie in 0 to 2, or the root is taken of a negative number, and otherAxis must
    // not be 0, which would overwrite s.
    const double similarity = 1.0 - distance;
    values[0] = static_cast<float>(similarity);
    values[otherAxis] = static_cast<float>(std::sqrt(1.0 - similarity * similarity));
    return values;
}

std::vector<float> axis(std::size_t index) {
    std::vector<float> values(256, 0.0f);
    values[index] = 1.0f;
    return values;
}

// The database the diarizer manager builds with its default clustering threshold 0.7.
SpeakerManager defaultDatabase() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// The main embedding and the single history entry are the same axis, so the size of the history
// later shows whether a speaker was kept (1), merged (2) or emptied (0). An empty name falls back
// to the id.
Speaker known(const std::string& id, std::size_t hot, bool permanent = false, const std::string& name = "") {
    Speaker speaker(axis(hot), {.id = id, .name = name.empty() ? id : name, .isPermanent = permanent});
    speaker.rawEmbeddings.push_back(RawEmbedding(Uuid::random(), axis(hot), std::chrono::system_clock::now()));
    return speaker;
}

// GoogleTest makes a new fixture object for each test, so no test sees the messages of another.
// log() asks for one category, so lines logged under another name, such as SpeakerUtilities, stay
// out of the comparisons.
class SpeakerManagerTest : public ::testing::Test {
protected:
    std::vector<std::string> log() const { return capture_.messages("SpeakerManager"); }
    void clearLog() { capture_.clear(); }

    testsupport::LogCapture capture_;
};

TEST_F(SpeakerManagerTest, TheFirstAssignmentCreatesSpeakerOne) {
    auto database = defaultDatabase();
    const auto created = database.assignSpeaker(axis(0), 2.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "1");
    EXPECT_EQ(created->name, "Speaker 1");
    EXPECT_EQ(created->rawEmbeddings.size(), 1u);
    EXPECT_EQ(created->duration, 2.0f);
    EXPECT_EQ(database.nextSpeakerId(), 2);
    // With no speaker held there is nothing to measure against, so the closest distance stays
    // infinite; the second creation below measures 1.0 against speaker 1.
    EXPECT_EQ(log(), (std::vector<std::string>{"Created new speaker 1 (distance to closest: inf)"}));

    clearLog();
    // A refused call spends no number: the wrongly sized vector between the two creations still
    // leaves 2 for the next speaker.
    EXPECT_FALSE(database.assignSpeaker(std::vector<float>(255, 1.0f), 2.0f));
    EXPECT_EQ(log(), (std::vector<std::string>{"Invalid embedding size: 255"}));
    const auto second = database.assignSpeaker(axis(5), 2.0f);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "2");
    EXPECT_EQ(log().back(), "Created new speaker 2 (distance to closest: 1.0)");
}

TEST_F(SpeakerManagerTest, ThresholdsAreStrictForJoiningAndRefining) {
    // Distances from the exact floats the vectors give, so that the boundaries are exact.
    struct Case {
        const char* name;
        float distanceToSpeaker;  // the cosine distance the database will measure
        float speechDuration;
        bool joins;  // the returned speaker is speaker 1
        bool refines;  // speaker 1's history grew
        bool created;  // a speaker 2 exists
    };
    const Case cases[] = {
        {"close: refines", 0.3f, 2.0f, true, true, false},
        {"between the thresholds: only credits", 0.7f, 2.0f, true, false, false},
        {"far with enough speech: creates", 1.0f, 1.0f, false, false, true},
        {"far with too little speech: nothing", 1.0f, 0.999f, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto database = defaultDatabase();
        database.assignSpeaker(axis(0), 5.0f);
        const auto embedding = atDistance(c.distanceToSpeaker);
        const auto result = database.assignSpeaker(embedding, c.speechDuration);
        const auto speaker = *database.getSpeaker("1");
        EXPECT_EQ(result && result->id == "1", c.joins);
        EXPECT_EQ(speaker.rawEmbeddings.size() == 2, c.refines);
        EXPECT_EQ(database.hasSpeaker("2"), c.created);
        if (c.joins) {
            EXPECT_EQ(speaker.duration, 5.0f + c.speechDuration);
        }
        EXPECT_EQ(speaker.updateCount, c.refines ? 2 : 1);
    }

    // Exactly at a threshold: four halves are a unit vector at distance 0.5 exactly.
    auto database = defaultDatabase();
    database.assignSpeaker(axis(0), 5.0f);
    std::vector<float> embedding(256, 0.0f);
    std::fill_n(embedding.begin(), 4, 0.5f);
    const float measured = 0.5f;
    // Everything below rests on this distance being exactly 0.5: the four squares of 0.25 add up
    // to 1, and the product with axis 0 is 0.5. ASSERT stops the test if rounding ever moves it,
    // as the boundary checks would then mean nothing.
    ASSERT_EQ(database.findMatchingSpeakers(embedding, 2.0f).front().distance, measured);

    database.embeddingThreshold = measured;
    database.assignSpeaker(embedding, 1.0f, 1.0f, measured + 0.1f);
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 1u);  // at the refinement threshold: credit only
    EXPECT_EQ(database.getSpeaker("1")->duration, 6.0f);

    database.speakerThreshold = measured;
    clearLog();
    // The short 0.5 s matters: from 1 s on, the failed join would create speaker 2, and the
    // lookups below would find it as well.
    EXPECT_FALSE(database.assignSpeaker(embedding, 0.5f));  // at the join threshold: no join, too short to create
    EXPECT_EQ(log(), (std::vector<std::string>{"Audio segment too short (0.5s) to create new speaker"}));
    const auto found = database.findSpeaker(embedding);  // lookups accept the threshold itself
    EXPECT_EQ(found.id, "1");
    EXPECT_EQ(found.distance, measured);
    EXPECT_EQ(database.findMatchingSpeakers(embedding).size(), 1u);
    // nextafter gives the largest float below 0.5, the tightest limit that must refuse this
    // speaker.
    EXPECT_FALSE(database.findSpeaker(embedding, std::nextafter(measured, 0.0f)).id);
}

TEST_F(SpeakerManagerTest, WeakOrZeroEmbeddings) {
    auto database = defaultDatabase();
    // Zeros never match; with enough speech they found a speaker whose history stays empty.
    const auto zero = database.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->rawEmbeddings.empty());
    EXPECT_EQ(zero->currentEmbedding, std::vector<float>(256, 0.0f));
    // Speaker 1 holds the very same zeros, yet the second call creates speaker 2: a vector without
    // length has no distance to compare.
    EXPECT_EQ(database.assignSpeaker(std::vector<float>(256, 0.0f), 2.0f)->id, "2");
}

TEST_F(SpeakerManagerTest, TiesGoToTheSpeakerInsertedFirst) {
    auto database = defaultDatabase();
    // The ids go in against alphabetical order, so a lookup that settled ties by id would return
    // "a" and fail here.
    database.upsertSpeaker(known("b", 1));
    database.upsertSpeaker(known("a", 2));
    std::vector<float> between(256, 0.0f);
    // Equal parts on axes 1 and 2 give a unit vector at distance 1 - 0.707, about 0.293, from both
    // speakers.
    between[1] = between[2] = std::sqrt(0.5f);
    EXPECT_EQ(database.findSpeaker(between, 1.0f).id, "b");
    const auto matches = database.findMatchingSpeakers(between, 1.0f);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].id, "b");
    EXPECT_EQ(matches[1].id, "a");
    EXPECT_EQ(database.assignSpeaker(between, 1.0f, 1.0f, 1.0f)->id, "b");
}

// An id that reads as a positive number moves the counter past it, with a leading plus or zeros
// allowed: "007" is 7, so the next speaker is 8. Text and negative numbers leave the counter at 1.
TEST_F(SpeakerManagerTest, UpsertedIdsMoveTheCounters) {
    struct Case {
        const char* id;
        std::int64_t nextCreated;
    };
    const Case cases[] = {{"42", 43}, {"+7", 8}, {"007", 8}, {"alice", 1}, {"-3", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto database = defaultDatabase();
        clearLog();
        database.upsertSpeaker(known(c.id, 3));
        EXPECT_EQ(log(), (std::vector<std::string>{std::string("Inserted new speaker: ") + c.id}));
        EXPECT_EQ(database.assignSpeaker(axis(0), 2.0f)->id, std::to_string(c.nextCreated));
    }
}

// The id is the largest signed 64-bit number, so the next one cannot be formed without overflow;
// nextSpeakerId is then empty rather than wrapped.
TEST_F(SpeakerManagerTest, TheLargestIdLeavesNoRoomAndIsNeverIssuedTwice) {
    auto database = defaultDatabase();
    database.upsertSpeaker(known("9223372036854775807", 3));
    EXPECT_EQ(database.highestSpeakerId(), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(database.nextSpeakerId());
    clearLog();
    EXPECT_FALSE(database.assignSpeaker(axis(0), 2.0f));
    EXPECT_EQ(database.speakerCount(), 1u);
    EXPECT_EQ(log(), (std::vector<std::string>{"No speaker id left after 9223372036854775807; no new speaker created"}));

    // The last number is issued once, then none.
    auto last = defaultDatabase();
    last.upsertSpeaker(known("9223372036854775806", 3));
    EXPECT_EQ(last.assignSpeaker(axis(0), 2.0f)->id, "9223372036854775807");
    EXPECT_FALSE(last.assignSpeaker(axis(1), 2.0f));
    // Loading an empty list recounts the ids from the speakers held. The one with the largest id
    // is still there, so the recount must not free a number.
    last.initializeKnownSpeakers({}, Mode::skip, true);
    EXPECT_FALSE(last.nextSpeakerId());
}

TEST_F(SpeakerManagerTest, UpsertOfAHeldSpeaker) {
    auto database = defaultDatabase();
    database.upsertSpeaker(known("1", 0, true, "Ann"));
    const std::vector<float> raw(256, 2.0f);  // stored as given on update
    clearLog();
    // Passing false for permanence does not take it away; revokePermanence does that. The empty
    // history does replace the held entry, nullopt keeps the name, and the update count becomes
    // the given 7.
    database.upsertSpeaker("1", std::nullopt, raw, 9.0f, {}, 7, std::nullopt, std::nullopt, false);
    const auto speaker = *database.getSpeaker("1");
    EXPECT_TRUE(speaker.isPermanent);
    EXPECT_EQ(speaker.name, "Ann");
    EXPECT_EQ(speaker.currentEmbedding, raw);
    EXPECT_EQ(speaker.updateCount, 7);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"Updated existing speaker: 1"}));
    database.upsertSpeaker("2", std::nullopt, raw, 1.0f, {}, 1, std::nullopt, std::nullopt, false);
    // The vector has length sqrt(256 * 4) = 32, so each 2.0 becomes 2 / 32 = 1 / 16.
    EXPECT_NEAR(database.getSpeaker("2")->currentEmbedding[0], 1.0f / 16.0f, 1e-7);  // an insert normalises
    EXPECT_EQ(database.getSpeaker("2")->name, "2");
}

// Speakers 1 and 2 are held, 1 and 4 are loaded, so speaker 1 is the conflict each row settles. A
// history of 2 entries is the mark of a merge, and the name shows which side won.
TEST_F(SpeakerManagerTest, LoadModesAgainstPermanence) {
    struct Case {
        Mode mode;
        bool heldPermanent;
        bool preserve;
        const char* expectedName;  // of speaker 1 afterwards
        std::size_t expectedHistory;
        std::vector<std::string> expectedLog;
    };
    const std::string initialized = "Initialized known speaker: 1 with 1 raw embeddings";
    // A skipped or refused speaker gets no Initialized line of its own. The closing count covers
    // the speakers held afterwards, not those loaded: 1, 2 and 4 make 3, while a reset has dropped
    // speaker 2 and leaves 2. With preserve set, a permanent speaker 1 survives the reset and the
    // loaded one is then refused.
    const Case cases[] = {
        {Mode::skip, false, true, "Held", 1,
         {"Speaker 1 is already initialized. Skipping new speaker.", "Initialized known speaker: 4 with 1 raw embeddings",
          "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::merge, false, true, "Listed", 2,
         {"Speaker 1 is already initialized. Merging with old speaker.", initialized,
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::merge, true, true, "Held", 1,
         {"Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. Skipping",
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::merge, true, false, "Listed", 2,
         {"Speaker 1 is already initialized. Merging with old speaker.", initialized,
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::overwrite, false, true, "Listed", 1,
         {"Speaker 1 is already initialized. Overwriting old speaker.", initialized,
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::overwrite, true, true, "Held", 1,
         {"Failed to overwrite Speaker 1 because it is permanent. Skipping",
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 3 known speakers, next ID will be: 5"}},
        {Mode::reset, true, true, "Held", 1,
         {"Speaker database reset", "Failed to overwrite Speaker 1 because it is permanent. Skipping",
          "Initialized known speaker: 4 with 1 raw embeddings", "Initialized with 2 known speakers, next ID will be: 5"}},
        {Mode::reset, true, false, "Listed", 1,
         {"Speaker database reset", initialized, "Initialized known speaker: 4 with 1 raw embeddings",
          "Initialized with 2 known speakers, next ID will be: 5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " permanent " << c.heldPermanent << " preserve " << c.preserve);
        auto database = defaultDatabase();
        database.upsertSpeaker(known("1", 0, c.heldPermanent, "Held"));
        database.upsertSpeaker(known("2", 1));
        clearLog();
        database.initializeKnownSpeakers({known("1", 2, false, "Listed"), known("4", 3)}, c.mode, c.preserve);
        const auto speaker = *database.getSpeaker("1");
        EXPECT_EQ(speaker.name, c.expectedName);
        EXPECT_EQ(speaker.rawEmbeddings.size(), c.expectedHistory);
        EXPECT_EQ(log(), c.expectedLog);
        EXPECT_EQ(database.nextSpeakerId(), 5);
    }
}

TEST_F(SpeakerManagerTest, LoadingChecksSizesAndRecountsFromWhatIsHeld) {
    auto database = defaultDatabase();
    // The five axes lie at distance 1 from each other, so each call creates a speaker, 1 to 5.
    for (int i = 0; i < 5; ++i) database.assignSpeaker(axis(std::size_t(i)), 2.0f);
    const auto before = *database.getSpeaker("1");
    Speaker wrong(std::vector<float>(10, 1.0f), {.id = "9"});
    clearLog();
    // Speaker 9 is refused for its 10 values, and so its id must not count: the next number is 6,
    // not 10.
    database.initializeKnownSpeakers({known("1", 9), wrong}, Mode::skip, true);
    EXPECT_EQ(database.getSpeaker("1")->currentEmbedding, before.currentEmbedding);
    EXPECT_FALSE(database.hasSpeaker("9"));
    EXPECT_EQ(log(), (std::vector<std::string>{"Speaker 1 is already initialized. Skipping new speaker.",
                                               "Skipping speaker 9 - invalid embedding size: 10",
                                               "Initialized with 5 known speakers, next ID will be: 6"}));
    EXPECT_EQ(database.assignSpeaker(axis(100), 2.0f)->id, "6");

    auto empty = defaultDatabase();
    empty.upsertSpeaker(known("12", 0));
    clearLog();
    // A reset without preserving, with nothing to load after it, brings the counters back to the
    // start: highest 0, next 1, although 12 was held before.
    empty.initializeKnownSpeakers({}, Mode::reset, false);
    EXPECT_EQ(empty.speakerCount(), 0u);
    EXPECT_EQ(empty.nextSpeakerId(), 1);
    EXPECT_EQ(empty.highestSpeakerId(), 0);
    EXPECT_EQ(log().back(), "Initialized with 0 known speakers, next ID will be: 1");

    // The same id twice in merge mode: the second is merged into the first and names it.
    auto twice = defaultDatabase();
    twice.initializeKnownSpeakers({known("7", 0, false, "First"), known("7", 1, false, "Second")}, Mode::merge, true);
    EXPECT_EQ(twice.speakerCount(), 1u);
    EXPECT_EQ(twice.getSpeaker("7")->name, "Second");
    EXPECT_EQ(twice.getSpeaker("7")->rawEmbeddings.size(), 2u);
}

// After the reset the counters come from the survivors alone: dropping 9 brings the highest id
// down to 3, and "alice" has no number to count. Dropped numbers can thus be issued again, unlike
// those of merged speakers.
TEST_F(SpeakerManagerTest, ResetKeepsPermanentSpeakersAndRecounts) {
    auto database = defaultDatabase();
    database.upsertSpeaker(known("3", 0, true));
    database.upsertSpeaker(known("alice", 1, true));
    database.upsertSpeaker(known("9", 2));
    database.reset(true);
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"3", "alice"}));
    EXPECT_EQ(database.highestSpeakerId(), 3);
    EXPECT_EQ(database.nextSpeakerId(), 4);
    database.reset(false);
    EXPECT_EQ(database.speakerCount(), 0u);
    EXPECT_EQ(database.nextSpeakerId(), 1);
}

// In a pair the first id is the one to be merged into the second, the argument order of
// mergeSpeaker. A permanent speaker therefore moves to the second place, and two permanent ones
// make no pair unless the permanence check is turned off with false.
TEST_F(SpeakerManagerTest, MergesAndPairSearch) {
    auto database = defaultDatabase();
    database.upsertSpeaker(known("1", 0));
    database.upsertSpeaker(known("2", 0));
    EXPECT_EQ(database.findMergeablePairs(), (std::vector<SpeakerManager::MergePair>{{"2", "1"}}));
    database.makeSpeakerPermanent("2");
    EXPECT_EQ(database.findMergeablePairs(), (std::vector<SpeakerManager::MergePair>{{"1", "2"}}));
    database.makeSpeakerPermanent("1");
    clearLog();
    EXPECT_TRUE(database.findMergeablePairs().empty());
    EXPECT_EQ(log(), (std::vector<std::string>{"findMergeablePairs: Skipping 1 and 2 as both are permanent"}));
    EXPECT_EQ(database.findMergeablePairs(std::nullopt, false).size(), 1u);

    clearLog();
    database.mergeSpeaker("1", "1");
    database.mergeSpeaker("2", "1");  // a permanent source stops the merge
    database.mergeSpeaker("2", "nobody");
    EXPECT_EQ(database.speakerCount(), 2u);
    EXPECT_TRUE(log().empty());
    // With false as the last argument the permanence of speaker 2 no longer stops the merge. The 2
    // history entries afterwards are one from each side.
    database.mergeSpeaker("2", "1", std::string("Both"), false);
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(database.getSpeaker("1")->name, "Both");
    EXPECT_EQ(database.getSpeaker("1")->updateCount, 2);
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 2u);
    // Merged-away ids are not issued again.
    EXPECT_EQ(database.nextSpeakerId(), 3);
}

TEST_F(SpeakerManagerTest, RemovalsAndPermanence) {
    const SpeakerTime cut = std::chrono::system_clock::now() - 1h;
    auto database = defaultDatabase();
    database.upsertSpeaker("old", std::nullopt, axis(0), 1, {}, 1, std::nullopt, cut - 1s, true);
    database.upsertSpeaker("equal", std::nullopt, axis(1), 1, {}, 1, std::nullopt, cut, false);
    database.upsertSpeaker("new", std::nullopt, axis(2), 1, {}, 1, std::nullopt, std::nullopt, false);
    clearLog();
    // Nothing goes: "old" lies before the cut but is shielded by its permanence, and "equal" lies
    // on the cut, which does not count as inactive.
    database.removeSpeakersInactive(cut, true);
    EXPECT_EQ(database.speakerCount(), 3u);
    database.removeSpeakersInactive(cut, false);
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"equal", "new"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"Removing speaker old due to inactivity"}));
    // This form takes an age in seconds: "equal" is an hour old, over the limit of 1800 s, while
    // "new" was given no time and still passes as recent.
    database.removeSpeakersInactive(1800.0, false);
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"new"}));

    clearLog();
    database.makeSpeakerPermanent("new");
    database.makeSpeakerPermanent("ghost");
    database.removeSpeaker("new");
    database.removeSpeaker("ghost");
    // The predicate accepts everyone, but permanent speakers are passed over without a log line;
    // the same call works once permanence is revoked.
    database.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(database.permanentSpeakerIds(), (std::vector<std::string>{"new"}));
    database.revokePermanence("new");
    database.revokePermanence("ghost");
    database.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(database.speakerCount(), 0u);
    EXPECT_EQ(log(), (std::vector<std::string>{"Marking speaker new as permanent.",
                                               "Failed to mark speaker ghost as permanent (speaker not found).",
                                               "Failed to remove speaker: new (Speaker is permanent)",
                                               "Failed to remove speaker: ghost (Speaker not found)",
                                               "Revoking permanence from speaker new.",
                                               "Failed to revoke permanence from speaker ghost (speaker not found).",
                                               "Removing speaker new based on predicate"}));
}

TEST_F(SpeakerManagerTest, ReassigningASegment) {
    auto database = defaultDatabase();
    database.upsertSpeaker(known("1", 0));
    database.upsertSpeaker(known("2", 1));
    const auto moved = database.getSpeaker("1")->rawEmbeddings.front();
    const auto missing = Uuid::random();
    clearLog();
    // An unknown speaker, an unknown segment and an equal source and target each fail with their
    // own message and leave the history whole.
    EXPECT_FALSE(database.reassignSegment(moved.segmentId, "1", "3"));
    EXPECT_FALSE(database.reassignSegment(missing, "1", "2"));
    EXPECT_FALSE(database.reassignSegment(moved.segmentId, "1", "1"));
    EXPECT_EQ(database.getSpeaker("1")->rawEmbeddings.size(), 1u);
    EXPECT_TRUE(database.reassignSegment(moved.segmentId, "1", "2"));
    EXPECT_TRUE(database.getSpeaker("1")->rawEmbeddings.empty());
    EXPECT_EQ(database.getSpeaker("2")->rawEmbeddings.back(), moved);
    EXPECT_EQ(database.getSpeaker("1")->currentEmbedding, axis(0));  // not recomputed
    EXPECT_EQ(log(), (std::vector<std::string>{"One or both speakers not found: from=1, to=3",
                                               "Segment " + missing.text() + " not found in speaker 1",
                                               "Segment " + moved.segmentId.text() + " is already in speaker 1",
                                               "Reassigned segment " + moved.segmentId.text() + " from 1 to 2"}));
}

TEST_F(SpeakerManagerTest, ListingsAndStatistics) {
    auto database = defaultDatabase();
    clearLog();
    EXPECT_EQ(database.getGlobalSpeakerStats(), (SpeakerManager::GlobalStats{0, 0, 0, 0}));
    EXPECT_TRUE(log().empty());
    // The update counts 2, 3 and 7 give an average of 4, and a tenth of that is the confidence
    // 0.4. The durations add up to 3 * 1.25 = 3.75, logged as 3.8. Ids are not sorted as numbers:
    // 10 stands before 2.
    for (const auto& [id, updates] : std::vector<std::pair<std::string, int>>{{"1", 2}, {"10", 3}, {"2", 7}}) {
        database.upsertSpeaker(id, std::nullopt, axis(0), 1.25f, {}, updates, std::nullopt, std::nullopt, false);
    }
    EXPECT_EQ(database.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(database.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
    EXPECT_EQ(database.getSpeakerList().front().id, "1");
    EXPECT_EQ(database.getSpeakerList().back().id, "2");
    clearLog();
    const auto stats = database.getGlobalSpeakerStats();
    EXPECT_EQ(stats.totalSpeakers, 3);
    EXPECT_EQ(stats.totalDuration, 3.75f);
    EXPECT_FLOAT_EQ(stats.averageConfidence, 0.4f);
    EXPECT_EQ(stats.speakersWithHistory, 0);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Global stats - Speakers: 3, Duration: 3.8s, Avg confidence: 0.40, With history: 0"}));

    auto busy = defaultDatabase();
    for (int i = 0; i < 4; ++i) busy.upsertSpeaker(known(std::to_string(i), 0));
    // 20 updates each would make a confidence of 2.0. The returned value is capped at 1.0, while
    // the log line shows it uncapped as 2.00.
    for (auto& speaker : busy.speakerDatabase) speaker.updateCount = 20;
    clearLog();
    EXPECT_EQ(busy.getGlobalSpeakerStats().averageConfidence, 1.0f);
    EXPECT_NE(log().back().find("Avg confidence: 2.00, With history: 4"), std::string::npos);
}

}  // namespace
}  // namespace sonavel
