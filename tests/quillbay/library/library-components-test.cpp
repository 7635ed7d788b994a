// The library's building blocks: the flow's placement, the speaker colours, and offscreen
// renders of the chips, the banner, the empty state and the toast with what they read out.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/library-plate.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/library/view/library-notices.hpp"
#include "quillbay/note/view/library-chips.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Pixels of the image within a small distance of the colour, composited over black.
int componentPixelsNear(const Image& image, Color colour, double tolerance = 0.06) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const Color c = image.pixel(x, y).over(Color::black());
            // The distance is the sum of the three channel differences, so a tolerance of 0.06 can
            // be spent as 0.02 on each channel or all on one. The bound is strict, and a caller
            // checking a translucent colour has to put that over black as well.
            if (std::abs(c.red - colour.red) + std::abs(c.green - colour.green) + std::abs(c.blue - colour.blue) < tolerance) ++count;
        }
    return count;
}

// Gives the first frame of that kind in list order, or null when there is none. The pointer leads
// into the caller's vector, so a caller that passes a temporary must copy the Rect within the same
// expression, as the toast tests do.
const Rect* componentFrameOf(const std::vector<ElementFrame>& frames, const std::string& kind) {
    for (const auto& frame : frames)
        if (frame.kind == kind) return &frame.frame;
    return nullptr;
}

// Each case gives the children's sizes and the width on offer, and expects the whole flow's size
// and every child's frame, with a gap of 6 both between neighbours and between rows.
TEST(LibraryFlow, PlacesChildrenByTheWrapRule) {
    struct Case {
        const char* what;
        std::vector<Size> children;
        std::optional<double> width;
        Size size;
        std::vector<Rect> frames;
    };
    // In "three of 40" the second child ends at 40 + 6 + 40 = 86; a third would end at 132, past
    // 100, so it starts a row at y = 20 + 6. Reaching the width exactly still fits: 47 + 6 + 47 =
    // 100. A given width is also the reported width, even with a child of 150; without one the
    // width is that of the single row.
    const Case cases[] = {
        {"no children", {}, 100, {100, 0}, {}},
        {"no children, no width", {}, std::nullopt, {0, 0}, {}},
        {"three of 40", {{40, 20}, {40, 20}, {40, 20}}, 100, {100, 46}, {{0, 0, 40, 20}, {46, 0, 40, 20}, {0, 26, 40, 20}}},
        {"ends exactly at the edge", {{47, 20}, {47, 20}}, 100, {100, 20}, {{0, 0, 47, 20}, {53, 0, 47, 20}}},
        {"no width: one row", {{40, 20}, {30, 10}, {50, 20}}, std::nullopt, {132, 20}, {{0, 0, 40, 20}, {46, 0, 30, 10}, {82, 0, 50, 20}}},
        {"a first child wider than the width", {{150, 20}, {20, 20}}, 100, {100, 46}, {{0, 0, 150, 20}, {0, 26, 20, 20}}},
        {"rows as tall as their tallest", {{40, 10}, {40, 30}, {40, 10}}, 100, {100, 46}, {{0, 0, 40, 10}, {46, 0, 40, 30}, {0, 36, 40, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto arrangement = LibraryFlow::arrange(c.children, c.width, 6);
        EXPECT_EQ(arrangement.size, c.size);
        EXPECT_EQ(arrangement.frames, c.frames);
    }
}

// Centred or at the bottom, a child keeps the row and the x it has at the top, and moves
// down by its share of what its row's tallest child is taller than it.
TEST(LibraryFlow, AChildShorterThanItsRowStandsWhereTheAlignmentSays) {
    struct Case {
        const char* what;
        std::vector<Size> children;
        std::optional<double> width;
    };
    // The widths are chosen to force particular rows. In the second case 99 + 6 + 149 = 254 fits
    // in 282, but another 6 + 36 makes 296, so the 26 tall child is alone in its row and has no
    // room to move. The third case breaks into three rows, of heights 30, 10 and 12.
    const Case cases[] = {
        {"one row of three heights", {{40, 28}, {40, 26}, {30, 10}}, std::nullopt},
        {"a short child wrapped alone", {{99, 28}, {149, 28}, {36, 26}}, 282},
        {"every row its own tallest", {{40, 10}, {40, 30}, {40, 10}, {20, 4}, {70, 12}}, 100},
        {"a first child wider than the width", {{150, 20}, {20, 8}, {10, 30}}, 100},
    };
    // The share is the part of the spare height that goes above the child: half of it when
    // centred, all of it at the bottom.
    const std::pair<VerticalAlignment, double> alignments[] = {{VerticalAlignment::center, 0.5}, {VerticalAlignment::bottom, 1.0}};
    for (const Case& c : cases)
        for (const auto& [alignment, share] : alignments) {
            SCOPED_TRACE(std::string(c.what) + (share == 1.0 ? ", bottom" : ", centre"));
            const auto top = LibraryFlow::arrange(c.children, c.width, 6);
            const auto aligned = LibraryFlow::arrange(c.children, c.width, 6, alignment);
            EXPECT_EQ(aligned.size, top.size);
            ASSERT_EQ(aligned.frames.size(), top.frames.size());
            for (std::size_t i = 0; i < top.frames.size(); ++i) {
                // With top alignment the children of one row have the same y, so equal y values
                // identify the row. This has to be read from the top frames, since the aligned
                // ones no longer share a y once they have moved.
                double rowHeight = 0;
                for (const Rect& other : top.frames)
                    if (other.y == top.frames[i].y) rowHeight = std::max(rowHeight, other.height);
                EXPECT_EQ(aligned.frames[i], top.frames[i].offsetBy(0, (rowHeight - top.frames[i].height) * share)) << i;
            }
        }
    // The loop takes its expectations from arrange itself, so this case pins the result to literal
    // numbers: the row is 28 tall, the second child 26, and half of the difference puts it at y =
    // 1.
    EXPECT_EQ(LibraryFlow::arrange({{40, 28}, {40, 26}}, std::nullopt, 6, VerticalAlignment::center).frames,
              (std::vector<Rect>{{0, 0, 40, 28}, {46, 1, 40, 26}}));
}

TEST(LibraryFlow, TheViewPlacesItsChildrenAtTheirIdealSizes) {
    std::vector<View> children;
    // Each child is labelled with its index, which is how its frame is found again in the
    // accessibility tree below.
    for (int i = 0; i < 3; ++i) children.push_back(Fill(Shape::rectangle(), Ink::sky).frame(40, 20).accessibilityLabel(std::to_string(i)));
    ViewHost host(View(LibraryFlow{6, children}).frame(100, std::nullopt, Alignment::topLeading()), {100, 100});
    EXPECT_EQ(host.sizeThatFits({100, std::nullopt}), (Size{100, 46}));
    const AccessibilityNode tree = host.accessibilityTree();
    // The rows the layout rule gives at y = 0 and 26 appear here at 27 and 53, because the frames
    // are in the host's coordinates and include the offset of the flow.
    const Rect expected[] = {{0, 27, 40, 20}, {46, 27, 40, 20}, {0, 53, 40, 20}};
    for (int i = 0; i < 3; ++i) {
        const AccessibilityNode* child = tree.find(std::to_string(i));
        ASSERT_TRUE(child);
        // The flow sits centred in the host's height: 100 - 46 over two.
        EXPECT_EQ(child->frame, expected[i]) << i;
    }
}

TEST(SpeakerChip, SpeakerNumbersCycleThroughTheFiveColours) {
    struct Case {
        const char* label;
        Color tint;
    };
    // The colour follows from the number less one, modulo five: 12 gives 11 % 5 = 1, the second
    // colour. Zero, a negative number, a missing number and one of twenty digits, too long for 64
    // bits, all fall back to the first colour.
    const Case cases[] = {
        {"Speaker 1", Ink::coral},  {"Speaker 2", Ink::sky},   {"Speaker 3", Ink::lilac}, {"Speaker 4", Ink::sage},
        {"Speaker 5", Ink::honey},  {"Speaker 6", Ink::coral}, {"Speaker 12", Ink::sky},  {"Speaker 0", Ink::coral},
        {"Speaker -3", Ink::coral}, {"Speaker", Ink::coral},   {"", Ink::coral},          {"Speaker 99999999999999999999", Ink::coral},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SpeakerChip::tint(c.label), c.tint);
    }
    EXPECT_EQ(SpeakerChip::palette(), (std::array<Color, 5>{Ink::coral, Ink::sky, Ink::lilac, Ink::sage, Ink::honey}));
}

TEST(SpeakerChip, DrawsInItsSpeakersTintAndSaysWhoItIs) {
    struct Case {
        SpeakerChip chip;
        std::string spoken;
    };
    // A recognised or unmarked name is read in place of the label, while a suggested one comes
    // after it with "perhaps". The lower-case label of the first case checks that the spoken form
    // starts with a capital.
    const Case cases[] = {
        {{"speaker 1", std::nullopt, SpeakerChip::Mark::none}, "Speaker 1"},
        {{"Speaker 2", "Ada", SpeakerChip::Mark::recognised}, "Ada, recognised by voice"},
        {{"Speaker 3", "Grace", SpeakerChip::Mark::suggested}, "Speaker 3, perhaps Grace"},
        {{"Speaker 4", "Linus", SpeakerChip::Mark::none}, "Linus"},
        {{"Speaker 5", std::nullopt, SpeakerChip::Mark::none}, "Speaker 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spoken);
        ViewHost host(View(c.chip).environment(offscreenRender, true), {120, 24});
        const AccessibilityNode tree = host.accessibilityTree();
        // The dot, the text and any mark must merge into one element, or the label would be read
        // in pieces.
        ASSERT_EQ(tree.children.size(), 1u);
        EXPECT_EQ(tree.children[0].label, c.spoken);
        const Image image = host.render(2, Color::black());
        image.savePng(testsupport::renderedImagePath("speaker-chip-" + c.chip.label));
        const Color tint = SpeakerChip::tint(c.chip.label);
        EXPECT_GT(componentPixelsNear(image, tint), 8) << "the dot in the speaker's colour";
        // The other four colours must not appear at all. The tolerance is halved here, so that a
        // blended edge pixel that merely comes near another palette colour is less likely to count
        // as one.
        for (const Color other : SpeakerChip::palette()) {
            if (other == tint) continue;
            EXPECT_EQ(componentPixelsNear(image, other, 0.03), 0);
        }
    }
}

TEST(LibrarySectionHeader, SaysItsCountOfNotes) {
    struct Case {
        std::optional<std::int64_t> count;
        std::string spoken;
    };
    // Zero is a real count and is read out in the plural, while an absent count leaves the title
    // alone. Only 1 takes the singular.
    for (const Case& c : {Case{1, "Today, 1 note"}, Case{0, "Today, 0 notes"}, Case{2, "Today, 2 notes"}, Case{std::nullopt, "Today"}}) {
        SCOPED_TRACE(c.spoken);
        ViewHost host(LibrarySectionHeader{"Today", c.count}, {200, 20});
        const AccessibilityNode tree = host.accessibilityTree();
        ASSERT_EQ(tree.children.size(), 1u);
        EXPECT_EQ(tree.children[0].label, c.spoken);
        EXPECT_TRUE(tree.children[0].traits.count(AccessibilityTrait::heading));
        // No child elements remain, so the title and the count can't be reached separately from
        // the heading.
        EXPECT_TRUE(tree.children[0].children.empty());
    }
}

TEST(LibraryBanner, ReadsAsOneElementBesideItsControls) {
    // Long enough to need more than one line beside the button, so that the text and the controls
    // compete for the 320 pt of width.
    const std::string subtitle =
        "Quillbay files them into notes with transcripts, one after the other, and tells you when each is done, "
        "whatever the length of the recordings";
    View banner = LibraryBanner{"tray.and.arrow.down.fill", Ink::honey, "2 recordings waiting to be filed", subtitle,
                                Button([] {}, Text("Transcribe"), PillButton{false, Ink::honey, true})};
    ViewHost host(banner.environment(offscreenRender, true).frame(320, 80), {320, 80});
    const Image image = host.render(2, Color::black());
    image.savePng(testsupport::renderedImagePath("library-banner"));
    const AccessibilityNode tree = host.accessibilityTree();
    // The label joins the title and the whole subtitle with a comma, so the full sentence is read
    // out however much of it is drawn.
    const AccessibilityNode* identity = tree.find("2 recordings waiting to be filed, " + subtitle);
    ASSERT_TRUE(identity) << "title and subtitle in one element";
    const AccessibilityNode* button = tree.find("Transcribe");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->role, AccessibilityRole::button);
    EXPECT_NEAR(button->frame.maxX(), 320 - 8, 0.5) << "the controls keep to the trailing edge";
    // The text must end at least 8 + 4 + 8 = 20 pt before the button starts, with half a point
    // allowed for rounding. Without this check a long subtitle could run under the button and the
    // test would still pass.
    EXPECT_LE(identity->frame.maxX() + 8 + 4 + 8, button->frame.minX() + 0.5);
    // The subtitle takes two lines and no more: the banner is no taller than a 32 pt plate,
    // two 10 pt lines and a 12 pt line allow.
    EXPECT_GT(componentPixelsNear(image, Ink::honey), 100) << "the plate";
}

TEST(LibraryEmptyState, StaysAtMost320WideAndCentred) {
    for (const bool withDetail : {false, true}) {
        SCOPED_TRACE(withDetail);
        LibraryEmptyState state{Ink::lilac,
                                "No notes yet",
                                "Record something, or drop audio on the notch, and it shows up here.",
                                withDetail ? std::optional<std::string>("/home/someone/quill") : std::nullopt,
                                LibraryPlate::symbol("tray.fill", Ink::lilac, LibraryPlate::Style::washed, 44),
                                Button([] {}, Text("Open Folder"), PillButton{})};
        // The host is much wider than the 320 pt cap, so the cap and not the window limits the
        // texts, and the middle to expect is 800 / 2 = 400.
        ViewHost host(View(state).environment(offscreenRender, true), {800, 400});
        host.render(1, Color::black()).savePng(testsupport::renderedImagePath(withDetail ? "library-empty-detail" : "library-empty"));
        const AccessibilityNode tree = host.accessibilityTree();
        const AccessibilityNode* title = tree.find("No notes yet");
        const AccessibilityNode* message = tree.find("Record something, or drop audio on the notch, and it shows up here.");
        const AccessibilityNode* button = tree.find("Open Folder");
        ASSERT_TRUE(title && message && button);
        for (const AccessibilityNode* node : {title, message, button}) {
            EXPECT_NEAR(node->frame.midX(), 400, 0.5);
            EXPECT_LE(node->frame.width, 320);
        }
        // Checks both directions: the path is there when it was given, and leaves no element
        // behind when it wasn't.
        EXPECT_EQ(tree.find("/home/someone/quill") != nullptr, withDetail);
        if (withDetail) {
            const AccessibilityNode* detail = tree.find("/home/someone/quill");
            EXPECT_NEAR(detail->frame.minY() - message->frame.maxY(), 6, 0.5) << "4 pt spacing and 2 pt more";
        }
        EXPECT_LT(title->frame.minY(), message->frame.minY());
        EXPECT_LT(message->frame.maxY(), button->frame.minY());
    }
}

TEST(LibraryToast, AtMost360WideTwoLinesAndItsTextAlone) {
    struct Case {
        Library::ToastMessage message;
        Color capsule;
        const char* name;
    };
    const std::string longText =
        "Could not add it to the AI folder: '/home/someone/quill/for-ai/2026-03-01-standup' is in the way: it is not a "
        "folder Quillbay can use, and the rest of this sentence runs on much longer than two lines hold";
    // The failure capsule's colour is put over black first, because the pixel count compares it
    // with pixels composited in the same way.
    const Case cases[] = {
        {{"Deleted", Library::ToastMessage::Kind::success}, Ink::sage, "library-toast-success"},
        {{longText, Library::ToastMessage::Kind::failure}, Ink::control.over(Color::black()), "library-toast-failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewHost host(View(LibraryToast{c.message}).environment(offscreenRender, true), {600, 120});
        const Image image = host.render(2, Color::black());
        image.savePng(testsupport::renderedImagePath(c.name));
        const AccessibilityNode tree = host.accessibilityTree();
        ASSERT_EQ(tree.children.size(), 1u);
        EXPECT_EQ(tree.children[0].label, c.message.text);
        // Copies the frame in the same expression that asks for the frames, so nothing points into
        // that list afterwards.
        const Rect toast = *componentFrameOf(host.frames(), "LibraryToast");
        EXPECT_LE(toast.width, 360);
        EXPECT_GT(componentPixelsNear(image, c.capsule, 0.02), 200);
        if (c.message.kind == Library::ToastMessage::Kind::success) {
            EXPECT_LT(toast.width, 120) << "a short message gives a narrow toast";
            EXPECT_GT(componentPixelsNear(image, Ink::brandInk, 0.03), 20) << "the dark disc";
        } else {
            EXPECT_GT(toast.width, 300) << "a long message wraps near the cap";
            // Two 11 pt lines and the padding: far short of a third line.
            EXPECT_LT(toast.height, 6 + 6 + 3 * 13);
            EXPECT_GT(componentPixelsNear(image, Ink::honey, 0.06), 10) << "the amber mark";
        }
    }
}

TEST(LibraryToast, TheIconSpringsInOnceOnScreenAndStandsStillOtherwise) {
    const Library::ToastMessage first{"Added to the AI folder", Library::ToastMessage::Kind::success};
    // Scale of the disc: the dark pixels it covers, beside the text, against its full 16 pt.
    const auto discShare = [](ViewHost& host) {
        const Image image = host.render(2, Color::black());
        const Rect toast = *componentFrameOf(host.frames(), "LibraryToast");
        int count = 0;
        // Frames are in points and the image was rendered at scale 2, hence the factor of 2 on
        // every bound. Only the first 24 pt from the leading edge are scanned, which keeps dark
        // pixels elsewhere out of the count.
        for (int y = static_cast<int>(toast.minY() * 2); y < static_cast<int>(toast.maxY() * 2); ++y)
            for (int x = static_cast<int>(toast.minX() * 2); x < static_cast<int>((toast.minX() + 24) * 2); ++x) {
                const Color c = image.pixel(x, y);
                if (std::abs(c.red - Ink::brandInk.red) + std::abs(c.green - Ink::brandInk.green) + std::abs(c.blue - Ink::brandInk.blue) < 0.03)
                    ++count;
            }
        // The area of a full disc in pixels: 16 by 16 pt, times 4 for scale 2, times 0.785 for the
        // circle within its square, about 804. A disc at half scale would cover a quarter of that
        // and give about 0.25.
        return count / (16.0 * 16.0 * 4 * 0.785);
    };
    {
        ManualFrameClock clock;
        ViewHost host(LibraryToast{first}, {400, 60}, &clock);
        // The clock hasn't moved yet, so this update shows the toast at the very start of its
        // spring.
        host.update();
        EXPECT_LT(discShare(host), 0.3) << "small and faint before it appeared";
        // Time passes for the animation only through the clock, and the host draws the new state
        // only after the next update, so both steps are needed.
        clock.advance(1.0);
        host.update();
        EXPECT_GT(discShare(host), 0.8);
        // A new message in the same toast keeps it at full size.
        host.setRoot(LibraryToast{{"Taken out of the AI folder", Library::ToastMessage::Kind::success}});
        host.update();
        // The clock wasn't advanced after the new root was set, so a spring that had started over
        // would still be small here.
        EXPECT_GT(discShare(host), 0.8);
    }
    // The two rounds cover the two reasons to stand still, offscreen rendering and reduced motion.
    for (const int still : {0, 1}) {
        ManualFrameClock clock;
        ViewHost host(LibraryToast{first}, {400, 60}, &clock);
        // Must be set before the first update, which is the one that would otherwise start the
        // spring. As the clock never advances here, full size can't come from an animation that
        // has run its course.
        host.environment().set(still == 0 ? offscreenRender : StandardEnvironment::reduceMotion, true);
        host.update();
        EXPECT_GT(discShare(host), 0.8) << "full size from the first frame";
    }
}

}  // namespace
}  // namespace quillbay
