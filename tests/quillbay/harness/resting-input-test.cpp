/*
 * Checks that a described input (where the pointer rests, what has the focus, presses, menu
 * choices, appearing) reaches the view it is meant for. Small views made for these tests derive
 * their ground colour and their accessibility text from one state value, so a single pixel and a
 * single string tell whether the input arrived. renderWithInput gives the picture and shownTexts
 * the texts, and the two start from separately built views. The later cases turn to real shots:
 * the input a shot derives from its own state, hovered and focused shots against resting twins,
 * and texts before and after a shot's presses.
 */
#include "quillbay/harness/resting-input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/island/view/record-ornaments.hpp"
#include "quillbay/settings/model/settings-texts.hpp"

namespace quillbay::harness {
namespace {

using platform::ui::Color;
using platform::ui::View;

// The expected red is the ink's alpha itself: a fill of full red at alpha a over black gives a × 1
// + (1 − a) × 0 = a. The black backdrop is what makes this comparison hold.
TEST(RestingInput, ThePointerLightsItsTargetAtOnceAndNothingElse) {
    struct Case {
        std::optional<InputTarget> target;
        double red;  // of the button's fill over black
    } cases[] = {
        {"Close", Ink::controlHover.alpha},
        {"Stop recording", Ink::control.alpha},  // not in this view: the pointer rests nowhere
        {std::nullopt, Ink::control.alpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.value_or("(none)"));
        // The focus is left empty, so a change in the fill can come from the pointer alone.
        const platform::ui::Image image = renderWithInput(CloseCardButton{true, {}}, {24, 24}, 2, Color::black(), {c.target, std::nullopt});
        EXPECT_NEAR(image.at({4, 12}).red, c.red, 0.02);
    }
}

TEST(RestingInput, TabMovesTheFocusUntilItLandsOnItsTarget) {
    const platform::ui::View header = View(AppIdentityHeader{0, "", [] {}}).frame(280, 180);
    const std::string link = "Open " + WebsiteLink::label();
    // A separate host of the same view and size is laid out just to learn where the link sits. The
    // size must match the one rendered below, or the sampled point would miss the link's edge.
    platform::ui::ViewHost measure(header, {280, 180});
    const auto nodeTree = measure.accessibilityTree();
    // The node is a pointer obtained from nodeTree, which is why the tree is kept in a local. The
    // frame is then copied out for use in the loop.
    const platform::ui::AccessibilityNode* node = nodeTree.find(link);
    ASSERT_NE(node, nullptr);
    const platform::ui::Rect frame = node->frame;
    struct Case {
        std::optional<InputTarget> focus;
        bool ring;  // the link's own focus ring, on its left edge
    } cases[] = {{link, true}, {"Check again", false}, {"Not in this view", false}, {std::nullopt, false}};
    // Besides the link itself, the cases name another target, a target the view lacks and no
    // target. In those three the search for a target must not leave the ring on the link.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focus.value_or("(none)"));
        const platform::ui::Image image = renderWithInput(header, {280, 180}, 4, Color::black(), {std::nullopt, c.focus});
        // Half a point inside the left edge at mid-height falls on the ring. Without it that point
        // stays nearly black, so a blue below 0.1 means the link is unfocused.
        const Color edge = image.at({frame.minX() + 0.5, frame.midY()});
        if (c.ring) EXPECT_NEAR(edge.blue, AppIdentityInk::focusRing.blue, 0.03);
        else EXPECT_LT(edge.blue, 0.1);
    }
}

// A switch that turns its ground red: pressed an odd number of times, it is red, and its
// label says so.
View redSwitch() {
    // Props carries nothing, so two of them compare equal and the look depends on the state alone.
    struct Props {
        bool operator==(const Props&) const = default;
    };
    return platform::ui::Component<Props>("RedSwitch", Props{}, [](const Props&, platform::ui::ViewContext& context) {
        const auto on = context.state("on", false);
        // The style hands back the bare label, so no hover or press decoration of a button style
        // mixes into the sampled ground.
        const platform::ui::ButtonStyle plain = [](const platform::ui::ButtonConfiguration& configuration, platform::ui::ViewContext&) {
            return configuration.label;
        };
        // Text, accessibility value and ground all follow the same flag. The accessibility label
        // stays "Switch" whatever the flag is, which lets a second press find the button by the
        // same name after the first has changed its text.
        return platform::ui::Button([on] { on.set(!on.get()); }, platform::ui::Text(on.get() ? "Red" : "Black"), plain)
            .accessibilityLabel("Switch")
            .accessibilityValue(on.get() ? "red" : "black")
            .frame(40, 40)
            .background(platform::ui::ColorFill(on.get() ? Color::srgb(1, 0, 0) : Color::black()));
    });
}

TEST(RestingInput, PressesComeFirstInOrderAndShowInThePictureAndItsTexts) {
    struct Case {
        std::vector<InputTarget> presses;
        bool red;
    } cases[] = {
        {{"Switch"}, true},
        {{"Switch", "Switch"}, false},
        {{"Not in this view"}, false},
        {{}, false},
    };
    // The rows cover one press (red), two presses (red, then black again), a name the view lacks
    // and no press. An unknown name is passed over here without an exception, unlike an unknown
    // menu choice further down.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presses.size());
        RestingInput input;
        input.presses = c.presses;
        const platform::ui::Image image = renderWithInput(redSwitch(), {40, 40}, 1, Color::black(), input);
        EXPECT_NEAR(image.at({2, 2}).red, c.red ? 1.0 : 0.0, 0.02);
        // A new switch gets the same input and starts from black again. If the state carried over
        // from the render, the single press would turn it back to black and the text would
        // disagree with the picture.
        const std::vector<std::string> texts = shownTexts(redSwitch(), {40, 40}, input);
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.red ? "red" : "black"), texts.end());
    }
    // On a live host the result tells whether an element was found: the same unknown name that
    // left the picture alone gives false.
    platform::ui::ViewHost host(redSwitch(), {40, 40});
    EXPECT_TRUE(pressOn(host, "Switch"));
    EXPECT_FALSE(pressOn(host, "Not in this view"));
}

// Turns red as it comes on screen, as a screen that loads when it appears.
View redOnceShown() {
    struct Props {
        bool operator==(const Props&) const = default;
    };
    return platform::ui::Component<Props>("RedOnceShown", Props{}, [](const Props&, platform::ui::ViewContext& context) {
        const auto shown = context.state("shown", false);
        // The state changes in the callback and not while the view is being built, so the first
        // build is black and "unshown". Red needs the view to be built again after it has
        // appeared.
        context.onAppear([shown] { shown.set(true); });
        return platform::ui::ColorFill(shown.get() ? Color::srgb(1, 0, 0) : Color::black())
            .frame(40, 40)
            .accessibilityLabel(shown.get() ? "shown" : "unshown");
    });
}

TEST(RestingInput, AnAppearedViewIsDrawnAndReadAsItsAppearingLeftIt) {
    // With appeared false the result must stay that of the first build, so drawing or reading a
    // view must not by itself let its appearing take effect.
    for (const bool appeared : {false, true}) {
        SCOPED_TRACE(appeared);
        RestingInput input;
        input.appeared = appeared;
        const platform::ui::Image image = renderWithInput(redOnceShown(), {40, 40}, 1, Color::black(), input);
        EXPECT_NEAR(image.at({2, 2}).red, appeared ? 1.0 : 0.0, 0.02);
        const std::vector<std::string> texts = shownTexts(redOnceShown(), {40, 40}, input);
        EXPECT_NE(std::find(texts.begin(), texts.end(), appeared ? "shown" : "unshown"), texts.end());
    }
}

// A row that speaks as one element, with a small chip at its start whose click menu paints
// the ground: the chip has no element of its own to press.
View rowWithAChip() {
    struct Props {
        bool operator==(const Props&) const = default;
    };
    return platform::ui::Component<Props>("RowWithAChip", Props{}, [](const Props&, platform::ui::ViewContext& context) {
        const auto ground = context.state("ground", std::string("black"));
        // The inner closure copies both the state handle and the colour, because it runs when a
        // menu item is chosen, after paint's parameter has gone.
        const auto paint = [ground](std::string colour) { return [ground, colour] { ground.set(colour); }; };
        // The button's own action is empty, so a plain press changes nothing and the ground can
        // change through the menu alone. The false on "Grey" makes that item disabled.
        View chip = platform::ui::Button([] {}, platform::ui::Text("Chip"))
                        .frame(24, 12)
                        .menuOnClick({{"Red", paint("red")}, {"Blue", paint("blue")}, {"Grey", paint("grey"), false}});
        const Color fill = ground.get() == "red" ? Color::srgb(1, 0, 0) : ground.get() == "blue" ? Color::srgb(0, 0, 1) : Color::black();
        // Combining the children leaves one element that speaks for the chip and the words
        // together. A choice therefore has to address the row's element, and the click has to land
        // on the chip at its start for the menu to open.
        return platform::ui::HStack({chip, platform::ui::Text("and the words after it").frame(120, 12)})
            .frame(160, 30)
            .accessibilityElement(platform::ui::AccessibilityChildren::combine)
            .accessibilityValue(ground.get())
            .background(platform::ui::ColorFill(fill));
    });
}

TEST(RestingInput, AChoiceIsMadeFromTheMenuAClickOnItsElementOpens) {
    struct Case {
        const char* name;
        std::vector<MenuChoice> choices;
        std::string ground;
        // False where the choice must be refused. The row without choices counts as made, since
        // there is nothing to refuse.
        bool made;
    } cases[] = {
        {"red", {{"Chip", "Red"}}, "red", true},
        {"then blue", {{"Chip", "Red"}, {"Chip, and the words", "Blue"}}, "blue", true},
        {"no choice", {}, "black", true},
        {"an item the menu lacks", {{"Chip", "Green"}}, "black", false},
        {"a disabled item", {{"Chip", "Grey"}}, "black", false},
        {"an element the view lacks", {{"Knob", "Red"}}, "black", false},
    };
    // "Chip" and "Chip, and the words" both reach the same row, so an element is found by the
    // beginning of what it says. The second row also shows that choices run in order: red first,
    // then blue over it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestingInput input;
        input.choices = c.choices;
        // A refused choice surfaces in two ways: renderWithInput and shownTexts throw a
        // logic_error, so a wrong shot cannot pass as an unchanged picture, while chooseFrom
        // returns false to its caller.
        if (!c.made) {
            EXPECT_THROW(renderWithInput(rowWithAChip(), {160, 30}, 1, Color::black(), input), std::logic_error);
            EXPECT_THROW(shownTexts(rowWithAChip(), {160, 30}, input), std::logic_error);
            platform::ui::ViewHost host(rowWithAChip(), {160, 30});
            EXPECT_FALSE(chooseFrom(host, c.choices.front()));
            continue;
        }
        const platform::ui::Image image = renderWithInput(rowWithAChip(), {160, 30}, 1, Color::black(), input);
        // The point lies near the lower right corner, where the ground shows. Reading red and blue
        // together tells the three grounds apart: (1, 0), (0, 1) and (0, 0).
        EXPECT_NEAR(image.at({150, 25}).red, c.ground == "red" ? 1.0 : 0.0, 0.02);
        EXPECT_NEAR(image.at({150, 25}).blue, c.ground == "blue" ? 1.0 : 0.0, 0.02);
        const std::vector<std::string> texts = shownTexts(rowWithAChip(), {160, 30}, input);
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.ground), texts.end());
    }
}

TEST(RestingInput, AShotsInputRestsOnTheControlsItLights) {
    // Builds an expanded shot with its models ready, so the cases differ just in phase, mode,
    // hover, hovered note and focus.
    auto shot = [](Session::Phase phase, Presentation::Mode mode, bool hovered, std::optional<std::string> note, bool focused = false) {
        SessionPose pose;
        pose.phase = std::move(phase);
        pose.modelsReady = true;
        Shot s;
        s.expanded = true;
        s.mode = mode;
        s.hovered = hovered;
        s.hoveredNoteID = std::move(note);
        s.heroFocused = focused;
        s.session = posedSession(pose);
        return s;
    };
    using Mode = Presentation::Mode;
    // In recorder mode the phase decides which control the pointer rests on, and a focused shot
    // fills the second value in place of the first. In library mode the hovered and focused flags
    // give no input; a hovered note gives "library.note-row." followed by its id.
    struct Case {
        const char* name;
        Shot shot;
        RestingInput input;
    } cases[] = {
        {"idle", shot(Session::Phase::idle(), Mode::recorder, true, {}), {"Start recording", std::nullopt}},
        {"recording", shot(Session::Phase::recording(), Mode::recorder, true, {}), {"Stop recording", std::nullopt}},
        {"saved", shot(Session::Phase::saved("n1", "/store/n1.md"), Mode::recorder, true, {}), {"Close", std::nullopt}},
        {"a row", shot(Session::Phase::idle(), Mode::library, false, "n1"), {"library.note-row.n1", std::nullopt}},
        {"another tab", shot(Session::Phase::idle(), Mode::library, true, {}, true), {}},
        {"not hovered", shot(Session::Phase::recording(), Mode::recorder, false, {}), {}},
        {"focused", shot(Session::Phase::idle(), Mode::recorder, false, {}, true), {std::nullopt, "Start recording"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shot.input(), c.input);
    }
}

// The hovered and focused shots differ from their resting twins: the input reached what it
// lights.
TEST(RestingInput, HoveredAndFocusedShotsDrawTheirLook) {
    // Counts the shots that were really compared, so the test cannot pass by skipping them all.
    // The sum is 3 + 2 + 1 + 1 = 7, and it has to change when a shot with such input is added or
    // dropped.
    int compared = 0;
    for (const Shot& hovered : shots()) {
        if (hovered.input() == RestingInput{}) continue;
        SCOPED_TRACE(hovered.name);
        // The twin keeps everything else of the shot, so a differing pixel can come just from the
        // four fields cleared here.
        Shot resting = hovered;
        resting.hovered = resting.heroFocused = resting.searchFocused = false;
        resting.hoveredNoteID.reset();
        const auto a = render(hovered, Backdrop::dark).words(), b = render(resting, Backdrop::dark).words();
        ASSERT_EQ(a.size(), b.size());
        // The index i walks b in step with a, which relies on the words being visited in order.
        // The equal sizes asserted above keep b[i] in range.
        EXPECT_GT(std::count_if(a.begin(), a.end(), [&, i = std::size_t(0)](std::uint32_t w) mutable { return w != b[i++]; }), 0);
        ++compared;
    }
    // The idle, recording and saved controls, two library rows, the focused control and
    // the focused search field.
    EXPECT_EQ(compared, 7);
}

TEST(RestingInput, APressedShotShowsWhatItsPressLeadsTo) {
    struct Case {
        const char* name;
        std::string shown, gone;  // a text the press brings, and one it takes away
    } cases[] = {
        {"38b-library-note-detail-copied", "Copied", "Copy transcript"},
        {"80d-settings-use-with-ai-confirm-empty", settings::texts::emptyQuestion, settings::texts::emptyTheFolderEllipsis},
    };
    // Kept in a local because found is an iterator into it.
    const std::vector<Shot> all = shots();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(all.begin(), all.end(), [&](const Shot& shot) { return shot.name == c.name; });
        ASSERT_NE(found, all.end());
        // Without presses the two readings below would have nothing to tell apart.
        ASSERT_FALSE(found->presses().empty());
        // The stage is built anew for both readings, so the presses of one cannot show in the
        // other.
        const auto texts = [&](const RestingInput& input) {
            return shownTexts(stageFor(*found, Backdrop::dark).view().environment(offscreenRender, true),
                              placement(*found, Backdrop::dark).canvas, input);
        };
        const auto has = [](const std::vector<std::string>& all, const std::string& text) {
            return std::find(all.begin(), all.end(), text) != all.end();
        };
        // drawnInput carries the shot's presses and input does not. Each text is looked for in
        // both readings, so one that is there regardless of the press fails the test.
        const auto pressed = texts(found->drawnInput()), unpressed = texts(found->input());
        EXPECT_TRUE(has(pressed, c.shown));
        EXPECT_FALSE(has(pressed, c.gone));
        EXPECT_FALSE(has(unpressed, c.shown));
        EXPECT_TRUE(has(unpressed, c.gone));
    }
}

}  // namespace
}  // namespace quillbay::harness
