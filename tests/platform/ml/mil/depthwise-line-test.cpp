// The depthwise line's vector builds against the loop they stand for: each output position
// adds its taps in order with one rounding each (std::fma), skipping taps that read outside
// the line, so the bits must match exactly, the padded ends and a short line's last vector
// included.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ml/mil/depthwise-line.hpp"
#include "platform/ml/mil/processor-features.hpp"

namespace platform::mil {
namespace {

struct LineCase {
    std::size_t inLength, outLength, taps, dilation;
    std::ptrdiff_t padBegin;
};

std::vector<float> values(std::size_t count, float phase) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = std::sin(phase + 0.7f * static_cast<float>(i)) * (1.0f + static_cast<float>(i % 5));
    return v;
}

std::vector<float> byLoop(const LineCase& c, const std::vector<float>& in, const std::vector<float>& weight, std::vector<float> out) {
    for (std::size_t p = 0; p < c.outLength; ++p) {
        for (std::size_t tap = 0; tap < c.taps; ++tap) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(p + tap * c.dilation) - c.padBegin;
            if (at >= 0 && at < static_cast<std::ptrdiff_t>(c.inLength)) out[p] = std::fma(weight[tap], in[static_cast<std::size_t>(at)], out[p]);
        }
    }
    return out;
}

TEST(DepthwiseLine, EachBuildGivesTheLoopsBits) {
    const std::vector<LineCase> cases = {
        {250, 250, 31, 1, 15},  // a conformer's line: padded ends around groups of whole vectors
        {300, 300, 31, 1, 15},
        {5, 5, 31, 1, 15},      // a kernel longer than the line: every vector masked
        {13, 13, 3, 1, 1},      // a last vector part past the end
        {1, 1, 7, 1, 3},
        {90, 90, 7, 2, 6},      // dilated
        {77, 73, 5, 1, 0},      // valid: no padding, shorter out
        {40, 45, 4, 3, 7},      // uneven padding, longer out
        {4, 20, 3, 1, 10},      // positions reading nothing keep what they held
        {200, 200, 9, 1, 0},
    };
    struct Build {
        const char* name;
        bool runs;
        void (*run)(const DepthwiseLine&);
    };
    const Build builds[] = {{"avx2", processorRunsAvx2(), detail::depthwiseLineAvx2}, {"avx512", processorRunsAvx512(), detail::depthwiseLineAvx512}};
    int ran = 0;
    for (const Build& build : builds) {
        if (!build.runs) continue;
        ++ran;
        for (const LineCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << build.name << " in " << c.inLength << " out " << c.outLength << " taps " << c.taps << " dilation "
                                              << c.dilation << " pad " << c.padBegin);
            const auto in = values(c.inLength, 0.3f), weight = values(c.taps, 1.1f);
            // Sums start where a bias would put them; -0 shows whether a skipped tap added a zero.
            std::vector<float> out(c.outLength, -0.0f);
            for (std::size_t p = 1; p < c.outLength; p += 3) out[p] = 0.25f * static_cast<float>(p % 7);
            const auto expected = byLoop(c, in, weight, out);
            build.run({.in = in.data(), .inLength = c.inLength, .weight = weight.data(), .taps = c.taps, .dilation = c.dilation, .padBegin = c.padBegin,
                       .out = out.data(), .outLength = c.outLength});
            for (std::size_t p = 0; p < c.outLength; ++p) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[p]), std::bit_cast<std::uint32_t>(expected[p])) << "position " << p << ": " << out[p] << " for " << expected[p];
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "this processor runs neither vector build";
}

}  // namespace
}  // namespace platform::mil
