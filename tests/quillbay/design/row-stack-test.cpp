// The row stack drawn at a render's whole length: the plain column of its rows, as tall as
// they are and its last points unfaded, where a render of the offered frame fades them.

#include "quillbay/design/row-stack.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

constexpr double spacing = 4;

std::vector<View> rows() {
    std::vector<View> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(ColorFill(Color::srgb(0.2 * i, 1 - 0.2 * i, 0.5)).frame(40, 30));
    return rows;
}

View column() { return VStack(rows(), HorizontalAlignment::leading, spacing); }

View rowStack(bool wholeLength) {
    return RowStack(spacing, rows()).environment(offscreenRender, true).environment(wholeLengthRender, wholeLength);
}

TEST(RowStack, AtWholeLengthItIsThePlainColumnOfItsRows) {
    const Size fits = ViewHost(column(), {40, 40}).sizeThatFits({40.0, std::nullopt});
    EXPECT_EQ(ViewHost(rowStack(true), {40, 40}).sizeThatFits({40.0, std::nullopt}), fits);
    const Image expected = renderView(column(), fits, 2);
    const Image drawn = renderView(rowStack(true), fits, 2);
    ASSERT_EQ(drawn.width(), expected.width());
    ASSERT_EQ(drawn.height(), expected.height());
    EXPECT_EQ(drawn.words(), expected.words());
    EXPECT_DOUBLE_EQ(drawn.at({20, fits.height - 1}).alpha, 1) << "the last row keeps its bottom";
}

TEST(RowStack, OffscreenInTheOfferedFrameItsLastPointsFade) {
    const Size fits = ViewHost(column(), {40, 40}).sizeThatFits({40.0, std::nullopt});
    const Image drawn = renderView(rowStack(false), fits, 2);
    const Image plain = renderView(column(), fits, 2);
    EXPECT_LT(drawn.at({20, fits.height - 1}).alpha, 0.5);
    EXPECT_EQ(drawn.at({20, 15}), plain.at({20, 15})) << "above the fade the rows are as drawn";
}

}  // namespace
}  // namespace quillbay
