/*
 * Tests the two steps that turn codec hidden rows into audio. The spectral head projects a row to
 * magnitudes and phases and makes a windowed stretch of 1280 samples, which is compared with
 * numpy, run as a separate process on the same numbers passed through files. The overlap-add lays
 * stretches 320 samples apart and keeps unfinished samples between calls until the final one. Its
 * tests check how many samples a call releases, that splitting a stream changes nothing beyond
 * rounding, and that uncovered samples are silent.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-spectral-head.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

void writeFloats(const std::filesystem::path& file, const std::vector<float>& values) {
    testsupport::writeFile(file, std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

std::vector<float> readFloats(const std::filesystem::path& file) {
    const auto bytes = testsupport::readFile(file);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<float> uniform(std::size_t count, float low, float high, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> values(count);
    for (auto& v : values) v = value(random);
    return values;
}

// The stretches numpy makes of the same rows: the linear layer, then irfft of
// exp(magnitude) x e^(i phase) at length 1280, times the window.
constexpr const char* numpyStretches = R"(
import sys, numpy as np
d = sys.argv[1]
W = np.fromfile(d + '/w.f32', np.float32).astype(np.float64).reshape(1282, 512)
b = np.fromfile(d + '/b.f32', np.float32).astype(np.float64)
w = np.fromfile(d + '/window.f32', np.float32).astype(np.float64)
h = np.fromfile(d + '/h.f32', np.float32).astype(np.float64).reshape(-1, 512)
p = h @ W.T + b
spectrum = np.exp(p[:, :641]) * np.exp(1j * p[:, 641:])
(np.fft.irfft(spectrum, 1280, axis=1) * w).astype(np.float32).tofile(d + '/frames.f32')
)";

TEST(LFM3AudioSpectralHeadTest, StretchesAreTheWindowedInverseDFTOfTheProjectedSpectrum) {
    const testsupport::TemporaryFolder folder;
    // The 1282 outputs are 641 log-magnitudes and 641 phases, for the 1280 / 2 + 1 bins of a real
    // transform. The small weights bound a projected value by 512 x 0.02 + 1 = 11.24, so its
    // exponential stays finite.
    auto head = std::make_shared<LFM3AudioCodecHead>(uniform(1282 * 512, -0.02f, 0.02f, 1), uniform(1282, -1.0f, 1.0f, 2),
                                                     uniform(1280, 0.2f, 1.0f, 3));
    const std::size_t rows = 16;
    auto hidden = uniform(rows * 512, -1.0f, 1.0f, 4);
    std::vector<std::uint16_t> halves(hidden.size());
    platform::convertFloatsToFloat16(hidden.data(), halves.data(), hidden.size());
    // The round trip leaves in hidden the exact values the head will read, so half-precision
    // rounding does not count as an error.
    platform::convertFloat16ToFloats(halves.data(), hidden.data(), hidden.size());
    writeFloats(folder / "w.f32", head->linearWeight);
    writeFloats(folder / "b.f32", head->linearBias);
    writeFloats(folder / "window.f32", head->window);
    writeFloats(folder / "h.f32", hidden);
    const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpyStretches, folder.path().string()});
    ASSERT_EQ(run.status, 0) << run.error;
    const auto expected = readFloats(folder / "frames.f32");

    ASSERT_EQ(expected.size(), rows * 1280);
    // One row, a frame and a little more, and more than a few rows: each way of the product.
    for (const std::size_t count : {1u, 7u, 16u}) {
        SCOPED_TRACE(count);
        LFM3AudioSpectralHead spectral(head, rows);
        // Rows do not depend on one another, so the first rows of the one numpy result serve for
        // all three counts.
        const float* frames = spectral.synthesisFrames(halves.data(), count);
        double peak = 0, worst = 0;
        for (std::size_t i = 0; i < count * 1280; ++i) {
            peak = std::max(peak, double(std::abs(expected[i])));
            worst = std::max(worst, double(std::abs(frames[i] - expected[i])));
        }
        // The bound is relative to the peak because the exponential makes the scale of the
        // stretches depend on the weights.
        EXPECT_LT(worst, 1e-4 * peak);
    }
}

TEST(LFM3AudioOverlapAddTest, AStreamGivesThreeHundredTwentySamplesPerRow) {
    const auto window = uniform(1280, 0.1f, 1.0f, 5);
    struct Case {
        std::vector<std::size_t> calls;  // rows per call; the last one finalises
        std::vector<std::size_t> samples;
    };
    // A stream of n rows comes to 320 n samples. Its first rows give 480 fewer, which the final
    // call returns: 6 rows give 1440, then 480. Finalising along with the rows gives all 1920 at
    // once, and finalising an empty or finished stream gives none.
    const Case cases[] = {
        {{6, 0}, {1440, 480}},
        {{6}, {1920}},
        {{0}, {0}},
        {{6, 0, 0}, {1440, 480, 0}},
        {{24, 6, 150, 1, 0}, {24 * 320 + 960 - 960 - 480, 1920, 48000, 320, 480}},
    };
    // Only sizes are checked, so each call can reread this buffer from its start.
    const auto rows = uniform(150 * 1280, -1.0f, 1.0f, 6);
    for (const auto& c : cases) {
        LFM3AudioOverlapAdd overlap(window, 150);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            // A zero after the first call finalises as well, which is how {6, 0, 0} finalises
            // twice.
            const bool last = i + 1 == c.calls.size() || (c.calls[i] == 0 && i > 0);
            EXPECT_EQ(overlap.add(rows.data(), c.calls[i], last).size(), c.samples[i]) << i;
        }
    }
    LFM3AudioOverlapAdd overlap(window, 150);
    try {
        // The buffer holds 150 rows, so the limit has to be checked before the rows are read.
        overlap.add(rows.data(), 151, false);
        ADD_FAILURE();
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.description(), "LFM3-Audio processing failed: overlap-add of 151 rows (max 150)");
    }
}

TEST(LFM3AudioOverlapAddTest, PiecesGiveTheSamplesOfOneCallAndSilenceWhereNothingCovers) {
    const auto window = uniform(1280, 0.1f, 1.0f, 7);
    const auto rows = uniform(30 * 1280, -1.0f, 1.0f, 8);
    LFM3AudioOverlapAdd whole(window, 30);
    const auto once = whole.add(rows.data(), 30, true);
    ASSERT_EQ(once.size(), 30u * 320);
    LFM3AudioOverlapAdd pieces(window, 30);
    std::vector<float> joined;
    std::size_t at = 0;
    // The counts add up to 30 and include cuts that are not multiples of the 6 rows a codec frame
    // gives.
    for (std::size_t count : {6u, 12u, 1u, 5u, 6u}) {
        const auto part = pieces.add(rows.data() + at * 1280, count, false);
        joined.insert(joined.end(), part.begin(), part.end());
        at += count;
    }
    // With a count of 0 no row is read, so null is allowed; the call only releases the last 480
    // samples.
    const auto tail = pieces.add(nullptr, 0, true);
    joined.insert(joined.end(), tail.begin(), tail.end());
    ASSERT_EQ(joined.size(), once.size());
    for (std::size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(joined[i], once[i], 1e-5f * (1 + std::abs(once[i]))) << i;

    // A window of zeros covers nothing: silence, never a non-finite sample.
    LFM3AudioOverlapAdd silent(std::vector<float>(1280, 0.0f), 6);
    // The rows are not zero, so the silence comes from the missing cover and not from the input.
    for (float sample : silent.add(rows.data(), 6, true)) ASSERT_EQ(sample, 0.0f);
}

}  // namespace
}  // namespace sonavel
