// A note row: its two-step delete through pointer, menu and accessibility, the hover look's
// ease, the menu's items, the confirmation texts and the preview's fallbacks.

#include "quillbay/library/view/note-row.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ui/animation.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/library-cards.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Derives each text from the id, so the tests can look things up by fixed strings: "a1" gives the
// path /srv/quill/2025/a1.md, the title "Stand-up a1" and the label "Stand-up a1, 5m ago". The id
// is copied because later lines still need it, while the video is moved at its single use.
LibraryRowModel rowOfNote(std::string id, std::optional<std::string> video = std::nullopt) {
    LibraryRowModel row;
    row.note.id = id;
    row.note.path = "/srv/quill/2025/" + id + ".md";
    row.note.video = std::move(video);
    row.title = "Stand-up " + id;
    row.when = "5m ago";
    row.preview = "We agreed on the plan.";
    row.accessibilityLabel = "Stand-up " + id + ", 5m ago";
    return row;
}

// Writes down each callback as a string, in order, so a test can compare the whole history at
// once. The callbacks capture this rig's address: it must outlive the views it makes and stay
// where it is, which is why tests declare it before the host.
struct RowRig {
    std::vector<std::string> calls;
    NoteRow make(LibraryRowModel row, bool inAIFolder = false) {
        NoteRow view;
        view.row = std::move(row);
        view.inAIFolder = inAIFolder;
        // Parent of the rows' note paths. A note's video is given relative to it, so "2025/a1.mov"
        // means /srv/quill/2025/a1.mov.
        view.storeRoot = "/srv/quill";
        view.onOpen = [this](const std::string& id) { calls.push_back("open " + id); };
        view.onDelete = [this](const std::string& id) { calls.push_back("delete " + id); };
        view.onAskAI = [this](const std::string& id) { calls.push_back("ask " + id); };
        view.onSetInAIFolder = [this](const std::string& id, bool on) { calls.push_back((on ? "add " : "remove ") + id); };
        // Both file effects return true after logging, and each view gets a pasteboard of its own,
        // so a copied id cannot carry over from one view to another.
        view.effects = {[this](const std::filesystem::path& p) { calls.push_back("reveal " + p.string()); return true; },
                        [this](const std::filesystem::path& p) { calls.push_back("open file " + p.string()); return true; },
                        std::make_shared<MemoryPasteboard>()};
        return view;
    }
};

bool rowShows(ViewHost& host, const std::string& label) { return host.accessibilityTree().find(label) != nullptr; }

TEST(NoteRow, DeletingTakesTwoStepsAndLeavingDisarms) {
    RowRig rig;
    ViewHost host(View(rig.make(rowOfNote("a1"))).frame(400, 90), {400, 90});
    const std::string question = "Delete the note, transcript and audio?";
    // Hovering shows the trash button; pressing it arms the row.
    host.pointerMoved({200, 45});
    ASSERT_TRUE(rowShows(host, "Delete Stand-up a1"));
    host.performAccessibilityAction(host.accessibilityTree().find("Delete Stand-up a1")->id, "press");
    EXPECT_TRUE(rowShows(host, question));
    host.performAccessibilityAction(host.accessibilityTree().find("Cancel")->id, "press");
    EXPECT_FALSE(rowShows(host, question));

    // Armed from the accessibility action, the pointer leaving disarms.
    host.performAccessibilityAction(host.accessibilityTree().find("Stand-up a1, 5m ago")->id, "Delete");
    EXPECT_TRUE(rowShows(host, question));
    host.pointerMoved({210, 45});  // over the armed face
    host.pointerMoved({200, 200});
    host.update();
    EXPECT_FALSE(rowShows(host, question));

    // Armed from the menu, Delete deletes once and disarms.
    host.pointerMoved({200, 45});
    auto items = host.contextMenuAt({200, 45});
    ASSERT_FALSE(items.empty());
    // The delete item comes last in the menu, so back() reaches it. Its action must only arm the
    // row: the question appears and nothing is logged yet.
    items.back().action();
    ASSERT_TRUE(rowShows(host, question));
    // Kept in a variable because del points into it and is read after the walk.
    const auto tree = host.accessibilityTree();
    const AccessibilityNode* del = nullptr;
    // Goes by role and exact label together, since other nodes carry "Delete" within a longer
    // label or as an action. A later match replaces an earlier one. It is a std::function because
    // the lambda calls itself for the children.
    std::function<void(const AccessibilityNode&)> walk = [&](const AccessibilityNode& node) {
        if (node.role == AccessibilityRole::button && node.label == "Delete") del = &node;
        for (const auto& child : node.children) walk(child);
    };
    walk(tree);
    ASSERT_NE(del, nullptr);
    host.performAccessibilityAction(del->id, "press");
    // Comparing the whole log also proves that the arming, cancelling and leaving before this
    // point called nothing.
    EXPECT_EQ(rig.calls, std::vector<std::string>{"delete a1"});
    EXPECT_FALSE(rowShows(host, question));

    // A click on the card opens the note.
    host.pointerPressed({100, 45});
    host.pointerReleased({100, 45});
    EXPECT_EQ(rig.calls.back(), "open a1");
}

// The card's surface at a point right of the preview, over black.
Color surfaceOf(ViewHost& host) { return host.render(1, Color::black()).pixel(300, 40).over(Color::black()); }

TEST(NoteRow, ALongTitleShowsWholeWhileTheRowHasRoomBesideTheDate) {
    RowRig rig;
    LibraryRowModel row = rowOfNote("a1");
    row.title = "Call with Dana about the launch";
    // These give the row more to lay out than a bare title and date, and the title must still get
    // its full width when there is room.
    row.duration = "5s";
    row.waveform = std::vector<double>(32, 0.5);
    row.note.quality = "pending";
    Font titleFont = TypeScale::rowTitle;
    titleFont.weight = FontWeight::semibold;
    // With no width or height proposed, the text reports its natural width, measured in the same
    // semibold font that the title is expected to use.
    const double whole = ViewHost(Text(row.title).font(titleFont), {600, 40}).sizeThatFits({std::nullopt, std::nullopt}).width;
    struct Case {
        double rowWidth;
        bool whole;
    };
    // The row takes 8 points of padding on each side, the plate 28 and 10 after it, the date
    // about 40 and 6 before and after the spacer's least 4.
    for (const Case& c : {Case{400, true}, Case{whole + 60, false}}) {
        // The fixed parts sum to about 16 + 38 + 16 + 40 = 110 points. A 400 point row leaves some
        // 290 for the title, while whole + 60 leaves about whole - 50. The check below asks only
        // for whole - 20, so the date's width may vary a little.
        SCOPED_TRACE(c.rowWidth);
        ViewHost host(View(rig.make(row)).frame(c.rowWidth, 90), {c.rowWidth, 90});
        std::optional<Rect> title;
        // Relies on the title being the first text among the frames; later texts are ignored once
        // one is found.
        for (const auto& f : host.frames())
            if (f.kind == "text" && !title) title = f.frame;
        ASSERT_TRUE(title);
        if (c.whole) EXPECT_NEAR(title->width, whole, 0.5);
        else EXPECT_LT(title->width, whole - 20);
    }
}

TEST(NoteRow, TheHoverLookEasesInAndOutWithTheTrash) {
    RowRig rig;
    // The host's time moves only when the test advances this clock. The two samples, at 0.04 and
    // 0.24 seconds, require an ease that is still running at the first and finished by the second.
    ManualFrameClock clock;
    ViewHost host(View(rig.make(rowOfNote("a1"))).frame(400, 90), {400, 90}, &clock);
    // The two ends, each drawn on its own.
    ViewHost rest(View(LibraryCardSurface{LibraryCardSurface::Emphasis::rest(), false}).frame(400, 90), {400, 90});
    ViewHost hover(View(LibraryCardSurface{LibraryCardSurface::Emphasis::hover(), false}).frame(400, 90), {400, 90});
    const Color resting = surfaceOf(rest), hovered = surfaceOf(hover);
    ASSERT_GT(std::abs(hovered.red - resting.red), 0.02) << "the two looks differ";
    // Multiplying by the full difference makes the test work whichever look is brighter. From 0.10
    // to 0.20, a red of 0.15 gives two positive products, while 0.10 itself gives a zero and
    // fails, so neither end counts as between.
    const auto between = [&](const Color& c) {
        return (c.red - resting.red) * (hovered.red - resting.red) > 0 && (hovered.red - c.red) * (hovered.red - resting.red) > 0;
    };
    // One step of an 8-bit channel is allowed for rounding.
    EXPECT_NEAR(surfaceOf(host).red, resting.red, 1.0 / 255);

    host.pointerMoved({200, 45});
    host.update();  // the ease starts here
    clock.advance(0.04);
    host.update();
    EXPECT_TRUE(between(surfaceOf(host))) << "on the way in";
    clock.advance(0.2);
    host.update();
    EXPECT_NEAR(surfaceOf(host).red, hovered.red, 1.0 / 255);

    host.pointerMoved({200, 200});
    host.update();
    clock.advance(0.04);
    host.update();
    EXPECT_TRUE(between(surfaceOf(host))) << "on the way out";
    clock.advance(0.2);
    host.update();
    EXPECT_NEAR(surfaceOf(host).red, resting.red, 1.0 / 255);
}

TEST(NoteRow, TheMenuOffersTheVideoOnlyInsideTheStore) {
    struct Row {
        const char* name;
        std::optional<std::string> video;
        bool inAIFolder;
        std::vector<std::string> titles;
    };
    const std::vector<std::string> common = {"Open", "Show in File Manager", "Open Folder"};
    // Builds the expected titles around the two parts that vary: three common items, the middle
    // ones, then seven more. An empty middle gives 10 titles, and "Open Video" makes it 11.
    const auto with = [&](std::vector<std::string> middle, const char* aiItem) {
        std::vector<std::string> all = common;
        all.insert(all.end(), middle.begin(), middle.end());
        for (const std::string item : {"", "Ask AI about this", aiItem, "", "Copy Note ID", "", "Delete\u2026"}) all.push_back(item);
        return all;
    };
    // Joined to the store root, the second video stays below /srv/quill, while the third climbs
    // out to /srv/elsewhere and must not be offered.
    const std::vector<Row> rows = {
        {"no video", std::nullopt, false, with({}, "Add to AI folder")},
        {"a video in the store", "2025/a1.mov", true, with({"Open Video"}, "Remove from AI folder")},
        {"a video outside the store", "../elsewhere/a1.mov", false, with({}, "Add to AI folder")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RowRig rig;
        NoteRow view = rig.make(rowOfNote("a1", row.video), row.inAIFolder);
        std::vector<std::string> titles;
        // Asks for the menu directly, without a host. The arming callback does nothing, and the
        // delete item is skipped when the actions run below.
        const auto items = view.menu([] {});
        for (const auto& item : items) titles.push_back(item.title);
        EXPECT_EQ(titles, row.titles);
        for (const auto& item : items)
            if (item.action && item.title != "Delete\u2026") item.action();
        // Follows menu order. Copying the id logs nothing, so its effect is checked on the
        // pasteboard instead.
        std::vector<std::string> expected = {"open a1", "reveal /srv/quill/2025/a1.md", "open file /srv/quill/2025"};
        if (row.video && !row.video->starts_with("..")) expected.push_back("open file /srv/quill/2025/a1.mov");
        expected.push_back("ask a1");
        expected.push_back(row.inAIFolder ? "remove a1" : "add a1");
        EXPECT_EQ(rig.calls, expected);
        EXPECT_EQ(view.effects.pasteboard->string(), "a1");
    }
}

TEST(NoteRow, TheConfirmationAndThePreviewFollowTheNote) {
    // The flags are video, then AI copy. The text names three things at most: either flag drops
    // the transcript, and both together drop the audio too.
    EXPECT_EQ(NoteRow::confirmation(false, false), "Delete the note, transcript and audio?");
    EXPECT_EQ(NoteRow::confirmation(false, true), "Delete the note, audio and AI copy?");
    EXPECT_EQ(NoteRow::confirmation(true, false), "Delete the note, audio and video?");
    EXPECT_EQ(NoteRow::confirmation(true, true), "Delete the note, video and AI copy?");
    LibraryRowModel row = rowOfNote("p");
    EXPECT_EQ(NoteRow::previewText(row), "We agreed on the plan.");
    // Without preview text the fallback depends on the quality: "pending" says the transcript is
    // still to come, and the unset quality here says there is nothing to preview.
    row.preview.clear();
    EXPECT_EQ(NoteRow::previewText(row), "Nothing to preview");
    row.note.quality = "pending";
    EXPECT_EQ(NoteRow::previewText(row), "No transcript yet — the recording is safe");
    // A note in the AI folder says so, and its action takes it out.
    RowRig rig;
    ViewHost host(View(rig.make(rowOfNote("f"), true)).frame(400, 90), {400, 90});
    const auto tree = host.accessibilityTree();
    const auto* card = tree.find("Stand-up f, 5m ago, in the AI folder");
    ASSERT_NE(card, nullptr);
    // The order is compared as well. Being in the folder changes the last action from adding to
    // removing and extends the label.
    EXPECT_EQ(card->actions, (std::vector<std::string>{"press", "Delete", "Show in File Manager", "Open folder", "Ask AI", "Remove from AI folder"}));
    host.performAccessibilityAction(card->id, "Remove from AI folder");
    EXPECT_EQ(rig.calls, std::vector<std::string>{"remove f"});
}

}  // namespace
}  // namespace quillbay
