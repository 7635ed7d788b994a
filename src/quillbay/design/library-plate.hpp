#pragma once
// Two of the library's small building blocks that the note detail and the people and
// vocabulary views draw too: a rounded plate behind a symbol and a compact symbol button.

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct LibraryPlate {
    enum class Style { solid, washed, neutral };

    platform::ui::Color tint;
    Style style = Style::solid;
    double size = 32;
    platform::ui::View content;  // the glyph; the caller sets its font on the plate

    // The plate of a named symbol.
    static LibraryPlate symbol(std::string name, platform::ui::Color tint, Style style, double size);
    // 10 above 36 points, 8 up to 36.
    static double cornerRadius(double size) { return size > 36 ? 10 : 8; }

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct LibraryGlyphButton {
    std::string symbol;
    std::string label;  // the tooltip and the accessibility label
    std::optional<platform::ui::Color> accent;
    std::function<void()> action;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
