/*
 * Checks the latent sampler's noise, lengths and mask against a numpy script fed the same sequence
 * of uniforms, and then the system source of uniforms by itself. The script gets its sizes and
 * durations as arguments and prints three lines, which the test parses and compares. Both sides
 * take two uniforms for each value, going through batch, channel and frame, and masked frames draw
 * as well; a change in that order or in what is skipped would shift all the values after it.
 */
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "sonavel/tts/supertonic3/supertonic3-latent-sampler.hpp"
#include "support/support.hpp"
#include "supertonic3-test-models.hpp"

namespace sonavel {
namespace {

// Independent reference in numpy float32: the noise from the same uniforms, the lengths and
// the masked frames. Prints channels, length, the mask and the noise.
constexpr const char* supertonic3LatentReference = R"(
import sys, numpy as np
f = np.float32
rate, base, compress, dim = (int(a) for a in sys.argv[1:5])
durations = [f(float(a)) for a in sys.argv[5:]]
k = 0
def u():
    global k
    v = f((k * 2654435761) % (1 << 24)) * f(2.0 ** -24)
    k += 1
    return v
K = base * compress
wave = lambda d: int(f(d) * f(rate))
W = wave(max(durations)) if durations else 0
T = 0 if W == 0 else (W + K - 1) // K
C = dim * compress
noise = np.zeros((len(durations), C, T), dtype=np.float32)
for b in range(len(durations)):
    for c in range(C):
        for t in range(T):
            u1 = u(); u2 = u()
            noise[b, c, t] = np.cos(f(6.283185) * u2) * np.sqrt(f(-2.0) * np.log(max(u1, f(0.0001))))
lengths = [(wave(d) + K - 1) // K for d in durations]
mask = np.zeros((len(durations), T), dtype=np.float32)
for b, n in enumerate(lengths):
    mask[b, :min(n, T)] = 1
    noise[b, :, n:] = 0
print(C, T)
print(' '.join(repr(float(x)) for x in mask.ravel()))
print(' '.join(repr(float(x)) for x in noise.ravel()))
)";

// In the first case 0.35 s at 100 Hz is 35 samples and a latent frame covers 4 * 2 = 8, so the
// length rounds up to 5 and the channels are 3 * 2 = 6. The 0.1 s entry keeps 2 of the 5 frames
// and the 0 s entry none. The last case has no frames at all, so its mask and noise are empty.
TEST(Supertonic3LatentSamplerTest, DrawsMaskedNoiseLikeTheReference) {
    struct Case {
        std::vector<float> durations;
        std::int64_t sampleRate, baseChunkSize, chunkCompress, latentDim;
    };
    for (const Case& c : {Case{{0.35f, 0.1f, 0.0f}, 100, 4, 2, 3}, Case{{0.1f, 0.05f}, 44100, 512, 6, 24}, Case{{0.0f}, 44100, 512, 6, 24}}) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.durations, " ")));
        // The uniforms start again at 0 for each case, as the script's counter k does.
        const auto latent = Supertonic3LatentSampler::sampleNoisyLatent(c.durations, c.sampleRate, c.baseChunkSize, c.chunkCompress, c.latentDim,
                                                                        supertonic3_testing::supertonic3Uniforms(0));
        // With -c Python puts "-c" itself in sys.argv[0], so the script's own arguments begin at
        // index 1.
        std::vector<std::string> argv{testsupport::systemPython(), "-c", supertonic3LatentReference, std::to_string(c.sampleRate),
                                      std::to_string(c.baseChunkSize), std::to_string(c.chunkCompress), std::to_string(c.latentDim)};
        for (const float d : c.durations) argv.push_back(fmt::format("{}", d));
        const auto run = testsupport::runCommand(argv);
        ASSERT_EQ(run.status, 0) << run.error;
        // Keeps empty lines: when there are no frames the script prints the mask and the noise as
        // blank lines, and these must still count towards the three.
        const auto lines = [&] {
            std::vector<std::string> split;
            std::size_t at = 0;
            for (std::size_t end; (end = run.output.find('\n', at)) != std::string::npos; at = end + 1) split.push_back(run.output.substr(at, end - at));
            return split;
        }();
        ASSERT_EQ(lines.size(), 3u);
        const auto dims = sonavel::testing::numbersOf(lines[0]);
        EXPECT_EQ(latent.bsz, c.durations.size());
        EXPECT_EQ(static_cast<double>(latent.channels), dims.at(0));
        EXPECT_EQ(static_cast<double>(latent.length), dims.at(1));
        const auto mask = sonavel::testing::numbersOf(lines[1]);
        // The mask holds only 0 and 1 and is compared exactly. The noise goes through cos, log and
        // sqrt, which may differ in the last bits between numpy and the C++ library, so it gets a
        // small tolerance.
        EXPECT_EQ(std::vector<float>(mask.begin(), mask.end()), latent.latentMask);
        const auto noise = sonavel::testing::numbersOf(lines[2]);
        ASSERT_EQ(noise.size(), latent.noisyLatent.size());
        for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_NEAR(latent.noisyLatent[i], noise[i], 2e-6) << i;
    }
    // The floor on u1 bounds the magnitude: u1 = 0 and u2 = 0 give sqrt(-2 ln 0.0001).
    EXPECT_FLOAT_EQ(latentNoiseValue([] { return 0.0f; }), std::sqrt(-2.0f * std::log(0.0001f)));
}

// Draws must be whole multiples of 2^-24 in [0, 1). Scaling a float by a power of two is exact
// here, so comparing with its floor tests this without rounding error.
TEST(Supertonic3LatentSamplerTest, SystemUniformGivesTwentyFourBitUnits) {
    double sum = 0;
    std::vector<float> draws;
    for (int i = 0; i < 2000; ++i) draws.push_back(systemUniform());
    for (const float u : draws) {
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        const float scaled = u * 0x1p24f;
        ASSERT_EQ(scaled, std::floor(scaled));
        sum += u;
    }
    // The mean of 2000 uniform draws strays by about 0.0065, so 0.05 leaves more than seven times
    // that and a failure by chance is practically ruled out. The count below 0.5 is expected near
    // 1000, with a spread of about 22.
    EXPECT_NEAR(sum / static_cast<double>(draws.size()), 0.5, 0.05);
    EXPECT_GT(std::count_if(draws.begin(), draws.end(), [](float u) { return u < 0.5f; }), 800);
}

}  // namespace
}  // namespace sonavel
