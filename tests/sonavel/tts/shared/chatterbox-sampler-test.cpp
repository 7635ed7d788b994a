/*
 * Compares the C++ sampler with a numpy reference, token by token and down to the final generator
 * state, then checks small cases worked out by hand. Penalty, temperature, min-p, top-p and the
 * draw are all exercised. The sampler leaves its final probabilities in the logits buffer, which
 * the second test reads, and moves the caller's generator on by one step for each draw.
 */
#include "sonavel/tts/shared/seeded-random.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

// Independent reference of the Chatterbox sampler in numpy float32 (exp rounded from double,
// as a correctly rounded expf gives). One job per line: temperature, penalty, min-p, top-p,
// seed, draws, the generated ids so far (comma-separated), then the logits. Each draw samples
// from fresh logits and appends its token to the generated ids. Prints the tokens and the state.
constexpr const char* chatterboxSamplerReference = R"(
import sys, math, numpy as np
M = (1 << 64) - 1
f = np.float32
def unit(state):
    state = (state + 0x9E3779B97F4A7C15) & M
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return ((z ^ (z >> 31)) >> 11) * 2.0 ** -53, state
def sample(logits, generated, temp, pen, minp, topp, state):
    l = list(logits)
    if pen != f(1):
        for i in sorted(set(generated)):
            l[i] = f(l[i] * pen) if l[i] < 0 else f(l[i] / pen)
    if temp != f(1):
        t = temp if temp > f(1e-6) else f(1e-6)
        scale = f(f(1) / t)
        l = [f(x * scale) for x in l]
    m = max(l)
    p = [f(math.exp(float(f(x - m)))) for x in l]
    s = f(0)
    for x in p: s = f(s + x)
    p = [f(x / s) for x in p]
    if minp > 0:
        peak = f(0)
        for x in p: peak = max(peak, x)
        floor = f(minp * peak)
        p = [f(0) if x < floor else x for x in p]
        s = f(0)
        for x in p: s = f(s + x)
        p = [f(x / s) for x in p]
    if topp < f(1):
        order = sorted(range(len(p)), key=lambda i: -p[i])
        running = f(0); k = 0
        while k < len(p):
            running = f(running + p[order[k]])
            if running >= topp: break
            k += 1
        for j in order[k + 1:]: p[j] = f(0)
        p = [f(x / running) for x in p]
    u, state = unit(state)
    u = f(u); last = 0
    for i, x in enumerate(p):
        if not x > 0: continue
        last = i
        u = f(u - x)
        if u <= 0: return i, state
    return last, state
for line in sys.stdin:
    temp, pen, minp, topp, seed, draws, generated, *rest = line.split()
    temp, pen, minp, topp = f(float(temp)), f(float(pen)), f(float(minp)), f(float(topp))
    state, generated = int(seed), [int(x) for x in generated.split(',') if x]
    logits = [f(float(x)) for x in rest]
    out = []
    for _ in range(int(draws)):
        token, state = sample(logits, generated, temp, pen, minp, topp, state)
        generated.append(token); out.append(token)
    print(' '.join(map(str, out)) + ' ' + str(state))
)";

TEST(SampleChatterbox, SequencesMatchTheReference) {
    // The same numbers go to both samplers, so the comparison holds whatever logits the library's
    // normal distribution yields for this seed.
    std::mt19937 source(23);
    std::normal_distribution<float> normal(0.0f, 2.5f);
    const auto randomLogits = [&](std::size_t count) {
        std::vector<float> logits(count);
        for (float& x : logits) x = normal(source);
        return logits;
    };
    // The ids in generated index the logits when the penalty is applied, so they must be smaller
    // than the number of logits.
    struct Case {
        const char* name;
        float temperature, penalty, minP, topP;
        std::uint64_t seed;
        std::vector<std::int64_t> generated;
        std::vector<float> logits;
    };
    // In the case with ties the two 2s hold about 0.584 of the probability and each 1 about 0.107,
    // so 0.6 is reached at the first of three equal tokens. The reference sorts stably and keeps
    // the lowest index, 0, so the C++ code must break ties the same way.
    const std::vector<Case> cases{
        {"published defaults", 0.8f, 2.0f, 0.05f, 1.0f, 42, {6, 6, 1}, randomLogits(64)},
        {"top-p 0.9", 0.8f, 2.0f, 0.05f, 0.9f, 7, {0}, randomLogits(64)},
        {"top-p with ties", 1.0f, 1.0f, 0.0f, 0.6f, 8, {}, {1, 1, 1, 0, 0, 2, 2, -1}},
        {"every stage off", 1.0f, 1.0f, 0.0f, 1.0f, 0, {}, randomLogits(300)},
        {"temperature 0", 0.0f, 1.3f, 0.1f, 1.0f, 0xFFFFFFFFFFFFFFFFull, {3}, randomLogits(50)},
        {"strong penalty and min-p", 0.6f, 5.0f, 0.3f, 0.95f, 99, {1, 2, 3, 4, 5}, randomLogits(40)},
    };
    constexpr int draws = 30;
    std::string jobs;
    // Nine significant digits bring a float back unchanged after parsing. An empty id list is
    // written as a lone comma because the script splits on white space: a missing field would make
    // it take the first logit for the ids.
    for (const auto& c : cases)
        jobs += fmt::format("{:.9g} {:.9g} {:.9g} {:.9g} {} {} {} {:.9g}\n", c.temperature, c.penalty, c.minP, c.topP, c.seed, draws,
                            c.generated.empty() ? std::string(",") : fmt::format("{}", fmt::join(c.generated, ",")), fmt::join(c.logits, " "));
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", chatterboxSamplerReference}, jobs);
    ASSERT_EQ(result.status, 0) << result.error;
    // The script prints one line for each job in the order given, so the cases are walked in that
    // same order.
    std::istringstream expected(result.output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        SplitMix64 rng(c.seed);
        std::vector<std::int64_t> generated = c.generated;
        std::string got;
        for (int d = 0; d < draws; ++d) {
            // A fresh copy is needed for each draw; otherwise the next one would take the
            // probabilities left by the last as logits.
            std::vector<float> logits = c.logits;
            const int token = sampleChatterbox(logits, generated, c.temperature, c.penalty, c.minP, c.topP, rng);
            generated.push_back(token);
            // The space after each token makes the text match the script's line, where the state
            // follows the last token.
            got += fmt::format("{} ", token);
        }
        // Comparing the state as well catches a sampler that picks the same tokens but uses a
        // different number of draws.
        EXPECT_EQ(got + std::to_string(rng.state), line);
    }
}

TEST(SampleChatterbox, PublishedExamples) {
    // Top-p 0.5 over 0.4, 0.3, 0.2, 0.1 keeps the first two, renormalised.
    std::vector<float> probabilities{std::log(0.4f), std::log(0.3f), std::log(0.2f), std::log(0.1f)};
    SplitMix64 rng(3);
    // Softmax turns log probabilities back into the probabilities. The running sum is 0.4, then
    // 0.7, which reaches 0.5 at the second token.
    const int token = sampleChatterbox(probabilities, {}, 1.0f, 1.0f, 0.0f, 0.5f, rng);
    EXPECT_LE(token, 1);
    // Dividing by the kept sum gives about 0.571 and 0.429.
    EXPECT_NEAR(probabilities[0], 0.4 / 0.7, 1e-6);
    EXPECT_NEAR(probabilities[1], 0.3 / 0.7, 1e-6);
    EXPECT_EQ(probabilities[2], 0.0f);
    EXPECT_EQ(probabilities[3], 0.0f);
    // The generator's state grows by a fixed increment for each draw, so a single addition proves
    // that one number was taken.
    EXPECT_EQ(rng.state, SplitMix64(3).state + SplitMix64::increment);  // one draw

    // Temperature 0 is near-greedy, never a division by zero.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // The reference raises a temperature of 0 to 1e-6. The gap of 0.01 between the two largest
        // logits then becomes about 10000, whose negative exponential is 0 in a float, so index 1
        // wins for every seed. With no generated ids the penalty of 2 changes nothing.
        std::vector<float> logits{0.5f, 2.0f, 1.99f, -3.0f};
        SplitMix64 greedy(seed);
        EXPECT_EQ(sampleChatterbox(logits, {}, 0.0f, 2.0f, 0.05f, 1.0f, greedy), 1);
        EXPECT_FALSE(std::isnan(logits[1]));
    }
    // The penalty halves a positive logit and doubles a negative one, once per distinct id.
    std::vector<float> penalised{4.0f, -1.0f, 3.0f};
    SplitMix64 any(0);
    // The logits become 2, -2 and 3. Applied once per repetition, the penalty would give 1 and -4
    // instead, and the checks below would fail. The returned token is ignored because only the
    // probabilities matter here.
    sampleChatterbox(penalised, std::vector<std::int64_t>{0, 0, 1, 1}, 1.0f, 2.0f, 0.0f, 1.0f, any);
    const float e2 = std::exp(-1.0f), e3 = std::exp(-5.0f);  // 2 and -2 against the largest, 3
    EXPECT_NEAR(penalised[0], e2 / (e2 + e3 + 1.0f), 1e-6);
    EXPECT_NEAR(penalised[1], e3 / (e2 + e3 + 1.0f), 1e-6);
}

}  // namespace
}  // namespace sonavel
