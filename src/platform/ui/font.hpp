#pragma once
// Fonts as views ask for them: a point size, a weight and a design. The layer draws them
// from font files it loads itself (see typefaces.hpp), never from what the machine has.

namespace platform::ui {

enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };
enum class FontDesign { standard, rounded, monospaced, serif };

struct Font {
    double size = 13;  // points
    FontWeight weight = FontWeight::regular;
    FontDesign design = FontDesign::standard;
    bool monospacedDigits = false;  // every digit takes the same advance

    static Font system(double size, FontWeight weight = FontWeight::regular, FontDesign design = FontDesign::standard) {
        return {size, weight, design, false};
    }
    Font withMonospacedDigits() const {
        Font font = *this;
        font.monospacedDigits = true;
        return font;
    }
    Font withWeight(FontWeight other) const {
        Font font = *this;
        font.weight = other;
        return font;
    }
    bool operator==(const Font&) const = default;
};

}  // namespace platform::ui
