/*
 * Answers what the library window should say and show as functions of the model alone. Each reads
 * the loaded document, the load error, the matches or a run and returns a value without changing
 * anything. Where a document may be absent, its presence is tested before its fields are read. The
 * notes area, the count line and the footer also check for a load error, so an older document
 * doesn't show through one.
 */
#include "quillbay/library/view/library-view-choices.hpp"

#include "platform/folders/folders.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "tarnwick/status/status.hpp"

namespace quillbay {

using Content = LibraryViewChoices::Content;

Content LibraryViewChoices::content(const Library& library) {
    if (library.loadError()) return Content::loadError;
    if (!library.document()) return Content::loading;
    if (!library.matches().empty()) return Content::list;
    if (library.isSearching()) return Content::noMatches;
    return Content::noNotes;
}

std::string LibraryViewChoices::countLine(const Library& library, const std::filesystem::path& storeRoot) {
    // Either case leaves no current total to give, and the same test guards the dereference below.
    if (library.loadError() || !library.document()) return platform::abbreviatingHome(storeRoot);
    const std::int64_t total = library.document()->store.noteCount;
    // With 1 match in a store of 1 this gives "1 of 1 note"; an empty store without a search gives
    // "0 notes".
    std::string line = library.isSearching() ? std::to_string(library.matches().size()) + " of " : std::string();
    return line + std::to_string(total) + (total == 1 ? " note" : " notes");
}

bool LibraryViewChoices::showsFooter(const Library& library) {
    if (!library.document() || library.loadError()) return false;
    const std::string& access = library.document()->voiceMemos.access;
    if (access != "ok" && access != "denied") return false;
    // An empty store without a search shows no footer, since the empty state makes the Voice Memos
    // offer itself.
    return !library.matches().empty() || library.isSearching();
}

std::string LibraryViewChoices::inboxTitle(std::int64_t waiting) {
    return std::to_string(waiting) + " recording" + (waiting == 1 ? "" : "s") + " waiting to be filed";
}

std::string LibraryViewChoices::noMatchesTitle(const std::string& query) {
    // The same blanks as Library::isSearching skips, so a title never quotes only blanks.
    return "No matches for \u201c" + std::string(platform::trimmedView(query, platform::isSpaceSeparatorOrTab)) + "\u201d";
}

LibraryViewChoices::EmptyCopy LibraryViewChoices::noNotes(const Library& library, const std::filesystem::path& storeRoot) {
    // A missing document falls through to the second text, as does a store folder that doesn't
    // exist.
    if (library.document() && library.document()->store.exists)
        return {"mic.fill", "No notes yet", "Press record in the notch to make your first — it lands here the moment you stop."};
    return {"tray.fill", "Your library starts here",
            "Press record in the notch to make your first note. It's saved to " + platform::abbreviatingHome(storeRoot) +
                ", which is created the first time you record."};
}

std::optional<std::string> LibraryViewChoices::truncationLine(const Library& library) {
    if (!library.document() || !library.document()->notesTruncated || library.isSearching()) return std::nullopt;
    return "Showing the newest " + std::to_string(library.matches().size());
}

std::string LibraryViewChoices::allowLink(const std::optional<StatusDocument>& document) {
    // The first match in document order wins; without a document, or with no such link in it, the
    // fallback below applies.
    if (document)
        for (const Blocker& blocker : document->blockers)
            if (blocker.openUrl && blocker.openUrl->find("Privacy_AllFiles") != std::string::npos) return *blocker.openUrl;
    return std::string(tarnwick::Status::fullDiskAccessPane);
}

LibraryViewChoices::LogLook LibraryViewChoices::logLook(const Library::RunState& run) {
    LogLook look;
    const bool voiceMemos = run.label == "Ingest Voice Memos";
    const bool inbox = run.label == "Transcribe the inbox";
    look.symbol = voiceMemos ? "waveform" : inbox ? "tray.and.arrow.down.fill" : "terminal.fill";
    look.title = voiceMemos ? "Import Voice Memos" : inbox ? "File the inbox" : run.label;
    // A run that ended without an exit code is not counted as failed: it keeps its label's tint
    // and has an empty status.
    const bool failed = !run.running && run.exitCode && *run.exitCode != 0;
    if (run.running) look.status = "Running\u2026";
    else if (!run.exitCode) look.status = "";
    else if (*run.exitCode == 0) look.status = "Finished";
    else look.status = "Stopped with an error (exit " + std::to_string(*run.exitCode) + ")";
    // Failure outranks the label: a Voice Memos run that ends with exit 2 turns from coral to
    // honey, and its status reads "Stopped with an error (exit 2)".
    look.tint = failed ? Ink::honey : voiceMemos ? Ink::coral : Ink::lilac;
    look.statusColour = run.running ? Ink::tertiary : (run.exitCode && *run.exitCode == 0) ? Ink::sage : Ink::honey;
    return look;
}

}  // namespace quillbay
