// A part made by a component that its parent's body keeps while handing it new values (a
// follower of a model passing on a slice): the part's body runs again inside its parent's,
// and the picture mended where the update damaged it is the one a fresh host draws whole.

#include <gtest/gtest.h>

#include <cstddef>
#include <tuple>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/differing-words.hpp"

namespace platform::ui {
namespace {

constexpr Size glowHost{240, 200};
const Color glowGround = Color::srgb(0.92, 0.93, 0.95);
// Far from the glow: no update of the glow draws it again.
const Rect glowMark{4, 4, 12, 12};

struct GlowLook {
    double scale = 1.2;
    double opacity = 0.8;
    bool shadowed = false;  // glows through a shadow, which reaches well past what it shows
    bool operator==(const GlowLook&) const = default;
};

struct GlowLevel : ObservableObject {
    GlowLook look;
    void set(const GlowLook& to) { assign(look, to); }
};

// A disc that breathes with a level: its size and its strength both follow it.
View glowingDisc(const GlowLook& look) {
    const Color tint = Color::srgb(0.9, 0.15, 0.1);
    View disc = Fill(Shape::circle(), tint).frame(60, 60);
    if (look.shadowed) disc = disc.shadow(tint.opacity(0.9), 10);
    return disc.scaleEffect(look.scale).opacity(look.opacity);
}

// nested: the follower's body hands the look to a component of its own, kept from the last run
// and run again with it; else the follower makes the glow itself.
View glowScene(GlowLevel& level, bool nested) {
    View follower = Component<int>("Follower", 0, [&level, nested](const int&, ViewContext& context) {
        context.observe(level);
        if (!nested) return glowingDisc(level.look);
        return Component<GlowLook>("Glow", level.look, [](const GlowLook& look, ViewContext&) { return glowingDisc(look); });
    });
    View mark = Fill(Shape::circle(), Color::srgb(0.2, 0.4, 0.8)).frame(glowMark.width, glowMark.height).padding(EdgeInsets{glowMark.y, glowMark.x, 0, 0});
    return ZStack({ColorFill(glowGround), follower.frame(glowHost.width, glowHost.height), mark}, Alignment::topLeading());
}

TEST(KeptComponentDamage, AGlowMadeAgainInsideAKeptComponentDrawsAsAFreshHost) {
    struct Step {
        const char* name;
        GlowLook look;
    };
    // Scale and opacity; the shadow's reach past what it shows hides a smaller change.
    const std::vector<Step> steps = {
        {"smaller and fainter", {0.9, 0.4}},
        {"larger and stronger", {1.3, 0.8}},
        {"far smaller and stronger", {0.35, 0.9}},
        {"larger", {1.1, 0.9}},
        {"fainter alone", {1.1, 0.5}},
        {"smaller alone", {0.95, 0.5}},
        {"by a fraction of a pixel", {0.96, 0.5}},
        {"gone", {0.4, 0}},
        {"back", {1.2, 0.8}},
    };
    for (const auto& [nested, shadowed, scale] : {std::tuple{true, false, 1.0}, {true, false, 2.0}, {true, true, 1.0}, {true, true, 2.0},
                                                  {false, false, 1.0}, {false, true, 2.0}}) {
        SCOPED_TRACE(nested ? "made by a kept component" : "made by the follower");
        SCOPED_TRACE(shadowed ? "with a shadow" : "plain");
        SCOPED_TRACE(scale);
        GlowLevel level;
        level.look.shadowed = shadowed;
        ManualFrameClock clock;
        ViewHost host(glowScene(level, nested), glowHost, &clock);
        Image kept;
        host.renderChanges(kept, scale, Color::black());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            GlowLook look = step.look;
            look.shadowed = shadowed;
            level.set(look);
            const Rect drawn = host.renderChanges(kept, scale, Color::black());
            EXPECT_FALSE(drawn.isEmpty());
            EXPECT_TRUE(drawn.minX() >= glowMark.maxX() || drawn.minY() >= glowMark.maxY()) << "the mark drawn again";
            ViewHost fresh(glowScene(level, nested), glowHost);
            EXPECT_EQ(testsupport::differingWords(fresh.render(scale, Color::black()), kept), 0u);
        }
    }
}

}  // namespace
}  // namespace platform::ui
