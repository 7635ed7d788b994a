/*
 * Lays out the row from three parts: the plate, the two texts and the caller's trailing view. The
 * plate is hidden from accessibility and the texts are combined into one element.
 */
#include "quillbay/design/plate-row.hpp"

#include <limits>

#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View PlateRow::body() const {
    View plate = ZStack({Fill(Shape::roundedRectangle(7, CornerStyle::continuous), plateFill),
                         SymbolImage(icon).font(TypeScale::titleGlyph).foregroundColor(iconTint)})
                     .frame(28, 28)
                     .accessibilityHidden();
    // The subtitle may wrap within the offered width but takes the full height of its lines.
    View texts = VStack({Text(title).font(TypeScale::rowTitle).foregroundColor(Ink::primary).lineLimit(1),
                         Text(subtitle).font(TypeScale::caption).foregroundColor(Ink::tertiary).lineLimit(2).fixedSize(false, true)},
                        HorizontalAlignment::leading, 2);
    // The higher layout priority gives the texts their width before the spacer and the trailing
    // content.
    View identity =
        HStack({plate, texts}, VerticalAlignment::center, 8).accessibilityElement(AccessibilityChildren::combine).layoutPriority(1);
    return HStack({identity, Spacer(4), trailing}, VerticalAlignment::center, 8)
        .padding(8)
        .frame(FrameSpec().maxWidth(std::numeric_limits<double>::infinity()).alignment(Alignment::leading()))
        // The fill takes no clicks, so the trailing content gets them.
        .background(Fill(Shape::roundedRectangle(10, CornerStyle::continuous), background).allowsHitTesting(false));
}

}  // namespace quillbay
