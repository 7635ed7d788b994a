#include "quillbay/design/wcag-contrast.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace WCAGContrast;

TEST(WCAGContrast, RatiosAgreeWithAnIndependentComputation) {
    std::mt19937 random(11);
    std::ostringstream pairs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> colours;
    for (int i = 0; i < 500; ++i) {
        std::uint32_t a = random() & 0xFFFFFF, b = random() & 0xFFFFFF;
        if (i < 4) a = i == 0 ? 0x0A0A0A : i == 1 ? 0x000000 : i == 2 ? 0xFFFFFF : 0x777777;
        colours.push_back({a, b});
        pairs << a << ' ' << b << '\n';
    }
    // WCAG 2.0: relative luminance with the 0.03928 threshold, ratio (L1 + 0.05) / (L2 + 0.05).
    const char* script =
        "import sys\n"
        "def lin(c):\n"
        "    c = c / 255\n"
        "    return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4\n"
        "def lum(x):\n"
        "    return 0.2126 * lin(x >> 16 & 255) + 0.7152 * lin(x >> 8 & 255) + 0.0722 * lin(x & 255)\n"
        "for line in sys.stdin:\n"
        "    a, b = map(int, line.split())\n"
        "    la, lb = lum(a), lum(b)\n"
        "    print(repr((max(la, lb) + 0.05) / (min(la, lb) + 0.05)))\n";
    auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script}, pairs.str());
    ASSERT_EQ(python.status, 0) << python.error;
    std::istringstream ratios(python.output);
    for (auto [a, b] : colours) {
        double expected = 0;
        ratios >> expected;
        EXPECT_NEAR(ratio(RGB::hex(a), RGB::hex(b)), expected, 1e-12) << std::hex << a << " " << b;
        EXPECT_EQ(ratio(RGB::hex(a), RGB::hex(b)), ratio(RGB::hex(b), RGB::hex(a)));
    }
}

TEST(WCAGContrast, EdgeCases) {
    EXPECT_EQ(ratio(black, white), 21.0);
    EXPECT_EQ(ratio(white, black), 21.0);
    EXPECT_EQ(ratio(RGB::hex(0x336699), RGB::hex(0x336699)), 1.0);
    EXPECT_EQ(RGB::hex(0x00FF00), (RGB{0, 1, 0}));
    EXPECT_EQ(RGB::hex(0xFF000000), black);
    EXPECT_EQ(linearise(0.03928), 0.03928 / 12.92);
    EXPECT_TRUE(passes(4.5, Requirement::text));
    EXPECT_FALSE(passes(4.49, Requirement::text));
    EXPECT_TRUE(passes(3.0, Requirement::largeText));
    EXPECT_TRUE(passes(3.0, Requirement::nonText));
    EXPECT_EQ(forText(14, true), Requirement::largeText);
    EXPECT_EQ(forText(14, false), Requirement::text);
    EXPECT_EQ(forText(18, false), Requirement::largeText);
    EXPECT_EQ(forText(17.9, false), Requirement::text);
    const RGB red{1, 0, 0};
    EXPECT_EQ(composite(red, 0, white), white);
    EXPECT_EQ(composite(red, 1.5, white), red);
    EXPECT_EQ(composite(red, -1, white), white);
    EXPECT_EQ(composite(red, 0.5, black), (RGB{0.5, 0, 0}));
}

}  // namespace
}  // namespace quillbay
