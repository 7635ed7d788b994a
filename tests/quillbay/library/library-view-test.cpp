// The notes screen drawn from posed libraries: its sections, banner and truncation line
// read from the accessibility tree, the empty states, the footer, and the toast's
// announcements.

#include "quillbay/library/library-view.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "support/rendered-images.hpp"
#include "support/recording-announcer.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

void gatherScreenLabels(const AccessibilityNode& node, std::vector<std::string>& labels) {
    if (!node.label.empty()) labels.push_back(node.label);
    for (const auto& child : node.children) gatherScreenLabels(child, labels);
}

bool screenSays(const std::vector<std::string>& labels, const std::string& text) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) { return label.find(text) != std::string::npos; });
}

Library::Pose fixtureLibrary() {
    StatusDocument document;
    document.store.exists = true;
    document.store.noteCount = 240;
    document.notesTruncated = true;
    document.voiceMemos.access = "ok";
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"retro", "2025-03-09T10:00:00Z"}, {"standup", "2025-03-08T09:00:00Z"}, {"planning", "2025-02-02T09:00:00Z"}};
    for (const auto& [id, captured] : notes) {
        NoteSummary note;
        note.id = id;
        note.title = "The " + id;
        note.captured = captured;
        note.haystack = id;
        note.summary = "What was said in the " + id + ".";
        document.notes.push_back(note);
    }
    Library::Pose pose;
    pose.document = document;
    pose.inboxWaiting = 2;
    return pose;
}

std::vector<std::string> screenLabels(Library& library, const std::string& rendering = "") {
    ViewHost host(View(LibraryView{&library, {}, "/srv/quill", {}}).environment(offscreenRender, true), {420, 640});
    if (!rendering.empty()) host.render(2, Color::black()).savePng(testsupport::renderedImagePath(rendering));
    std::vector<std::string> labels;
    gatherScreenLabels(host.accessibilityTree(), labels);
    return labels;
}

TEST(LibraryView, AListedStoreShowsItsSectionsBannerRowsAndTruncationLine) {
    auto library = Library::posed(fixtureLibrary());
    const auto labels = screenLabels(*library, "library-notes");
    EXPECT_TRUE(screenSays(labels, "Library"));
    EXPECT_TRUE(screenSays(labels, "240 notes"));
    EXPECT_TRUE(screenSays(labels, "2 recordings waiting to be filed"));
    EXPECT_TRUE(screenSays(labels, "Showing the newest 3"));
    EXPECT_TRUE(screenSays(labels, "The retro"));
    EXPECT_TRUE(screenSays(labels, "The planning"));
    // The sections, in the order of the rows.
    std::vector<std::string> sections;
    for (const auto& section : library->sections()) sections.push_back(section.title);
    for (const auto& title : sections) EXPECT_TRUE(screenSays(labels, title)) << title;
    EXPECT_TRUE(screenSays(labels, "Import Voice Memos"));
}

TEST(LibraryView, TheNotesAreaShowsEachEmptyState) {
    struct Row {
        const char* name;
        Library::Pose pose;
        std::string says;
        std::vector<std::string> absent;
    };
    Library::Pose failed = fixtureLibrary();
    failed.loadError = "permission denied";
    Library::Pose searched = fixtureLibrary();
    searched.query = "  zebra ";
    Library::Pose empty = fixtureLibrary();
    empty.document->notes.clear();
    empty.document->store.noteCount = 0;
    empty.inboxWaiting = 0;
    const std::vector<Row> rows = {
        {"load error", failed, "Couldn't read your notes", {"The retro", "recordings waiting"}},
        {"loading", Library::Pose{}, "Reading your notes", {"recordings waiting"}},
        {"no matches", searched, "No matches for \u201czebra\u201d", {"The retro", "Showing the newest"}},
        {"no notes", empty, "No notes yet", {"Showing the newest"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto library = Library::posed(row.pose);
        const auto labels = screenLabels(*library);
        EXPECT_TRUE(screenSays(labels, row.says));
        for (const auto& text : row.absent) EXPECT_FALSE(screenSays(labels, text)) << text;
    }
    // The no-notes state carries the Voice Memos offer; the error its detail.
    auto library = Library::posed(empty);
    EXPECT_TRUE(screenSays(screenLabels(*library), "Have recordings in Voice Memos?"));
    library = Library::posed(failed);
    EXPECT_TRUE(screenSays(screenLabels(*library), "permission denied"));
}

TEST(LibraryView, EachNewToastIsAnnouncedOnceAndOneAlreadyUpIsNot) {
    testsupport::AnnouncerScope announcer;
    const auto& heard = announcer.texts();
    Library::Pose pose = fixtureLibrary();
    pose.posedToast = Library::ToastMessage{"Deleted", Library::ToastMessage::Kind::success};
    auto library = Library::posed(pose);
    Window window(LibraryView{library.get(), {}, "/srv/quill", {}}, {420, 640}, "library");
    window.show();
    const auto settle = [&] {
        window.host().update();
        window.host().update();
    };
    settle();
    EXPECT_TRUE(heard.empty());
    // While a run is in flight, a report is a failure toast.
    Library::RunState running;
    running.running = true;
    library->setRun(running);
    library->setScreen(Library::Screen::notes);
    library->report("Delete", "The store is locked");
    settle();
    library->report("Delete", "The store is locked");  // the same toast again: no change
    settle();
    library->report("Delete", "Nothing was deleted");
    settle();
    EXPECT_EQ(heard, (std::vector<std::string>{"The store is locked", "Nothing was deleted"}));
}

}  // namespace
}  // namespace quillbay
