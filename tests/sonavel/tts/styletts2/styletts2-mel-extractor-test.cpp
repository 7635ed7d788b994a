/*
 * Checks the mel extractor in two ways: against a reference program that reads the same samples
 * from a file, and against fixed properties of its parts. Samples go out as raw float32, the
 * reference writes its mel values back the same way, and both results are compared value by value.
 * The second test needs no reference run and covers frame counts, padding, window, filterbank and
 * rejected settings.
 */
#include "sonavel/tts/styletts2/styletts2-mel-extractor.hpp"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "styletts2-support.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The noise comes from a fixed seed and wrapping 32-bit arithmetic, so a given count yields the
// same samples on each run. Its top 24 bits are scaled to [0, 1) and centred, which adds at most
// 0.025 either way.
std::vector<float> referenceSignal(std::size_t count) {
    std::vector<float> samples(count);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 24000.0;
        samples[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 3100.0 * t) +
                                        0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    return samples;
}

TEST(StyleTTS2MelExtractorTest, MatchesANumpyReference) {
    const auto extractor = StyleTTS2MelExtractor::standard();
    testsupport::TemporaryFolder folder;
    // Long audio, a few hops, and inputs shorter than the padding (the clamped reflection).
    for (const std::size_t count : {std::size_t{24000}, std::size_t{901}, std::size_t{10}, std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(count);
        const auto samples = referenceSignal(count);
        const auto input = folder / "in.f32", output = folder / "out.f32";
        testsupport::writeFile(input, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
        const auto frames = styletts2_testing::numbersOf(styletts2_testing::runReference({"mel", input.string(), output.string()}));
        const std::string bytes = testsupport::readFile(output);
        std::vector<float> expected(bytes.size() / sizeof(float));
        std::memcpy(expected.data(), bytes.data(), bytes.size());

        const auto result = extractor.compute(samples);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(result.frames, static_cast<std::size_t>(frames[0]));
        // One frame per full hop of 300 plus one: 901 samples give 4 frames, and 10, 1 or 0
        // samples still give 1.
        EXPECT_EQ(result.frames, count / 300 + 1);
        ASSERT_EQ(result.mel.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The absolute term keeps the tolerance from vanishing where the expected value is
            // near 0. Values are stored band by band: with 81 frames, index 100 is band 1, frame
            // 19.
            ASSERT_NEAR(result.mel[i], expected[i], 1e-4 * std::fabs(expected[i]) + 1e-6) << "band " << i / result.frames << " frame "
                                                                                        << i % result.frames;
        }
    }
}

TEST(StyleTTS2MelExtractorTest, FramesPaddingWindowAndBank) {
    const auto extractor = StyleTTS2MelExtractor::standard();
    const auto empty = extractor.compute({});
    ASSERT_EQ(empty.frames, 1u);
    // Silence sits at the floor: (ln(1e-5) + 4) / 4 = -1.87823.
    for (const float value : empty.mel) EXPECT_NEAR(value, -1.87823f, 1e-5f);
    for (const auto& [count, frames] : std::vector<std::pair<std::size_t, std::size_t>>{{299, 1}, {300, 2}, {24000, 81}}) {
        EXPECT_EQ(extractor.compute(std::vector<float>(count, 0.1f)).frames, frames) << count;
    }
    const std::vector<float> one = {0.25f};
    // A single sample has no neighbour to mirror, so it fills the whole 1 + 2 * 1024 values.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(one, 1024), std::vector<float>(2049, 0.25f));
    // The edge sample itself is not repeated by the reflection.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2, 3}, 2), (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));

    const auto& window = extractor.window();
    ASSERT_EQ(window.size(), 2048u);
    // 1200 window values are centred in 2048, leaving (2048 - 1200) / 2 = 424 zeros in front; the
    // window covers 424 to 1623. A nonzero value at 1623 tells a periodic window from a symmetric
    // one, which would end on zero.
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_FLOAT_EQ(window[1024], 1.0f);
    EXPECT_GT(window[1623], 0.0f);
    EXPECT_EQ(window[1624], 0.0f);

    const auto& bank = extractor.melFilterbank();
    const std::size_t bins = extractor.frequencyBins();
    ASSERT_EQ(bank.size(), 80 * bins);
    for (std::size_t m = 0; m < 80; ++m) {
        EXPECT_EQ(bank[m * bins], 0.0f) << m;
        float peak = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) {
            ASSERT_GE(bank[m * bins + k], 0.0f);
            ASSERT_LE(bank[m * bins + k], 1.0f);
            peak = std::max(peak, bank[m * bins + k]);
        }
        // Unnormalised: narrow and wide bands alike peak near 1.
        EXPECT_GT(peak, 0.5f) << m;
    }
    // A window of 4096 cannot fit in 2048, and a hop of 0 would leave the frame count dividing by
    // zero.
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 4096, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
    EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace sonavel
