/*
 * Checks the seeded noise and the sigma schedule of StyleTTS2 diffusion against a Python
 * reference, and the texts of its errors against fixed strings. runReference starts the reference
 * with a mode and its arguments, and numbersOf turns the printed result into numbers. A few values
 * written out here pin the results independently of that reference. The noise tests also fix how
 * far the generator's state moves, since a seed must give the same stream however it is drawn.
 */
#include "sonavel/tts/styletts2/styletts2-diffusion.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sonavel/tts/styletts2/styletts2-constants.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "styletts2-support.hpp"

namespace sonavel {
namespace {

using styletts2_testing::numbersOf;
using styletts2_testing::runReference;

TEST(StyleTTS2NoiseSourceTest, DrawsThePythonReplayOfItsGeneratorForEachSeed) {
    // The largest 64-bit seed makes the first increment wrap round, which unsigned arithmetic
    // defines and the Python replay has to imitate.
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{42}, std::uint64_t{0xFFFFFFFFFFFFFFFFull}}) {
        SCOPED_TRACE(seed);
        // 1280 is five vectors of 256: the sampler's noise_init and its four auxiliary noises.
        const auto expected = numbersOf(runReference({"noise", std::to_string(seed), "1280"}));
        ASSERT_EQ(expected.size(), 1280u);
        StyleTTS2NoiseSource source(seed);
        const auto values = source.nextGaussianArray(1280);
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_FLOAT_EQ(values[i], static_cast<float>(expected[i])) << i;
    }
    StyleTTS2NoiseSource one(1);
    const std::vector<float> first = one.nextGaussianArray(4);
    // These are rounded to five or six decimals, so 5e-6 allows for half a unit in the fifth.
    const std::vector<float> known = {-0.028250f, -0.22792f, 0.10309f, -0.50620f};
    for (std::size_t i = 0; i < known.size(); ++i) EXPECT_NEAR(first[i], known[i], 5e-6f);
}

TEST(StyleTTS2NoiseSourceTest, SeedZeroIsTheFixedStateAndDrawsSplitAnywhereGiveOneStream) {
    // Seed 0 is swapped for a fixed state, so it shares its stream with that seed but not with
    // seed 1.
    StyleTTS2NoiseSource zero(0), fixed(0xDEADBEEFCAFEBABEull), one(1);
    EXPECT_EQ(zero.state(), 0xDEADBEEFCAFEBABEull);
    const auto stream = zero.nextGaussianArray(64);
    EXPECT_EQ(stream, fixed.nextGaussianArray(64));
    EXPECT_NE(stream, one.nextGaussianArray(64));

    StyleTTS2NoiseSource whole(7), split(7), single(7);
    const auto all = whole.nextGaussianArray(1280);
    // An empty draw must leave the state alone, or the parts that follow would be shifted against
    // the whole.
    EXPECT_TRUE(split.nextGaussianArray(0).empty());
    auto parts = split.nextGaussianArray(256);
    const auto rest = split.nextGaussianArray(1024);
    parts.insert(parts.end(), rest.begin(), rest.end());
    EXPECT_EQ(parts, all);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(single.nextGaussian(), all[i]);
    // Every value costs two draws of the generator.
    StyleTTS2NoiseSource counted(7);
    counted.nextGaussian();
    // Only the cosine value of each pair of draws is used and nothing is kept for later, so the
    // state alone determines the rest of the stream.
    EXPECT_EQ(counted.state(), 7 + 2 * SplitMix64::increment);
}

TEST(StyleTTS2NoiseSourceTest, AUnitOfZeroStaysFinite) {
    // The state before the draw whose output is 0: SplitMix64's mix is a bijection, and its
    // output 0 comes from the state 0, one increment after 0 - increment.
    SeededGaussianNoise source(0 - SplitMix64::increment);
    // The second unit is then SplitMix64's first from state 0.
    const double u2 = SplitMix64(0).nextUnit();
    // A first unit of 0 would make the logarithm under the root infinite. The expected root is
    // finite instead, about 37.64, and is then multiplied by the cosine.
    EXPECT_EQ(source.nextGaussian(), static_cast<float>(std::sqrt(1416.7928370645282) * std::cos(6.283185307179586 * u2)));
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmasMatchNumpy) {
    struct Case {
        int steps;
        double lo, hi, rho;
    };
    for (const Case& c : {Case{StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
                               StyleTTS2Constants::rhoSchedule},
                          Case{2, 0.002, 80.0, 7.0}, Case{12, 0.01, 1.5, 3.0}}) {
        SCOPED_TRACE(c.steps);
        // fmt prints the shortest text that reads back as the same double, so Python works with
        // identical arguments.
        const auto expected = numbersOf(runReference({"karras", std::to_string(c.steps), fmt::format("{}", c.lo), fmt::format("{}", c.hi),
                                                      fmt::format("{}", c.rho)}));
        const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(c.steps, c.lo, c.hi, c.rho);
        // The extra entry is the closing 0 after the last sigma.
        ASSERT_EQ(sigmas.size(), static_cast<std::size_t>(c.steps) + 1);
        // The tolerance is absolute up to 1 and relative above: 8e-11 for a sigma of 80.
        for (std::size_t i = 0; i < sigmas.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], 1e-12 * std::max(1.0, expected[i])) << i;
        EXPECT_EQ(sigmas.back(), 0.0);
    }
    // The sigmas are evenly spaced in their ninth roots. Those of 3 and 0.0001 are about 1.1298
    // and 0.3594; a quarter of the way down is 0.9372, whose ninth power is about 0.558. Ratios
    // are compared because an absolute 5e-6 would be coarse for 0.0001.
    const auto engine = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3.0, 9.0);
    const std::vector<double> known = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001};
    for (std::size_t i = 0; i < known.size(); ++i) EXPECT_NEAR(engine[i] / known[i], 1.0, 5e-6) << i;
    // The spacing divides by steps - 1, so a single step is refused.
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.1, 1.0, 7.0), std::invalid_argument);
}

TEST(StyleTTS2ErrorTest, DescriptionsCarryTheirPayloads) {
    struct Case {
        StyleTTS2Error error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {StyleTTS2Error::noBucketAvailable(300), "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad"), "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad)"},
        {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 57]", "[1, 512, 64]"),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 512, 64]"},
        {StyleTTS2Error::inferenceFailed("decoder_pre", "no output value"), "StyleTTS2 decoder_pre inference failed: no output value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        // A handler that knows only std::exception sees the same text.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

}  // namespace
}  // namespace sonavel
