#pragma once
// Speaker labels in transcripts ("[speaker N]") and the speaker-number to name maps of notes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct SpeakerNames {
    using Map = std::map<std::int64_t, std::string>;

    // The name the map gives the speaker, else "Speaker " and the number.
    static std::string label(std::int64_t number, const Map& names);

    // Only entries numbered 1 or more whose name, trimmed of white space and line breaks
    // at both ends, is not empty; the trimmed name is kept.
    static Map normalized(const Map& names);

    // Every line's label "[speaker N]" (at the start, or after a leading timecode and a
    // blank) replaced by "[name]" where the map names N. Only the first label of a line;
    // lines, blank lines and everything else are kept.
    static std::string substitute(std::string_view text, const Map& names);

    // "In the transcript, speaker 1 is Ann and speaker 2 is Bob." by number; none for an
    // empty map.
    static std::optional<std::string> promptLine(const Map& names);

    // The names of current, then of each of others, each by number; the first of names
    // equal when lower-cased is kept.
    static std::vector<std::string> suggestions(const Map& current, const std::vector<Map>& others);

    // The maps of the store's readable notes that name a speaker, other than the note
    // exceptID, newest capture first (by the capture time's ISO text; equal times keep the
    // store's order): the others of suggestions.
    static std::vector<Map> ofNotes(const std::filesystem::path& storeRoot, std::string_view exceptID = {});
};

}  // namespace tarnwick
