/*
 * Checks the log-mel front end in three ways: whole matrices against a Python script, single
 * values of the padded window and filter bank against numbers worked out by hand, and frame counts
 * for a full 35 s window. expectOracle carries the first kind: it writes the settings and samples
 * to a JSON file, runs the script on it and compares the answer with what compute returns. The
 * other tests call the constructor, compute and the static helpers directly. The matrix and valid
 * frame count from compute are what padOrTruncate takes.
 */
#include "sonavel/asr/cohere/cohere-mel-spectrogram.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace sonavel {
namespace {

using Config = CohereMelSpectrogram::Config;

// The fields are filled by position, in the order in which expectOracle names them in its request.
// Only the window length varies, since the FFT size follows from it.
Config familyConfig(int winLength = 400) { return {16000, winLength, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.96e-8f, 1e-5f}; }

// A 440 Hz tone that swells and fades three times a second, a steady 2500 Hz tone, and noise.
// Another standard library may draw other noise from the same seed, which does no harm because the
// oracle is sent the samples themselves.
std::vector<float> speechLike(std::size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        audio[i] = float(0.3 * std::sin(2 * M_PI * 440 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) + 0.1 * std::sin(2 * M_PI * 2500 * t)) +
                   noise(random);
    }
    return audio;
}

// The matrix against numpy's, computed from the same samples by the oracle script.
void expectOracle(const Config& config, const std::vector<float>& audio, double tolerance) {
    testsupport::TemporaryFolder folder;
    nlohmann::json request = {{"config",
                               {{"sampleRate", config.sampleRate}, {"winLength", config.winLength}, {"hopLength", config.hopLength},
                                {"nMels", config.nMels}, {"fMin", config.fMin}, {"fMax", config.fMax}, {"preemph", config.preemph},
                                {"magPower", config.magPower}, {"logZeroGuard", config.logZeroGuard}, {"cmvnEpsilon", config.cmvnEpsilon}}},
                              {"audio", audio}};
    testsupport::writeFile(folder / "request.json", request.dump());
    const auto script = testsupport::sourceDirectory() / "tests/sonavel/asr/cohere/cohere_mel_oracle.py";
    const auto result = testsupport::runCommand({testsupport::systemPython(), script.string(), (folder / "request.json").string()});
    // A failed assertion returns from this helper only, so the caller goes on to its next case. It
    // has to stand before the parse, which throws on output that is not JSON.
    ASSERT_EQ(result.status, 0) << result.error;
    const auto expected = nlohmann::json::parse(result.output);
    const auto output = CohereMelSpectrogram(config).compute(audio);
    ASSERT_EQ(output.validFrames, expected["validFrames"].get<int>());
    const auto rows = expected["mel"].get<std::vector<std::vector<double>>>();
    ASSERT_EQ(output.mel.size(), rows.size());
    double worst = 0;
    for (std::size_t b = 0; b < rows.size(); ++b) {
        ASSERT_EQ(output.mel[b].size(), rows[b].size());
        for (std::size_t t = 0; t < rows[b].size(); ++t) worst = std::max(worst, std::abs(double(output.mel[b][t]) - rows[b][t]));
    }
    EXPECT_LT(worst, tolerance);
}

TEST(CohereMelSpectrogramTest, MatchesAnIndependentImplementation) {
    struct Case {
        const char* name;
        Config config;
        std::size_t samples;
        double tolerance;
    };
    // At a hop of 160, 16000 samples make 100 valid frames, 170 make one and 100 make none. A
    // matrix of zeros leaves no room for rounding, hence the tolerance of 1e-12 there.
    const Case cases[] = {
        {"the family's settings, normalised", familyConfig(), 16000, 2e-3},
        {"an unpadded window, magnitudes, no pre-emphasis, 64 bands 100–7000 Hz",
         {16000, 512, 160, 64, 100.0f, 7000.0f, 0.0f, 1.0f, 1e-6f, 1e-5f}, 8123, 2e-3},
        {"one valid frame: log values unnormalised", familyConfig(), 170, 2e-3},
        {"shorter than a hop: all zeros", familyConfig(), 100, 1e-12},
        {"empty audio", familyConfig(), 0, 1e-12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOracle(c.config, speechLike(c.samples, 3), c.tolerance);
    }
}

TEST(CohereMelSpectrogramTest, WindowAndFilterBankShapes) {
    const CohereMelSpectrogram padded(familyConfig(400));
    EXPECT_EQ(padded.nFFT(), 512);
    // 400 values centred in 512 leave (512 - 400) / 2 = 56 zeros on each side, so the window fills
    // 56 to 455 and 456 is padding again.
    EXPECT_EQ(padded.paddedWindow()[55], 0.0f);
    EXPECT_EQ(padded.paddedWindow()[56], 0.0f);  // the window's own first value
    EXPECT_GT(padded.paddedWindow()[57], 0.0f);
    EXPECT_EQ(padded.paddedWindow()[456], 0.0f);
    // Value k of this symmetric window is the square of sin(pi * k / (length - 1)), so the divisor
    // is 399 and not 400.
    EXPECT_NEAR(padded.paddedWindow()[56 + 200], std::sin(M_PI * 200 / 399) * std::sin(M_PI * 200 / 399), 1e-6);
    const CohereMelSpectrogram whole(familyConfig(512));
    EXPECT_EQ(whole.nFFT(), 512);
    EXPECT_GT(whole.paddedWindow()[1], 0.0f);
    // The FFT size is the smallest power of two that holds the window: 257 goes up to 512, 2 stays
    // 2. A length of 1 would make the divisor of the window formula zero.
    EXPECT_EQ(CohereMelSpectrogram(familyConfig(257)).nFFT(), 512);
    EXPECT_EQ(CohereMelSpectrogram(familyConfig(2)).nFFT(), 2);
    EXPECT_THROW(CohereMelSpectrogram(familyConfig(1)), std::invalid_argument);
    auto noHop = familyConfig();
    noHop.hopLength = 0;
    // The braces matter: with parentheses the statement would declare a new variable called noHop
    // instead of constructing from the one above.
    EXPECT_THROW(CohereMelSpectrogram{noHop}, std::invalid_argument);

    // Coinciding corners: the slope floor and the 2e10 normalisation instead of a division by zero.
    const auto bank = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 4, 1000.0f, 1000.0f);
    ASSERT_EQ(bank.size(), 4u);
    for (const auto& row : bank) {
        // A 512-point FFT has 512 / 2 + 1 = 257 bins, 16000 / 512 = 31.25 Hz apart, which puts bin
        // 32 at 1000 Hz.
        EXPECT_EQ(row.size(), 257u);
        for (const float weight : row) EXPECT_TRUE(std::isfinite(weight));
        EXPECT_EQ(row[32], 0.0f);  // 1000 Hz sits on the corners: weight 0 times 2e10
    }
}

TEST(CohereMelSpectrogramTest, FullWindowAndPadding) {
    const CohereMelSpectrogram mel(familyConfig());
    const auto output = mel.compute(speechLike(560000, 5));
    ASSERT_EQ(output.mel.size(), 128u);
    // 560000 / 160 = 3500 valid frames, and the matrix carries one column more, which the loop
    // below expects to be zero.
    EXPECT_EQ(output.mel[0].size(), 3501u);
    EXPECT_EQ(output.validFrames, 3500);
    EXPECT_EQ(mel.validFrameCount(560000), 3500);
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    for (const auto& row : output.mel) EXPECT_EQ(row.back(), 0.0f);
    const auto [kept, length] = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
    EXPECT_EQ(length, 3500);
    EXPECT_EQ(kept[7].size(), 3500u);
    // Cutting to 3500 takes away just the extra column, so the last valid frame has to survive
    // unchanged.
    EXPECT_EQ(kept[7][3499], output.mel[7][3499]);

    struct Case {
        std::size_t frames;
        int validFrames;
        int fixed;
        std::size_t expectedFrames;
        int expectedLength;
    };
    // The length returned is the valid count capped at the fixed size, not at the columns present:
    // 5000 valid over 200 columns gives 3500, and 9 valid cut to 4 columns gives 4.
    const Case cases[] = {{200, 199, 3500, 3500, 199}, {200, 5000, 3500, 3500, 3500}, {3500, 3500, 3500, 3500, 3500}, {10, 9, 4, 4, 4}};
    for (const auto& c : cases) {
        // Filled with 1.5 so that a zero in the result can only come from padding.
        std::vector<std::vector<float>> matrix(3, std::vector<float>(c.frames, 1.5f));
        const auto [result, featureLength] = CohereMelSpectrogram::padOrTruncate(matrix, c.validFrames, c.fixed);
        EXPECT_EQ(featureLength, c.expectedLength);
        for (const auto& row : result) {
            ASSERT_EQ(row.size(), c.expectedFrames);
            EXPECT_EQ(row.front(), 1.5f);
            if (c.expectedFrames > c.frames) {
                EXPECT_EQ(row.back(), 0.0f);
            }
        }
    }
    // An empty matrix reports length 0 even when 10 valid frames are claimed.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).second, 0);
    // Audio shorter than a hop: no valid frame, and padding reports none.
    const auto tiny = mel.compute(std::vector<float>(100, 0.2f));
    EXPECT_EQ(tiny.validFrames, 0);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(tiny.mel, tiny.validFrames, 3500).second, 0);
}

}  // namespace
}  // namespace sonavel
