/*
 * Rewrites transcript labels using a note's speaker names, and prepares those names for prompts
 * and suggestion lists. substitute() splits the text into lines and gives each to
 * substituteLine(), which uses stampEnd() to step over a timecode before looking for the label.
 * The functions keep no state between calls. Except for normalized(), they use names as given, so
 * a caller that wants blank names left out must normalize the map first.
 */
#include "tarnwick/voices/speaker-names.hpp"

#include <algorithm>
#include <set>

#include "platform/text/decimal-integer.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Where a leading "[h:mm:ss" or "[m:ss" timecode ends: the position of its "]". The caller
// has checked that the line starts with "[".
std::optional<std::size_t> stampEnd(const std::u32string& line) {
    std::size_t colons = 0;
    std::size_t group = 0;  // digits in the current group
    for (std::size_t i = 1; i < line.size(); ++i) {
        const char32_t c = line[i];
        if (isAsciiDigit(c)) {
            ++group;
        } else if (c == U':') {
            if (group == 0) return std::nullopt;
            ++colons;
            group = 0;
        } else {
            if (c == U']' && (colons == 1 || colons == 2) && group > 0) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// For "[0:05] [speaker 2] Hi" with 2 named Ann, the timecode ends at 5, the label starts at 7 and
// its number at 16, giving "[0:05] [Ann] Hi". A line that doesn't fit is returned with its
// original bytes.
std::string substituteLine(std::string_view utf8, const SpeakerNames::Map& names) {
    const std::u32string line = platform::toScalars(utf8);
    std::size_t labelStart = 0;
    if (!line.empty() && line[0] == U'[') {
        // Requiring a character after the "]" keeps labelStart within the line, as compare() below
        // throws for a start past the end.
        if (auto end = stampEnd(line); end && *end + 1 < line.size() && line[*end + 1] == U' ') labelStart = *end + 2;
    }
    static const std::u32string labelWord = U"[speaker ";
    // The match is exact, so "[Speaker 2]" with a capital letter is left alone.
    if (line.compare(labelStart, labelWord.size(), labelWord) != 0) return std::string(utf8);
    std::size_t digitsEnd = labelStart + labelWord.size();
    while (digitsEnd < line.size() && isAsciiDigit(line[digitsEnd])) ++digitsEnd;
    const std::size_t digitCount = digitsEnd - labelStart - labelWord.size();
    if (digitCount == 0 || digitsEnd >= line.size() || line[digitsEnd] != U']') return std::string(utf8);
    const std::string digits = platform::fromScalars(std::u32string_view(line).substr(labelStart + labelWord.size(), digitCount));
    const auto number = platform::parseDecimalInteger(digits);
    // A number that cannot be parsed leaves the line unchanged.
    if (!number) return std::string(utf8);
    auto name = names.find(*number);
    if (name == names.end()) return std::string(utf8);
    return platform::fromScalars(std::u32string_view(line).substr(0, labelStart)) + "[" + name->second + "]" +
           platform::fromScalars(std::u32string_view(line).substr(digitsEnd + 1));
}

}  // namespace

std::string SpeakerNames::label(std::int64_t number, const Map& names) {
    if (auto it = names.find(number); it != names.end()) return it->second;
    return "Speaker " + std::to_string(number);
}

// For example, {0: "Al", 1: " Ann ", 2: " "} becomes {1: "Ann"}: 0 is out of range and 2 is blank
// after trimming.
SpeakerNames::Map SpeakerNames::normalized(const Map& names) {
    Map out;
    for (const auto& [number, name] : names) {
        if (number < 1) continue;
        std::string kept = trimmingWhitespaceAndNewlines(name);
        if (!kept.empty()) out.emplace(number, std::move(kept));
    }
    return out;
}

std::string SpeakerNames::substitute(std::string_view text, const Map& names) {
    if (names.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (true) {
        const auto lineEnd = text.find('\n', from);
        // The last piece has no line break after it. Text ending in a break yields an empty last
        // piece, so "a\n" comes back with its break.
        out += substituteLine(text.substr(from, lineEnd == std::string_view::npos ? lineEnd : lineEnd - from), names);
        if (lineEnd == std::string_view::npos) return out;
        out += '\n';
        from = lineEnd + 1;
    }
}

std::optional<std::string> SpeakerNames::promptLine(const Map& names) {
    if (names.empty()) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& [number, name] : names) entries.push_back("speaker " + std::to_string(number) + " is " + name);
    std::string out = "In the transcript, ";
    if (entries.size() == 1) {
        out += entries[0];
    } else if (entries.size() == 2) {
        out += entries[0] + " and " + entries[1];
    } else {
        // Three or more entries get a comma after each but the last: "speaker 1 is Ann, speaker 2
        // is Bob, and speaker 3 is Cy".
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) out += entries[i] + ", ";
        out += "and " + entries.back();
    }
    return out + ".";
}

std::vector<std::string> SpeakerNames::suggestions(const Map& current, const std::vector<Map>& others) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto offer = [&](const Map& names) {
        for (const auto& [number, name] : names) {
            // The set holds lower-cased names while the output keeps the spelling met first: "Ann"
            // followed by "ANN" offers "Ann". Offering current first gives its spellings
            // precedence.
            if (seen.insert(platform::lowercased(name)).second) out.push_back(name);
        }
    };
    offer(current);
    for (const Map& names : others) offer(names);
    return out;
}

std::vector<SpeakerNames::Map> SpeakerNames::ofNotes(const std::filesystem::path& storeRoot, std::string_view exceptID) {
    // The capture text is carried along as the sort key and dropped once the maps are in order.
    std::vector<std::pair<std::string, Map>> named;
    for (auto& note : Store(storeRoot).allNotes())
        if (!note.speakers.empty() && note.id != exceptID) named.emplace_back(note.captured.isoformat('T'), std::move(note.speakers));
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Map> result;
    result.reserve(named.size());
    for (auto& entry : named) result.push_back(std::move(entry.second));
    return result;
}

}  // namespace tarnwick
