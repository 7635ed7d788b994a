/*
 * Checks the vector maths and the rules by which speakers are matched, created, updated and
 * merged, as free functions without a database. Three kinds of reference are used: a numpy script
 * run as a child process for the arithmetic, small tables with expected log lines for the rules,
 * and a brute-force count over a time grid for the clean speech weights. The random vectors and
 * spans come from generators with a fixed seed. Where messages are compared, the capture is new or
 * cleared or just its last line is read, since it collects whatever was logged before.
 */
#include "sonavel/diarizer/clustering/speaker-operations.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/diarizer/diarizer-types.hpp"
#include "sonavel/shared/vdsp-operations.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace SpeakerUtilities;
using platform::JsonValue;
using platform::Uuid;

// The distance that stands for no comparison at all. It equals itself, so EXPECT_EQ works on it;
// nan does not and serves as input only.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> axis(std::size_t index, std::size_t size = 256) {
    std::vector<float> values(size, 0.0f);
    values[index] = 1.0f;
    return values;
}

// Floats widen to double without loss. The values must be finite, as JSON has no NaN or infinity;
// such inputs are tested in the tables further down instead.
JsonValue floats(const std::vector<float>& values) {
    JsonValue::Array array;
    for (float value : values) array.push_back(JsonValue::number(value));
    return JsonValue::array(std::move(array));
}

std::vector<std::string> utilityLog(const testsupport::LogCapture& capture) { return capture.messages("SpeakerUtilities"); }

// float32 numpy: the cosine distance (with its unit-norm shortcut), l2Normalize and the
// average of equal-length vectors.
constexpr const char* vectorOracle = R"PY(
import json, sys
import numpy as np
f = np.float32
def cosine(a, b):
    a = np.array(a, dtype=f); b = np.array(b, dtype=f)
    if a.size == 0 or a.size != b.size: return None
    sa = np.sum(a * a, dtype=f); sb = np.sum(b * b, dtype=f); dot = np.sum(a * b, dtype=f)
    if not (sa > 0) or not (sb > 0): return None
    if abs(sa - f(1)) <= f(0.001) and abs(sb - f(1)) <= f(0.001): sim = dot
    else: sim = dot / (np.sqrt(sa) * np.sqrt(sb))
    return 2.0 if sim <= -1 else float(f(1) - min(sim, f(1)))
def normalize(v):
    v = np.array(v, dtype=f)
    if v.size == 0: return []
    norm = np.sqrt(np.sum(v * v, dtype=f))
    return [float(x) for x in v * (f(1) / max(norm, f(1e-12)))]
def average(vs):
    if not vs or not vs[0]: return None
    same = [np.array(v, dtype=f) for v in vs if len(v) == len(vs[0])]
    return normalize(np.sum(same, axis=0, dtype=f) / f(len(same)))
jobs = json.load(sys.stdin)
out = {"cosine": [cosine(a, b) for a, b in jobs["pairs"]],
       "normalize": [normalize(v) for v in jobs["vectors"]],
       "average": [average(vs) for vs in jobs["lists"]]}
print(json.dumps(out))
)PY";

// All jobs go to one numpy run, which answers with three lists in the order of the input, so
// results are matched by index. A None in the script arrives as null and stands for an infinite
// distance or a missing average.
TEST(SpeakerUtilitiesTest, VectorMathsAgreesWithNumpy) {
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto randomVector = [&](std::size_t size, float scale) {
        std::vector<float> v(size);
        for (float& x : v) x = normal(generator) * scale;
        return v;
    };
    std::vector<std::pair<std::vector<float>, std::vector<float>>> pairs;
    std::vector<std::vector<float>> vectors;
    std::vector<std::vector<std::vector<float>>> lists;
    for (std::size_t size : {1u, 2u, 7u, 256u}) {
        for (float scale : {1e-3f, 1.0f, 40.0f}) {
            pairs.emplace_back(randomVector(size, scale), randomVector(size, scale));
            // Unit vectors take the shortcut; a vector and its negation sit at distance 2.
            const auto unit = VDSPOperations::l2Normalize(randomVector(size, 1.0f));
            pairs.emplace_back(unit, VDSPOperations::l2Normalize(randomVector(size, 1.0f)));
            std::vector<float> negated = unit;
            for (float& x : negated) x = -x;
            pairs.emplace_back(unit, negated);
            pairs.emplace_back(unit, unit);
            vectors.push_back(randomVector(size, scale));
            // The third vector is one value longer than the first and must be left out: the sum is
            // divided by 3, not 4.
            lists.push_back({randomVector(size, scale), randomVector(size, scale), randomVector(size + 1, scale),
                             randomVector(size, scale)});
        }
    }
    pairs.emplace_back(std::vector<float>{0, 0}, std::vector<float>{1, 0});
    pairs.emplace_back(std::vector<float>{}, std::vector<float>{});
    pairs.emplace_back(std::vector<float>{1, 2}, std::vector<float>{1, 2, 3});
    vectors.push_back({});
    vectors.push_back(std::vector<float>(8, 0.0f));
    // Its length 1e-20 is under the floor of 1e-12 that the division uses, so the value becomes
    // 1e-20 * 1e12 = 1e-8 and not 1.
    vectors.push_back({1e-20f, 0.0f});
    lists.push_back({});
    // The first vector sets the expected size. As it is empty there is no average, although a
    // usable vector follows.
    lists.push_back({{}, {1.0f}});

    JsonValue::Array pairJson, vectorJson, listJson;
    for (const auto& [a, b] : pairs) pairJson.push_back(JsonValue::array({floats(a), floats(b)}));
    for (const auto& v : vectors) vectorJson.push_back(floats(v));
    for (const auto& list : lists) {
        JsonValue::Array inner;
        for (const auto& v : list) inner.push_back(floats(v));
        listJson.push_back(JsonValue::array(std::move(inner)));
    }
    const std::string input = JsonValue::object({{"pairs", JsonValue::array(pairJson)},
                                                 {"vectors", JsonValue::array(vectorJson)},
                                                 {"lists", JsonValue::array(listJson)}})
                                  .dump();
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", vectorOracle}, input);
    // With a nonzero exit status the output is not worth parsing, so the test stops here and shows
    // what the script wrote to its error stream.
    ASSERT_EQ(result.status, 0) << result.error;
    const auto oracle = JsonValue::parse(result.output);

    testsupport::LogCapture capture;
    const auto& cosines = oracle.at("cosine").asArray();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "pair " << i);
        const float distance = cosineDistance(pairs[i].first, pairs[i].second);
        if (cosines[i].isNull()) {
            EXPECT_EQ(distance, inf);
        } else {
            // The tolerance allows for a different order of summing in 32-bit floats. The range is
            // checked without one: rounding can push a similarity just past 1 or -1, and the
            // distance must still stay within 0 to 2.
            EXPECT_NEAR(distance, cosines[i].asDouble(), 2e-6);
            EXPECT_GE(distance, 0.0f);
            EXPECT_LE(distance, 2.0f);
        }
    }
    const auto& normalized = oracle.at("normalize").asArray();
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "vector " << i);
        const auto mine = VDSPOperations::l2Normalize(vectors[i]);
        const auto& theirs = normalized[i].asArray();
        ASSERT_EQ(mine.size(), theirs.size());
        for (std::size_t k = 0; k < mine.size(); ++k) EXPECT_NEAR(mine[k], theirs[k].asDouble(), 1e-6);
    }
    const auto& averages = oracle.at("average").asArray();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "list " << i);
        const auto mine = averageEmbeddings(lists[i]);
        ASSERT_EQ(mine.has_value(), !averages[i].isNull());
        if (!mine) continue;
        const auto& theirs = averages[i].asArray();
        ASSERT_EQ(mine->size(), theirs.size());
        for (std::size_t k = 0; k < mine->size(); ++k) EXPECT_NEAR((*mine)[k], theirs[k].asDouble(), 1e-6);
    }
}

// Length has no influence: {1, 0} and {2, 0} are at distance 0. A NaN makes the sum of squares
// NaN, which is not greater than 0, so it ends as a zero magnitude and an infinite distance rather
// than as a NaN that would fail every comparison.
TEST(SpeakerUtilitiesTest, CosineDistanceCasesAndMessages) {
    struct Case {
        std::vector<float> a, b;
        float distance;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {{1, 0}, {0, 1}, 1.0f, {}},
        {{1, 0}, {-1, 0}, 2.0f, {}},
        {{1, 0}, {2, 0}, 0.0f, {}},
        {{}, {}, inf, {"Invalid embeddings: a.count=0, b.count=0"}},
        {{1}, {1, 2}, inf, {"Invalid embeddings: a.count=1, b.count=2"}},
        {{0, 0}, {1, 0}, inf, {"Zero magnitude embedding detected"}},
        {{nan, 0}, {1, 0}, inf, {"Zero magnitude embedding detected"}},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        EXPECT_EQ(cosineDistance(c.a, c.b), c.distance);
        EXPECT_EQ(utilityLog(capture), c.log);
    }
}

// The order of the tests decides the message. {1, nan} has the magnitude NaN, which does not
// exceed the minimum, and is reported as low; {1, inf} has an infinite magnitude, passes that test
// and is caught by the one for finite values. A magnitude of exactly 0.1 is still too low.
TEST(SpeakerUtilitiesTest, ValidityTestsInOrder) {
    struct Case {
        std::vector<float> embedding;
        bool valid;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {{}, false, {"Empty embedding"}},
        {{0.05f, 0.05f}, false, {"Low magnitude embedding: 0.07071068"}},
        {{1.0f, nan}, false, {"Low magnitude embedding: nan"}},
        {{1.0f, inf}, false, {"Embedding contains NaN or Inf"}},
        {{0.1f, 0.0f}, false, {"Low magnitude embedding: 0.1"}},
        {{1.0f, 0.0f}, true, {}},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        EXPECT_EQ(validateEmbedding(c.embedding, 0.1f), c.valid);
        EXPECT_EQ(utilityLog(capture), c.log);
    }
}

TEST(SpeakerUtilitiesTest, AssignmentRules) {
    struct Case {
        float distance, duration;
        AssignmentDecision expected;
    };
    const Case cases[] = {
        {0.1f, 0.5f, {true, false, 1 - 0.1f, "Very high confidence match"}},
        {0.3f, 5.0f, {true, true, 1 - 0.3f, "Sufficient confidence and duration"}},
        {0.5f, 5.0f, {true, false, 1 - 0.5f, "Sufficient confidence and duration"}},
        {0.45f, 4.0f, {true, true, 1 - 0.45f, "Sufficient confidence and duration"}},
        {0.3f, 0.5f, {false, false, 1 - 0.3f, "Duration too short"}},
        {0.65f, 5.0f, {false, false, 1 - 0.65f, "Distance too far"}},
        {0.19f, 5.0f, {true, true, 1 - 0.19f, "Very high confidence match"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << ", " << c.duration);
        EXPECT_EQ(shouldAssignSpeaker(c.distance, c.duration, AssignmentConfig::current()), c.expected);
    }
    EXPECT_EQ(shouldAssignSpeaker(0.6f, 5.0f, AssignmentConfig::iOS()).reason, "Distance too far");
}

TEST(SpeakerUtilitiesTest, ClosestCandidateAndCreation) {
    // Both candidates are equally close, so the first one in the list has to win.
    const std::vector<Speaker> candidates = {Speaker(axis(1, 2), {.id = "a"}), Speaker(axis(1, 2), {.id = "b"})};
    const auto closest = findClosestSpeaker(std::vector<float>{0, 1}, candidates);
    ASSERT_TRUE(closest.speaker);
    EXPECT_EQ(closest.speaker->id, "a");
    EXPECT_FALSE(findClosestSpeaker(std::vector<float>{0, 1}, {}).speaker);
    EXPECT_EQ(findClosestSpeaker(std::vector<float>{0, 1}, {}).distance, inf);

    const auto config = AssignmentConfig::current();
    // 3.9 s is refused and 4.0 s accepted further down: the minimum itself is long enough.
    const auto refused = validateSpeakerCreation("3", std::nullopt, 3.9f, axis(0), config);
    // std::get throws when the variant holds the other type, so the type is asserted before the
    // access.
    ASSERT_TRUE(std::holds_alternative<SpeakerCreationFailure>(refused));
    EXPECT_EQ(std::get<SpeakerCreationFailure>(refused).message, "Duration 3.9 < minimum 4.0");
    const auto accepted = validateSpeakerCreation("3", std::nullopt, 4.0f, std::vector<float>(256, 2.0f), config);
    ASSERT_TRUE(std::holds_alternative<SpeakerCreationParams>(accepted));
    EXPECT_EQ(std::get<SpeakerCreationParams>(accepted).name, "Speaker 3");
    EXPECT_FLOAT_EQ(std::get<SpeakerCreationParams>(accepted).embedding[0], 1.0f / 16);

    testsupport::LogCapture capture;
    // The magnitude check logs first and the creation then reports its own failure, so one refused
    // call leaves two lines.
    EXPECT_FALSE(createSpeaker("4", std::nullopt, 5.0f, std::vector<float>{0.05f, 0.05f}, config));
    EXPECT_EQ(utilityLog(capture), (std::vector<std::string>{"Low magnitude embedding: 0.07071068",
                                                             "Failed to create speaker: Invalid embedding: failed quality checks"}));
    const auto speaker = createSpeaker("4", std::string("Dana"), 5.0f, axis(2), config);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->name, "Dana");
    EXPECT_EQ(speaker->updateCount, 1);
    EXPECT_TRUE(speaker->rawEmbeddings.empty());
}

TEST(SpeakerUtilitiesTest, HistoryUpkeep) {
    const auto now = std::chrono::system_clock::now();
    auto history = [&](std::size_t count) {
        std::vector<RawEmbedding> entries;
        for (std::size_t i = 0; i < count; ++i) entries.emplace_back(Uuid::random(), axis(0, 4), now);
        return entries;
    };
    struct Case {
        std::size_t before, after;
        bool recalculate;
    };
    // The limit is 50 entries. A full history drops its oldest entry and stays at 50; a
    // recalculation is asked for from 3 entries on, so going from 1 to 2 does not trigger it and
    // from 2 to 3 does.
    for (const auto& c : {Case{50, 50, true}, Case{0, 1, false}, Case{1, 2, false}, Case{2, 3, true}}) {
        SCOPED_TRACE(c.before);
        const auto entries = history(c.before);
        const auto added = addRawEmbedding(entries, Uuid::random(), std::vector<float>{0, 2, 0, 0}, now, 50);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->updated.size(), c.after);
        EXPECT_EQ(added->shouldRecalculate, c.recalculate);
        EXPECT_EQ(added->updated.back().embedding, axis(1, 4));
        if (c.before == 50) {
            EXPECT_EQ(added->updated.front(), entries[1]);
        }
    }
    testsupport::LogCapture capture;
    const auto segment = Uuid::random();
    EXPECT_FALSE(addRawEmbedding({}, segment, std::vector<float>{0, 0}, now, 50));
    EXPECT_EQ(utilityLog(capture).back(), "Invalid embedding for segment " + segment.text());

    const auto only = history(1);
    // Taking out the last entry leaves nothing to average, so no recalculation is asked for. An
    // unknown id below returns the history as it was and nothing removed.
    const auto removal = removeRawEmbedding(only, only.front().segmentId);
    EXPECT_TRUE(removal.updated.empty());
    EXPECT_EQ(removal.removed, only.front());
    EXPECT_FALSE(removal.shouldRecalculate);
    const auto none = removeRawEmbedding(only, Uuid::random());
    EXPECT_EQ(none.updated, only);
    EXPECT_FALSE(none.removed);

    capture.clear();
    // 0.5 s of speech lies under the minimum of 1.0 s in the last argument, and the segment is
    // dropped without a message.
    EXPECT_FALSE(updateSpeakerWithSegment(axis(0), {}, 1, 0.5f, axis(1), Uuid::random(), 0.9f, 1.0f));
    EXPECT_TRUE(utilityLog(capture).empty());
    const auto mismatched =
        updateSpeakerWithSegment(axis(0, 256), {}, 1, 2.0f, axis(1, 192), Uuid::random(), 0.9f, 1.0f);
    // Only the blend needs equal sizes. With 192 values against 256 the main embedding is left
    // alone, yet the segment still joins the history and its 2.0 s raise the duration from 1.0 to
    // 3.0.
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(mismatched->updatedMainEmbedding);
    EXPECT_EQ(mismatched->updatedRawEmbeddings.size(), 1u);
    EXPECT_EQ(mismatched->updatedDuration, 3.0f);
    EXPECT_EQ(utilityLog(capture), (std::vector<std::string>{"Invalid embeddings for update"}));

    // Both inputs are normalised before they are mixed, so their lengths 2 and 5 do not matter:
    // the mix is {0.9, 0.1}, with length sqrt(0.82). Mixed raw it would be {1.8, 0.5}, another
    // direction.
    const auto blended = updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 5}, 0.9f);
    ASSERT_TRUE(blended);
    const float norm = std::sqrt(0.81f + 0.01f);
    EXPECT_NEAR((*blended)[0], 0.9f / norm, 1e-6);
    EXPECT_NEAR((*blended)[1], 0.1f / norm, 1e-6);
}

TEST(SpeakerUtilitiesTest, MergingHistories) {
    const auto start = std::chrono::system_clock::now();
    // Offset 0 gives even seconds and offset 1 odd ones, so two histories interleave without equal
    // timestamps and the strict order checked below can hold.
    auto history = [&](int count, int offset, std::size_t hot) {
        std::vector<RawEmbedding> entries;
        for (int i = 0; i < count; ++i) entries.emplace_back(Uuid::random(), axis(hot, 4), start + std::chrono::seconds(2 * i + offset));
        return entries;
    };
    const auto a = history(30, 0, 0), b = history(30, 1, 1);
    // Of 60 entries the 50 newest stay, sorted newest first: seconds 59 down to 10, which are 25
    // odd ones from b and 25 even ones from a. Equal shares make the first two values of the new
    // embedding equal.
    const auto merged = mergeSpeakers(a, 1.0f, b, 2.0f, 50);
    ASSERT_EQ(merged.mergedRaw.size(), 50u);
    for (std::size_t i = 1; i < merged.mergedRaw.size(); ++i) {
        EXPECT_GT(merged.mergedRaw[i - 1].timestamp, merged.mergedRaw[i].timestamp);
    }
    EXPECT_EQ(merged.mergedRaw.front(), b.back());
    EXPECT_EQ(merged.mergedDuration, 3.0f);
    ASSERT_TRUE(merged.newMainEmbedding);
    EXPECT_NEAR((*merged.newMainEmbedding)[0], (*merged.newMainEmbedding)[1], 1e-6);  // 25 of each

    // 40 entries fit the limit, so none is dropped and they are not sorted newest first either:
    // the entries of the first history stand before those of the second. Index 19 is the end of
    // one and 20 the start of the other.
    const auto small = mergeSpeakers(history(20, 0, 0), 1, history(20, 1, 1), 1, 50);
    EXPECT_EQ(small.mergedRaw.size(), 40u);
    EXPECT_EQ(small.mergedRaw[19].embedding, axis(0, 4));
    EXPECT_EQ(small.mergedRaw[20].embedding, axis(1, 4));
    EXPECT_FALSE(mergeSpeakers({}, 0, {}, 0, 50).newMainEmbedding);

    const auto average = averageEmbeddings({{1, 0}, {0, 1}, {1, 1, 1}});
    ASSERT_TRUE(average);
    EXPECT_NEAR((*average)[0], std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR((*average)[1], std::sqrt(0.5f), 1e-6);
    EXPECT_FALSE(averageEmbeddings({{}, {1}}));
}

// Clean embeddings.

TimedSpeakerSegment segment(const std::string& speaker, float start, float end) {
    return TimedSpeakerSegment(speaker, {}, start, end, 1.0f);
}

ChunkEmbedding chunk(const std::string& speaker, double start, double end, std::vector<float> embedding) {
    return {speaker, 0, 0, start, end, std::move(embedding), {}};
}

TEST(CleanEmbeddingsTest, ResultsWithoutChunkEmbeddings) {
    testsupport::LogCapture capture;
    DiarizationResult result;
    EXPECT_TRUE(cleanEmbeddingsBySpeaker(result, 0, 0, 2, 0, 0).empty());
    EXPECT_EQ(utilityLog(capture),
              (std::vector<std::string>{"cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true"}));
    capture.clear();
    // An empty list is not a missing one: chunk embeddings are present but there are none in it,
    // so no message is due.
    result.chunkEmbeddings.emplace();
    EXPECT_TRUE(cleanEmbeddingsBySpeaker(result, 0, 0, 2, 0, 0).empty());
    EXPECT_TRUE(utilityLog(capture).empty());
}

TEST(CleanEmbeddingsTest, SelectionConsensusAndMinimums) {
    // A talks over [0, 10], B over [8, 12]: A's clean speech is [0, 8], B's [10, 12].
    const std::vector<TimedSpeakerSegment> segments = {segment("A", 0, 10), segment("B", 8, 12), segment("ghost", 20, 21)};
    // Normalised, this vector has 1 / sqrt(1.01), about 0.995, on axis 0, so it lies at distance
    // 0.005, well inside the limit of 0.5; two different axes lie at 1, outside it.
    std::vector<float> nearA(256, 0.0f);
    nearA[0] = 1.0f;
    nearA[1] = 0.1f;
    std::vector<float> infinite = axis(0);
    infinite[3] = inf;
    struct Case {
        const char* name;
        std::vector<ChunkEmbedding> chunks;
        double minChunkClean, minTotal;
        float maxDistance;
        double consensus;
        std::int64_t minChunks;
        std::map<std::string, std::vector<float>> expected;
        std::vector<std::string> log;
    };
    // Expected result of two entries: each vector weighted with its seconds of clean speech, then
    // the sum scaled to length 1.
    auto both = [](std::vector<float> a, float wa, std::vector<float> b, float wb) {
        std::vector<float> sum(a.size());
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = wa * a[i] + wb * b[i];
        return VDSPOperations::l2Normalize(sum);
    };
    const auto unitNearA = VDSPOperations::l2Normalize(nearA);
    // In the consensus rows A has 5 s and 3 s of clean speech, so the chunk that counts holds 5 /
    // 8 = 0.625 of the total, enough for 0.6 but not for 0.7. For the shared seconds, [0, 4] and
    // [2, 6] each have 2 s alone and half of the common 2 s. The infinite vector is left out of
    // the total too, otherwise a consensus of 1.0 could not be met. The outlier weighs 4 s, more
    // than either of the others, and is still dropped.
    const Case cases[] = {
        {"one chunk each", {chunk("A", 0, 10, axis(0)), chunk("B", 8, 12, axis(1))}, 0, 0, 0.5f, 0, 1,
         {{"A", axis(0)}, {"B", axis(1)}}, {}},
        // The chunk over [5, 9] holds 3 s of clean speech: no entry, but it weighs in the total.
        {"short chunk passes the consensus", {chunk("A", 0, 5, axis(0)), chunk("A", 5, 9, axis(1))}, 4, 0, 0.5f, 0.6, 1,
         {{"A", axis(0)}}, {}},
        {"short chunk fails the consensus", {chunk("A", 0, 5, axis(0)), chunk("A", 5, 9, axis(1))}, 4, 0, 0.5f, 0.7, 1,
         {}, {}},
        {"total clean speech too small", {chunk("A", 0, 5, axis(0))}, 0, 5.5, 0.5f, 0, 1, {}, {}},
        {"two entries too far apart", {chunk("A", 0, 4, axis(0)), chunk("A", 4, 8, axis(1))}, 0, 0, 0.5f, 0, 1, {}, {}},
        {"two entries close", {chunk("A", 0, 6, axis(0)), chunk("A", 6, 8, unitNearA)}, 0, 0, 0.5f, 0, 1,
         {{"A", both(axis(0), 6, unitNearA, 2)}}, {}},
        // Three entries: the medoid is the middle one; the outlier is dropped.
        {"medoid drops the outlier",
         {chunk("A", 0, 2, axis(0)), chunk("A", 2, 4, unitNearA), chunk("A", 4, 8, axis(7))}, 0, 0, 0.5f, 0, 1,
         {{"A", both(axis(0), 2, unitNearA, 2)}}, {}},
        {"too few chunks", {chunk("A", 0, 4, axis(0)), chunk("A", 4, 8, axis(0))}, 0, 0, 0.5f, 0, 3, {}, {}},
        // Two chunks sharing [2, 4] share its weight: 3 s and 3 s.
        {"shared seconds", {chunk("A", 0, 4, axis(0)), chunk("A", 2, 6, unitNearA)}, 0, 0, 0.5f, 0, 1,
         {{"A", both(axis(0), 3, unitNearA, 3)}}, {}},
        {"an infinite value takes no slot", {chunk("A", 0, 5, axis(0)), chunk("A", 5, 8, infinite)}, 0, 0, 0.5f, 1.0, 1,
         {{"A", axis(0)}}, {}},
        {"mixed sizes", {chunk("A", 0, 5, axis(0)), chunk("A", 5, 8, axis(0, 128))}, 0, 0, 0.5f, 0, 1, {},
         {"Mixed embedding sizes for speaker A; skipping"}},
        {"empty speaker ids and ghosts", {chunk("", 0, 5, axis(0)), chunk("ghost", 20, 21, axis(2))}, 0, 0, 0.5f, 0, 1,
         {{"ghost", axis(2)}}, {}},
        {"weak embedding", {chunk("A", 0, 5, std::vector<float>(256, 0.0f))}, 0, 0, 0.5f, 0, 1, {},
         {"Low magnitude embedding: 0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizationResult result;
        result.segments = segments;
        result.chunkEmbeddings = c.chunks;
        testsupport::LogCapture capture;
        const auto embeddings =
            cleanEmbeddingsBySpeaker(result, c.minChunkClean, c.minTotal, c.maxDistance, c.consensus, c.minChunks);
        ASSERT_EQ(embeddings.size(), c.expected.size());
        for (const auto& [speaker, expected] : c.expected) {
            ASSERT_TRUE(embeddings.contains(speaker)) << speaker;
            const auto& actual = embeddings.at(speaker);
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5) << i;
        }
        EXPECT_EQ(utilityLog(capture), c.log);
    }
}

// Clean intervals and shared weights against a count on a grid of 1/1024 s (bounds on it are
// exact in 32-bit floats): every chunk of a speaker gets its own axis, so the result is its
// weights, normalised.
TEST(CleanEmbeddingsTest, WeightsEqualABruteForceCountOnAMillisecondGrid) {
    std::mt19937 generator(5);
    const std::vector<std::string> speakers = {"1", "2", "3"};
    const int horizon = 20480;  // grid steps of 1/1024 s
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        std::uniform_int_distribution<int> time(0, horizon);
        std::uniform_int_distribution<int> who(0, 2);
        struct Span {
            int speaker, start, end;
        };
        std::vector<Span> segmentSpans, chunkSpans;
        for (int i = 0; i < 12; ++i) {
            // The smaller draw is the start. Two equal draws give an empty span, which covers no
            // step and may occur.
            int a = time(generator), b = time(generator);
            segmentSpans.push_back({who(generator), std::min(a, b), std::max(a, b)});
        }
        for (int i = 0; i < 15; ++i) {
            int a = time(generator), b = time(generator);
            chunkSpans.push_back({who(generator), std::min(a, b), std::max(a, b)});
        }
        DiarizationResult result;
        for (const auto& s : segmentSpans) result.segments.push_back(segment(speakers[s.speaker], s.start / 1024.0f, s.end / 1024.0f));
        result.chunkEmbeddings.emplace();
        // slotOf holds a chunk's number within its speaker, which is also its axis. The 15 chunks
        // use at most 15 axes, far below 256, so no two chunks of a speaker share one and each
        // weight can be read from its own value.
        std::vector<std::size_t> slotOf(chunkSpans.size());
        std::array<std::size_t, 3> slots{};
        for (std::size_t k = 0; k < chunkSpans.size(); ++k) {
            const auto& c = chunkSpans[k];
            slotOf[k] = slots[c.speaker]++;
            result.chunkEmbeddings->push_back(chunk(speakers[c.speaker], c.start / 1024.0, c.end / 1024.0, axis(slotOf[k])));
        }

        // Brute force: who talks in each step, and which chunks of the speaker cover it.
        std::array<std::vector<double>, 3> weights;
        for (int s = 0; s < 3; ++s) weights[s].assign(slots[s], 0.0);
        for (int step = 0; step < horizon; ++step) {
            std::array<bool, 3> talking{};
            for (const auto& s : segmentSpans) {
                // Spans are half-open: a step belongs to a span from start up to but not including
                // end, so spans that touch share no step.
                if (s.start <= step && step < s.end) talking[s.speaker] = true;
            }
            for (int s = 0; s < 3; ++s) {
                // Clean means that the speaker talks and neither of the others does. Two
                // overlapping segments of the same speaker set one flag and count once.
                bool alone = talking[s];
                for (int o = 0; o < 3; ++o) alone = alone && (o == s || !talking[o]);
                if (!alone) continue;
                std::vector<std::size_t> covering;
                for (std::size_t k = 0; k < chunkSpans.size(); ++k) {
                    const auto& c = chunkSpans[k];
                    if (c.speaker == s && c.start <= step && step < c.end) covering.push_back(slotOf[k]);
                }
                // A step covered by two chunks gives 0.5 to each, so the time is not counted
                // twice. A step that no chunk covers adds nothing.
                for (std::size_t slot : covering) weights[s][slot] += 1.0 / double(covering.size());
            }
        }

        // Zero minimums and the largest possible distance of 2 keep every chunk in, as different
        // axes are only 1 apart; nothing but the weights shapes the result.
        const auto embeddings = cleanEmbeddingsBySpeaker(result, 0, 0, 2.0f, 0, 0);
        for (int s = 0; s < 3; ++s) {
            if (slots[s] == 0) {
                EXPECT_FALSE(embeddings.contains(speakers[s]));
                continue;
            }
            // A speaker with chunks must appear even when none of its speech is clean; the vector
            // is then all zeros, and the 0.0 below stands for that.
            ASSERT_TRUE(embeddings.contains(speakers[s])) << s;
            // The count is in steps while the spans were handed over in seconds, but the factor
            // 1024 cancels when both results are scaled to length 1.
            double norm = 0;
            for (double w : weights[s]) norm += w * w;
            norm = std::sqrt(norm);
            const auto& actual = embeddings.at(speakers[s]);
            for (std::size_t slot = 0; slot < slots[s]; ++slot) {
                EXPECT_NEAR(actual[slot], norm > 0 ? weights[s][slot] / norm : 0.0, 1e-4) << "speaker " << s << " slot " << slot;
            }
        }
    }
}

}  // namespace
}  // namespace sonavel
