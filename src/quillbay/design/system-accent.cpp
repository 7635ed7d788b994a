/*
 * Chooses the colour for focus rings in two steps: find an accent, then keep it only if it stands
 * out against black.
 */
#include "quillbay/design/system-accent.hpp"

#include <optional>

#include "platform/desktop/appearance.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/wcag-contrast.hpp"

namespace quillbay {

platform::ui::Color systemAccent(bool offscreen) {
    if (offscreen) return Ink::lilac;
    // Filled by the first call that is not offscreen. A missing accent is remembered too, so the
    // desktop is not asked again.
    static const std::optional<platform::ui::Color> desktop = []() -> std::optional<platform::ui::Color> {
        const auto colour = platform::readDesktopAccentColor();
        if (!colour) return std::nullopt;
        return platform::ui::Color::srgb(colour->red, colour->green, colour->blue);
    }();
    return desktop.value_or(Ink::lilac);
}

platform::ui::Color panelFocusRing(platform::ui::Color accent) {
    // A translucent accent is judged as it looks over black: white at alpha 0.3 becomes a grey of
    // 0.3, about 2.5:1, and is turned down.
    const WCAGContrast::RGB seen = WCAGContrast::composite({accent.red, accent.green, accent.blue}, accent.alpha, WCAGContrast::black);
    if (WCAGContrast::passes(WCAGContrast::ratio(seen, WCAGContrast::black), WCAGContrast::Requirement::nonText)) return accent;
    return Ink::lilac;
}

}  // namespace quillbay
