// The tab bar: its tabs as the accessibility tree reads them, clicks, the attention mark,
// the hint and the close button with its Escape key.

#include "quillbay/panel/view/tab-bar.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Mode = Presentation::Mode;

const std::vector<TabBar::Tab> fourTabs{{Mode::recorder, "Record", "mic"},
                                        {Mode::library, "Library", "books.vertical"},
                                        {Mode::vocabulary, "Personalize", "character.book.closed"},
                                        {Mode::settings, "Settings", "gearshape"}};

// Every node of the tree, depth first.
void tabBarNodes(const AccessibilityNode& node, std::vector<const AccessibilityNode*>& into) {
    into.push_back(&node);
    for (const auto& child : node.children) tabBarNodes(child, into);
}

TEST(TabBar, ReadsItsTabsMarksTheSelectedOneAndReportsEveryClick) {
    std::vector<Mode> selected;
    ViewHost host(TabBar(Mode::library, "", fourTabs, false, [&](Mode m) { selected.push_back(m); }), {508, 40});
    const AccessibilityNode tree = host.accessibilityTree();
    for (const char* title : {"Record", "Library", "Personalize", "Settings"}) {
        SCOPED_TRACE(title);
        const AccessibilityNode* tab = tree.find(title);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->role, AccessibilityRole::button);
        EXPECT_EQ(tab->help, title);
        EXPECT_EQ(tab->traits.count(AccessibilityTrait::selected), std::string(title) == "Library" ? 1u : 0u);
        EXPECT_NEAR(tab->frame.width, TabBar::tabWidth, 0.5);
        host.pointerPressed({tab->frame.midX(), tab->frame.midY()});
        host.pointerReleased({tab->frame.midX(), tab->frame.midY()});
    }
    // The selected tab reports its click too: the island decides what it means.
    EXPECT_EQ(selected, (std::vector<Mode>{Mode::recorder, Mode::library, Mode::vocabulary, Mode::settings}));
    EXPECT_NE(tree.find("Close"), nullptr);
    EXPECT_EQ(tree.find("Close")->hint, "Folds the panel back into the notch");
    EXPECT_EQ(tree.find("Close")->help, "Close (Esc)");

    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("tab-bar-library"));
}

TEST(TabBar, MarksOnlySettingsForAttentionAndShowsTheHintWhole) {
    ViewHost host(TabBar(Mode::recorder, "1234 notes", fourTabs, true, {}), {508, 40});
    const AccessibilityNode tree = host.accessibilityTree();
    EXPECT_EQ(tree.find("Settings"), nullptr);
    const AccessibilityNode* settings = tree.find("Settings, needs attention");
    ASSERT_NE(settings, nullptr);
    for (const char* title : {"Record", "Library", "Personalize"}) EXPECT_NE(tree.find(title), nullptr) << title;
    // The dot sits on the tab's trailing edge, moved 3 pt out: its centre is the blocking colour.
    const Image image = host.render(2, Color::black());
    const Color dot = image.at({settings->frame.maxX() + 0.5, settings->frame.midY()});
    EXPECT_GT(dot.red, 0.8);
    EXPECT_LT(dot.green, 0.5);
    // The hint keeps its full width on one line.
    std::vector<const AccessibilityNode*> nodes;
    tabBarNodes(tree, nodes);
    const auto hint = std::find_if(nodes.begin(), nodes.end(), [](auto* n) { return n->label == "1234 notes"; });
    ASSERT_NE(hint, nodes.end());
    EXPECT_LT((*hint)->frame.height, 20);
    // Recorder selected: no close button.
    EXPECT_EQ(tree.find("Close"), nullptr);
    image.savePng(testsupport::renderedImagePath("tab-bar-recorder-attention"));
}

TEST(TabBar, EscapeClosesThePanelAwayFromTheRecorderUnlessAFieldOwnsIt) {
    int closes = 0;
    PanelActions::setClosePanel([&] { ++closes; });
    KeyPress escape;
    escape.key = Key::escape;
    {
        ViewHost host(TabBar(Mode::recorder, "", fourTabs, false, {}), {508, 40});
        EXPECT_FALSE(host.keyPressed(escape));
        EXPECT_EQ(closes, 0);
    }
    ViewHost host(TabBar(Mode::settings, "", fourTabs, false, {}), {508, 40});
    EXPECT_TRUE(host.keyPressed(escape));
    EXPECT_EQ(closes, 1);
    PanelEscape::shared().setOwnedByField(true);
    EXPECT_FALSE(host.keyPressed(escape));
    EXPECT_EQ(closes, 1);
    PanelEscape::shared().setOwnedByField(false);
    KeyPress shifted = escape;
    shifted.shift = true;
    EXPECT_FALSE(host.keyPressed(shifted));
    const AccessibilityNode tree = host.accessibilityTree();
    const auto close = tree.find("Close");
    ASSERT_NE(close, nullptr);
    host.pointerPressed({close->frame.midX(), close->frame.midY()});
    host.pointerReleased({close->frame.midX(), close->frame.midY()});
    EXPECT_EQ(closes, 2);
    PanelActions::setClosePanel({});
}

// What the island gives the bar: the selection, and a tick that runs the island's body again
// on every frame of its own motion.
struct BarInputs : ObservableObject {
    Mode selection = Mode::recorder;
    int tick = 0;
    void select(Mode mode) { assign(selection, mode); }
    void bump() { assign(tick, tick + 1); }
};

// The close button's opacity as drawn, none while it is not in the row.
std::optional<double> closeOpacity(ViewHost& host) {
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* close = tree.find("Close");
    if (!close) return std::nullopt;
    const Image image = host.render(2, Color::black());
    // The plate's fill over black, at a point clear of the glyph.
    return image.at({close->frame.midX(), close->frame.minY() + 3}).red;
}

TEST(TabBar, RunsItsBodyOncePerChangeOfWhatItShows) {
    PerfProbe::enable();
    const auto bodies = [] { return PerfProbe::counts()[static_cast<std::size_t>(PerfProbe::Counter::tabBarBody)]; };
    BarInputs inputs;
    int islandRuns = 0;
    View island = Component<int>("Island", 0, [&](const int&, ViewContext& context) {
        context.observe(inputs);
        ++islandRuns;
        return TabBar(inputs.selection, inputs.selection == Mode::recorder ? "12 notes" : "", fourTabs, false, [](Mode) {});
    });
    ManualFrameClock clock;
    ViewHost host(island, {508, 40}, &clock);
    host.update();
    EXPECT_EQ(closeOpacity(host), std::nullopt);
    const double plateOnBlack = [&] {
        ViewHost shown(TabBar(Mode::library, "", fourTabs, false, {}), {508, 40});
        return *closeOpacity(shown);
    }();
    ASSERT_GT(plateOnBlack, 0.02);
    // Each move runs the bar once, however many frames the island and the close button's fade take.
    for (Mode mode : {Mode::library, Mode::settings, Mode::recorder, Mode::vocabulary}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto before = bodies();
        const int islandBefore = islandRuns;
        inputs.select(mode);
        host.update();
        std::vector<double> fade;
        for (int frame = 0; frame < 30; ++frame) {
            clock.advance(1.0 / 120);
            inputs.bump();
            host.update();
            if (auto opacity = closeOpacity(host)) fade.push_back(*opacity);
            else fade.push_back(-1);
        }
        EXPECT_EQ(islandRuns - islandBefore, 31);
        if (mode == Mode::recorder) {
            // Faded out, then out of the row once more, the hint back at the trailing edge.
            EXPECT_EQ(bodies() - before, 2);
            EXPECT_EQ(fade.back(), -1);
            EXPECT_GT(fade.front(), 0.5 * plateOnBlack);
        } else {
            EXPECT_EQ(bodies() - before, 1);
            EXPECT_NEAR(fade.back(), plateOnBlack, 0.01);
        }
        // The fade moves one way, over about 0.12 s.
        for (std::size_t i = 1; i < fade.size(); ++i) {
            if (mode == Mode::recorder) {
                EXPECT_LE(fade[i], fade[i - 1] + 1e-9);
            } else {
                EXPECT_GE(fade[i], fade[i - 1] - 1e-9);
            }
        }
        if (mode == Mode::library || mode == Mode::vocabulary) {
            EXPECT_LT(fade.front(), 0.5 * plateOnBlack);
        }
    }
}

}  // namespace
}  // namespace quillbay
