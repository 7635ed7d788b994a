// Rows kept by their identity while the body around them runs again and puts them in another
// order: each row is then at another place among the elements, next to what another row was,
// and the picture mended where the update damaged it is the one a fresh host draws whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/differing-words.hpp"

namespace platform::ui {
namespace {

constexpr Size rowsHost{220, 260};
const Color rowsGround = Color::srgb(0.95, 0.94, 0.9);
// One look for every row, so that a row can stand for another where it now lies.
const Color rowTint = Color::srgb(0.2, 0.35, 0.7);

struct RowOrder : ObservableObject {
    std::vector<int> keys{0, 1, 2};
    void set(const std::vector<int>& to) { assign(keys, to); }
};

// A row of its own size, its dot at its own place: rows differ only by where things lie.
View keyedRow(int key) {
    return Component<int>("Row", key, [](const int& k, ViewContext&) {
        const double height = 18 + 14 * k, dot = 10 + 40 * k;
        View dotView = Fill(Shape::circle(), Color::white()).frame(10, 10).padding(EdgeInsets{4, dot, 0, 0});
        return ZStack({Fill(Shape::roundedRectangle(6), rowTint), dotView}, Alignment::topLeading()).frame(170, height);
    });
}

View rowsScene(RowOrder& order, bool stacked, bool shadowed) {
    View rows = Component<int>("Rows", 0, [&order, stacked, shadowed](const int&, ViewContext& context) {
        context.observe(order);
        View each = ForEach(order.keys, [](int k) { return std::to_string(k); }, [](int k) { return keyedRow(k); });
        View laid = stacked ? ZStack({each}, Alignment::topLeading()) : VStack({each}, HorizontalAlignment::leading, 6);
        if (shadowed) laid = laid.shadow(Color::black(0.3), 6, 0, 3);
        return laid.padding(EdgeInsets{20, 20, 0, 0}).frame(rowsHost.width, rowsHost.height, Alignment::topLeading());
    });
    return ZStack({ColorFill(rowsGround), rows}, Alignment::topLeading());
}

TEST(ReorderedRowsDamage, RowsKeptByTheirIdentityAndReorderedDrawAsAFreshHost) {
    const std::vector<std::vector<int>> orders = {{2, 0, 1}, {1, 2, 0}, {0, 2, 1}, {2, 1, 0}, {1, 0}, {1, 2, 0}, {0, 1, 2}};
    for (const bool stacked : {false, true})
        for (const bool shadowed : {false, true})
            for (const double scale : {1.0, 2.0}) {
                SCOPED_TRACE(stacked ? "one over another" : "in a column");
                SCOPED_TRACE(shadowed ? "with a shadow" : "plain");
                SCOPED_TRACE(scale);
                RowOrder order;
                ManualFrameClock clock;
                ViewHost host(rowsScene(order, stacked, shadowed), rowsHost, &clock);
                Image kept;
                host.renderChanges(kept, scale, Color::black());
                for (const auto& keys : orders) {
                    SCOPED_TRACE(::testing::PrintToString(keys));
                    order.set(keys);
                    host.renderChanges(kept, scale, Color::black());
                    ViewHost fresh(rowsScene(order, stacked, shadowed), rowsHost);
                    EXPECT_EQ(testsupport::differingWords(fresh.render(scale, Color::black()), kept), 0u);
                }
            }
}

}  // namespace
}  // namespace platform::ui
