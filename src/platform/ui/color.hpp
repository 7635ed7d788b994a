#pragma once
// A colour in the sRGB colour space with straight (not premultiplied) alpha, each
// component from 0 to 1.

namespace platform::ui {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;

    static constexpr Color srgb(double red, double green, double blue, double alpha = 1) {
        return {red, green, blue, alpha};
    }
    // Components on the 0 to 255 scale, opaque.
    static constexpr Color rgb255(double red, double green, double blue) {
        return {red / 255, green / 255, blue / 255, 1};
    }
    static constexpr Color white(double opacity = 1) { return {1, 1, 1, opacity}; }
    static constexpr Color black(double opacity = 1) { return {0, 0, 0, opacity}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }

    // The same colour with its alpha multiplied by opacity.
    constexpr Color opacity(double opacity) const { return {red, green, blue, alpha * opacity}; }
    // This colour drawn with source-over onto an opaque ground; the result is opaque.
    constexpr Color over(const Color& ground) const {
        return {red * alpha + ground.red * (1 - alpha), green * alpha + ground.green * (1 - alpha),
                blue * alpha + ground.blue * (1 - alpha), 1};
    }
    constexpr bool isClear() const { return alpha <= 0; }
    bool operator==(const Color&) const = default;
};

}  // namespace platform::ui
