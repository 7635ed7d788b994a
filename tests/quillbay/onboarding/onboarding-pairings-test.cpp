/*
 * Checks the contrast table the onboarding view publishes for its audit, and the ink colours it is
 * built from. One test pins the table's length, order and per-step make-up. Another takes a single
 * row, stacks its ground layers with compositeGround and compares the result with arithmetic done
 * by hand. The last compares ink constants with literal colours. Nothing is drawn here.
 */
#include "quillbay/onboarding/view/onboarding-view.hpp"

#include <gtest/gtest.h>

#include "quillbay/design/onboarding-ink.hpp"

namespace quillbay {
namespace {

using platform::ui::Color;

// The ground as the audit sees it: the first layer over black, each further one over that.
Color compositeGround(const std::vector<Color>& layers) {
    // Order matters: each layer is blended onto what lies beneath it, so the list runs from the
    // bottom up. An empty list gives plain black.
    Color result = Color::black();
    for (const Color& layer : layers) result = layer.over(result);
    return result;
}

TEST(OnboardingPairings, ListsSeventyNineRowsInOrder) {
    const auto rows = OnboardingView::contrastPairings();
    // 79 is 37 shared rows (0 to 36), 39 per-step rows (37 to 75) and 3 closing rows (76 to 78).
    // It is an ASSERT because the fixed indexes below would otherwise read past the end.
    ASSERT_EQ(rows.size(), 79u);
    EXPECT_EQ(rows[0].element, "Title");
    EXPECT_EQ(rows[13].element, "\"Granted\" status");
    EXPECT_EQ(rows[36].element, "Focus ring, on the card");
    EXPECT_EQ(rows[37].element, "Primary button label, welcome");
    EXPECT_EQ(rows[40].element, "Current mark's disc, on the window, welcome");
    EXPECT_EQ(rows[41].element, "Primary button label, microphone");
    EXPECT_EQ(rows[47].element, "Plate symbol, microphone (hidden from accessibility)");
    EXPECT_EQ(rows[75].element, "Plate symbol, handOff (hidden from accessibility)");
    EXPECT_EQ(rows[76].element, "Switch track, on, against its row");
    EXPECT_EQ(rows[78].element, "App icon plate, welcome (hidden from accessibility)");
    for (const auto& row : rows) {
        EXPECT_NE(row.element, "Tick on a completed mark, welcome");
        ASSERT_FALSE(row.ground.empty()) << row.element;
        // Each stack of layers begins with the window, which compositeGround relies on to work
        // from the bottom up.
        EXPECT_EQ(row.ground.front(), OnboardingInk::window) << row.element;
        EXPECT_FALSE(row.use.bold) << row.element;
    }
    // Per step: four rows for welcome, seven for the others; microphone and dictation share coral.
    int perStep[6] = {};
    // A row counts for a step when its prefix is one of the per-step kinds and its suffix is the
    // step's stored name, with or without the accessibility note. "App icon plate, welcome" has
    // the suffix but no listed prefix, so welcome stays at 4.
    for (const auto& row : rows)
        for (const auto step : OnboardingStep::allCases())
            if (row.element.starts_with("Primary button label, ") || row.element.starts_with("Step number on") ||
                row.element.starts_with("Current mark") || row.element.starts_with("Tick on") ||
                row.element.starts_with("Rule between reached") || row.element.starts_with("Plate symbol"))
                if (row.element.ends_with(", " + std::string(step.stored())) ||
                    row.element.ends_with(", " + std::string(step.stored()) + " (hidden from accessibility)"))
                    ++perStep[step.index()];
    EXPECT_EQ(std::vector<int>(perStep, perStep + 6), (std::vector<int>{4, 7, 7, 7, 7, 7}));
    // Blocks of seven start at 41 for the microphone and 55 for dictation, with the disc fourth in
    // each: 41 + 3 = 44 and 55 + 3 = 58.
    EXPECT_EQ(rows[44].foreground, Ink::coral);  // the microphone's disc
    EXPECT_EQ(rows[58].foreground, Ink::coral);  // the dictation's disc
}

TEST(OnboardingPairings, TheHoveredToggleLabelSitsOnThreeLayers) {
    const auto rows = OnboardingView::contrastPairings();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [](const auto& r) { return r.element == "Toggle label, off, under the pointer"; });
    // Stops the test before the iterator is dereferenced if the row has been renamed.
    ASSERT_NE(row, rows.end());
    ASSERT_EQ(row->ground.size(), 3u);
    EXPECT_EQ(row->use, ContrastPairing::Use::text(11, false));
    // By hand: cream at 6 % over black, then white at 4 % over that.
    const double cream[3] = {244 / 255.0, 242 / 255.0, 237 / 255.0};
    const Color ground = compositeGround(row->ground);
    const double channels[3] = {ground.red, ground.green, ground.blue};
    // For red: 244/255 × 0.06 × 0.96 + 0.04 is about 0.0951. The third layer is the window, which
    // must add nothing over black for this to hold.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(channels[i], cream[i] * 0.06 * 0.96 + 0.04, 1e-12) << i;
    // The label: white at 62 % over that ground.
    const Color label = row->foreground.over(ground);
    // Red again: 0.62 + 0.0951 × 0.38 is about 0.656.
    EXPECT_NEAR(label.red, 0.62 + (cream[0] * 0.06 * 0.96 + 0.04) * 0.38, 1e-12);
}

TEST(OnboardingPairings, InksHaveTheirEffectiveColours) {
    struct Case {
        const char* name;
        Color ink;
        Color expected;
    };
    const std::vector<Case> cases = {
        {"cardFill", OnboardingInk::cardFill, Color::srgb(244 / 255.0, 242 / 255.0, 237 / 255.0, 0.06)},
        {"rowHoverFill", OnboardingInk::rowHoverFill, Color::white(0.04)},
        {"rowOffEdge", OnboardingInk::rowOffEdge, Color::white(0.06)},
        {"rule", OnboardingInk::rule, Color::white(0.08)},
        {"attention", OnboardingInk::attention, Color::srgb(1.0, 0.7, 0.25)},
        {"onAccent", OnboardingInk::onAccent, Color::rgb255(40, 43, 39)},
        {"pressedLift", OnboardingInk::pressedLift, Color::white(0.25)},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.ink.red, c.expected.red, 1e-12) << c.name;
        EXPECT_NEAR(c.ink.green, c.expected.green, 1e-12) << c.name;
        EXPECT_NEAR(c.ink.blue, c.expected.blue, 1e-12) << c.name;
        // Alpha is compared as well, since two inks with equal channels still look different when
        // one lets more of the ground through.
        EXPECT_NEAR(c.ink.alpha, c.expected.alpha, 1e-12) << c.name;
    }
}

}  // namespace
}  // namespace quillbay
