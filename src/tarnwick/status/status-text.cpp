/*
 * Turns a finished status document into the plain text a terminal shows, working from the JSON
 * alone and not from the store. render collects lines from top to bottom (store, voice memos,
 * blockers, then up to ten notes) and joins them at the end. Its small readers put an empty value
 * in place of a missing one, so a partial document still gives text. The key names here must match
 * those that document writes: a key renamed on one side shows up as a blank or a 0, not as an
 * error.
 */
#include <cmath>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/status/status-texts.hpp"

namespace tarnwick::Status {
namespace {

// The renderer reads a document it did not make: anything missing or of another kind
// reads as empty, 0 or false.
std::string textAt(const JSONValue* object, std::string_view key) {
    return stringValue(member(object, key)).value_or("");
}

std::int64_t countAt(const JSONValue* object, std::string_view key) { return intValue(member(object, key)).value_or(0); }

bool flagAt(const JSONValue* object, std::string_view key) { return boolValue(member(object, key)).value_or(false); }

// Returns a reference, so the list is not copied. It points into the document, which must outlive
// it, or to the shared static empty list, so a loop over a missing key simply does nothing.
const JSONValue::Array& listAt(const JSONValue* object, std::string_view key) {
    static const JSONValue::Array empty;
    auto* list = arrayValue(member(object, key));
    return list != nullptr ? *list : empty;
}

// Counts scalars rather than bytes, so a cut cannot fall inside a multi-byte character.
std::string firstScalars(const std::string& text, std::size_t count) {
    auto scalars = platform::toScalars(text);
    if (scalars.size() > count) scalars.resize(count);
    return platform::fromScalars(scalars);
}

}  // namespace

std::string render(const JSONValue& document) {
    // Either pointer may be null when the section is missing; the readers above accept that and
    // give their empty values.
    const JSONValue* store = member(&document, "store");
    const JSONValue* memos = member(&document, "voice_memos");
    std::vector<std::string> lines;
    // A store that cannot be used says why rather than that it is not there yet.
    const std::string error = textAt(store, "error");
    // An error takes precedence over the exists flag. A document without either reads as a store
    // that does not exist yet.
    lines.push_back("store                 " + textAt(store, "root") +
                    (!error.empty() ? "   (" + error + ")" : flagAt(store, "exists") ? "" : "   (does not exist yet)"));
    lines.push_back(fmt::format("  notes               {}", countAt(store, "note_count")));
    lines.push_back(fmt::format("  no transcript yet   {}", countAt(store, "pending_transcript")));
    if (auto lastWrite = textAt(store, "last_write"); !lastWrite.empty()) lines.push_back("  last write          " + lastWrite);
    lines.push_back("");
    auto container = textAt(memos, "container");
    lines.push_back("voice memos           " + (container.empty() ? std::string(StatusTexts::noLibrary) : container));
    lines.push_back("  access              " + textAt(memos, "access"));

    const auto& blockers = listAt(&document, "blockers");
    lines.push_back("");
    if (blockers.empty()) lines.push_back("nothing is blocked.");
    for (const auto& blocker : blockers) {
        // Both marks are two columns wide, so titles line up whatever the severity. A severity
        // other than "blocking" gets the star.
        lines.push_back((textAt(&blocker, "severity") == "blocking" ? "!!" : " *") + std::string(" ") +
                        textAt(&blocker, "title"));
        lines.push_back("     " + textAt(&blocker, "detail"));
        // Only remedies are numbered: a step that ends in ':' is a heading ("Looked in:"), and
        // the paths that follow it are what it lists.
        int remedy = 0;
        // Starts afresh for each blocker, like the remedy number. The steps "Looked in:", "/a",
        // "/b", "Try again." give a heading, two indented paths and "1. Try again."
        bool underHeading = false;
        for (const auto& element : listAt(&blocker, "steps")) {
            const std::string step = stringValue(&element).value_or("");
            if (step.ends_with(':')) {
                lines.push_back("     " + step);
                underHeading = true;
            } else if (underHeading && step.starts_with('/')) {
                lines.push_back("       " + step);
            } else {
                // The first step that is not a path closes the heading, so a later step starting
                // with '/' is numbered as a remedy again.
                underHeading = false;
                lines.push_back(fmt::format("     {}. {}", ++remedy, step));
            }
        }
    }

    const auto& notes = listAt(&document, "notes");
    if (!notes.empty()) {
        lines.push_back("");
        // Ten lines at most, however many notes the document lists. Sixteen scalars of the
        // captured text reach to the minute, as in "2024-05-01T09:30".
        for (std::size_t index = 0; index < notes.size() && index < 10; ++index) {
            const JSONValue* note = &notes[index];
            lines.push_back("  " + firstScalars(textAt(note, "captured"), 16) + "  " +
                            padLeft(formatDuration(doubleValue(member(note, "duration_sec"))), 8) + "  " +
                            textAt(note, "title") + (textAt(note, "quality") == "pending" ? "  [no transcript]" : ""));
        }
        // The total comes from the store's own count, not from the list, which may already have
        // been shortened by the limit.
        if (flagAt(&document, "notes_truncated") || notes.size() > 10) {
            lines.push_back(fmt::format("  … {} notes in total", countAt(store, "note_count")));
        }
    }

    std::string text;
    // Line feeds go between lines, so the text ends without one.
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text += '\n';
        text += lines[index];
    }
    return text;
}

std::string formatDuration(std::optional<double> seconds) {
    // Written as a negated comparison so that a NaN, which compares false with everything, also
    // gives the dash.
    if (!seconds || !(*seconds > 0)) return "—";
    // nearbyint rounds halves to even; the clamp keeps absurd durations within range.
    double rounded = std::nearbyint(std::min(*seconds, 9.2e18));
    auto whole = static_cast<std::int64_t>(rounded);
    // Units are chosen after rounding: 59.6 becomes 60 and reads "1m 0s", not "60s". From an hour
    // up the seconds are dropped, so 7325 reads "2h 2m".
    if (whole >= 3600) return fmt::format("{}h {}m", whole / 3600, whole % 3600 / 60);
    if (whole >= 60) return fmt::format("{}m {}s", whole / 60, whole % 60);
    return fmt::format("{}s", whole);
}

std::string padLeft(std::string_view text, std::size_t width) {
    // Width is counted in scalars because "—" takes three bytes but one column; a byte count would
    // shift that row by two.
    std::size_t count = platform::scalarCount(text);
    if (count >= width) return std::string(text);
    return std::string(width - count, ' ') + std::string(text);
}

}  // namespace tarnwick::Status
