/*
 * Stacks the logo mark on a rounded square, both coloured for the appearance, and cuts the pair to
 * the square's own outline.
 */
#include "quillbay/design/logo-tile.hpp"

#include "quillbay/design/logo-mark.hpp"

namespace quillbay {

using namespace platform::ui;

View LogoTile::body() const {
    bool dark = appearance == Appearance::dark;
    Shape tile = Shape::roundedRectangle(cornerRadius(), CornerStyle::continuous);
    View face = ZStack({Fill(tile, dark ? Palette::darkTile : Palette::lightTile),
                        Fill(LogoMarkShape{LogoMark::fullMarkPath()}.shape(), dark ? Palette::darkMark : Palette::lightMark)})
                    .frame(side, side)
                    .clipShape(tile);
    // Laid on after the clip, so clipShape does not trim the rim.
    if (dark) face = face.overlay(StrokeBorder(tile, Palette::darkRim, 1));
    // Decoration only.
    return face.accessibilityHidden();
}

}  // namespace quillbay
