// The blocker card: its two looks by severity and openness, its numbered steps and the
// buttons that open its link, copy its path and reveal the path.

#include "quillbay/library/view/blocker-card.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Goes depth first, a parent before its children, so both lists keep the order of the tree. A
// button's label lands in both lists, and a button without a label is still counted, as an empty
// string in buttons alone.
void gatherCardLabels(const AccessibilityNode& node, std::vector<std::string>& labels, std::vector<std::string>& buttons) {
    if (!node.label.empty()) labels.push_back(node.label);
    if (node.role == AccessibilityRole::button) buttons.push_back(node.label);
    for (const auto& child : node.children) gatherCardLabels(child, labels, buttons);
}

struct CardReading {
    std::vector<std::string> labels, buttons;
    Color fill;  // the card's ground at its bottom-left inside corner, over black
};

CardReading readCard(const BlockerCard& card) {
    ViewHost host(View(card).frame(300, std::nullopt).fixedSize(false, true), {300, 300});
    CardReading reading;
    gatherCardLabels(host.accessibilityTree(), reading.labels, reading.buttons);
    const Size size = host.sizeThatFits(ProposedSize::of({300, 300}));
    // Shrinks the host from 300 by 300 to the card's own size before drawing. Otherwise a short
    // card would leave part of the picture bare, and the fixed sample point below could miss the
    // card's ground.
    host.setSize(size);
    const Image image = host.render(2, Color::black());
    reading.fill = image.at({4, 12}).over(Color::black());  // beside the header's mark
    return reading;
}

bool cardListHas(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Alpha is left out, since both colours have been laid over black. The tolerance limits what can
// be told apart: over black, a tint's channel of 1.0 gives 0.10 when open and 0.07 when closed,
// 0.03 apart, but a channel of 0.4 gives only 0.012, within the tolerance.
bool cardInkNear(Color a, Color b) {
    return std::abs(a.red - b.red) < 0.015 && std::abs(a.green - b.green) < 0.015 && std::abs(a.blue - b.blue) < 0.015;
}

TEST(BlockerCard, SeverityAndOpennessChooseTheLook) {
    Blocker blocker{"fda", "blocking", "Full Disk Access is off", "Quillbay cannot read Voice Memos.",
                    {"Open Settings", "Turn on Quillbay", "Reopen Quillbay"}, "/tmp/x y", "https://example.org/fda", std::nullopt};
    struct Row {
        const char* name;
        std::string severity;
        bool open;
        Color tint;
        std::string badge;
    };
    // Each severity comes both closed and open, so a tint or badge that followed openness, or a
    // strength that followed severity, would fail in some row.
    for (const Row& row : {Row{"blocking, closed", "blocking", false, Ink::blocking, "fix"},
                           Row{"degraded, closed", "degraded", false, Ink::honey, "improve"},
                           Row{"blocking, open", "blocking", true, Ink::blocking, "fix"},
                           Row{"degraded, open", "degraded", true, Ink::honey, "improve"}}) {
        SCOPED_TRACE(row.name);
        Blocker b = blocker;
        b.severity = row.severity;
        const CardReading reading = readCard(BlockerCard{b, row.open, {}, {}});
        // The header is one button whose label joins its texts.
        const std::string header = reading.buttons.empty() ? "" : reading.buttons.front();
        // A closed header reads title, comma, badge, such as "Full Disk Access is off, fix"; an
        // open one reads the title alone.
        EXPECT_EQ(header, row.open ? "Full Disk Access is off" : "Full Disk Access is off, " + row.badge);
        EXPECT_EQ(cardListHas(reading.labels, "Quillbay cannot read Voice Memos."), row.open);
        // The ground: the tint at 10 % open, 7 % closed.
        EXPECT_TRUE(cardInkNear(reading.fill, row.tint.opacity(row.open ? 0.10 : 0.07).over(Color::black())))
            << reading.fill.red << " " << reading.fill.green << " " << reading.fill.blue;
        if (row.open) {
            for (const std::string number : {"1", "2", "3"}) EXPECT_TRUE(cardListHas(reading.labels, number));
            EXPECT_EQ(reading.buttons, (std::vector<std::string>{"Full Disk Access is off", "Open", "Copy path", "Reveal"}));
        }
    }
}

TEST(BlockerCard, TheActionsFollowTheLinkAndThePath) {
    struct Row {
        const char* name;
        std::optional<std::string> openUrl, openLabel, copyPath;
        std::vector<std::string> actions;
    };
    const std::vector<Row> rows = {
        {"link with its label", "https://example.org", "Open the guide", std::nullopt, {"Open the guide"}},
        {"a scheme nothing opens here", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", std::nullopt,
         "/srv/quill", {"Copy path", "Reveal"}},
        {"neither", std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The order here is path, link, link label, unlike Row's link, label, path. All three are
        // optional strings, so a swap would still compile.
        Blocker b{"id", "degraded", "Title", "Detail", {}, row.copyPath, row.openUrl, row.openLabel};
        auto reading = readCard(BlockerCard{b, true, {}, {}});
        // Leaves the action buttons alone to compare. erase needs an element to remove, so this
        // relies on the header being a button and first in the tree.
        reading.buttons.erase(reading.buttons.begin());  // the header
        EXPECT_EQ(reading.buttons, row.actions);
        EXPECT_FALSE(cardListHas(reading.labels, "1"));
    }

    // Pressed: the header toggles, the link opens, the path is copied and revealed.
    std::vector<std::string> done;
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    BlockerCard card{Blocker{"id", "blocking", "Store missing", "Detail", {"One"}, "/home/u/quill", "https://example.org/x", std::nullopt},
                     true, [&] { done.push_back("toggle"); },
                     {[&](const std::string& address) { done.push_back("open " + address); return true; },
                      [&](const std::filesystem::path& path) { done.push_back("reveal " + path.string()); return true; }, pasteboard}};
    ViewHost host(View(card).frame(300, 200), {300, 200});
    // Each press looks its button up in a fresh tree. The toggle only notes its call and leaves
    // the card's open flag as it was, so the three action buttons are still there after the header
    // is pressed.
    for (const std::string label : {"Store missing", "Open", "Copy path", "Reveal"})
        host.performAccessibilityAction(host.accessibilityTree().find(label)->id, "press");
    // Four presses leave three entries, because copying reports to no callback; its effect shows
    // on the pasteboard instead.
    EXPECT_EQ(done, (std::vector<std::string>{"toggle", "open https://example.org/x", "reveal /home/u/quill"}));
    EXPECT_EQ(pasteboard->string(), "/home/u/quill");
}

}  // namespace
}  // namespace quillbay
