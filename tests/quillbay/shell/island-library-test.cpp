// The island's hold on the library: the document it reads, the note a saved card opens, and
// nothing held or done once the library is gone or when there is none.

#include <gtest/gtest.h>

#include "quillbay/harness/posed-library.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"

namespace quillbay {
namespace {

harness::LibraryPose twoNotes() {
    StatusDocument document;
    document.store.exists = true;
    document.store.noteCount = 2;
    for (const char* id : {"retro", "standup"}) {
        NoteSummary note;
        note.id = id;
        note.title = std::string("The ") + id;
        note.captured = "2025-03-09T10:00:00Z";
        document.notes.push_back(note);
    }
    harness::LibraryPose pose;
    pose.document = document;
    return pose;
}

TEST(IslandLibrary, WithoutALibraryTheIslandHasNothingToReadOrOpen) {
    const IslandLibrary held = islandLibrary(nullptr);
    EXPECT_EQ(held.changes, nullptr);
    EXPECT_FALSE(held.document);
    EXPECT_FALSE(held.checkModels);
    EXPECT_FALSE(held.openNote);
}

TEST(IslandLibrary, ReadsTheDocumentAndOpensANoteOnTheNoteScreen) {
    std::shared_ptr<Library> library = harness::libraryInPose(twoNotes());
    const IslandLibrary held = islandLibrary(library);
    EXPECT_EQ(held.changes.get(), static_cast<platform::ui::ObservableObject*>(library.get()));
    ASSERT_TRUE(held.document);
    const auto document = held.document();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(*document, *library->document());

    // From the notes screen and again from the note screen, onto another note.
    ASSERT_EQ(library->screen(), Library::Screen::notes);
    for (const char* id : {"standup", "retro"}) {
        held.openNote(id);
        EXPECT_EQ(library->openNoteID(), std::optional<std::string>(id));
        EXPECT_EQ(library->lastOpenedNoteID(), std::optional<std::string>(id));
        EXPECT_EQ(library->screen(), Library::Screen::note);
    }
}

TEST(IslandLibrary, OnlyTheChangesKeepTheLibrary) {
    std::shared_ptr<Library> library = harness::libraryInPose(twoNotes());
    IslandLibrary held = islandLibrary(library);
    const std::weak_ptr<Library> watched = library;
    library.reset();
    EXPECT_FALSE(watched.expired());  // the island redraws on its changes while it shows
    held.changes.reset();
    EXPECT_TRUE(watched.expired());
    // The intents the island kept do nothing now.
    EXPECT_EQ(held.document(), std::nullopt);
    held.openNote("retro");
    held.checkModels();
}

}  // namespace
}  // namespace quillbay
