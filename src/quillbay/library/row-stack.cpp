/*
 * Puts the rows in a leading-aligned column, then hands it to a scroll view or pins it over a
 * clear area.
 */
#include "quillbay/library/row-stack.hpp"

#include <limits>

namespace quillbay {

using namespace platform::ui;

View RowStack(double spacing, std::vector<View> content, bool offscreen) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    View column = VStack(std::move(content), HorizontalAlignment::leading, spacing);
    if (!offscreen) return ScrollView(column.frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading())));
    // The fill takes the offered size and the rows only overlay it, so a tall column cannot
    // stretch the frame.
    return ColorFill(Color::clear())
        .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
        .overlay(column.fixedSize(false, true).frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading())),
                 Alignment::topLeading())
        .clipped();
}

}  // namespace quillbay
