// What the library window shows for a model state: the notes area's state, the count
// line, the footer, the banner's and empty states' texts, the truncation line and the
// Allow link.

#include "quillbay/library/view/library-view-choices.hpp"

#include <gtest/gtest.h>

#include "platform/folders/folders.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/harness/posed-library.hpp"

namespace quillbay {
namespace {

using Content = LibraryViewChoices::Content;

// A store of total notes of which the document lists the ids given.
harness::LibraryPose choicesPose(std::int64_t total, std::vector<std::string> ids, std::string query = "") {
    // The total and the ids are independent, so a pose can stand for a store that lists only part
    // of its notes: a total of 12 with four ids counts out of 12, not out of 4.
    StatusDocument document;
    document.store.noteCount = total;
    document.store.exists = true;
    for (auto& id : ids) {
        NoteSummary note;
        note.id = id;
        note.title = id;
        // The id doubles as the text a query is matched against, so the query "a" finds "ab", "ac"
        // and "ad" but not "x".
        note.haystack = id;
        note.captured = "2025-03-09T10:00:00Z";
        document.notes.push_back(note);
    }
    harness::LibraryPose pose;
    pose.document = document;
    pose.query = std::move(query);
    return pose;
}

TEST(LibraryViewChoices, TheNotesAreaAndTheCountLineFollowTheModel) {
    // The store is put under the real home folder, because the expected "~/quill" holds only where
    // the path begins with that folder.
    const std::filesystem::path home = platform::FolderEnvironment::live().home();
    const std::filesystem::path store = home / "quill";
    struct Row {
        const char* name;
        harness::LibraryPose pose;
        Content content;
        std::string countLine;
        bool footer;
    };
    // Takes its pose by value and so changes a copy. The pose must hold a document, which is why
    // the loading row does not go through here.
    auto withAccess = [](harness::LibraryPose pose, std::string access) {
        pose.document->voiceMemos.access = std::move(access);
        return pose;
    };
    auto withError = [](harness::LibraryPose pose) {
        pose.loadError = "the store could not be read";
        return pose;
    };
    harness::LibraryPose nothing;
    // The footer depends on the notes and the access together: it shows for "ok" and "denied" over
    // a store with notes, even when the search finds none, and is gone for "missing" or a total of
    // 0. In the 3 of 12 row the query matches three of the four listed ids, and the 12 is the
    // store's total. Without a document, or after an error, the line gives the store's path
    // instead of a count.
    const std::vector<Row> rows = {
        {"loading", nothing, Content::loading, "~/quill", false},
        {"an error over an older document", withError(choicesPose(3, {"a", "b", "c"})), Content::loadError, "~/quill", false},
        {"one note", withAccess(choicesPose(1, {"a"}), "ok"), Content::list, "1 note", true},
        {"no notes", withAccess(choicesPose(0, {}), "ok"), Content::noNotes, "0 notes", false},
        {"3 of 12", withAccess(choicesPose(12, {"ab", "ac", "ad", "x"}, "a"), "denied"), Content::list, "3 of 12 notes", true},
        {"0 of 1: the plural follows the total", withAccess(choicesPose(1, {"a"}, "zz"), "ok"), Content::noMatches, "0 of 1 note", true},
        {"blanks are no search", withAccess(choicesPose(2, {"a", "b"}, " \t "), "ok"), Content::list, "2 notes", true},
        {"blanks over no notes", withAccess(choicesPose(0, {}, "  "), "ok"), Content::noNotes, "0 notes", false},
        {"Voice Memos missing", withAccess(choicesPose(1, {"a"}), "missing"), Content::list, "1 note", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto library = harness::libraryInPose(row.pose);
        EXPECT_EQ(LibraryViewChoices::content(*library), row.content);
        EXPECT_EQ(LibraryViewChoices::countLine(*library, store), row.countLine);
        EXPECT_EQ(LibraryViewChoices::showsFooter(*library), row.footer);
    }
    // A store outside the home folder keeps its full path.
    EXPECT_EQ(LibraryViewChoices::countLine(*harness::libraryInPose(nothing), "/srv/notes/"), "/srv/notes");
}

TEST(LibraryViewChoices, TheStatesTextsAndTheTruncationLine) {
    EXPECT_EQ(LibraryViewChoices::inboxTitle(1), "1 recording waiting to be filed");
    EXPECT_EQ(LibraryViewChoices::inboxTitle(2), "2 recordings waiting to be filed");
    EXPECT_EQ(LibraryViewChoices::noMatchesTitle(" \tstand up  "), "No matches for \u201cstand up\u201d");
    // The blanks a search skips (a no-break and an ideographic space too) are trimmed alike.
    EXPECT_EQ(LibraryViewChoices::noMatchesTitle("\u00a0zebra\u3000"), "No matches for \u201czebra\u201d");

    const std::filesystem::path store = platform::FolderEnvironment::live().home() / "quill";
    harness::LibraryPose absent = choicesPose(0, {});
    // The total and the list are empty in both poses below, so this flag alone separates the
    // welcome from the plain "No notes yet".
    absent.document->store.exists = false;
    EXPECT_EQ(LibraryViewChoices::noNotes(*harness::libraryInPose(absent), store).title, "Your library starts here");
    EXPECT_EQ(LibraryViewChoices::noNotes(*harness::libraryInPose(absent), store).message,
              "Press record in the notch to make your first note. It's saved to ~/quill, which is created the first time you "
              "record.");
    EXPECT_EQ(LibraryViewChoices::noNotes(*harness::libraryInPose(choicesPose(0, {})), store).title, "No notes yet");
    // A pose without a document must still give an answer, so the choice cannot assume that one
    // was read.
    EXPECT_EQ(LibraryViewChoices::noNotes(*harness::libraryInPose(harness::LibraryPose{}), store).symbol, "tray.fill");

    harness::LibraryPose truncated = choicesPose(500, {"a", "b", "c"});
    truncated.document->notesTruncated = true;
    // The number is that of the notes listed, 3, not the store's 500.
    EXPECT_EQ(LibraryViewChoices::truncationLine(*harness::libraryInPose(truncated)), "Showing the newest 3");
    // A search takes the line away although the list is still cut short.
    truncated.query = "a";
    EXPECT_EQ(LibraryViewChoices::truncationLine(*harness::libraryInPose(truncated)), std::nullopt);
    EXPECT_EQ(LibraryViewChoices::truncationLine(*harness::libraryInPose(choicesPose(3, {"a", "b", "c"}))), std::nullopt);
}

TEST(LibraryViewChoices, TheRunLogHeaderFollowsTheRunsLabelAndEnd) {
    struct Row {
        std::string label;
        bool running;
        std::optional<std::int32_t> exitCode;
        std::string symbol, title, status;
        platform::ui::Color tint, statusColour;
    };
    // Two known labels get their own symbol and title; the others keep their label as the title,
    // with the terminal symbol. Exit 0 keeps the label's tint and gives a sage status, while
    // another code, be it -1, 2 or 130, turns both tint and status to honey. A run that is neither
    // going nor ended has an empty status.
    const std::vector<Row> rows = {
        {"", false, std::nullopt, "terminal.fill", "", "", Ink::lilac, Ink::honey},
        {"Ingest Voice Memos", true, std::nullopt, "waveform", "Import Voice Memos", "Running\u2026", Ink::coral, Ink::tertiary},
        {"Ingest Voice Memos", false, 0, "waveform", "Import Voice Memos", "Finished", Ink::coral, Ink::sage},
        {"Transcribe the inbox", false, 2, "tray.and.arrow.down.fill", "File the inbox", "Stopped with an error (exit 2)", Ink::honey, Ink::honey},
        {"Delete", true, std::nullopt, "terminal.fill", "Delete", "Running\u2026", Ink::lilac, Ink::tertiary},
        {"Delete", false, -1, "terminal.fill", "Delete", "Stopped with an error (exit -1)", Ink::honey, Ink::honey},
        {"Ingest Voice Memos", false, 130, "waveform", "Import Voice Memos", "Stopped with an error (exit 130)", Ink::honey, Ink::honey},
        // Labels compare exactly.
        {"ingest voice memos", false, 0, "terminal.fill", "ingest voice memos", "Finished", Ink::lilac, Ink::sage},
    };
    for (const Row& row : rows) {
        // Labels repeat between rows, so the status is added to tell them apart.
        SCOPED_TRACE(row.label + " " + row.status);
        Library::RunState run;
        run.label = row.label;
        run.running = row.running;
        run.exitCode = row.exitCode;
        const auto look = LibraryViewChoices::logLook(run);
        EXPECT_EQ(look.symbol, row.symbol);
        EXPECT_EQ(look.title, row.title);
        EXPECT_EQ(look.status, row.status);
        EXPECT_EQ(look.tint, row.tint);
        EXPECT_EQ(look.statusColour, row.statusColour);
    }
}

TEST(LibraryViewChoices, AllowTakesTheFirstFullDiskAccessLinkElseThePane) {
    StatusDocument document;
    const auto blocker = [](std::optional<std::string> link) {
        Blocker b;
        b.openUrl = std::move(link);
        return b;
    };
    // The missing link and the web address are passed over. The last two both name the full disk
    // access pane, and the earlier one is expected. Its "&from=doc" ending sets it apart from the
    // built-in link, so the check proves that the document's own was taken.
    document.blockers = {blocker(std::nullopt), blocker("https://example.org/help"),
                         blocker("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles&from=doc"),
                         blocker("x-apple.systempreferences:second?Privacy_AllFiles")};
    EXPECT_EQ(LibraryViewChoices::allowLink(document),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles&from=doc");
    // Cuts off both matching blockers and leaves one without a link and one with a web address,
    // which must lead to the built-in link.
    document.blockers.resize(2);
    EXPECT_EQ(LibraryViewChoices::allowLink(document), "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
    EXPECT_EQ(LibraryViewChoices::allowLink(std::nullopt), "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles");
}

}  // namespace
}  // namespace quillbay
