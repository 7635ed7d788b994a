/*
 * Checks the in-place audio filters and the function that chains them against scipy, which runs in
 * a separate Python process. Random buffers go out as raw float32 files, the script filters them,
 * and its output files are read back and compared sample by sample with what the C++ code made of
 * the same input. The last test needs no Python: it uses empty, tiny, constant and impulse buffers
 * whose results can be worked out by hand.
 */
#include "sonavel/tts/shared/audio-post-processor.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace post = AudioPostProcessor;

// The three filters as scipy runs them, coefficients from the filter formulas in double
// precision. The first-order filters leave the first sample and start from it, which
// lfilter's initial state expresses. Arguments: jobs of six (kind, rate, cutoff, gain, input
// file, output file), run in order, so that a job may read what the one before wrote.
constexpr const char* scipyFilters = R"(
import sys, numpy as np
from scipy.signal import lfilter
def run(kind, rate, cutoff, gain, source, target):
  rate, cutoff, gain = float(rate), float(cutoff), float(gain)
  x = np.fromfile(source, dtype=np.float32).astype(np.float64)
  two_pi = float(np.float32(6.283185))
  rc, dt = 1 / (two_pi * cutoff), 1 / rate
  y = x.copy()
  if kind == "rumble":
      a = rc / (rc + dt)
      y[1:], _ = lfilter([a, -a], [1, -a], x[1:], zi=[-a * x[0]])
  elif kind == "smooth":
      a = dt / (dt + rc)
      y[1:], _ = lfilter([a], [1, -(1 - a)], x[1:], zi=[(1 - a) * x[0]])
  else:
      A = 10 ** (gain / 40); w0 = two_pi * cutoff / rate; c, s = np.cos(w0), np.sin(w0)
      k = 2 * np.sqrt(A) * s / 1.414
      b = [A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - k)]
      den = [(A + 1) - (A - 1) * c + k, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - k]
      if rate == 24000 and cutoff == 6000 and gain == -3:
          normalised = [v / den[0] for v in b + den[1:]]
          assert np.allclose(normalised, [0.841395, 0.085032, 0.145819, -0.101060, 0.173306], atol=2e-6), normalised
      y = lfilter(b, den, x)
  y.astype(np.float32).tofile(target)
args = sys.argv[1:]
for k in range(0, len(args), 6):
  run(*args[k:k + 6])
)";

// One filter run, for the script and the C++ code alike. Only the de-esser reads gain, so the
// other kinds carry 0. A kind other than "rumble" or "smooth" ends up in the de-esser branch on
// both sides.
struct FilterJob {
    const char* kind;
    float rate, cutoff, gain;
};

// Each job's output in order; a job with no input of its own filters the one before's output.
std::vector<std::vector<float>> scipyFiltered(const testsupport::TemporaryFolder& folder, const std::vector<FilterJob>& jobs,
                                              const std::vector<std::vector<float>>& inputs) {
    // With -c, Python puts what follows the program text into sys.argv[1:], so the first job's six
    // values start there.
    std::vector<std::string> argv{testsupport::systemPython(), "-c", scipyFilters};
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        // Three jobs with one input run as in0, out0, out1, out2, each stage reading the one
        // before. The first job must have an input, since k - 1 would wrap round at k = 0.
        const auto source = k < inputs.size() ? folder / ("in" + std::to_string(k) + ".f32") : folder / ("out" + std::to_string(k - 1) + ".f32");
        if (k < inputs.size()) testsupport::writeFloats(source, inputs[k]);
        // The order must match the parameters of run() in the script, which takes the values six
        // at a time. std::to_string writes six decimals, which is exact for the whole numbers used
        // in these jobs.
        for (const auto& argument : {std::string(jobs[k].kind), std::to_string(jobs[k].rate), std::to_string(jobs[k].cutoff),
                                     std::to_string(jobs[k].gain), source.string(), (folder / ("out" + std::to_string(k) + ".f32")).string()}) {
            argv.push_back(argument);
        }
    }
    const auto run = testsupport::runCommand(argv);
    // An ASSERT cannot stand here because it returns without a value and this function returns the
    // outputs.
    EXPECT_EQ(run.status, 0) << run.error;
    std::vector<std::vector<float>> outputs;
    for (std::size_t k = 0; k < jobs.size(); ++k) outputs.push_back(testsupport::readFloats(folder / ("out" + std::to_string(k) + ".f32")));
    return outputs;
}

// The generator comes by reference, so successive calls continue one sequence and give different
// buffers.
std::vector<float> randomSpeech(std::mt19937& random, std::size_t count) {
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = noise(random) + 0.2f;  // an offset for the rumble filter
    return samples;
}

// The size check comes first because the loop indexes both vectors by the length of one. An ASSERT
// leaves only this function, so the calling test goes on with its next job.
void expectClose(const std::vector<float>& ours, const std::vector<float>& oracle) {
    ASSERT_EQ(ours.size(), oracle.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ASSERT_NEAR(ours[i], oracle[i], 1e-4f) << "sample " << i;
    }
}

TEST(AudioPostProcessor, FiltersAsScipyDoesOnRandomSpeechBuffers) {
    testsupport::TemporaryFolder folder;
    std::mt19937 random(20240517);
    // The 24000, 6000, -3 job also triggers the coefficient assertion inside the script, and a
    // mismatch there shows up as a non-zero exit status. The +4 job shows that deEss itself
    // accepts a boost, although the chain skips positive amounts.
    const std::vector<FilterJob> jobs = {
        {"rumble", 24000, 80, 0}, {"rumble", 16000, 200, 0}, {"smooth", 24000, 10000, 0}, {"smooth", 44100, 3000, 0},
        {"deess", 24000, 6000, -3}, {"deess", 24000, 6000, -12}, {"deess", 48000, 5000, 4},
    };
    std::vector<std::vector<float>> inputs;
    // One input for each job keeps the jobs independent; with fewer, the later ones would filter
    // an earlier job's output.
    for (std::size_t k = 0; k < jobs.size(); ++k) inputs.push_back(randomSpeech(random, 4801));
    const auto oracle = scipyFiltered(folder, jobs, inputs);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const auto& c = jobs[k];
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.rate << " " << c.cutoff << " " << c.gain);
        // The filters overwrite their argument, so each works on a copy.
        auto ours = inputs[k];
        if (std::string_view(c.kind) == "rumble") post::removeRumble(ours, c.rate, c.cutoff);
        else if (std::string_view(c.kind) == "smooth") post::smoothHighFrequencies(ours, c.rate, c.cutoff);
        else post::deEss(ours, c.rate, c.cutoff, c.gain);
        expectClose(ours, oracle[k]);
    }
}

TEST(AudioPostProcessor, TheChainIsRumbleThenDeEssThenSmoothing) {
    testsupport::TemporaryFolder folder;
    std::mt19937 random(7);
    const auto input = randomSpeech(random, 2400);
    // With a single input the second and third jobs filter the output before them. That leaves the
    // rumble-only result in oracle[0] and the full chain in oracle[2].
    const auto oracle = scipyFiltered(folder, {{"rumble", 24000, 80, 0}, {"deess", 24000, 6000, -3}, {"smooth", 24000, 10000, 0}}, {input});
    const auto& rumbleOnly = oracle[0];
    const auto& expected = oracle[2];

    auto chained = input;
    // The call passes no cutoffs, so the match with the oracle also pins the ones built into the
    // chain: 80 Hz, 6000 Hz and 10000 Hz.
    post::applyTtsPostProcessing(chained, 24000, -3, true);
    expectClose(chained, expected);
    // A zero, positive or NaN amount skips the de-esser; smoothing off skips the low-pass.
    for (const float amount : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto rumbled = input;
        post::applyTtsPostProcessing(rumbled, 24000, amount, false);
        expectClose(rumbled, rumbleOnly);
    }
}

TEST(AudioPostProcessor, ShortAndConstantBuffers) {
    // With fewer than two samples there is nothing after the first one to filter, so the buffers
    // must come back exactly equal.
    for (const std::vector<float>& tiny : {std::vector<float>{}, std::vector<float>{0.7f}}) {
        auto samples = tiny;
        post::removeRumble(samples, 24000, 80);
        post::deEss(samples, 24000, 6000, -3);
        post::smoothHighFrequencies(samples, 24000, 10000);
        EXPECT_EQ(samples, tiny);
    }
    // Two samples: the first-order filters change the second, the biquad needs three.
    std::vector<float> two{0.5f, -0.5f};
    // In the script's recurrence the second output is a * (x1 - x0), as if the output before it
    // were 0. With a about 0.979 that makes -0.5 into about -0.979.
    auto rumbled = two;
    post::removeRumble(rumbled, 24000, 80);
    EXPECT_NE(rumbled, two);
    // Here a is about 0.724, so the second sample becomes 0.724 * -0.5 + 0.276 * 0.5, about
    // -0.224.
    auto smoothed = two;
    post::smoothHighFrequencies(smoothed, 24000, 10000);
    EXPECT_NE(smoothed, two);
    auto deEssed = two;
    post::deEss(deEssed, 24000, 6000, -3);
    EXPECT_EQ(deEssed, two);

    std::vector<float> constant(100, 0.25f);
    auto highPassed = constant;
    post::removeRumble(highPassed, 24000, 80);
    // The first sample stays in the buffer but does not feed the recurrence. Had it done so, the
    // second output would be about 0.245 and decay slowly; instead every later difference is 0 and
    // the outputs are exactly 0.
    EXPECT_EQ(highPassed[0], 0.25f);
    for (std::size_t i = 1; i < highPassed.size(); ++i) EXPECT_EQ(highPassed[i], 0.0f);
    auto lowPassed = constant;
    post::smoothHighFrequencies(lowPassed, 24000, 10000);
    // Each output is a weighted mean of two equal values, so only rounding can move it off 0.25.
    for (const float sample : lowPassed) EXPECT_NEAR(sample, 0.25f, 1e-7f);

    // A 0 dB shelf passes everything through, up to rounding; the first output of an impulse is b0.
    std::mt19937 random(3);
    const auto input = randomSpeech(random, 500);
    auto flat = input;
    // At 0 dB the factor A is 1, which makes the numerator and denominator coefficients equal. The
    // filter still runs here, whereas the chain skips it for an amount of 0, hence a tolerance
    // instead of equality.
    post::deEss(flat, 24000, 6000, 0);
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(flat[i], input[i], 1e-5f);
    std::vector<float> impulse(8, 0.0f);
    impulse[0] = 1.0f;
    post::deEss(impulse, 24000, 6000, -3);
    // This is the first of the normalised coefficients that the script asserts, so both sides are
    // tied to the same number.
    EXPECT_NEAR(impulse[0], 0.841395f, 2e-6f);
}

}  // namespace
}  // namespace sonavel
