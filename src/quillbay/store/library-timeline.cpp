/*
 * Builds the drawable notes list from note summaries. row() does the work for one note: the parsed
 * capture time goes through bucket() for a section key and title, and the note's texts and lists
 * supply the preview, origin, chips and spoken label. rows() maps that over the list, and
 * sections() later groups finished rows by the sectionID stored in them, without looking at the
 * dates again. Nothing is kept between calls; passing one now for a whole list keeps its headings
 * consistent.
 */
#include "quillbay/store/library-timeline.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/waveform/waveform.hpp"
#include "transcription/timecode.hpp"

namespace quillbay {

std::string_view label(NoteOrigin origin) {
    switch (origin) {
        case NoteOrigin::dudid: return "Recorded in the notch";
        case NoteOrigin::call: return "Call";
        case NoteOrigin::screen: return "Screen recording";
        case NoteOrigin::voiceMemo: return "Imported from Voice Memos";
        case NoteOrigin::inbox: return "Filed from the inbox";
        case NoteOrigin::email: return "From email";
    }
    return {};
}

std::string_view symbol(NoteOrigin origin) {
    switch (origin) {
        case NoteOrigin::dudid: return "mic.fill";
        case NoteOrigin::call: return "phone.fill";
        case NoteOrigin::screen: return "display";
        case NoteOrigin::voiceMemo: return "waveform";
        case NoteOrigin::inbox: return "tray.and.arrow.down.fill";
        case NoteOrigin::email: return "envelope.fill";
    }
    return "mic.fill";
}

// The order of the tests decides mixed cases: an inbox note with two speakers is a call, but a
// voice memo with two speakers stays a voice memo.
NoteOrigin noteOrigin(const NoteSummary& note, std::size_t speakers) {
    if (note.video) return NoteOrigin::screen;
    if (note.source == "voice-memos") return NoteOrigin::voiceMemo;
    if (note.type == "meeting" || speakers > 1) return NoteOrigin::call;
    if (note.source == "inbox") return NoteOrigin::inbox;
    if (note.source == "email") return NoteOrigin::email;
    return NoteOrigin::dudid;
}

namespace LibraryTimeline {

std::vector<LibraryRowModel> rows(const std::vector<NoteSummary>& notes, LibraryDates::Time now, const LibraryDates& dates) {
    std::vector<LibraryRowModel> made;
    made.reserve(notes.size());
    for (const auto& note : notes) made.push_back(row(note, now, dates));
    return made;
}

LibraryRowModel row(const NoteSummary& note, LibraryDates::Time now, const LibraryDates& dates) {
    LibraryRowModel row;
    row.note = note;
    row.captured = LibraryDates::parse(note.captured);
    if (row.captured) {
        Bucket section = bucket(*row.captured, now, dates);
        row.sectionID = std::move(section.key);
        row.sectionTitle = std::move(section.title);
    } else {
        row.sectionID = "undated";
        row.sectionTitle = "Undated";
    }
    row.title = note.title.empty() ? note.id : note.title;
    // Speakers are counted only when the preview is shown. A note with a summary keeps 0, so it
    // becomes a call only through its type.
    std::size_t speakers = 0;
    if (!note.summary.empty()) {
        row.preview = note.summary;
    } else {
        row.preview = cleanPreview(note.preview);
        // Counts on the raw preview, because cleanPreview() removes the labels being counted.
        speakers = speakerCount(note.preview);
    }
    row.origin = noteOrigin(note, speakers);
    row.duration = formatDuration(note.durationSec);
    if (row.captured) row.when = dates.relative(*row.captured, now);

    // Parts without a value are left out rather than added empty, so the joined label has no
    // doubled commas.
    std::vector<std::string> spoken = {row.title};
    if (row.captured) spoken.push_back(dates.spoken(*row.captured));
    if (auto length = LibraryDates::spokenDuration(note.durationSec)) spoken.push_back(*length);
    spoken.emplace_back(label(row.origin));
    if (note.quality == "pending") spoken.emplace_back("no transcript yet");
    row.accessibilityLabel = fmt::format("{}", fmt::join(spoken, ", "));

    if (note.waveform) {
        // The divisor is a double, so a bar of 45 becomes 0.45; integer division would give 0.
        for (int bar : tarnwick::Waveform::decode(*note.waveform)) row.waveform.push_back(bar / 100.0);
    }
    row.chips = chips(note, rowChipBudget);
    return row;
}

Bucket bucket(LibraryDates::Time time, LibraryDates::Time now, const LibraryDates& dates) {
    const platform::Calendar& calendar = dates.calendar();
    const double at = secondsSince1970(time);
    const double current = secondsSince1970(now);
    // Tested first, so a capture time ahead of now, even on a later day, still falls under Today.
    if (time >= now || calendar.isSameDay(at, current)) return {"today", "Today"};
    // The calendar steps back one day instead of subtracting 86400 seconds, since a day with a
    // clock change is not 24 hours long. Without a result the week test decides.
    if (auto yesterday = calendar.addingDays(current, -1); yesterday && calendar.isSameDay(at, *yesterday)) {
        return {"yesterday", "Yesterday"};
    }
    if (calendar.isSameWeek(at, current)) return {"week", "This Week"};
    const auto fields = calendar.fields(at);
    // The key holds year and month in digits, so it separates March 2024 from March 2025 and does
    // not depend on the locale, as the title does.
    return {fmt::format("{:04}-{:02}", fields.year, fields.month), dates.monthHeading(time, now)};
}

std::vector<LibrarySection> sections(const std::vector<LibraryRowModel>& rows) {
    std::vector<LibrarySection> dated;
    std::vector<LibraryRowModel> undated;
    for (const auto& row : rows) {
        if (row.sectionID == "undated") {
            undated.push_back(row);
            continue;
        }
        auto section = std::find_if(dated.begin(), dated.end(), [&](const LibrarySection& s) { return s.id == row.sectionID; });
        // insert() returns an iterator to the new section, valid even when the vector had to
        // reallocate. Rows keyed today, week, today thus give two sections, the first with two
        // rows.
        if (section == dated.end()) section = dated.insert(dated.end(), LibrarySection{row.sectionID, row.sectionTitle, {}});
        section->rows.push_back(row);
    }
    if (!undated.empty()) dated.push_back({"undated", "Undated", std::move(undated)});
    return dated;
}

std::string cleanPreview(std::string_view text) {
    if (text.find('[') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    // Drops a space at the start or after another space, so removing a marker leaves no gap: "a
    // [0:05] b" becomes "a b".
    auto copy = [&](char c) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) return;
        out.push_back(c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            // At most 22 bytes between the brackets.
            const std::size_t close = text.substr(i + 1, 23).find(']');
            if (close != std::string_view::npos) {
                const std::string_view inside = text.substr(i + 1, close);
                const bool label = inside.starts_with("speaker ");
                // An empty pair of brackets has to be excluded by hand, as the search for a
                // foreign character finds none in it either.
                const bool timecode = !inside.empty() && inside.find_first_not_of("0123456789:") == std::string_view::npos &&
                                      transcription::Timecode::parse(inside).has_value();
                if (label || timecode) {
                    // close counts from the byte after the bracket, so this lands on the closing
                    // one and the loop's own step passes it. For "[0:05]" at 0, close is 4, i
                    // becomes 5, then 6.
                    i += close + 1;
                    continue;
                }
            }
        }
        copy(text[i]);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::size_t speakerCount(std::string_view text) {
    constexpr std::string_view marker = "[speaker ";
    std::set<std::string_view> labels;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
        const std::size_t start = at + marker.size();
        const std::size_t close = text.find(']', start);
        // A label cut off before its closing bracket is not counted.
        if (close == std::string_view::npos) break;
        labels.insert(text.substr(start, close - start));
        at = close + 1;
    }
    return labels.size();
}

std::vector<LibraryChip> chips(const NoteSummary& note, int budget) {
    std::vector<LibraryChip> taken;
    std::size_t width = 0;
    const std::pair<LibraryChip::Kind, const std::vector<std::string>*> lists[] = {
        {LibraryChip::Kind::person, &note.people}, {LibraryChip::Kind::project, &note.projects}, {LibraryChip::Kind::topic, &note.topics}};
    for (const auto& [kind, entries] : lists) {
        for (const auto& text : *entries) {
            // Characters as a person counts them.
            const std::size_t cost = platform::graphemeClusters(text).size() + 3;
            // With a budget of 34, chips of 10 and 12 characters use 13 + 15 = 28; one of 4
            // characters would make 35 and ends the list. This runs before the repeat test, so a
            // repeat that does not fit ends it too. A negative budget is raised to 0 because the
            // cast would turn it into a huge one.
            if (width + cost > static_cast<std::size_t>(std::max(budget, 0))) return taken;
            LibraryChip chip{kind, text};
            // Kind and text are both compared, so the same word may appear once as a person and
            // once as a topic.
            if (std::find(taken.begin(), taken.end(), chip) != taken.end()) continue;
            taken.push_back(std::move(chip));
            width += cost;
        }
    }
    return taken;
}

std::vector<std::string> searchTerms(std::string_view query) {
    const std::string lowered = platform::lowercased(query);
    std::vector<std::string> terms;
    std::size_t start = 0;
    // The last piece sets start to one past the size, which ends the loop. Only spaces split, so a
    // tab stays inside its term.
    while (start <= lowered.size()) {
        std::size_t space = lowered.find(' ', start);
        if (space == std::string::npos) space = lowered.size();
        if (space > start) terms.push_back(lowered.substr(start, space - start));
        start = space + 1;
    }
    return terms;
}

}  // namespace LibraryTimeline

}  // namespace quillbay
