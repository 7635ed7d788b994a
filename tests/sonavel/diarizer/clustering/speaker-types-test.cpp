/*
 * Exercises how a Speaker keeps its history of raw embeddings and the main embedding worked out
 * from it, how two speakers merge, and how a speaker becomes a SendableSpeaker or JSON and is read
 * back. Most vectors are one-hot, so an expected mean follows from how many entries lie along each
 * axis. Some tests go through addRawEmbedding, which applies the limit and recomputes the mean;
 * others write rawEmbeddings directly to set up a history without those effects.
 */
#include "sonavel/diarizer/clustering/speaker-types.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;
using platform::JsonValue;
using platform::Uuid;

// The result already has length 1, so normalising leaves it unchanged. hot must be below size,
// because the index is not checked.
std::vector<float> unit(std::size_t size, std::size_t hot) {
    std::vector<float> values(size, 0.0f);
    values[hot] = 1.0f;
    return values;
}

// Each call draws a fresh segment id, so entries with equal time and axis can still be told apart.
RawEmbedding entryAt(SpeakerTime time, std::size_t hot = 0, std::size_t size = 4) {
    return RawEmbedding(Uuid::random(), unit(size, hot), time);
}

// This is 2023-11-14T22:13:20Z, a whole second, so the milliseconds in the serialised texts are
// just those a test adds.
const SpeakerTime epoch = SpeakerTime{} + 1700000000s;

TEST(SpeakerTest, ANewSpeakerWithoutIdOrNameIsNamedByItsUuid) {
    const Speaker speaker({3.0f, 4.0f});
    // The fixed 4 and the [89AB] mark a random version 4 UUID; lowercase digits would fail.
    EXPECT_TRUE(std::regex_match(speaker.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_EQ(speaker.name, speaker.id);
    EXPECT_EQ(speaker.createdAt, speaker.updatedAt);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    // The constructor normalises: (3, 4) has length 5 and becomes (0.6, 0.8). The comparison is
    // exact, with no tolerance for rounding.
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
}

TEST(SpeakerTest, EmbeddingsAtOrBelowTheMagnitudeFloorChangeNothing) {
    // Duration and time start at known values, so an update that got through would show, for
    // example as a duration of 3.
    Speaker speaker(unit(2, 0), {.id = "1", .duration = 2.0f, .updatedAt = epoch});
    // 0.06² + 0.08² is 0.01 exactly in 32-bit floats.
    const std::vector<std::vector<float>> refused = {{0.0f, 0.0f}, {0.06f, 0.08f}, {std::nanf(""), 1.0f}};
    // The NaN case needs care: NaN compares false with everything, so a check that refuses only
    // magnitudes at or below the floor would let it in.
    for (const auto& embedding : refused) {
        speaker.updateMainEmbedding(1.0f, embedding, Uuid::random(), 0.9f);
        speaker.addRawEmbedding(RawEmbedding(Uuid::random(), {0.0f, 0.0f}, epoch));
    }
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.duration, 2.0f);
    EXPECT_EQ(speaker.updatedAt, epoch);
    EXPECT_EQ(speaker.updateCount, 1);
}

TEST(SpeakerTest, TheHistoryHoldsFiftyAndDropsItsFirstEntry) {
    Speaker speaker(unit(4, 0), {.id = "1"});
    for (int i = 0; i < 50; ++i) speaker.addRawEmbedding(entryAt(epoch + std::chrono::seconds(i)));
    const Uuid first = speaker.rawEmbeddings.front().segmentId;
    const Uuid second = speaker.rawEmbeddings[1].segmentId;
    // A refused entry must not cost a stored one, so the magnitude check has to come before the
    // full history drops its front.
    speaker.addRawEmbedding(RawEmbedding(Uuid::random(), {0.0f, 0.0f, 0.0f, 0.0f}, epoch));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, first);
    // The newcomer has the same time as the entry it pushes out. Position decides what goes, and
    // the history is not re-sorted by time, or second would not be at the front.
    speaker.addRawEmbedding(entryAt(epoch, 1));
    EXPECT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, second);
    // The mean of 49 entries along x and one along y, normalised.
    const float norm = std::sqrt(49.0f * 49.0f + 1.0f);
    // About 0.9998 and 0.0204. Had the first entry still counted, y would be 1/√2501, about
    // 0.0200, far outside the tolerance.
    EXPECT_NEAR(speaker.currentEmbedding[0], 49.0f / norm, 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], 1.0f / norm, 1e-6);
}

TEST(SpeakerTest, TheMainEmbeddingAveragesEntriesAsLongAsTheFirst) {
    Speaker speaker(unit(3, 2), {.id = "1"});
    // The length comes from the first entry, 256, not from the current embedding's 3. The 192-long
    // entry is skipped; if it counted, x would outweigh y two to one and come out near 0.894.
    speaker.rawEmbeddings = {entryAt(epoch, 0, 256), entryAt(epoch, 1, 256), entryAt(epoch, 0, 192)};
    speaker.recalculateMainEmbedding();
    ASSERT_EQ(speaker.currentEmbedding.size(), 256u);
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], std::sqrt(0.5f), 1e-6);

    // A shorter new embedding still joins the history but is not blended in.
    speaker.rawEmbeddings.pop_back();
    speaker.updateMainEmbedding(1.0f, unit(192, 5), Uuid::random(), 0.9f);
    EXPECT_EQ(speaker.rawEmbeddings.size(), 3u);
    EXPECT_NEAR(speaker.currentEmbedding[0], std::sqrt(0.5f), 1e-6);
    // Index 5 is where the short vector holds its 1, so any blending would show here.
    EXPECT_EQ(speaker.currentEmbedding[5], 0.0f);
    // The update is still counted, although the main embedding did not move.
    EXPECT_EQ(speaker.updateCount, 2);
}

TEST(SpeakerTest, UpdatesBlendTheRecomputedMeanWithTheNewest) {
    Speaker speaker(unit(2, 0), {.id = "1", .duration = 1.0f});
    speaker.addRawEmbedding(entryAt(epoch, 0, 2));
    speaker.updateMainEmbedding(2.5f, {0.0f, 3.0f}, Uuid::random(), 0.9f);
    // Mean of x and y is (1, 1)/√2; blended with 0.1 × y, then normalised.
    const float c = std::sqrt(0.5f);
    // The newest entry counts twice, once inside the mean and once in the blend, which gives about
    // (0.654, 0.757). Blending with the old main embedding (1, 0) instead would give about (0.994,
    // 0.110).
    const float x = 0.9f * c, y = 0.9f * c + 0.1f;
    const float norm = std::sqrt(x * x + y * y);
    EXPECT_NEAR(speaker.currentEmbedding[0], x / norm, 1e-6);
    EXPECT_NEAR(speaker.currentEmbedding[1], y / norm, 1e-6);
    EXPECT_EQ(speaker.duration, 3.5f);
    EXPECT_EQ(speaker.updateCount, 2);
    // The history stores the normalised vector, not the (0, 3) passed in.
    EXPECT_EQ(speaker.rawEmbeddings.back().embedding, (std::vector<float>{0.0f, 1.0f}));
}

TEST(SpeakerTest, RemovingEntries) {
    Speaker speaker(unit(2, 0), {.id = "1"});
    speaker.addRawEmbedding(entryAt(epoch, 1, 2));
    // A copy, because the entry is compared again after the history has been emptied.
    const auto before = speaker.rawEmbeddings;
    EXPECT_FALSE(speaker.removeRawEmbedding(Uuid::random()));
    EXPECT_EQ(speaker.rawEmbeddings, before);
    const auto removed = speaker.removeRawEmbedding(before.front().segmentId);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, before.front());
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.currentEmbedding, (std::vector<float>{0.0f, 1.0f}));  // the last value stays
}

TEST(SpeakerTest, MergesKeepTheNewestFiftyNewestFirst) {
    struct Case {
        int own;
        int other;
        std::size_t kept;
        bool sorted;
    };
    // The sums 80 and 60 exceed fifty, so those histories are sorted newest first and cut. 20 + 30
    // lands exactly on the limit and, like 20 + 20, keeps the plain order: own entries, then the
    // other's.
    const Case cases[] = {{50, 30, 50, true}, {20, 30, 50, false}, {20, 20, 40, false}, {30, 30, 50, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own << " + " << c.other);
        Speaker speaker(unit(4, 0), {.id = "1", .name = "A", .duration = 1.0f});
        Speaker other(unit(4, 1), {.id = "2", .name = "B", .duration = 2.0f});
        other.updateCount = 4;
        // Times interleave, so the newest come from both speakers; some times repeat.
        for (int i = 0; i < c.own; ++i) speaker.rawEmbeddings.push_back(entryAt(epoch + std::chrono::seconds(i), 0));
        for (int i = 0; i < c.other; ++i) other.rawEmbeddings.push_back(entryAt(epoch + std::chrono::seconds(i), 1));
        auto joined = speaker.rawEmbeddings;
        joined.insert(joined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());

        speaker.mergeWith(other, std::nullopt);
        ASSERT_EQ(speaker.rawEmbeddings.size(), c.kept);
        if (c.sorted) {
            // Equal times keep the speaker's own entry first, so the merge must be stable too. For
            // 30 + 30 the kept entries are seconds 29 down to 5 of both speakers, 25 each.
            std::stable_sort(joined.begin(), joined.end(), [](auto& a, auto& b) { return a.timestamp > b.timestamp; });
            joined.resize(c.kept);
        }
        EXPECT_EQ(speaker.rawEmbeddings, joined);
        EXPECT_EQ(speaker.name, "A");
        EXPECT_EQ(speaker.id, "1");
        EXPECT_EQ(speaker.duration, 3.0f);
        // The counts add up: the speaker's initial 1 and the other's 4.
        EXPECT_EQ(speaker.updateCount, 5);
    }
    Speaker speaker(unit(4, 0), {.id = "1", .name = "A"});
    speaker.mergeWith(Speaker(unit(4, 1)), std::string("Alice"));
    EXPECT_EQ(speaker.name, "Alice");
}

TEST(SendableSpeakerTest, DecimalIdsAndHashesOfOthers) {
    struct Case {
        const char* id;
        std::optional<std::int64_t> expected;  // none: a non-negative hash
    };
    // The whole string must be a decimal number that fits 64 bits; one past the maximum, a lone
    // sign or a trailing space falls back to the hash. Distinct ids can meet: "007" gives the same
    // number as "7" would.
    const Case cases[] = {{"42", 42}, {"+5", 5}, {"-12", -12}, {"007", 7},
                          {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
                          {"9223372036854775808", std::nullopt}, {"12a", std::nullopt}, {"speaker_1", std::nullopt},
                          {"", std::nullopt}, {"+", std::nullopt}, {"1 ", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const SendableSpeaker snapshot(Speaker(unit(2, 0), {.id = c.id, .name = "n"}));
        if (c.expected) {
            EXPECT_EQ(snapshot.id, *c.expected);
        } else {
            EXPECT_GE(snapshot.id, 0);
            // This speaker is not given the name "n", so the hash must not depend on the name.
            EXPECT_EQ(SendableSpeaker(Speaker(unit(2, 0), {.id = c.id})).id, snapshot.id);  // stable
        }
    }
    const SendableSpeaker a(7, "", 0, {}, epoch, epoch);
    const SendableSpeaker b(7, "Bob", 0, {}, epoch, epoch);
    EXPECT_EQ(a.label(), "Speaker #7");
    EXPECT_EQ(b.label(), "Bob");
    // Equality looks at the name while the hash gives the same value for both. That is allowed:
    // equal values must hash alike, but unequal ones may collide.
    EXPECT_FALSE(a == b);
    EXPECT_EQ(SendableSpeakerHash{}(a), SendableSpeakerHash{}(b));
}

TEST(SpeakerTest, SerialisedFormReadsBackUnchangedAndRequiresEveryKey) {
    Speaker speaker(unit(2, 0), {.id = "3", .name = "Carol", .duration = 1.5f, .createdAt = epoch + 250ms, .updatedAt = epoch + 1s, .isPermanent = true});
    speaker.rawEmbeddings.push_back(entryAt(epoch + 1500ms, 1, 2));
    speaker.rawEmbeddings.back().embedding = {3.0f, 4.0f};  // not normalised: read back as it is
    const JsonValue json = speaker.toJson();
    const std::string text = json.dump();
    EXPECT_NE(text.find("\"createdAt\":\"2023-11-14T22:13:20.250Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"timestamp\":\"2023-11-14T22:13:21.500Z\""), std::string::npos) << text;
    // Members are visited in stored order, so this fixes the order of the keys as well as their
    // names.
    std::vector<std::string> keys;
    for (const auto& member : json.asObject()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
                                              "updateCount", "rawEmbeddings", "isPermanent"}));

    const Speaker back = Speaker::fromJson(JsonValue::parse(text));
    EXPECT_EQ(back.toJson().dump(), text);
    EXPECT_EQ(back.rawEmbeddings, speaker.rawEmbeddings);
    EXPECT_EQ(back.createdAt, speaker.createdAt);

    // A missing key must throw and not be filled with a default, even for a flag or a list.
    for (const char* key : {"isPermanent", "rawEmbeddings", "id", "createdAt"}) {
        SCOPED_TRACE(key);
        JsonValue::Object without;
        for (const auto& member : json.asObject()) {
            if (member.first != key) without.push_back(member);
        }
        EXPECT_THROW(Speaker::fromJson(JsonValue::object(without)), platform::JsonError);
    }
    // One text lacks the fraction, one names 30 February and one has a space instead of the T.
    for (const char* time : {"2023-11-14T22:13:20Z", "2023-02-30T00:00:00.000Z", "2023-11-14 22:13:20.250Z"}) {
        SCOPED_TRACE(time);
        JsonValue::Object changed = json.asObject();
        for (auto& member : changed) {
            if (member.first == "updatedAt") member.second = JsonValue::string(time);
        }
        EXPECT_THROW(Speaker::fromJson(JsonValue::object(changed)), platform::JsonError);
    }
}

}  // namespace
}  // namespace sonavel
