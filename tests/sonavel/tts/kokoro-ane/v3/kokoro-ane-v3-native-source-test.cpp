/*
 * Compares the native source with a numpy script that computes the same formulas, then probes its
 * limits. The parameters reach both sides through one JSON file, and the pitch curve and the two
 * results travel as raw float32 files. The waveform is checked first, and the spectrum is then
 * computed from it. A second test needs no Python: it uses cases whose result follows from the
 * formula, and inputs that must be refused.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-native-source.hpp"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The source's formulas in numpy, in float32 with the running phase in float64.
constexpr const char* numpySource = R"(
import json, sys
import numpy as np
f32 = np.float32
p = json.load(open(sys.argv[1]))
w = np.array(p["linear_weights"], dtype=f32); bias = f32(p["linear_bias"])
basis = np.concatenate([np.array(p["real_basis"], dtype=f32).reshape(11, 20), np.array(p["imag_basis"], dtype=f32).reshape(11, 20)])
f0 = np.fromfile(sys.argv[2], dtype=f32)
C = len(f0); N = 300 * C
k = np.arange(N)
pos = (k.astype(f32) + f32(0.5)) * f32(0.0033333334) - f32(0.5)
pos = np.maximum(np.minimum(pos, f32(C - 1)), f32(0))
i = pos.astype(np.int64); i1 = np.minimum(i + 1, C - 1); t = pos - i.astype(f32)
u = (f0 > f32(10)).astype(f32)
a = (u * f32(0.003) + (f32(1) - u) * f32(0.033333335)) * f32(0.01)
acc = np.full(N, bias, dtype=f32)
for h in range(1, 10):
    r = (f0 * f32(h)) / f32(24000)
    s = np.zeros(C, dtype=f32)
    for _ in range(300): s = s + r
    inc = s / f32(300)
    phi = np.cumsum(inc.astype(np.float64)).astype(f32) * f32(6.2831855) * f32(300)
    theta = (f32(1) - t) * phi[i] + t * phi[i1]
    acc = acc + w[h - 1] * (np.repeat(a, 300) + np.repeat(u, 300) * (np.sin(theta) * f32(0.1)))
wave = np.tanh(acc).astype(f32)
padded = np.concatenate([np.full(10, wave[0], dtype=f32), wave, np.full(10, wave[-1], dtype=f32)])
T = N // 5 + 1
M = np.stack([padded[5 * np.arange(T) + j] for j in range(20)])
S = basis @ M
re = S[:11]; im = S[11:].copy(); im[0] = 0; im[10] = 0
spec = np.concatenate([np.sqrt(re * re + im * im + f32(1e-14)), np.arctan2(im, re)]).astype(f32)
wave.tofile(sys.argv[3]); spec.tofile(sys.argv[4])
)";

// The weights spread by 0.3 and a voiced harmonic is scaled by 0.1, so the sum usually stays far
// from where tanh flattens out and would hide differences.
KokoroAneV3NativeSource::Parameters randomParameters(std::mt19937& random) {
    std::normal_distribution<float> normal(0.0f, 0.3f);
    KokoroAneV3NativeSource::Parameters p;
    for (auto& v : p.linearWeights) v = normal(random);
    p.linearBias = normal(random) * 0.1f;
    for (auto& v : p.realBasis) v = normal(random);
    for (auto& v : p.imagBasis) v = normal(random);
    return p;
}

// The keys are those the numpy script reads. The extra `unknown` key must be ignored by the reader
// under test.
std::string parametersJson(const KokoroAneV3NativeSource::Parameters& p) {
    const auto array = [](auto values) {
        platform::JsonValue::Array out;
        for (const float v : values) out.push_back(platform::JsonValue::number(v));
        return platform::JsonValue::array(std::move(out));
    };
    return platform::JsonValue::object({{"linear_weights", array(p.linearWeights)},
                                        {"linear_bias", platform::JsonValue::number(p.linearBias)},
                                        {"real_basis", array(p.realBasis)},
                                        {"imag_basis", array(p.imagBasis)},
                                        {"unknown", platform::JsonValue::string("ignored")}})
        .dump();
}

// Each frame is drawn on its own, about 70 percent of them voiced, so the curve jumps between 0
// and 60 to 420 Hz. All voiced values lie well above the 10 Hz threshold, whose edge is tested
// separately.
std::vector<float> randomPitch(std::mt19937& random, std::size_t count) {
    std::uniform_real_distribution<float> hertz(60.0f, 420.0f);
    std::bernoulli_distribution voiced(0.7);
    std::vector<float> f0(count);
    for (auto& v : f0) v = voiced(random) ? hertz(random) : 0.0f;
    return f0;
}

TEST(KokoroAneV3NativeSource, AgreesWithNumpyOnVoicedAndUnvoicedCurves) {
    testsupport::TemporaryFolder folder;
    // The seed fixes the engine's output, but the standard leaves the distributions' algorithms
    // open, so values may differ between libraries. Nothing depends on them, as numpy gets the
    // same numbers.
    std::mt19937 random(31337);
    const auto parameters = randomParameters(random);
    testsupport::writeFile(folder / "native-source.json", parametersJson(parameters));
    const KokoroAneV3NativeSource source(folder / "native-source.json");

    // One frame has no neighbour to interpolate with, two have a single transition, and 400 make
    // 120000 samples, over which errors of the running phase would add up.
    for (const std::size_t count : {1u, 2u, 7u, 400u}) {
        SCOPED_TRACE(count);
        const auto f0 = randomPitch(random, count);
        testsupport::writeFloats(folder / "f0.f32", f0);
        // The order of the paths is fixed by the script: with `-c` they become `sys.argv[1]` to
        // `sys.argv[4]`, parameters and pitch to read, then wave and spectrum to write.
        const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, (folder / "native-source.json").string(),
                                                  (folder / "f0.f32").string(), (folder / "wave.f32").string(),
                                                  (folder / "spec.f32").string()});
        ASSERT_EQ(run.status, 0) << run.error;
        const auto expectedWave = testsupport::readFloats(folder / "wave.f32");
        const auto expectedSpectrum = testsupport::readFloats(folder / "spec.f32");

        const auto wave = source.waveform(f0);
        ASSERT_EQ(wave.size(), 300 * count);
        ASSERT_EQ(wave.size(), expectedWave.size());
        for (std::size_t k = 0; k < wave.size(); ++k) ASSERT_NEAR(wave[k], expectedWave[k], 2e-4f) << "sample " << k;

        // Taken from this side's waveform, while numpy used its own, so the tolerances below also
        // absorb the small differences between the two waves.
        const auto spectrum = source.spectrum(wave);
        // Ten samples of padding on each side, a window of 20 and a hop of 5 give N / 5 + 1
        // frames. One pitch value makes 300 samples, thus 61 frames and 22 * 61 = 1342 values.
        const std::size_t frames = wave.size() / 5 + 1;
        ASSERT_EQ(spectrum.size(), 22 * frames);
        ASSERT_EQ(spectrum.size(), expectedSpectrum.size());
        // The spectrum is stored row by row: eleven rows of magnitudes, then eleven of phases,
        // each `frames` long.
        for (std::size_t b = 0; b < 11; ++b) {
            for (std::size_t t = 0; t < frames; ++t) {
                const float magnitude = spectrum[b * frames + t];
                ASSERT_NEAR(magnitude, expectedSpectrum[b * frames + t], 2e-3f + 1e-3f * magnitude) << "bin " << b << " frame " << t;
                const float phase = spectrum[(11 + b) * frames + t];
                // The script sets the imaginary part of the first and last bin to zero. With a
                // real part near zero its sign may differ between the two sides, so the phase is
                // checked to be 0 or pi instead of compared.
                if (b == 0 || b == 10) {
                    // No imaginary part: the phase says only the real part's sign.
                    ASSERT_TRUE(phase == 0.0f || std::abs(phase - std::numbers::pi_v<float>) < 1e-6f) << phase;
                } else if (magnitude > 1e-2f) {
                    // Phases wrap, so 3.14 and -3.14 are close although they differ by 6.28; the
                    // remainder turns that into about -0.003. Bins with a tiny magnitude are left
                    // out, because their phase is mostly rounding noise.
                    const float difference = std::remainder(phase - expectedSpectrum[(11 + b) * frames + t], 2 * std::numbers::pi_v<float>);
                    ASSERT_NEAR(difference, 0.0f, 2e-2f) << "bin " << b << " frame " << t;
                }
            }
        }
    }
}

TEST(KokoroAneV3NativeSource, EdgeCasesOfTheSource) {
    std::mt19937 random(5);
    const KokoroAneV3NativeSource source(randomParameters(random));
    const auto& p = source.parameters();
    float weightSum = 0;
    // For an unvoiced frame each harmonic adds its weight times the same offset, so the whole sum
    // reduces to that offset times the sum of the weights.
    for (const float w : p.linearWeights) weightSum += w;
    // Unvoiced throughout, 10 Hz included: only the noise offsets remain.
    for (const float f : {0.0f, 10.0f}) {
        const auto wave = source.waveform(std::vector<float>(3, f));
        for (const float sample : wave) ASSERT_NEAR(sample, std::tanh(p.linearBias + 0.01f * 0.033333335f * weightSum), 1e-6f);
    }
    // Just above the threshold, which is a strict greater-than: 10 Hz counts as unvoiced and
    // 10.001 as voiced.
    const auto voiced = source.waveform(std::vector<float>(3, 10.001f));
    EXPECT_NE(voiced[0], std::tanh(p.linearBias + 0.01f * 0.033333335f * weightSum));
    // One F0 value: every sample takes its phase, so the wave is constant.
    const auto single = source.waveform({220.0f});
    // The interpolation position is clamped to the last frame, here 0, so the samples below can be
    // compared exactly instead of within a tolerance.
    ASSERT_EQ(single.size(), 300u);
    for (const float sample : single) EXPECT_EQ(sample, single.front());

    // Returns the description and also checks that the case is `invalidInput`. A `JsonError` is
    // not caught here, which is why the last check uses `EXPECT_THROW`.
    const auto invalid = [&](auto call) {
        try {
            call();
        } catch (const KokoroAneV3Error& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::invalidInput);
            return error.description();
        }
        return std::string("(no error)");
    };
    // 4000 frames are the largest accepted input, 4000 * 300 = 1200000 samples; one more is
    // refused.
    EXPECT_EQ(source.waveform(std::vector<float>(4000, 100.0f)).size(), 1200000u);
    EXPECT_EQ(invalid([&] { source.waveform(std::vector<float>(4001, 100.0f)); }), "Expected 1...4000 finite F0 frames");
    EXPECT_EQ(invalid([&] { source.waveform({}); }), "Expected 1...4000 finite F0 frames");
    EXPECT_EQ(invalid([&] { source.waveform({100.0f, NAN}); }), "Expected 1...4000 finite F0 frames");
    EXPECT_EQ(invalid([&] { source.spectrum({}); }), "Expected finite nonempty waveform");
    EXPECT_EQ(invalid([&] { source.spectrum({0.5f, INFINITY}); }), "Expected finite nonempty waveform");
    // Inputs shorter than a hop still give one frame of 22 values, and the fifth sample starts a
    // second: 4 / 5 + 1 = 1, 5 / 5 + 1 = 2.
    EXPECT_EQ(source.spectrum({0.5f}).size(), 22u);
    EXPECT_EQ(source.spectrum(std::vector<float>(4, 0.1f)).size(), 22u);
    EXPECT_EQ(source.spectrum(std::vector<float>(5, 0.1f)).size(), 44u);

    // `p` is a reference into `source`, but `auto` makes a copy, so spoiling one of its values
    // leaves the source intact.
    auto broken = p;
    broken.realBasis[7] = NAN;
    EXPECT_EQ(invalid([&] { KokoroAneV3NativeSource{broken}; }), "Invalid native source parameters");
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "short.json", R"({"linear_weights": [1, 2], "linear_bias": 0, "real_basis": [], "imag_basis": []})");
    EXPECT_EQ(invalid([&] { KokoroAneV3NativeSource{folder / "short.json"}; }), "Invalid native source parameters");
    // `linear_bias` is absent and both bases are empty. The expected error comes from the JSON
    // layer, so the missing key is noticed before the lengths of the bases are judged.
    testsupport::writeFile(folder / "missing.json", R"({"linear_weights": [1, 2, 3, 4, 5, 6, 7, 8, 9], "real_basis": [], "imag_basis": []})");
    EXPECT_THROW(KokoroAneV3NativeSource{folder / "missing.json"}, platform::JsonError);
}

}  // namespace
}  // namespace sonavel
