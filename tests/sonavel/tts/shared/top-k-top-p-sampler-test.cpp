/*
 * Tests the sampler by fixing its random draw and by reading the logits it leaves behind. Running
 * the generator's output function backwards yields a state whose next unit draw is a chosen
 * number, so the expected token can be worked out by hand. The second test relies on the sampler
 * changing the vector in place, with minus infinity marking masked entries.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {
namespace {

constexpr float nanoSamplerMasked = -std::numeric_limits<float>::infinity();

// The inverse of SplitMix64's output mix: the generator state whose next() gives output.
std::uint64_t nanoSamplerStateBefore(std::uint64_t output) {
    const auto inverse = [](std::uint64_t a) {  // modular inverse of an odd number by Newton's method
        // For odd a, a * a is 1 modulo 8, so the first guess is right in 3 bits. Each round
        // doubles that to 6, 12, 24, 48 and 96, so six rounds are more than enough for 64 bits.
        std::uint64_t x = a;
        for (int i = 0; i < 6; ++i) x *= 2 - a * x;
        return x;
    };
    std::uint64_t z = output;
    // Undoes z ^= z >> 31. A third term would shift by 93 bits and vanish. The steps run in the
    // reverse order of the mix, and the two below drop out after shifts of 54 and 60 in the same
    // way.
    z ^= (z >> 31) ^ (z >> 62);
    z *= inverse(0x94D049BB133111EBULL);
    z ^= (z >> 27) ^ (z >> 54);
    z *= inverse(0xBF58476D1CE4E5B9ULL);
    z ^= (z >> 30) ^ (z >> 60);
    // next() adds the increment before it mixes, so it has to come off again here.
    return z - SplitMix64::increment;
}

// A generator whose next nextUnit() is exactly unit (a multiple of 2^-53).
SplitMix64 nanoSamplerGeneratorDrawing(double unit) {
    // The shift by 11 puts the 53 bits back where nextUnit takes them from. unit must be below 1,
    // as 1.0 would overflow to zero.
    return SplitMix64(nanoSamplerStateBefore(static_cast<std::uint64_t>(unit * 0x1p53) << 11));
}

TEST(TopKTopPSamplerTest, OneDrawAgainstTheSoftmaxSumPicksTheToken) {
    // Checks the helper itself first, since the cases below depend on it.
    auto probe = nanoSamplerGeneratorDrawing(0.9);
    ASSERT_EQ(probe.nextUnit(), 0.9);
    struct Case {
        double unit;
        int expected;
    };
    // Weights e^2, e, 1 (sum 11.107): 0.5 falls in the first, 0.9 in the second (9.996 - 7.389 - 2.718 <= 0).
    for (const Case c : {Case{0.5, 0}, Case{0.9, 1}, Case{0.665, 0}, Case{0.666, 1}, Case{0.95, 2}, Case{0.0, 0}}) {
        SCOPED_TRACE(c.unit);
        std::vector<float> logits{2, 1, 0};
        auto rng = nanoSamplerGeneratorDrawing(c.unit);
        const std::uint64_t before = rng.state;
        // The boundary between the first two tokens lies at 7.389 / 11.107: 0.665 scales to 7.386
        // and stays in the first, 0.666 scales to 7.397 and moves to the second.
        EXPECT_EQ(sampleTopKTopP(logits, {}, 1.0f, 0, 1.0f, 1.0f, rng), c.expected);
        EXPECT_EQ(rng.state, before + SplitMix64::increment);
    }
    std::vector<float> none;
    SplitMix64 rng(7);
    // Empty logits give token 0 and still use one draw.
    EXPECT_EQ(sampleTopKTopP(none, {}, 0.8f, 50, 0.95f, 1.2f, rng), 0);
    EXPECT_EQ(rng.state, 7 + SplitMix64::increment);
}

TEST(TopKTopPSamplerTest, EachStepMasksOrScalesTheLogitsInPlace) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        std::vector<int> generated;
        float temperature;
        int topK;
        float topP;
        float penalty;
        std::vector<float> expected;
    };
    const float m = nanoSamplerMasked;
    // The last two cases pin down the order of the steps. With top-p 0.5, the first of {2, 2,
    // -200} already reaches the sum and only then is divided by 4; had the penalty come first, the
    // second would have won. In the top-p 0.8 case the probabilities are 1/6, 1/3 and 1/2, and 1/2
    // + 1/3 is the first sum to reach 0.8.
    const std::vector<Case> cases{
        {"temperature 0.5 doubles", {1, -2, 0.25f}, {}, 0.5f, 0, 1, 1, {2, -4, 0.5f}},
        {"temperature 0 leaves them", {1, -2}, {}, 0.0f, 0, 1, 1, {1, -2}},
        {"a negative temperature leaves them", {1, -2}, {}, -1.0f, 0, 1, 1, {1, -2}},
        {"top-k 1 keeps the ties of the largest", {1, 3, 3, 2}, {}, 1, 1, 1, 1, {m, 3, 3, m}},
        {"top-k 2 keeps what equals the threshold", {1, 3, 2, 2, 0}, {}, 1, 2, 1, 1, {m, 3, 2, 2, m}},
        {"top-k 0 keeps all", {1, 3, 2}, {}, 1, 0, 1, 1, {1, 3, 2}},
        {"top-k of the count keeps all", {1, 3, 2}, {}, 1, 3, 1, 1, {1, 3, 2}},
        {"top-p keeps the first of the order", {1, 3, 3, 2}, {}, 1, 0, 0.0001f, 1, {m, 3, m, m}},
        {"top-p keeps until the sum reaches it", {0, std::log(2.0f), std::log(3.0f)}, {}, 1, 0, 0.8f, 1, {m, std::log(2.0f), std::log(3.0f)}},
        {"top-p 1 keeps all", {1, 3, 2}, {}, 1, 0, 1, 1, {1, 3, 2}},
        {"penalty divides and multiplies once per id", {3, -3, 1}, {0, 1, 0}, 1, 0, 1, 2, {1.5f, -6, 1}},
        {"penalty leaves masked logits", {3, 1, 2}, {1, 2}, 1, 2, 1, 2, {3, m, 1}},
        {"top-p before the penalty", {2, 2, -200}, {0}, 1, 0, 0.5f, 4, {0.5f, m, m}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, because the call overwrites the logits.
        auto logits = c.logits;
        SplitMix64 rng(11);
        const int token = sampleTopKTopP(logits, c.generated, c.temperature, c.topK, c.topP, c.penalty, rng);
        EXPECT_EQ(logits, c.expected);
        ASSERT_GE(token, 0);
        // The chosen token must be one that survived the masking.
        EXPECT_NE(logits[std::size_t(token)], nanoSamplerMasked);
    }
}

}  // namespace
}  // namespace sonavel
