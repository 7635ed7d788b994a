/*
 * Decides which state, wording and link a library screen shows, from the model alone and without
 * changing it. content() picks the one state of the notes area, and the other functions supply the
 * lines, footer and texts that go with it. They test the load error and the document themselves,
 * so they can be called in any order.
 */
#include "quillbay/library/library-view-choices.hpp"

#include "platform/folders/folders.hpp"
#include "tarnwick/status/status.hpp"

namespace quillbay {

using Content = LibraryViewChoices::Content;

namespace {

std::string trimmedOfBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // For two blanks, "a b" and one blank, first is 2 and the last kept index 4, so 4 - 2 + 1 = 3
    // characters remain.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Content LibraryViewChoices::content(const Library& library) {
    // The order decides: an error hides an older document that is still held, and an empty match
    // list is told apart by the search only once a document is there.
    if (library.loadError()) return Content::loadError;
    if (!library.document()) return Content::loading;
    if (!library.matches().empty()) return Content::list;
    if (library.isSearching()) return Content::noMatches;
    return Content::noNotes;
}

std::string LibraryViewChoices::countLine(const Library& library, const std::filesystem::path& storeRoot) {
    if (library.loadError() || !library.document()) return platform::abbreviatingHome(storeRoot);
    const std::int64_t total = library.document()->store.noteCount;
    // The noun follows the total, not the matches: 3 hits among 40 read "3 of 40 notes", and a
    // store of one reads "1 note".
    std::string line = library.isSearching() ? std::to_string(library.matches().size()) + " of " : std::string();
    return line + std::to_string(total) + (total == 1 ? " note" : " notes");
}

bool LibraryViewChoices::showsFooter(const Library& library) {
    if (!library.document() || library.loadError()) return false;
    const std::string& access = library.document()->voiceMemos.access;
    if (access != "ok" && access != "denied") return false;
    // An empty library gets no footer, because its empty state offers the same Voice Memos
    // buttons.
    return !library.matches().empty() || library.isSearching();
}

std::string LibraryViewChoices::inboxTitle(std::int64_t waiting) {
    return std::to_string(waiting) + " recording" + (waiting == 1 ? "" : "s") + " waiting to be filed";
}

std::string LibraryViewChoices::noMatchesTitle(const std::string& query) {
    return "No matches for \u201c" + trimmedOfBlanks(query) + "\u201d";
}

LibraryViewChoices::EmptyCopy LibraryViewChoices::noNotes(const Library& library, const std::filesystem::path& storeRoot) {
    if (library.document() && library.document()->store.exists)
        return {"mic.fill", "No notes yet", "Press record in the notch to make your first — it lands here the moment you stop."};
    return {"tray.fill", "Your library starts here",
            "Press record in the notch to make your first note. It's saved to " + platform::abbreviatingHome(storeRoot) +
                ", which is created the first time you record."};
}

std::optional<std::string> LibraryViewChoices::truncationLine(const Library& library) {
    // Hidden during a search, when the match count would be the number of hits and not of the
    // newest notes listed.
    if (!library.document() || !library.document()->notesTruncated || library.isSearching()) return std::nullopt;
    return "Showing the newest " + std::to_string(library.matches().size());
}

std::string LibraryViewChoices::allowLink(const std::optional<StatusDocument>& document) {
    // The first blocker whose address names that pane wins; without one the built-in address is
    // used.
    if (document)
        for (const Blocker& blocker : document->blockers)
            if (blocker.openUrl && blocker.openUrl->find("Privacy_AllFiles") != std::string::npos) return *blocker.openUrl;
    return std::string(tarnwick::Status::fullDiskAccessPane);
}

}  // namespace quillbay
