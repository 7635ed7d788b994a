#include "pipeline/stream-resampler.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace pipeline {
namespace {

std::vector<float> chirp(std::size_t count, double rate) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        samples[i] = float(0.4 * std::sin(2 * M_PI * (200 + 600 * t) * t) + 0.2 * std::sin(2 * M_PI * 3000 * t));
    }
    return samples;
}

std::vector<float> inPieces(StreamResampler& resampler, const std::vector<float>& samples, std::size_t piece) {
    std::vector<float> out;
    for (std::size_t from = 0; from < samples.size(); from += piece) {
        const auto converted =
            resampler.convert(std::span<const float>(samples).subspan(from, std::min(piece, samples.size() - from)));
        EXPECT_LE(converted.size(), std::size_t(std::ceil(double(std::min(piece, samples.size() - from)) * resampler.ratio())) + 64);
        out.insert(out.end(), converted.begin(), converted.end());
    }
    return out;
}

TEST(StreamResampler, EqualRatesPassThroughAndEmptyInputGivesNothing) {
    StreamResampler same(16000, 16000);
    const std::vector<float> samples{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(same.convert(samples), samples);
    StreamResampler down(48000, 16000);
    EXPECT_TRUE(down.convert({}).empty());
}

// 480-sample pieces of 48 kHz audio: at most 160 + 64 out per call, one continuous signal
// that matches sox's own conversion and a single whole-buffer call.
TEST(StreamResampler, PiecesMatchSoxAndOneWholeBufferConversion) {
    testsupport::TemporaryFolder folder;
    const std::vector<float> samples = chirp(48000 * 3, 48000);
    StreamResampler streamed(48000, 16000);
    const std::vector<float> pieces = inPieces(streamed, samples, 480);
    // All but the resampler's filter delay (under 60 ms), which a stream that never ends keeps.
    EXPECT_NEAR(double(pieces.size()), samples.size() / 3.0, 960);
    EXPECT_LE(double(pieces.size()), samples.size() / 3.0);

    StreamResampler whole(48000, 16000);
    const std::vector<float> once = whole.convert(samples);
    ASSERT_FALSE(once.empty());
    EXPECT_GT(testsupport::signalToNoiseDb(once, pieces), 60);

    testsupport::writeFloats(folder / "in.f32", samples);
    testsupport::runTool({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1",
                          (folder / "in.f32").string(), "-t", "raw", "-e", "floating-point", "-b", "32",
                          (folder / "out.f32").string(), "rate", "-v", "16k"});
    const std::vector<float> sox = testsupport::readFloats(folder / "out.f32");
    // Compare away from the ends, where the two filters start and stop differently. The
    // stream holds back its filter delay: line the two up by the best lag first.
    const std::size_t margin = 1000;
    double best = -1e9;
    for (int lag = -64; lag <= 64; ++lag) {
        std::vector<float> a, b;
        for (std::size_t i = margin; i + margin < std::min(sox.size(), pieces.size()); ++i) {
            const auto j = std::ptrdiff_t(i) + lag;
            if (j < 0 || std::size_t(j) >= pieces.size()) continue;
            a.push_back(sox[i]);
            b.push_back(pieces[std::size_t(j)]);
        }
        best = std::max(best, testsupport::signalToNoiseDb(a, b));
    }
    EXPECT_GT(best, 40);
}

}  // namespace
}  // namespace pipeline
