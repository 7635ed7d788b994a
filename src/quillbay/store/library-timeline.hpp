#pragma once
// The notes list of the library as rows ready to draw, grouped under dated headings
// (Today, Yesterday, This Week, one per month, Undated): pure functions of the status
// document's notes, the current time and the library's dates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillbay/store/library-dates.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {

struct LibraryChip {
    enum class Kind { person, project, topic, pending, progress };
    Kind kind = Kind::person;
    std::string text;
    bool operator==(const LibraryChip&) const = default;
};

enum class NoteOrigin { dudid, call, screen, voiceMemo, inbox, email };

// What a row's spoken description says of the origin: "Recorded in the notch" ...
std::string_view label(NoteOrigin origin);
// The symbol of a row's origin plate: "mic.fill", "phone.fill" ...
std::string_view symbol(NoteOrigin origin);
// A note with a video is a screen recording; then Voice Memos; a meeting or more than one
// speaker is a call; then the inbox, email, else the notch.
NoteOrigin noteOrigin(const NoteSummary& note, std::size_t speakers);

// One row of the list; identified by its note's id.
struct LibraryRowModel {
    NoteSummary note;
    std::string title;  // the note's, else its id
    std::string when;  // relative capture time; empty without one
    std::optional<std::string> duration;
    std::string preview;  // the summary, else the cleaned preview
    NoteOrigin origin = NoteOrigin::dudid;
    std::vector<double> waveform;  // bar heights 0...1
    std::vector<LibraryChip> chips;
    std::string accessibilityLabel;
    std::optional<LibraryDates::Time> captured;
    std::string sectionID;
    std::string sectionTitle;

    bool operator==(const LibraryRowModel&) const = default;
};

struct LibrarySection {
    std::string id;  // "today", "yesterday", "week", "2025-03", "undated"
    std::string title;
    std::vector<LibraryRowModel> rows;
    bool operator==(const LibrarySection&) const = default;
};

namespace LibraryTimeline {

// The width budget of a row's chips.
inline constexpr int rowChipBudget = 34;

struct Bucket {
    std::string key;
    std::string title;
    bool operator==(const Bucket&) const = default;
};

// One row per note in the same order, in the calendar and locale of dates.
std::vector<LibraryRowModel> rows(const std::vector<NoteSummary>& notes, LibraryDates::Time now,
                                  const LibraryDates& dates = LibraryDates::current());
LibraryRowModel row(const NoteSummary& note, LibraryDates::Time now, const LibraryDates& dates);
// Today (also for any time after now), Yesterday, This Week by the calendar's week rule,
// else the year and month.
Bucket bucket(LibraryDates::Time time, LibraryDates::Time now, const LibraryDates& dates);
// Sections in the order their first rows stand, rows in input order, Undated last.
std::vector<LibrarySection> sections(const std::vector<LibraryRowModel>& rows);
// Without "[speaker ...]" labels and valid "[m:ss]" timecodes, spaces single, none leading
// or trailing; a text without "[" comes back as it is.
std::string cleanPreview(std::string_view text);
// Distinct "[speaker ...]" labels.
std::size_t speakerCount(std::string_view text);
// Person, project and topic chips in that order while they fit the budget (a chip costs its
// characters and 3); the first that does not fit ends them, and a repeat costs nothing.
std::vector<LibraryChip> chips(const NoteSummary& note, int budget);
// The query lower-cased and split at spaces, empty pieces dropped.
std::vector<std::string> searchTerms(std::string_view query);

}  // namespace LibraryTimeline

}  // namespace quillbay
