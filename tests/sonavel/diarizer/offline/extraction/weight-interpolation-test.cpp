/*
 * Resamples short vectors between lengths and compares the results with hand-computed values, then
 * with numpy run as a child process on random lengths. The oracle test collects its jobs first,
 * sends them all in one run, and reads the answers back in the same order. A separate test checks
 * how frames of audio are marked silent.
 */
#include "sonavel/diarizer/offline/extraction/weight-interpolation.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

using WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolationTest, WorkedValuesAndEdges) {
    const std::vector<float> x = {1, 2, 4, 8};
    // Output centre i sits at (i + 0.5) * in / out - 0.5. For 4 to 2 these are 0.5 and 2.5,
    // halfway between 1 and 2 and between 4 and 8.
    EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate(x), (std::vector<float>{1.5f, 6.0f}));
    // The centres are -0.25, 0.25, 0.75 and 1.25; the outer two fall outside the input and take
    // the end values 1 and 5.
    EXPECT_EQ(InterpolationCoefficients(2, 4).interpolate(std::vector<float>{1, 5}),
              (std::vector<float>{1, 0.75f * 1 + 0.25f * 5, 0.25f * 1 + 0.75f * 5, 5}));
    EXPECT_EQ(InterpolationCoefficients(4, 4).interpolate(x), x);
    EXPECT_EQ(InterpolationCoefficients(1, 3).interpolate(std::vector<float>{7}), (std::vector<float>{7, 7, 7}));
    EXPECT_EQ(InterpolationCoefficients(1, 3).maxInputIndex, 0);
    // An empty input gives an empty result, while the wrong non-zero length below throws.
    EXPECT_TRUE(InterpolationCoefficients(4, 2).interpolate(std::vector<float>{}).empty());
    EXPECT_THROW(InterpolationCoefficients(0, 2), std::invalid_argument);
    EXPECT_THROW(InterpolationCoefficients(2, 0), std::invalid_argument);
    EXPECT_THROW(InterpolationCoefficients(4, 2).interpolate(std::vector<float>{1, 2, 3}), std::invalid_argument);
}

// numpy's interp at the half-position sample centres, edges held, is an independent oracle.
TEST(WeightInterpolationTest, AgreesWithNumpyInterp) {
    std::mt19937 generator(47);
    std::uniform_real_distribution<float> weight(0, 1);
    std::ostringstream input;
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    input.precision(9);
    std::vector<std::pair<std::vector<float>, std::int64_t>> jobs;
    for (int trial = 0; trial < 30; ++trial) {
        // The remainder plus one keeps both lengths in 1 to 600, since a zero length makes the
        // constructor throw.
        const std::int64_t in = 1 + std::int64_t(generator() % 600), out = 1 + std::int64_t(generator() % 600);
        std::vector<float> x(static_cast<std::size_t>(in));
        for (float& v : x) v = weight(generator);
        jobs.emplace_back(x, out);
        input << in << " " << out;
        for (float v : x) input << " " << v;
        input << "\n";
    }
    const char* oracle = R"PY(
import sys
import numpy as np
for line in sys.stdin.read().strip().split("\n"):
    v = line.split(); i, o = int(v[0]), int(v[1])
    x = np.array([float(t) for t in v[2:]])
    pos = (np.arange(o) + 0.5) * i / o - 0.5
    print(" ".join(repr(float(y)) for y in np.interp(pos, np.arange(i), x)))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    for (const auto& [x, out] : jobs) {
        const auto mine = InterpolationCoefficients(std::int64_t(x.size()), out).interpolate(x);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream values(line);
        for (std::size_t i = 0; i < mine.size(); ++i) {
            double expected = 0;
            values >> expected;
            EXPECT_NEAR(mine[i], expected, 2e-4) << x.size() << " → " << out << " at " << i;
        }
    }
}

TEST(SilenceAwareFbankTest, OnlyExactZerosAreSilent) {
    std::vector<float> audio(401, 0.0f);
    audio[400] = 0.5f;
    // Sample 400 is the only non-zero one. Frame 0 ends before it, frames 1 and 2 contain it, and
    // the later frames hold none of it and count as silent.
    EXPECT_EQ(SilenceAwareFbank::silentFrames(audio, 5), (std::vector<bool>{true, false, false, true, true}));
    audio[400] = -0.0f;
    EXPECT_EQ(SilenceAwareFbank::silentFrames(audio, 3), (std::vector<bool>{true, true, true}));
    // Negative zero compares equal to zero, but a NaN does not, so it makes its frame non-silent.
    audio[10] = std::nanf("");
    EXPECT_EQ(SilenceAwareFbank::silentFrames(audio, 2), (std::vector<bool>{false, true}));
    EXPECT_TRUE(SilenceAwareFbank::silentFrames(audio, 0).empty());
    EXPECT_EQ(SilenceAwareFbank::silentFrames({}, 2), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace sonavel
