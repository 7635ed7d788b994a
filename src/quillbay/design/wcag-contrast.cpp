/*
 * Computes how strongly two colours contrast and compares the result with a required minimum.
 * Channels are linearised, weighted into a luminance, and two luminances form the ratio; a
 * translucent colour has to go through composite first, since RGB carries no alpha.
 */
#include "quillbay/design/wcag-contrast.hpp"

#include <algorithm>
#include <cmath>

namespace quillbay::WCAGContrast {

RGB RGB::hex(std::uint32_t value) {
    // For 0x336699 the red byte is 0x33, or 51, and 51 / 255.0 is 0.2.
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

double minimum(Requirement requirement) { return requirement == Requirement::text ? 4.5 : 3.0; }

Requirement forText(double pointSize, bool bold) {
    return pointSize >= 18 || (bold && pointSize >= 14) ? Requirement::largeText : Requirement::text;
}

double linearise(double channel) {
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double relativeLuminance(RGB colour) {
    // The weights add up to 1, so white has luminance 1 and black 0.
    return 0.2126 * linearise(colour.red) + 0.7152 * linearise(colour.green) + 0.0722 * linearise(colour.blue);
}

double ratio(RGB first, RGB second) {
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // The 0.05 keeps the divisor above zero: white on black is 1.05 / 0.05 = 21, equal colours
    // give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

RGB composite(RGB foreground, double alpha, RGB background) {
    const double a = !(alpha > 0) ? 0 : alpha > 1 ? 1 : alpha;  // not-a-number counts as 0
    auto mix = [&](double f, double b) { return f * a + b * (1 - a); };
    return {mix(foreground.red, background.red), mix(foreground.green, background.green), mix(foreground.blue, background.blue)};
}

// A ratio exactly at the minimum passes; nothing is rounded first, so 4.49 fails for text.
bool passes(double value, Requirement requirement) { return value >= minimum(requirement); }

}  // namespace quillbay::WCAGContrast
