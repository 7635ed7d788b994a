/*
 * Checks the diarization error rate on hand-worked cases, on arguments outside its limits and
 * against a separate Python scorer. Time is scored in frames, hypothesis speakers are mapped to
 * reference speakers, and confused, false and missed time is divided by the reference speech. The
 * random comparison writes all its RTTM files first, runs the scorer once over them, then reads
 * one JSON line per pair in the order the pairs were passed.
 */
#include "sonavel/diarizer/diarization-der.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/rttm.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

TEST(DiarizationDERTest, CasesOfThePart) {
    const Segments ref = {{"A", 0, 4}, {"B", 4, 8}};
    const Segments hyp = {{"X", 0, 5}, {"Y", 5, 8}};
    struct Case {
        const char* name;
        Segments ref, hyp;
        double step, collar;
        DERResult expected;
    };
    // In the first case X is mapped to A but also covers frame 4, where B speaks, so 1 of 8
    // seconds is confused. The collar then drops the frames beside the reference bounds 0, 4 and
    // 8, namely 0, 3, 4 and 7. That leaves 4 seconds and removes the confused frame; the
    // hypothesis bound at 5 opens no collar.
    const Case cases[] = {
        {"one confused frame", ref, hyp, 1, 0, {0.125, 1, 0, 0, 8, {{"X", "A"}, {"Y", "B"}}}},
        {"collar of one frame", ref, hyp, 1, 1, {0, 0, 0, 0, 4, {{"X", "A"}, {"Y", "B"}}}},
        {"exact match", {{"A", 0, 10}}, {{"X", 0, 10}}, 0.01, 0, {0, 0, 0, 0, 10, {{"X", "A"}}}},
        {"no reference", {}, {{"X", 0, 10}}, 0.01, 0, {0, 0, 10, 0, 0, {}}},
        {"no hypothesis", {{"A", 0, 10}}, {}, 0.01, 0, {1, 0, 0, 10, 10, {}}},
        {"nothing", {}, {}, 0.01, 0, {}},
        // The hypothesis speaker whose only partner has no overlap stays unmapped.
        {"unmapped hypothesis", {{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 6, 8}}, 1, 0, {0.5, 0, 2, 0, 4, {{"X", "A"}}}},
        {"unmapped confusion", {{"A", 0, 4}, {"B", 4, 8}}, {{"X", 0, 8}}, 1, 0, {0.5, 4, 0, 0, 8, {{"X", "A"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
        // The errors are summed before dividing: the stray Y adds 2 false seconds to 4 of
        // reference, giving 0.5. Without reference speech the rate is 0, even with 10 seconds of
        // false alarm.
        EXPECT_DOUBLE_EQ(result.der, c.expected.der);
        EXPECT_DOUBLE_EQ(result.confusion, c.expected.confusion);
        EXPECT_DOUBLE_EQ(result.falseAlarm, c.expected.falseAlarm);
        EXPECT_DOUBLE_EQ(result.miss, c.expected.miss);
        EXPECT_DOUBLE_EQ(result.totalRefSpeech, c.expected.totalRefSpeech);
        // Keys are hypothesis speakers. Where X overlaps A and B for 4 seconds each, A is
        // expected, so this also fixes how that tie falls.
        EXPECT_EQ(result.mapping, c.expected.mapping);
    }
    // 0.004 to 0.016 at 0.01 s covers frames 0 and 1.
    EXPECT_DOUBLE_EQ(DiarizationDER::compute({{"A", 0.004, 0.016}}, {}, 0.01, 0).totalRefSpeech, 0.02);
}

TEST(DiarizationDERTest, RefusesArgumentsOutsideItsLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Segments ok = {{"A", 0, 1}};
    // NaN compares false with zero, so a test for step <= 0 alone would not catch it.
    for (double step : {0.0, -0.01, nan, inf}) EXPECT_THROW(DiarizationDER::compute(ok, ok, step, 0), std::invalid_argument);
    for (double collar : {-0.5, nan, inf}) EXPECT_THROW(DiarizationDER::compute(ok, ok, 0.01, collar), std::invalid_argument);
    EXPECT_THROW(DiarizationDER::compute({{"A", 0, inf}}, ok, 0.01, 0), std::invalid_argument);
    EXPECT_THROW(DiarizationDER::compute(ok, {{"A", nan, 1}}, 0.01, 0), std::invalid_argument);
    // This would need 1e15 frames, so it has to be refused before memory is reserved for them.
    EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e12}}, ok, 0.001, 0), std::invalid_argument);
    // Finite bounds far outside the grid are clamped, not read past.
    EXPECT_DOUBLE_EQ(DiarizationDER::compute({{"A", -1e300, 1}}, ok, 0.01, 0.5).miss, 0);
}

// Random segment lists through RTTM files, scored by the independent numpy scorer.
TEST(DiarizationDERTest, AgreesWithAnIndependentScorerThroughRttmFiles) {
    // The standard fixes this generator's sequence, and the plain remainders below avoid library
    // distributions, whose results may differ by platform.
    std::mt19937 generator(17);
    testsupport::TemporaryFolder folder;
    // Bounds on a millisecond grid that never fall on a half frame of 10 ms, nor on a collar
    // edge of 0.25 s, where one unit in the last place would decide the frame.
    auto bound = [&](int limit) {
        int ms;
        do ms = int(generator() % unsigned(limit)); while (ms % 10 == 0 || ms % 10 == 5);
        return ms / 1000.0;
    };
    struct Job {
        Segments ref, hyp;
    };
    std::vector<Job> jobs;
    // The step 0.01 and collar 0.5 must stay equal to those passed to compute below.
    std::vector<std::string> command = {testsupport::systemPython(),
                                        (testsupport::sourceDirectory() / "tests/support/rttm_der.py").string(), "0.01", "0.5"};
    for (int trial = 0; trial < 25; ++trial) {
        Job job;
        // The first twenty trials pair each count of 1 to 4 reference speakers with each of 1 to 5
        // hypothesis speakers; the last five repeat pairs with new segments.
        const int refSpeakers = 1 + trial % 4, hypSpeakers = 1 + (trial / 4) % 5;
        for (int k = 0; k < 8; ++k) {
            double a = bound(30000), b = bound(30000);
            job.ref.push_back({std::to_string(generator() % unsigned(refSpeakers)), std::min(a, b), std::max(a, b)});
            a = bound(30000), b = bound(30000);
            // Labels start at 10 and the reference uses 0 to 3, so speakers can match only through
            // the mapping. Segments are drawn independently and may overlap.
            job.hyp.push_back({std::to_string(10 + generator() % unsigned(hypSpeakers)), std::min(a, b), std::max(a, b)});
        }
        // Cleared after drawing, so the later trials get the same numbers either way.
        if (trial == 0) job.hyp.clear();
        auto turns = [](const Segments& segments) {
            std::vector<testsupport::RttmTurn> out;
            for (const auto& s : segments) out.push_back({s.speaker, s.start, s.end});
            return out;
        };
        const auto refPath = folder / ("ref" + std::to_string(trial) + ".rttm");
        const auto hypPath = folder / ("hyp" + std::to_string(trial) + ".rttm");
        testsupport::writeRttm(refPath, "talk", turns(job.ref));
        testsupport::writeRttm(hypPath, "talk", turns(job.hyp));
        command.push_back(refPath.string());
        command.push_back(hypPath.string());
        jobs.push_back(job);
    }
    const auto result = testsupport::runCommand(command);
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // Must outlive theirs, which points into it.
        const auto oracle = platform::JsonValue::parse(line);
        const auto mine = DiarizationDER::compute(jobs[i].ref, jobs[i].hyp, 0.01, 0.5);
        // Where totals tie, the mapping may be any of the best; the scores are those of that mapping.
        const platform::JsonValue* theirs = nullptr;
        for (const auto& candidate : oracle.at("optimal").asArray()) {
            std::map<std::string, std::string> mapping;
            for (const auto& [hyp, ref] : candidate.at("mapping").asObject()) mapping[hyp] = ref.asString();
            if (mapping == mine.mapping) theirs = &candidate;
        }
        ASSERT_TRUE(theirs) << "mapping is not one of the best: " << line;
        EXPECT_NEAR(mine.der, theirs->at("der").asDouble(), 1e-12);
        EXPECT_NEAR(mine.confusion, theirs->at("confusion").asDouble(), 1e-9);
        EXPECT_NEAR(mine.falseAlarm, theirs->at("falseAlarm").asDouble(), 1e-9);
        EXPECT_NEAR(mine.miss, theirs->at("miss").asDouble(), 1e-9);
        EXPECT_NEAR(mine.totalRefSpeech, theirs->at("totalRefSpeech").asDouble(), 1e-9);
    }
}

TEST(RttmTest, LinesOfTheTurns) {
    // The third number is a duration, 4.25 - 1.5 = 2.750. Three decimals are enough to carry the
    // millisecond bounds of the random test.
    EXPECT_EQ(testsupport::rttmText("talk", {{"3", 1.5, 4.25}}), "SPEAKER talk 1 1.500 2.750 <NA> <NA> spk3 <NA> <NA>\n");
    EXPECT_EQ(testsupport::rttmText("talk", {}), "\n");
}

}  // namespace
}  // namespace sonavel
