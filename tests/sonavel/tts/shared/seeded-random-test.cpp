/*
 * Holds the seeded generators, bounded draws, flow noise and top-k sampler to the results of a
 * second implementation written in Python. A test gathers its jobs into one text, hands it to a
 * single interpreter process on standard input and gets back one line per job, in job order. It
 * then replays each job through the C++ code with the same seed and the same order of draws, since
 * one draw too many or too few would shift the values after it. Corner cases with known answers
 * are checked without the interpreter.
 */
#include "sonavel/tts/shared/seeded-random.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

// Independent reference: the generators in Python integers, the noise and the sampler in
// numpy float32 (exp rounded from double, as a correctly rounded expf gives). Reads one job
// per line and prints one line per job.
constexpr const char* reference = R"(
import sys, math, numpy as np
M = (1 << 64) - 1
f = np.float32
def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)
class Xoshiro:
    def __init__(self, seed):
        self.s = [mix((seed + i * 0x9E3779B97F4A7C15) & M) for i in range(1, 5)]
    def next(self):
        s = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t; s[3] = rotl(s[3], 45)
        return result
    def bounded(self):
        b = (1 << 24) + 1
        while True:
            m = (self.next() & 0xFFFFFFFF) * b
            if (m & 0xFFFFFFFF) >= (2**32 - b) % b:
                return m >> 32
def topk(logits, k, temp, excl, state):
    ids = [-1] * k; vals = [f(-np.inf)] * k; m = 0
    for i, l in enumerate(logits):
        if i == excl: continue
        if l > vals[m]:
            vals[m] = l; ids[m] = i; m = 0
            for j in range(1, k):
                if vals[j] < vals[m]: m = j
    mx = max(vals)
    t = f(temp)
    if t <= f(1e-6): t = f(1e-6)
    scale = f(1) / t
    with np.errstate(all='ignore'):
        w = [f(math.exp(float(f(scale * f(v - mx))))) if not math.isnan(float(f(v - mx))) else f('nan') for v in vals]
        total = f(0)
        for x in w: total = f(total + x)
        if not total > 0: return ids[0], state
        w = [f(x / total) for x in w]
    state = (state + 0x9E3779B97F4A7C15) & M
    u = f((mix(state) >> 11) * 2.0**-53)
    for j in range(k):
        u = f(u - w[j])
        if not u > 0: return ids[j], state
    return ids[k - 1], state
for line in sys.stdin:
    kind, *rest = line.split()
    if kind == 'xoshiro':
        g = Xoshiro(int(rest[0])); raw = [g.next() for _ in range(6)]
        bounded = [g.bounded() for _ in range(6)]
        temp = f(float(rest[1])); noise = []
        for _ in range(8):
            u1 = f(f(g.bounded()) * f(2.0**-24) + f(1.4e-45)); u2 = f(f(g.bounded()) * f(2.0**-24))
            z = f(np.sqrt(f(f(-2) * np.log(u1))) * np.cos(f(f(6.283185) * u2)))
            noise.append(f(np.sqrt(temp) * z))
        print(' '.join(map(str, raw + bounded)) + ' ' + ' '.join('%.9g' % x for x in noise))
    else:
        k, temp, excl, state, draws = int(rest[0]), float(rest[1]), int(rest[2]), int(rest[3]), int(rest[4])
        logits = [f(x) for x in rest[5:]]
        out = []
        for _ in range(draws):
            token, state = topk(logits, k, temp, excl, state); out.append(token)
        print(' '.join(map(str, out)) + ' ' + str(state))
)";

// A failed run is only a non-fatal EXPECT, so this may return too few lines. Callers assert the
// line count before they index into the result.
std::vector<std::string> runReference(const std::string& jobs) {
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", reference}, jobs);
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SplitMix64, PublishedSequenceFromStateZero) {
    SplitMix64 rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ULL);
    // nextUnit keeps the top 53 bits of the output and scales them by 2^-53, so the first output
    // above becomes about 0.8833.
    EXPECT_DOUBLE_EQ(SplitMix64(0).nextUnit(), 0.8833108082136426);
    SplitMix64 gaussian(0);
    // With the two units u1 = 0.8833 and u2 = 0.4315, sqrt(-2 ln u1) * cos(2 pi u2) is 0.4982 *
    // -0.9089, about -0.4528.
    EXPECT_NEAR(gaussian.nextGaussian(), -0.4527577402174582, 1e-15);
    EXPECT_EQ(gaussian.state, SplitMix64(0).state + 2 * 0x9E3779B97F4A7C15ULL);  // two unit draws
}

// The order of the three loops is part of the test: six raw outputs, six bounded draws and eight
// noise values all come from one running generator, just as the script prints them.
TEST(SeededRNG, GeneratorBoundedDrawsAndNoiseMatchTheReference) {
    const std::vector<std::pair<std::uint64_t, float>> cases{{0, 1.0f}, {42, 0.7f}, {0xDEADBEEFULL, 0.3f}, {~0ULL, 2.0f}};
    std::string jobs;
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    for (const auto& [seed, temperature] : cases) jobs += fmt::format("xoshiro {} {:.9g}\n", seed, temperature);
    const auto expected = runReference(jobs);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].first);
        SeededRNG rng(cases[c].first);
        std::istringstream want(expected[c]);
        for (int i = 0; i < 6; ++i) {
            std::uint64_t value = 0;
            want >> value;
            EXPECT_EQ(rng.next(), value);
        }
        // A bounded draw can take more than one raw output when a low product is rejected, so a
        // wrong rejection rule also shows up in the draws that follow.
        for (int i = 0; i < 6; ++i) {
            std::uint32_t value = 0;
            want >> value;
            EXPECT_EQ(boundedDraw24(rng), value);
        }
        std::vector<float> noise(8);
        fillFlowNoise(rng, cases[c].second, noise);
        for (float value : noise) {
            float reference = 0;
            want >> reference;
            // The logarithm and cosine may round differently in numpy and in the C++ library, so
            // noise is compared loosely: within 2e-6 up to magnitude 1 and relative to the value
            // above it, for example 6e-6 at 3.
            EXPECT_NEAR(value, reference, 2e-6f * std::max(1.0f, std::abs(reference)));
        }
    }
}

TEST(SeededRNG, CopiesContinueAndTemperatureZeroStillAdvances) {
    SeededRNG rng(7);
    // Stepping first makes the copy start in mid-sequence, so a copy that began again from the
    // seed would be caught.
    for (int i = 0; i < 5; ++i) rng.next();
    SeededRNG copy = rng;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(copy.next(), rng.next());

    // Temperature zero scales the noise to nothing but must still use up the draws. Otherwise the
    // values drawn later from the same generator would depend on the temperature.
    SeededRNG silent(7), loud(7);
    std::vector<float> zeros(32), values(32);
    fillFlowNoise(silent, 0.0f, zeros);
    fillFlowNoise(loud, 1.0f, values);
    for (float value : zeros) EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(silent.state, loud.state);
    // Without this check the equality above would also hold if neither call had advanced its
    // generator.
    EXPECT_NE(SeededRNG(7).state, silent.state);
}

// About one output in 256 gives a low product below the threshold; find one and check that
// the draw skips it and takes the next output.
TEST(SeededRNG, BoundedDrawRejectsTheBiasedLowProducts) {
    // Draws range from 0 to 2^24 inclusive, hence the extra one. As 2^32 = 256 * bound - 256, the
    // threshold is bound - 256 = 16776961, and 16776961 / 2^32 is the one in 256 mentioned above.
    constexpr std::uint64_t bound = (1ULL << 24) + 1;
    constexpr std::uint64_t threshold = ((1ULL << 32) - bound) % bound;
    SeededRNG scan(3);
    std::uint64_t before = 0;
    for (;; ++before) {
        // The probe is a copy, so looking ahead does not move scan. When the loop ends, scan
        // stands just before the output that must be rejected.
        SeededRNG probe = scan;
        if ((((probe.next() & 0xFFFFFFFFULL) * bound) & 0xFFFFFFFFULL) < threshold) break;
        scan.next();
        // Ends the search with a failure instead of looping forever. The limit is about 390 times
        // the expected wait of 256 outputs.
        ASSERT_LT(before, 100000u);
    }
    SeededRNG rng = scan;
    SeededRNG after = scan;
    // Drops the rejected output. The expected value below is built from the one after it, which
    // must itself pass the threshold, so keep that in mind when changing the seed.
    after.next();
    const std::uint64_t accepted = ((after.next() & 0xFFFFFFFFULL) * bound) >> 32;
    EXPECT_EQ(boundedDraw24(rng), accepted);
    // Equal states prove that the draw consumed exactly two outputs.
    EXPECT_EQ(rng.state, after.state);
}

TEST(SampleTopK, SequencesMatchTheReference) {
    std::mt19937 source(11);
    // The standard leaves this distribution's algorithm to the library, so the logits may differ
    // between platforms. That does no harm, because the same numbers are sent to the reference as
    // text.
    std::normal_distribution<float> normal(0.0f, 3.0f);
    auto randomLogits = [&](std::size_t count, bool coarse) {
        std::vector<float> logits(count);
        // Rounding to whole numbers produces many equal logits, which puts the tie rule to work.
        for (float& x : logits) x = coarse ? std::round(normal(source)) : normal(source);
        return logits;
    };
    struct Case {
        const char* name;
        std::vector<float> logits;
        int k;
        float temperature;
        int excluding;  // -1: none
        std::uint64_t seed;
    };
    // In the reference a logit enters a slot only if it is strictly greater than the smallest one
    // held, so {1, 3, 3, 2} with k 1 gives id 1. Temperature 0 is raised to 1e-6: a gap of 7
    // becomes an exponent of -7000000, the weight vanishes and the largest logit wins. In the last
    // case NaN never compares greater and id 1 is excluded, so no slot is filled, each draw gives
    // -1 and the state stays put.
    const std::vector<Case> cases{
        {"k 1 takes the first maximum", {1, 3, 3, 2}, 1, 1.0f, -1, 5},
        {"ties keep the earlier id", {2, 2, 2, 2, 1}, 2, 1.0f, -1, 6},
        {"excluding the maximum", {0, 9, 1, 8}, 3, 0.0f, 1, 7},
        {"temperature 0", randomLogits(300, false), 8, 0.0f, -1, 0},
        {"vocabulary below k", {0.5f, -1.0f, 2.0f}, 8, 1.0f, -1, 9},
        {"many ties at 0.8", randomLogits(500, true), 10, 0.8f, 17, 12345},
        {"wide vocabulary at 1.0", randomLogits(2000, false), 50, 1.0f, 3, 0xFFFFFFFFFFFFFFFFULL},
        {"everything excluded", {std::numeric_limits<float>::quiet_NaN(), 4.0f}, 2, 1.0f, 1, 3},
    };
    constexpr int draws = 40;
    std::string jobs;
    for (const auto& c : cases) {
        jobs += fmt::format("topk {} {:.9g} {} {} {}", c.k, c.temperature, c.excluding, c.seed, draws);
        // A NaN logit travels as the word nan, which Python's float reads back.
        for (float x : c.logits) jobs += fmt::format(" {:.9g}", x);
        jobs += '\n';
    }
    const auto expected = runReference(jobs);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // One generator serves all the draws of a case, so an error in advancing it spreads to the
        // later tokens.
        SplitMix64 rng(c.seed);
        std::string got;
        for (int d = 0; d < draws; ++d) {
            const auto excluding = c.excluding < 0 ? std::nullopt : std::optional<int>(c.excluding);
            got += fmt::format("{} ", sampleTopK(c.logits, c.k, c.temperature, excluding, rng));
        }
        // Comparing the final state as well catches a wrong number of draws even where the tokens
        // happen to agree.
        EXPECT_EQ(got + std::to_string(rng.state), expected[i]);
    }
}

TEST(SampleTopK, ContractCornersWithoutTheReference) {
    SplitMix64 rng(0);
    const std::vector<float> logits{1, 3, 3, 2};
    EXPECT_EQ(sampleTopK(logits, 1, 1.0f, std::nullopt, rng), 1);
    EXPECT_EQ(rng.state, 0x9E3779B97F4A7C15ULL);  // k 1 still draws once
    const std::vector<float> empty{std::numeric_limits<float>::quiet_NaN()};
    // NaN fills no slot, so despite its name this list is not empty but has nothing to choose
    // from.
    EXPECT_EQ(sampleTopK(empty, 3, 1.0f, std::nullopt, rng), -1);
    EXPECT_EQ(rng.state, 0x9E3779B97F4A7C15ULL);  // no slot filled: no draw
}

}  // namespace
}  // namespace sonavel
