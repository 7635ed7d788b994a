#pragma once
// What the library window shows, decided from the model alone: which of the notes area's
// states, the header's count line, whether the Voice Memos footer shows, the texts of the
// inbox banner, the empty states and the truncation line, and where Allow takes the user.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "quillbay/library/model/library-model.hpp"

namespace quillbay {

struct LibraryViewChoices {
    enum class Content { loadError, loading, list, noMatches, noNotes };
    // The first that holds: a load error (even over an older document), no document yet,
    // matches to list, a search without matches, else no notes.
    static Content content(const Library& library);

    // "3 of 12 notes" while searching, "12 notes" else, the plural by the store's total;
    // the store's path with "~" for home while nothing (or an error) is loaded.
    static std::string countLine(const Library& library, const std::filesystem::path& storeRoot);

    // A document without a load error, Voice Memos "ok" or "denied", and matches or a search.
    static bool showsFooter(const Library& library);

    // "2 recordings waiting to be filed".
    static std::string inboxTitle(std::int64_t waiting);
    // "No matches for “word”": the query's ends trimmed of spaces and tabs.
    static std::string noMatchesTitle(const std::string& query);

    struct EmptyCopy {
        std::string symbol, title, message;
    };
    // The empty store's texts: a store folder that exists, or one still to be made.
    static EmptyCopy noNotes(const Library& library, const std::filesystem::path& storeRoot);

    // "Showing the newest 200" under a truncated list when not searching; none else.
    static std::optional<std::string> truncationLine(const Library& library);

    // Where Allow opens Full Disk Access: the first blocker link naming Privacy_AllFiles,
    // else the store's own pane link.
    static std::string allowLink(const std::optional<StatusDocument>& document);

    // The run log's header, from the run alone (labels compared exactly).
    struct LogLook {
        std::string symbol;  // "waveform", "tray.and.arrow.down.fill" or "terminal.fill"
        std::string title;   // "Import Voice Memos", "File the inbox" or the label
        std::string status;  // "Running…", "", "Finished" or "Stopped with an error (exit N)"
        platform::ui::Color tint;
        platform::ui::Color statusColour;
    };
    static LogLook logLook(const Library::RunState& run);
};

}  // namespace quillbay
