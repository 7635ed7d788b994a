// The settings pane's small views offscreen: a model row in each state, a long failure
// that wraps, the download buttons, the caption and the status mark.

#include "quillbay/design/settings-blocks.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "support/rendered-images.hpp"

namespace quillbay::settings {
namespace {

using platform::ui::View;
using platform::ui::ViewHost;
using transcription::ModelState;

// Puts the pane's small views into view hosts and checks them by measured height, by accessibility
// tree and by pressing their buttons through accessibility actions. The model row runs through a
// table of states, each also rendered to an image, and the other views get a host of their own.
// The 360 wide frame encloses both paddings of 10, so a view placed on this card has at most 320
// to lay itself out in.
View onDarkCard(View content) { return settingsCard(content.padding(10)).padding(10).frame(360, std::nullopt); }

TEST(SettingsModelRow, ShowsWhatFitsEachStateAndDownloadsOnlyWhenPressed) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    struct Case {
        const char* name;
        ModelState state;
        const char* control;  // the label of the trailing control in the accessibility tree
    };
    // A null control marks a state with no button to look for; its case still renders the row but
    // skips the press.
    const Case cases[] = {
        {"settings-model-row-downloading", ModelState::downloading(0.125), nullptr},
        {"settings-model-row-failed", ModelState::failed("The download stopped: the network went away before the model "
                                                         "was complete, so nothing was kept."),
         "Retry"},
        {"settings-model-row-awaiting", ModelState::awaiting(), "Download"},
        {"settings-model-row-downloaded", ModelState::downloaded(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts per case and is captured by reference: it must be 0 once the row has been
        // rendered and 1 after a single press, so showing a row can't start a download.
        int downloads = 0;
        ViewHost host(onDarkCard(ModelRow{"Live transcription", "Transcribes while you record — about 600 MB", c.state,
                                          [&] { ++downloads; }}),
                      {380, 200});
        host.render(2, Ink::brandInk).savePng(testsupport::renderedImagePath(c.name));
        const auto tree = host.accessibilityTree();
        if (c.control) {
            const auto* button = tree.find(c.control);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(downloads, 0);
            EXPECT_TRUE(host.performAccessibilityAction(button->id, "press"));
            EXPECT_EQ(downloads, 1);
        }
        if (c.state.kind == ModelState::Kind::failed) {
            // The failure wraps instead of being cut: the row is taller than two lines.
            EXPECT_GT(host.sizeThatFits({360.0, std::nullopt}).height, 60);
        }
    }
    // The percentage and the downloaded mark are read out.
    ViewHost downloading(ModelRow{"Live", "d", ModelState::downloading(0.125), {}}, {300, 40});
    // 0.125 is 12.5 percent, and the half rounds up to 13.
    EXPECT_NE(downloading.accessibilityTree().find("13%"), nullptr);
    ViewHost downloaded(ModelRow{"Live", "d", ModelState::downloaded(), {}}, {300, 40});
    EXPECT_NE(downloaded.accessibilityTree().find("Downloaded"), nullptr);
}

TEST(SettingsBlocks, ACaptionWrapsAndAStatusMarkNeverDoes) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const std::string note = "System audio needs Screen Recording access until then, recordings are mic-only.";
    ViewHost caption(Caption{note, Ink::tertiary}, {120, 400});
    ViewHost oneLine(Caption{"Short", Ink::tertiary}, {120, 400});
    // The same width of 120 is offered to both, so the height differs only through wrapping; more
    // than 2.5 times the short caption's height means the note takes about three lines or more.
    EXPECT_GT(caption.sizeThatFits({120.0, std::nullopt}).height, 2.5 * oneLine.sizeThatFits({120.0, std::nullopt}).height);
    ViewHost mark(StatusMark{"Allowed on this computer"}, {40, 40});
    // With neither width nor height offered, the mark answers with its ideal size, the yardstick
    // for the narrower offer.
    const auto ideal = mark.sizeThatFits({std::nullopt, std::nullopt});
    EXPECT_EQ(mark.sizeThatFits({40.0, std::nullopt}), ideal);  // offered less, it keeps its size
    ViewHost header(SectionHeader{"Recording"}, {200, 20});
    const auto headerTree = header.accessibilityTree();
    const auto* title = headerTree.find("Recording");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->traits.contains(platform::ui::AccessibilityTrait::heading));
    int allowed = 0;
    ViewHost allow(AllowButton{"Allow the microphone in Settings", [&] { ++allowed; }}, {100, 30});
    const auto allowTree = allow.accessibilityTree();
    const auto* button = allowTree.find("Allow the microphone in Settings");
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(allow.performAccessibilityAction(button->id, "press"));
    EXPECT_EQ(allowed, 1);
}

}  // namespace
}  // namespace quillbay::settings
