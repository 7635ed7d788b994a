// An opaque fill found through the elements that draw their children as they are: where it
// lies, where none may be taken for one, and a picture mended with the ground left off it
// that is word for word the one a fresh host draws whole.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/differing-words.hpp"

namespace platform::ui {
namespace {

using Wrap = std::function<View(View)>;

struct WrapCase {
    const char* name;
    Wrap wrap;
    std::optional<Rect> cover;  // in the host's points, for a 100 by 60 fill put at (20, 10)
};

const std::vector<WrapCase>& wrapCases() {
    static const std::vector<WrapCase> cases = {
        {"bare", [](View v) { return v; }, Rect{20, 10, 100, 60}},
        {"in frames and padding", [](View v) { return v.padding(0).frame(100, 60).frame(FrameSpec().maxWidth(100)); }, Rect{20, 10, 100, 60}},
        {"at full opacity", [](View v) { return v.opacity(1); }, Rect{20, 10, 100, 60}},
        {"in a stack over another", [](View v) { return ZStack({ColorFill(Color::clear()), std::move(v)}, Alignment::topLeading()); },
         Rect{20, 10, 100, 60}},
        // The fill reaches 40 points past the clip's frame on the right.
        {"cut by a rectangle", [](View v) { return v.frame(60, 60, Alignment::topLeading()).clipped(); }, Rect{20, 10, 60, 60}},
        {"faded", [](View v) { return v.opacity(0.5); }, std::nullopt},
        {"hidden", [](View v) { return v.opacity(0); }, std::nullopt},
        {"cut by a circle", [](View v) { return v.clipShape(Shape::circle()); }, std::nullopt},
        {"blurred", [](View v) { return v.blur(2); }, std::nullopt},
        {"casting a shadow", [](View v) { return v.shadow(Color::black(), 4, 0, 2); }, std::nullopt},
    };
    return cases;
}

struct Tone : ObservableObject {
    double value = 0.2;
    void set(double v) { assign(value, v); }
};

// A growing disc under the wrapped fill, whose colour follows the tone as well, on a
// transparent ground: both change the pixels under the fill at every step.
View scene(const Wrap& wrap, Tone& tone) {
    return Component<int>("Scene", 0, [&tone, wrap](const int&, ViewContext& context) {
        context.observe(tone);
        const double disc = 40 + 100 * tone.value;
        View fill = wrap(Fill(Shape::rectangle(), Color::srgb(tone.value, 0.6, 1 - tone.value)).frame(100, 60, Alignment::topLeading()));
        return ZStack({Fill(Shape::circle(), Color::srgb(0.2, 0.3, 0.9).opacity(0.8)).frame(disc, disc), std::move(fill)}, Alignment::topLeading())
            .padding(EdgeInsets{10, 20, 0, 0})
            .frame(200, 180, Alignment::topLeading());
    });
}

TEST(OpaqueCover, IsFoundThroughPlainElementsAndNotThroughEffects) {
    for (const WrapCase& c : wrapCases()) {
        SCOPED_TRACE(c.name);
        Tone tone;
        ViewHost host(scene(c.wrap, tone), {200, 180});
        host.update();
        int budget = 64;
        const std::optional<Rect> cover = host.core().rootElement->opaqueCover(budget);
        ASSERT_EQ(cover.has_value(), c.cover.has_value());
        if (!cover) continue;
        EXPECT_DOUBLE_EQ(cover->x, c.cover->x);
        EXPECT_DOUBLE_EQ(cover->y, c.cover->y);
        EXPECT_DOUBLE_EQ(cover->width, c.cover->width);
        EXPECT_DOUBLE_EQ(cover->height, c.cover->height);
    }
}

TEST(OpaqueCover, LooksAtNoMoreElementsThanItsBudget) {
    Tone tone;
    ViewHost host(scene(wrapCases()[0].wrap, tone), {200, 180});
    host.update();
    int budget = 2;
    EXPECT_FALSE(host.core().rootElement->opaqueCover(budget).has_value());
    EXPECT_LE(budget, 0);
}

TEST(OpaqueCover, APictureMendedWithTheGroundLeftOffTheCoverIsTheWholeDrawing) {
    const std::vector<double> tones = {0.5, 0.8, 0.35, 0.9, 0.1, 0.65};
    for (const WrapCase& c : wrapCases())
        for (double scale : {1.0, 1.5, 2.0}) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            Tone tone;
            ViewHost host(scene(c.wrap, tone), {200, 180});
            Image kept;
            host.renderChanges(kept, scale);
            for (double t : tones) {
                tone.set(t);
                host.update();
                EXPECT_FALSE(host.renderChanges(kept, scale).isEmpty());
                Tone same;
                same.set(t);
                ViewHost fresh(scene(c.wrap, same), {200, 180});
                EXPECT_EQ(testsupport::differingWords(fresh.render(scale), kept), 0u) << "at tone " << t;
            }
        }
}

}  // namespace
}  // namespace platform::ui
