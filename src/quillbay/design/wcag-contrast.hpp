#pragma once
// Contrast ratios of colour pairs against the level AA minimums of WCAG 2.0.

#include <cstdint>

namespace quillbay::WCAGContrast {

// A gamma-encoded sRGB colour, each channel 0 to 1.
struct RGB {
    double red = 0;
    double green = 0;
    double blue = 0;

    // 0xRRGGBB; the top byte is ignored.
    static RGB hex(std::uint32_t value);
    bool operator==(const RGB&) const = default;
};

inline constexpr RGB black{0, 0, 0};
inline constexpr RGB white{1, 1, 1};

enum class Requirement { text, largeText, nonText };
// 4.5 for text, 3.0 for large text and non-text content.
double minimum(Requirement requirement);
// Large from 18 points, or from 14 points when bold.
Requirement forText(double pointSize, bool bold);

// With WCAG 2.0's threshold of 0.03928, not the 0.04045 of the sRGB standard.
double linearise(double channel);
double relativeLuminance(RGB colour);
// 1 to 21, in either order.
double ratio(RGB first, RGB second);
// The colour seen: opacity clamped to 0...1, mixed on the encoded values.
RGB composite(RGB foreground, double alpha, RGB background);
bool passes(double ratio, Requirement requirement);

}  // namespace quillbay::WCAGContrast
