// The design kit's controls, probed in rendered pixels: fills composited over black at
// places the kit fixes, knob places, the panel's top line and rim.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/host.hpp"
#include "quillbay/design/glyph-button.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/key-names.hpp"
#include "quillbay/design/panel-surface.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/system-accent.hpp"
#include "support/keyboard-walk.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// A colour over another, worked out here from the source-over rule.
Color composite(Color top, Color bottom) {
    double a = top.alpha + bottom.alpha * (1 - top.alpha);
    auto channel = [&](double t, double b) { return a == 0 ? 0 : (t * top.alpha + b * bottom.alpha * (1 - top.alpha)) / a; };
    return {channel(top.red, bottom.red), channel(top.green, bottom.green), channel(top.blue, bottom.blue), a};
}

void expectColor(Color actual, Color expected, double tolerance = 1.5 / 255) {
    EXPECT_NEAR(actual.red, expected.red, tolerance);
    EXPECT_NEAR(actual.green, expected.green, tolerance);
    EXPECT_NEAR(actual.blue, expected.blue, tolerance);
    EXPECT_NEAR(actual.alpha, expected.alpha, tolerance);
}

// The bounds of the pixels that differ from the fill in the pill's middle, between the
// rounded corners (8 points each side) and below and above its edges.
Rect labelInk(const Image& image, const Rect& pill, Color fill) {
    double s = image.scale();
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (int y = static_cast<int>((pill.minY() + 1) * s); y < static_cast<int>((pill.maxY() - 1) * s); ++y)
        for (int x = static_cast<int>((pill.minX() + 8) * s); x < static_cast<int>((pill.maxX() - 8) * s); ++x) {
            Color c = image.pixel(x, y).over(Color::black());
            if (std::abs(c.red - fill.red) + std::abs(c.green - fill.green) + std::abs(c.blue - fill.blue) < 0.15) continue;
            minX = std::min(minX, x / s), maxX = std::max(maxX, (x + 1) / s);
            minY = std::min(minY, y / s), maxY = std::max(maxY, (y + 1) / s);
        }
    if (minX > maxX) return {};
    return {minX, minY, maxX - minX, maxY - minY};
}

TEST(PillButton, FillAndLabelAtRestAndPressedFollowTheVariantTable) {
    const Color coral = Color::rgb255(255, 138, 102), sky = Color::rgb255(158, 184, 255);
    struct Case {
        const char* name;
        PillButton style;
        Color rest;     // fill over black at rest
        Color pressed;  // fill and veil over black while pressed
    };
    const Color black = Color::black();
    const std::vector<Case> cases = {
        {"plain", PillButton{}, composite(Color::white(0.08), black), composite(Color::white(0.20), black)},
        {"prominent", PillButton{true, std::nullopt, false, PillButton::PressTreatment::darken},
         composite(Color::white(0.92), black), composite(Color::white(0.78), black)},
        {"accent wins over prominent", PillButton{true, coral, true, PillButton::PressTreatment::darken}, coral,
         composite(Color::black(0.16), coral)},
        {"tinted accent, lighten", PillButton{false, sky, false, PillButton::PressTreatment::lighten},
         composite(sky.opacity(0.18), black), composite(Color::white(0.25), composite(sky.opacity(0.18), black))},
        {"tinted accent, darken", PillButton{false, sky, false, PillButton::PressTreatment::darken},
         composite(sky.opacity(0.18), black), composite(Color::black(0.16), composite(sky.opacity(0.18), black))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualFrameClock clock;
        View button = Button([] {}, Text("Save 42"), c.style);
        ViewHost host(button, {120, 40}, &clock);
        auto frames = host.frames();
        Rect pill = frames.front().frame;
        // The fill at the pill's vertical centre, inside the left inset (clear of the
        // label and of the corners).
        Point probe{pill.minX() + 5, pill.midY()};
        expectColor(host.render(2, black).at(probe), c.rest);
        host.pointerPressed({pill.midX(), pill.midY()});
        Image pressed = host.render(2, black);
        expectColor(pressed.at(probe), c.pressed);
        // The label lies inside the insets: 12 points on the sides, 6 at top and bottom.
        host.pointerReleased({pill.midX(), pill.midY()});
        Image rest = host.render(4, black);
        Rect ink = labelInk(rest, pill, rest.at(probe).over(black));
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_GE(ink.minX(), pill.minX() + 12 - 0.5);
        EXPECT_LE(ink.maxX(), pill.maxX() - 12 + 0.5);
        EXPECT_GE(ink.minY(), pill.minY() + 6 - 0.5);
        EXPECT_LE(ink.maxY(), pill.maxY() - 6 + 0.5);
    }
}

// The knob's centre along the track's middle row: the run of pixels with green in them
// (the knob is grey or brand ink, the track pure blue or clear, the rim at the ends).
double knobCentre(const Image& image, const Rect& track) {
    double scale = image.scale();
    int row = static_cast<int>(track.midY() * scale);
    int first = -1, last = -1;
    for (int x = static_cast<int>((track.minX() + 2) * scale); x < static_cast<int>((track.maxX() - 2) * scale); ++x) {
        Color c = image.pixel(x, row).over(Color::black());
        if (c.green < 0.05) continue;
        if (first < 0) first = x;
        last = x;
    }
    if (first < 0) return NAN;
    return (first + last + 1) / 2.0 / scale - track.minX();
}

// The ease-out curve (0, 0, 0.58, 1) at half its time, from scipy's root finder.
double easeOutAtHalf() {
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "from scipy.optimize import brentq\n"
         "bx = lambda t: 3*(1-t)*t*t*0.58 + t**3\n"
         "by = lambda t: 3*(1-t)**2*t*0 + 3*(1-t)*t*t*1 + t**3\n"
         "t = brentq(lambda t: bx(t) - 0.5, 0, 1, xtol=1e-14)\n"
         "print(repr(by(t)))\n"});
    EXPECT_EQ(result.status, 0) << result.error;
    return std::stod(result.output);
}

TEST(SwitchTrack, KnobSitsAtEachEndAndFollowsTheEaseOutBetween) {
    const Color tint = Color::srgb(0, 0, 1);
    struct Model : ObservableObject {
        bool on = false;
        void set(bool value) { assign(on, value); }
    } model;
    View view = Component<int>("SwitchRow", 0, [&model, tint](const int&, ViewContext& context) {
        context.observe(model);
        return View(SwitchTrack{model.on, tint});
    });
    ManualFrameClock clock;
    ViewHost host(view, {26, 16}, &clock);
    Rect track{0, 0, 26, 16};
    // Off: the knob's leading edge 3 points in, so its centre at 3 + 5.
    Image off = host.render(4);
    EXPECT_NEAR(knobCentre(off, track), 8, 0.3);
    expectColor(off.at({1, 8}).over(Color::black()), Color::white(0.40).over(Color::black()), 0.06);
    model.set(true);
    host.update();
    clock.advance(0.08);
    EXPECT_NEAR(knobCentre(host.render(4), track), 8 + 10 * easeOutAtHalf(), 0.3);
    EXPECT_TRUE(host.isAnimating());
    clock.advance(0.09);
    Image on = host.render(4);
    EXPECT_FALSE(host.isAnimating());
    EXPECT_NEAR(knobCentre(on, track), 18, 0.3);
    // The track is filled with the tint when on.
    expectColor(on.at({13, 2}), tint, 0.02);
    expectColor(on.at({18, 8}), Ink::brandInk, 0.02);
}

TEST(PanelSurface, TheNotchBodyHasItsTopLineAndNoRimTheFloatingOneTheGhostRim) {
    auto render = [](bool notch) {
        View panel = View(PanelSurface{notch, 4, 10, 8, 16}).frame(200, 60).padding(EdgeInsets{0, 20, 30, 20});
        return renderView(panel, {240, 90}, 2);
    };
    Image withNotch = render(true), floating = render(false);
    const Color rim = Color::white(0.10).over(Color::black());
    // Top edge, between the flared corners: opaque black with the notch; the rim without.
    expectColor(withNotch.at({120, 0.25}), Color::black());
    expectColor(floating.at({120, 0.25}).over(Color::black()), rim, 0.02);
    // Side walls at mid height: the notch body has no rim.
    expectColor(withNotch.at({20 + 8 + 0.25, 30}), Color::black());
    expectColor(floating.at({20.25, 30}).over(Color::black()), rim, 0.02);
    // The caster's shadow falls below the body, not above it.
    EXPECT_GT(withNotch.at({120, 64}).alpha, 0.05);
    EXPECT_GT(floating.at({120, 64}).alpha, 0.05);
}

TEST(GlyphButton, LightsUpUnderThePointerAndGoesBackAtOnce) {
    ManualFrameClock clock;
    int taps = 0;
    View button = View(GlyphButton{"arrow.clockwise", "Check again", [&] { ++taps; }}).padding(11);
    ViewHost host(button, {40, 40}, &clock);
    const Color black = Color::black();
    // A corner of the square, clear of the symbol.
    Point corner{11 + 2.5, 11 + 9};
    Point inside{20, 20};
    expectColor(host.render(2, black).at(corner), black);
    host.pointerMoved(inside);
    expectColor(host.render(2, black).at(corner), composite(Ink::control, black));
    EXPECT_EQ(host.helpAt(inside), "Check again");
    host.pointerMoved({2, 2});
    expectColor(host.render(2, black).at(corner), black);
    EXPECT_FALSE(host.isAnimating());
    host.pointerPressed(inside);
    host.pointerReleased(inside);
    EXPECT_EQ(taps, 1);
}

TEST(PanelFocusRing, TakesTheAccentOnlyWhereItShowsAtThreeToOneOnThePanelsBlack) {
    struct Case {
        const char* name;
        Color accent;
        bool kept;  // the accent itself, else lilac stands in
    };
    const std::vector<Case> cases = {
        {"lilac", Ink::lilac, true},
        {"a mid blue, 5.6:1", Color::rgb255(53, 132, 228), true},
        {"a dark navy", Color::rgb255(20, 30, 80), false},
        {"a red just under 3:1", Color::rgb255(175, 20, 20), false},
        {"a red just over 3:1", Color::rgb255(180, 20, 20), true},
        {"white at a fifth, 1.7:1 once over black", Color::srgb(1, 1, 1, 0.2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked out apart from the product's own contrast code.
        const double shows = testsupport::detail::contrast(testsupport::detail::luminance(c.accent, Color::black()), 0);
        EXPECT_EQ(shows >= 3, c.kept) << shows;
        const Color ring = panelFocusRing(c.accent);
        expectColor(ring, c.kept ? c.accent : Ink::lilac);
        EXPECT_EQ(ring.alpha, c.kept ? c.accent.alpha : 1.0);
    }
}

TEST(KeyNames, TheCommandKeyIsNamedCtrlAndNothingElseChanges) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Dictate anywhere: double-tap \u2318", "Dictate anywhere: double-tap Ctrl"},
        {"Double-tap \u2318, speak", "Double-tap Ctrl, speak"},
        {"\u2318\u2318", "CtrlCtrl"},
        {"Use \u2318\u21a9 to add", "Use Ctrl\u21a9 to add"},  // the Return arrow stays
        {"\u2325 and \u21e7 and \u2303", "\u2325 and \u21e7 and \u2303"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(withKeyNames(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace quillbay
