#pragma once
// The black body of the notch panel, with the shadow caster behind it, and the panel's
// two shadows.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct PanelShadow {
    platform::ui::Color color;
    double radius = 0;  // points
    double y = 0;       // points down; the x offset is always 0
};

struct Panel {
    static constexpr PanelShadow ambient{platform::ui::Color::black(0.34), 14, 14};
    static constexpr PanelShadow contact{platform::ui::Color::black(0.26), 3, 3};
};

struct PanelSurface {
    bool hasDudid = false;    // the display has a notch: the body hangs from the screen's top edge
    double bezelDepth = 0;    // how far below the top edge the shadow caster starts
    double flareBleed = 0;    // how far in from each side the shadow caster stays
    double topRadius = 0;     // top corner radius of the notch-shaped body
    double bottomRadius = 0;  // bottom corner radius of the notch-shaped body

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
