// The glow halo offscreen on a manual clock: its outline, its light, and its window's
// placement, fades and breath.

#include "quillbay/panel/view/dudid-glow.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/panel-window.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/panel/stand-in-panel.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using platform::ui::Path;
using platform::ui::Point;
using platform::ui::Rect;

TEST(GlowSilhouette, FollowsTheRecordingTabOnlyWhenTheBodyIsWiderThanTheHousing) {
    const double housing = 200;
    // The rectangle is the body (grow 0) at the screen's top.
    const auto inside = [&](double bodyWidth, Point p) {
        return GlowSilhouette{housing, 0}.path(Rect(0, 0, bodyWidth, 32)).contains(p);
    };
    // A body 300 wide: the housing and a tab at most 128 wide at its right end; a gap
    // between the two pieces under the tab's shoulder stays outside.
    EXPECT_TRUE(inside(300, {100, 16}));
    EXPECT_TRUE(inside(300, {280, 10}));
    EXPECT_FALSE(inside(300, {299.5, 31.5}));  // the tab's rounded corner
    // Within 0.01 of the housing's width: one rounded rectangle over the whole body.
    EXPECT_TRUE(inside(housing + 0.01, {housing - 0.5, 1}));
    EXPECT_FALSE(inside(housing + 0.01, {housing - 0.3, 31.7}));
    // Grown by 12: 12 more on the left, the right and below, the top unchanged.
    const Path grown = GlowSilhouette{housing, 12}.path(Rect(0, 0, housing + 24, 44));
    EXPECT_TRUE(grown.contains({1, 1}));
    EXPECT_TRUE(grown.contains({housing / 2, 43}));
    EXPECT_FALSE(grown.contains({housing / 2, 45}));
}

TEST(DudidGlow, LightsOnlyOutsideTheBody) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    struct Case {
        const char* name;
        bool hasDudid;
        Rect body;  // where the body lies in the halo's own points
    };
    // A housing of 200 × 32 flush with the top; a 148 × 26 capsule with room all round.
    const Case cases[] = {
        {"glow-housing", true, {60, 0, 200, 32}},
        {"glow-capsule", false, {60, 60, 148, 26}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double width = c.body.width + 120, height = c.hasDudid ? c.body.height + 60 : c.body.height + 120;
        platform::ui::ViewHost host(DudidGlow{c.hasDudid, c.hasDudid ? std::optional<double>(200) : std::nullopt}.body(),
                                    {width, height});
        const platform::ui::Image image = host.render(2);
        image.savePng(testsupport::renderedImagePath(c.name));
        const auto at = [&](double x, double y) { return image.pixel(static_cast<int>(x * 2), static_cast<int>(y * 2)); };
        // Inside the body nothing is left; just below it honey light, warm and bright.
        const auto centre = at(c.body.midX(), c.body.midY());
        EXPECT_EQ(centre.alpha, 0);
        const auto below = at(c.body.midX(), c.body.maxY() + 4);
        EXPECT_GT(below.alpha, 0.5);
        EXPECT_GT(below.red, below.blue);
        EXPECT_NEAR(below.green / below.red, Ink::honey.green / Ink::honey.red, 0.05);
        // The light fades out before the window's edge.
        EXPECT_LT(at(c.body.midX(), height - 1).alpha, 0.05);
        EXPECT_LT(at(1, c.body.midY()).alpha, 0.05);
    }
}

struct GlowOnAClock {
    explicit GlowOnAClock(bool reduceMotion = false) : reduce(reduceMotion) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        DudidGlowWindow::Effects effects;
        effects.queue = &queue;
        effects.scheduler = scheduler;
        effects.reduceMotion = [this] { return reduce; };
        glow = std::make_unique<DudidGlowWindow>(true, anchor, std::move(effects));
    }
    void advance(double seconds) {
        for (double moved = 0; moved < seconds - 1e-9; moved += 0.01) {
            scheduler->advance(platform::Scheduler::seconds(std::min(0.01, seconds - moved)));
            queue.runPending();
        }
    }
    double alpha() { return glow->window().alpha(); }
    bool onScreen() { return glow->window().isVisible(); }

    bool reduce;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue queue;
    testsupport::StandInPanelState anchorState;
    testsupport::StandInPanel anchor{platform::ui::View(), scheduler, anchorState};
    std::unique_ptr<DudidGlowWindow> glow;
};

const Rect restingHalo{580, 922, 320, 92};

TEST(DudidGlowWindow, AnAnchoredChangeGrowsToBothFramesThenSettlesAtTheTarget) {
    GlowOnAClock clock;
    // The first placement is at once: the empty window shares no edge with it.
    clock.glow->place(restingHalo, true, 200, Motion::Kind::resize);
    EXPECT_EQ(clock.glow->window().frame(), restingHalo);
    EXPECT_FALSE(clock.glow->settlePending());
    clock.glow->setShown(true);
    clock.advance(0.4);

    // Wider to the right and lower, same top-left corner: the window takes both at once.
    const Rect wider{580, 900, 436, 114};
    clock.glow->place(wider, true, 200, Motion::Kind::resize);
    EXPECT_EQ(clock.glow->window().frame(), wider);
    EXPECT_TRUE(clock.glow->settlePending());
    // And back: the window stays the union until the settle, then is the target exactly.
    clock.glow->place(restingHalo, true, 200, Motion::Kind::collapse);
    EXPECT_EQ(clock.glow->window().frame(), wider);
    EXPECT_EQ(clock.glow->target(), restingHalo);
    clock.advance(Motion::settle(Motion::Kind::collapse) + 0.02);
    EXPECT_EQ(clock.glow->window().frame(), restingHalo);
    EXPECT_FALSE(clock.glow->settlePending());

    // The same frame and shape again changes nothing, and starts no settle.
    clock.glow->place(restingHalo, true, 200, Motion::Kind::resize);
    EXPECT_FALSE(clock.glow->settlePending());

    struct Case {
        const char* what;
        Rect frame;
        std::optional<double> housing;
    };
    // A moved left or top edge, or another shape: at once even with a motion.
    const Case immediate[] = {
        {"left edge moved", {560, 922, 340, 92}, 200},
        {"top edge moved", {560, 900, 340, 92}, 200},
        {"housing width changed", {560, 900, 340, 92}, 210},
    };
    for (const Case& c : immediate) {
        SCOPED_TRACE(c.what);
        clock.glow->place(c.frame, true, c.housing, Motion::Kind::resize);
        EXPECT_EQ(clock.glow->window().frame(), c.frame);
        EXPECT_FALSE(clock.glow->settlePending());
        EXPECT_EQ(clock.glow->layout().housingWidth(), c.housing);
    }
}

TEST(DudidGlowWindow, FadesBreathesAndKeepsTheWindowForAShowDuringTheFadeOut) {
    GlowOnAClock clock;
    clock.glow->place(restingHalo, true, 200, std::nullopt);
    EXPECT_FALSE(clock.onScreen());
    EXPECT_EQ(clock.alpha(), 0);
    clock.glow->setShown(true);
    EXPECT_TRUE(clock.onScreen());  // the anchor stands in without a window: ordered front
    EXPECT_TRUE(clock.glow->breathing());
    clock.advance(0.17);
    EXPECT_GT(clock.alpha(), 0.2);
    EXPECT_LT(clock.alpha(), 0.8);
    clock.advance(0.2);
    // Faded in, the breath (running since the show) barely begun; it is down to 0.6 at
    // 1.5 s and back up at 3 s.
    EXPECT_GT(clock.alpha(), 0.9);
    clock.advance(1.15);
    EXPECT_NEAR(clock.alpha(), 0.6, 0.02);
    clock.advance(1.5);
    EXPECT_NEAR(clock.alpha(), 1.0, 0.02);
    clock.glow->setShown(true);  // a second show changes nothing
    EXPECT_TRUE(clock.glow->breathing());

    // Hidden and shown again within 0.2 s: still on the screen, still breathing.
    clock.glow->setShown(false);
    clock.advance(0.1);
    clock.glow->setShown(true);
    clock.advance(0.2);
    EXPECT_TRUE(clock.onScreen());
    EXPECT_TRUE(clock.glow->breathing());
    clock.advance(0.3);
    // Hidden for good: off the screen after 0.2 s, no breath.
    clock.glow->setShown(false);
    clock.advance(0.22);
    EXPECT_FALSE(clock.onScreen());
    EXPECT_FALSE(clock.glow->breathing());
    EXPECT_FALSE(clock.glow->diagnostics().at("shown").asBool());
}

TEST(DudidGlowWindow, UnderReduceMotionItNeitherSpringsNorBreathes) {
    GlowOnAClock clock(true);
    clock.glow->place(restingHalo, true, 200, std::nullopt);
    clock.glow->setShown(true);
    clock.advance(0.4);
    EXPECT_FALSE(clock.glow->breathing());
    EXPECT_EQ(clock.alpha(), 1);
    const Rect wider{580, 900, 436, 114};
    clock.glow->place(wider, true, 200, Motion::Kind::resize);
    EXPECT_EQ(clock.glow->window().frame(), wider);
    EXPECT_FALSE(clock.glow->settlePending());
    // Reduce Motion off while shown: the breath starts; on again: it stops at once.
    clock.reduce = false;
    clock.advance(0.05);
    EXPECT_TRUE(clock.glow->breathing());
    clock.reduce = true;
    clock.advance(0.05);
    EXPECT_FALSE(clock.glow->breathing());
    EXPECT_EQ(clock.alpha(), 1);
}

TEST(DudidGlowWindow, ADismissalFadesOutAndLeavesTheScreen) {
    GlowOnAClock clock;
    clock.glow->place(restingHalo, true, 200, std::nullopt);
    clock.glow->setShown(true);
    clock.advance(0.4);
    clock.glow->dismiss();
    clock.advance(0.3);
    EXPECT_TRUE(clock.onScreen());
    EXPECT_FALSE(clock.glow->dismissed());
    clock.advance(0.17);
    EXPECT_FALSE(clock.onScreen());
    EXPECT_TRUE(clock.glow->dismissed());
    const auto diagnostics = clock.glow->diagnostics();
    EXPECT_TRUE(diagnostics.at("ignores_mouse_events").asBool());
    EXPECT_EQ(diagnostics.at("target_frame").at("w").asDouble(), 320);
}

}  // namespace
}  // namespace quillbay
