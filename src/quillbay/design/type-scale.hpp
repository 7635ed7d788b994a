/*
 * Holds the shared fonts as compile-time constants, from 8 to 34 points, so that views name a role
 * and don't repeat sizes and weights. A view that needs a variant copies an entry and changes the
 * copy, as the speaker name editor does to make a semibold caption.
 */
#pragma once
// The design kit's fonts: the system font at fixed sizes. Those named ...Glyph, chevron
// and emblem size symbol images; the others set text.

#include "platform/ui/font.hpp"

namespace quillbay {

// The values are positional: size, weight, design, then a flag that is false throughout.
struct TypeScale {
    using Font = platform::ui::Font;
    using Weight = platform::ui::FontWeight;
    using Design = platform::ui::FontDesign;
    static constexpr Font title{13, Weight::semibold, Design::rounded, false};
    static constexpr Font body{12, Weight::regular, Design::standard, false};
    // Differs from body in weight alone, so a title stands out from body text of the same size.
    static constexpr Font rowTitle{12, Weight::medium, Design::standard, false};
    static constexpr Font label{11, Weight::medium, Design::rounded, false};
    static constexpr Font rowBody{11, Weight::regular, Design::standard, false};
    // The same size and weight as label, with fixed-width characters in place of rounded ones.
    static constexpr Font monoLabel{11, Weight::medium, Design::monospaced, false};
    static constexpr Font caption{10, Weight::regular, Design::standard, false};
    static constexpr Font mono{10, Weight::regular, Design::monospaced, false};
    static constexpr Font micro{9, Weight::medium, Design::standard, false};
    static constexpr Font titleGlyph{13, Weight::regular, Design::standard, false};
    static constexpr Font glyph{10, Weight::medium, Design::standard, false};
    // Bold where micro is medium, at the same 9 points.
    static constexpr Font microGlyph{9, Weight::bold, Design::standard, false};
    static constexpr Font chevron{8, Weight::semibold, Design::standard, false};
    static constexpr Font emblem{18, Weight::light, Design::standard, false};
    static constexpr Font heroGlyph{34, Weight::regular, Design::standard, false};
};

}  // namespace quillbay
