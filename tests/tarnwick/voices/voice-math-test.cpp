/*
 * Checks the vector arithmetic behind voice matching and the rules that turn distances into
 * decisions. The arithmetic is compared with a numpy script that gets the same random vectors,
 * then tried on invalid input. The matcher tests place profiles at chosen distances from a speaker
 * and look at whether a person is applied, suggested or left out. Profiles tie the two halves
 * together, being the mean of a person's unit vectors.
 */
#include "tarnwick/voices/voice-math.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

using Vector = std::vector<float>;

// Draws from the caller's generator, so successive calls give different vectors while a fixed seed
// makes a run repeatable.
Vector randomVector(std::mt19937& random) {
    std::normal_distribution<float> normal;
    Vector v(256);
    for (float& x : v) x = normal(random);
    return v;
}

TEST(VoiceMath, AgreesWithNumpyInDoublePrecision) {
    std::mt19937 random(3);
    std::vector<Vector> vectors;
    for (int i = 0; i < 40; ++i) vectors.push_back(randomVector(random));
    // Neighbours 0 and 1 are then at distance 0, and 1 and 2 at distance 2. Rounding can push such
    // results slightly outside 0 to 2, which is why the script clamps and the loop below checks
    // for negative values.
    vectors[1] = vectors[0];  // the same direction
    for (std::size_t k = 0; k < 256; ++k) vectors[2][k] = -vectors[0][k];  // the opposite
    std::ostringstream input;
    // Nine significant digits are enough to bring any float back exactly from decimal text.
    input.precision(9);
    for (const Vector& v : vectors) {
        for (float x : v) input << x << ' ';
        input << '\n';
    }
    // The output has a fixed order that the reads below must follow: 39 distances between
    // neighbours, the unit vector of row 3, then the mean of the units of rows 4 to 9. The
    // script's unit adds the squares one at a time instead of using dot, since the order of
    // additions can change the last digits.
    const char* script =
        "import sys, numpy as np\n"
        "v = np.array([[float(x) for x in line.split()] for line in sys.stdin if line.strip()], dtype=np.float32)\n"
        "d = v.astype(np.float64)\n"
        "for i in range(0, len(d) - 1):\n"
        "    a, b = d[i], d[i + 1]\n"
        "    c = 1 - a.dot(b) / (np.sqrt(a.dot(a)) * np.sqrt(b.dot(b)))\n"
        "    print(repr(float(min(max(c, 0.0), 2.0))))\n"
        "def unit(row):\n"
        "    s = 0.0\n"
        "    for x in row: s += float(x) * float(x)\n"
        "    return np.array([float(x) / np.sqrt(s) for x in row]).astype(np.float32)\n"
        "print(' '.join(repr(float(x)) for x in unit(d[3])))\n"
        "m = np.zeros(256)\n"
        "for i in range(4, 10): m += unit(d[i]).astype(np.float64)\n"
        "print(' '.join(repr(float(x)) for x in (m / 6).astype(np.float32)))\n";
    auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script}, input.str());
    ASSERT_EQ(python.status, 0) << python.error;
    std::istringstream output(python.output);
    for (std::size_t i = 0; i + 1 < vectors.size(); ++i) {
        double expected = 0;
        output >> expected;
        auto distance = VoiceMath::cosineDistance(vectors[i], vectors[i + 1]);
        ASSERT_TRUE(distance);
        // Distances get a small tolerance because numpy's dot may add in another order; the float
        // results further down must match exactly.
        EXPECT_NEAR(*distance, expected, 1e-12) << i;
        EXPECT_GE(*distance, 0.0);
    }
    EXPECT_NEAR(*VoiceMath::cosineDistance(vectors[0], vectors[2]), 2.0, 1e-12);
    const Vector unit = VoiceMath::unit(vectors[3]);
    for (std::size_t k = 0; k < 256; ++k) {
        float expected = 0;
        output >> expected;
        EXPECT_EQ(unit[k], expected) << k;
    }
    std::vector<Vector> units;
    // The same six rows as range(4, 10) in the script, each rounded to float before the mean is
    // taken.
    for (std::size_t i = 4; i < 10; ++i) units.push_back(VoiceMath::unit(vectors[i]));
    const auto mean = VoiceMath::mean(units);
    ASSERT_TRUE(mean);
    for (std::size_t k = 0; k < 256; ++k) {
        float expected = 0;
        output >> expected;
        EXPECT_EQ((*mean)[k], expected) << k;
    }
}

TEST(VoiceMath, ValidityAndEdgeCases) {
    std::mt19937 random(4);
    const Vector good = randomVector(random);
    Vector withNaN = good, withInfinity = good;
    withNaN[5] = std::numeric_limits<float>::quiet_NaN();
    withInfinity[9] = std::numeric_limits<float>::infinity();
    // A vector is invalid when it has no direction, is one value too short or too long, or
    // contains NaN or infinity. A distance to such a vector is no value rather than a number that
    // could pass for a match.
    for (const Vector& bad : {Vector(256, 0.0f), Vector(255, 1.0f), Vector(257, 1.0f), withNaN, withInfinity}) {
        EXPECT_FALSE(VoiceMath::isValid(bad));
        EXPECT_EQ(VoiceMath::cosineDistance(bad, good), std::nullopt);
    }
    EXPECT_TRUE(VoiceMath::isValid(good));
    // A zero vector comes back unchanged, where dividing by its length would give NaN.
    EXPECT_EQ(VoiceMath::unit(Vector(256, 0.0f)), Vector(256, 0.0f));
    // unit does not insist on 256 values: the length of (3, 4) is 5, giving 0.6 and 0.8.
    EXPECT_EQ(VoiceMath::unit({3, 4}), (Vector{0.6f, 0.8f}));
    EXPECT_EQ(VoiceMath::unit({}), Vector{});
    EXPECT_EQ(VoiceMath::mean({}), std::nullopt);
    // Vectors of different lengths have no mean, and neither does an empty list.
    EXPECT_EQ(VoiceMath::mean({Vector(256, 1.0f), Vector(255, 1.0f)}), std::nullopt);
    Vector orthogonalA(256, 0.0f), orthogonalB(256, 0.0f);
    orthogonalA[0] = 1;
    orthogonalB[1] = 1;
    EXPECT_EQ(VoiceMath::cosineDistance(orthogonalA, orthogonalB), 1.0);
    // The mean is (0.5, 0.5) on the first two axes, with a length of about 0.71.
    const auto half = VoiceMath::mean({orthogonalA, orthogonalB});
    EXPECT_LT(std::hypot((*half)[0], (*half)[1]), 1.0f);  // not normalised again
}

// A vector whose cosine distance to the axis vector e0 is exactly `distance` as far as
// doubles allow: cos = 1 - distance along e0, the rest along e1.
Vector atDistance(double distance) {
    Vector v(256, 0.0f);
    // A distance of 0.2 gives c = 0.8 and a second part of sqrt(1 - 0.64) = 0.6, so the vector has
    // length 1 and its cosine with e0 is 0.8.
    const double c = 1 - distance;
    v[0] = static_cast<float>(c);
    v[1] = static_cast<float>(std::sqrt(1 - c * c));
    return v;
}

TEST(VoiceMatcher, DecisionsAsTheRulesSay) {
    Vector e0(256, 0.0f);
    e0[0] = 1;
    // Profiles placed so that a speaker on e0 sees each person at a chosen distance.
    auto decideAt = [&](std::vector<std::pair<std::string, double>> people, bool named = false, std::set<std::string> rejected = {}) {
        std::map<std::string, Vector> profiles;
        for (const auto& [id, distance] : people) profiles[id] = atDistance(distance);
        return VoiceMatcher::decide({{1, {e0, named, rejected}}}, profiles);
    };
    using Kind = VoiceMatcher::Decision::Kind;
    auto kindOf = [](const std::map<std::int64_t, VoiceMatcher::Decision>& d) -> std::optional<std::pair<Kind, std::string>> {
        // A speaker with no decision has no entry in the result, which the cases express as
        // nullopt.
        if (d.empty()) return std::nullopt;
        return std::pair{d.begin()->second.kind, d.begin()->second.person};
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, double>> people;
        bool named;
        std::set<std::string> rejected;
        std::optional<std::pair<Kind, std::string>> expected;
    };
    // Applying needs exactly one person within the closer threshold. With B at 0.45 only A at 0.35
    // qualifies and is applied; with B at 0.38 both do, so A is merely suggested. A rejected
    // person is taken out before this choice, which leaves B to be applied although A is at
    // distance 0.
    const Case cases[] = {
        {"apply", {{"A", 0.35}, {"B", 0.45}}, false, {}, std::pair{Kind::apply, std::string("A")}},
        {"two within the apply threshold: suggest", {{"A", 0.35}, {"B", 0.38}}, false, {}, std::pair{Kind::suggest, std::string("A")}},
        {"suggest", {{"A", 0.55}}, false, {}, std::pair{Kind::suggest, std::string("A")}},
        {"too far", {{"A", 0.61}}, false, {}, std::nullopt},
        {"named", {{"A", 0.1}}, true, {}, std::nullopt},
        {"rejected, the next one instead", {{"A", 0.0}, {"B", 0.3}}, false, {"A"}, std::pair{Kind::apply, std::string("B")}},
        {"equal distances by id", {{"B", 0.5}, {"A", 0.5}}, false, {}, std::pair{Kind::suggest, std::string("A")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindOf(decideAt(c.people, c.named, c.rejected)), c.expected);
    }

    // One person applied to one speaker at most: the nearer one; equal: the lower number.
    const std::map<std::string, Vector> profiles{{"A", e0}};
    // Speaker 1 at 0.2 is near enough to be applied on its own, but speaker 2 at 0.1 takes the
    // person. The loser is turned into a suggestion and keeps its distance instead of vanishing.
    auto two = VoiceMatcher::decide({{1, {atDistance(0.2), false, {}}}, {2, {atDistance(0.1), false, {}}}}, profiles);
    EXPECT_EQ(two.at(2).kind, Kind::apply);
    EXPECT_EQ(two.at(1).kind, Kind::suggest);
    // The tolerance is wider here because the test vectors are rounded to float.
    EXPECT_NEAR(two.at(1).distance, 0.2, 1e-6);
    auto tie = VoiceMatcher::decide({{1, {atDistance(0.2), false, {}}}, {2, {atDistance(0.2), false, {}}}}, profiles);
    EXPECT_EQ(tie.at(1).kind, Kind::apply);
    EXPECT_EQ(tie.at(2).kind, Kind::suggest);
}

TEST(VoiceMatcher, ProfilesFromKnownValidVoices) {
    std::mt19937 random(8);
    const Vector a = randomVector(random), b = randomVector(random);
    NoteVoices note;
    note.speakers[1] = {.embedding = a, .seconds = 10, .channel = "mic"};
    note.speakers[2] = {.embedding = b, .seconds = 10, .channel = "mic"};
    note.speakers[3] = {.embedding = Vector(256, 0.0f), .seconds = 10, .channel = "mic"};
    const std::map<std::string, NoteVoices> voices{{"n", note}};
    // Only the first two references can be used: speaker 3 has a zero embedding, the note "gone"
    // is not in the map, and speaker 9 is not in the note. The rest are skipped without spoiling
    // the profile.
    const Person person{"P", "Ann", "t", {{"n", 1}, {"n", 2}, {"n", 3}, {"gone", 1}, {"n", 9}}};
    // Each voice is scaled to length 1 before averaging, so a vector with larger values does not
    // outweigh the other.
    EXPECT_EQ(VoiceMatcher::profile(person, voices), VoiceMath::mean({VoiceMath::unit(a), VoiceMath::unit(b)}));
    // With no usable voice left there is no profile at all, not a zero vector.
    EXPECT_EQ(VoiceMatcher::profile({"Q", "Bo", "t", {{"n", 3}, {"gone", 1}}}, voices), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
