#pragma once
// The application icon's tile: a rounded square with the logo mark on it, dark or light.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

struct LogoTile {
    enum class Appearance { dark, light };

    double side = 64;  // points, the tile's width and height
    Appearance appearance = Appearance::dark;

    struct Palette {
        static constexpr platform::ui::Color darkTile = Ink::brandInk;
        static constexpr platform::ui::Color darkMark = Ink::cream;
        static constexpr platform::ui::Color darkRim = Ink::cream.opacity(0.14);
        static constexpr platform::ui::Color lightTile = Ink::cream;
        static constexpr platform::ui::Color lightMark = Ink::brandInk;
    };

    // 229/1024 of the side.
    double cornerRadius() const { return side * 0.2236328125; }
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
