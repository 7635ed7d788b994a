/*
 * Checks the log-mel front end three ways: against a numpy reference run as a separate process,
 * against itself when the signal arrives in pieces, and through the buffer type that carries its
 * frames. The reference gets its samples and returns its frames as raw float files in a temporary
 * folder. Streamed output must equal the whole-signal output exactly, while the numpy comparison
 * allows a small tolerance. Buffers hold their values band by band, so joining two of them has to
 * interleave the data.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

// The frames numpy computes by FFT for the same samples: periodic Hann frames, power
// spectrum, Slaney filters with area normalisation, log10 floored at -12, x / 4 + 1.
constexpr const char* numpyLogMel = R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
n = len(x)
L = 400 if n < 400 else 400 + -(-(n - 400) // 160) * 160
x = np.concatenate([x, np.zeros(L - n)])
F = (L - 400) // 160 + 1
w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)
frames = np.stack([x[t * 160:t * 160 + 400] * w for t in range(F)])
power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
def mel(f):
    return np.where(f < 1000, 3 * f / 200, 15 + np.log(np.maximum(f / 1000, 1e-30)) * 27 / np.log(6.4))
def hz(m):
    return np.where(m < 15, 200 * m / 3, 1000 * np.exp((m - 15) * np.log(6.4) / 27))
points = hz(np.linspace(0, mel(8000.0), 130))
f = np.arange(201) * 8000 / 200
filters = np.zeros((128, 201))
for i in range(128):
    lo, c, hi = points[i], points[i + 1], points[i + 2]
    filters[i] = np.maximum(0, np.minimum((f - lo) / (c - lo), (hi - f) / (hi - c))) * 2 / (hi - lo)
with np.errstate(divide='ignore'):
    out = np.maximum(np.log10(filters @ power.T), -12) / 4 + 1
out.astype(np.float32).tofile(sys.argv[2])
)";

// Seeded per call, so a given count and seed repeat the same samples within a build.
std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (auto& sample : samples) sample = normal(random);
    return samples;
}

// Goes through memcpy because the bytes have no float alignment to rely on. Trailing bytes that do
// not fill a float are dropped.
std::vector<float> readFloats(const std::filesystem::path& path) {
    const std::string bytes = testsupport::readFile(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

TEST(LFM3AudioLogMelTest, FramesMatchAnFFTOfTheSameSignal) {
    const testsupport::TemporaryFolder folder;
    const LFM3AudioLogMel mel;
    struct Case {
        std::size_t samples;
        std::size_t frames;
    };
    // Frames are 400 samples long and start 160 apart, with the tail zero-padded. One sample past
    // 400 therefore needs a second frame, and 480000 gives ceil(479600 / 160) + 1 = 2999. No
    // samples still give one frame of zeros.
    for (const Case& c : {Case{0, 1}, Case{400, 1}, Case{401, 2}, Case{480000, 2999}}) {
        SCOPED_TRACE(c.samples);
        const auto signal = noise(c.samples, unsigned(c.samples));
        testsupport::writeFile(folder / "in.f32", std::string_view(reinterpret_cast<const char*>(signal.data()),
                                                                   signal.size() * sizeof(float)));
        const auto run = testsupport::runCommand(
            {testsupport::systemPython(), "-c", numpyLogMel, (folder / "in.f32").string(), (folder / "out.f32").string()});
        ASSERT_EQ(run.status, 0) << run.error;
        const auto expected = readFloats(folder / "out.f32");
        const auto frames = mel(signal);
        ASSERT_EQ(frames.frames, c.frames);
        // Must stop the test on a mismatch, since the loop below indexes both arrays by the
        // expected size.
        ASSERT_EQ(frames.data.size(), expected.size());
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, double(std::abs(frames.data[i] - expected[i])));
        // The output is log10 / 4 + 1, so 2e-4 here is 8e-4 in log10 units.
        EXPECT_LT(worst, 2e-4);
        if (c.samples == 0) {
            // Silence sits on the floor: -12 / 4 + 1 = -2.
            for (float value : frames.data) EXPECT_EQ(value, -2.0f);
        }
    }
}

TEST(LFM3AudioLogMelTest, AStreamInAnyPiecesGivesTheWholeSignalsFramesBitForBit) {
    const LFM3AudioLogMel mel;
    // 16037 samples are deliberately off the 160 grid: 98 frames fit whole, and the 99th needs 43
    // zeros that only the final flush can supply.
    const auto signal = noise(16000 + 37, 7);
    const auto whole = mel(signal);
    for (std::size_t piece : {1u, 159u, 160u, 1000u}) {
        SCOPED_TRACE(piece);
        LFM3AudioMelStream stream(mel);
        LFM3AudioMelBuffer streamed;
        for (std::size_t at = 0; at < signal.size(); at += piece) {
            // Clips the last piece; with pieces of 1000 it holds 37 samples.
            const std::size_t count = std::min(piece, signal.size() - at);
            const auto frames = stream.push(std::span(signal).subspan(at, count), false);
            streamed.append(frames);
        }
        streamed.append(stream.push({}, true));
        EXPECT_EQ(stream.emittedFrames(), whole.frames);
        ASSERT_EQ(streamed.frames, whole.frames);
        // Exact equality, so framing must not depend on where the pieces were cut.
        EXPECT_EQ(streamed.data, whole.data);
        EXPECT_EQ(stream.push(signal, true).frames, 0u);  // finished
    }
}

TEST(LFM3AudioLogMelTest, AnEmptyStreamFlushesOnePaddedFrameOnce) {
    LFM3AudioMelStream stream;
    const auto frames = stream.push({}, true);
    ASSERT_EQ(frames.frames, 1u);
    for (float value : frames.data) EXPECT_EQ(value, -2.0f);
    // The padded frame belongs to the first flush; a second one must not produce it again.
    EXPECT_EQ(stream.push({}, true).frames, 0u);
}

TEST(LFM3AudioLogMelTest, BuffersAppendAndCutBandByBand) {
    LFM3AudioMelBuffer a{.data = std::vector<float>(128 * 2), .frames = 2};
    LFM3AudioMelBuffer b{.data = std::vector<float>(128 * 3), .frames = 3};
    for (std::size_t band = 0; band < 128; ++band) {
        // Value t of a band lives at band * frames + t. The values run on from a into b (0, 1,
        // then 2, 3, 4 in band 0), so a correct join reads as one unbroken count per band.
        for (std::size_t t = 0; t < 2; ++t) a.data[band * 2 + t] = float(band * 10 + t);
        for (std::size_t t = 0; t < 3; ++t) b.data[band * 3 + t] = float(band * 10 + 2 + t);
    }
    auto joined = a;
    joined.append(LFM3AudioMelBuffer{});
    EXPECT_EQ(joined.data, a.data);
    joined.append(b);
    ASSERT_EQ(joined.frames, 5u);
    for (std::size_t band = 0; band < 128; ++band) {
        for (std::size_t t = 0; t < 5; ++t) EXPECT_EQ(joined.data[band * 5 + t], float(band * 10 + t));
    }
    const auto middle = joined.columns(1, 4);
    ASSERT_EQ(middle.frames, 3u);
    // The range is half open: columns 1 to 3 remain, and the last value of band 127 is 127 * 10 +
    // 3 = 1273.
    EXPECT_EQ(middle.data[127 * 3 + 2], float(1273));
    EXPECT_EQ(joined.columns(5, 5).frames, 0u);
    EXPECT_TRUE(joined.columns(5, 5).data.empty());
}

}  // namespace
}  // namespace sonavel
