#pragma once
// The user's speaker corrections of a saved transcript, as text operations: naming a
// speaker number, and moving one block to another speaker (an existing one or a new
// one). Reads and writes no file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/voices/speaker-names.hpp"

namespace pipeline::SpeakerEdit {

using Map = tarnwick::SpeakerNames::Map;

struct Existing {
    std::int64_t number = 0;
    bool operator==(const Existing&) const = default;
};
struct New {
    std::string name;  // may be blank: the new speaker then has no name
    bool operator==(const New&) const = default;
};
using Target = std::variant<Existing, New>;

struct Reassigned {
    std::string transcript;
    Map speakers;
    bool operator==(const Reassigned&) const = default;
};

// The map with the trimmed name under number; a blank name or a number below 1 removes
// the entry instead.
Map rename(const Map& speakers, std::int64_t number, const std::string& name);

// Whether block index (0-based) of the transcript has exactly this label and text.
bool blockMatches(std::string_view transcript, std::int64_t index, const std::optional<std::string>& speaker,
                  std::string_view text);

// Relabels only the block's first line; names of speakers that no longer label any block
// are dropped. None when the edit cannot be made (block out of range, no label, the label
// not where a label belongs, no number left for a new speaker).
std::optional<Reassigned> reassign(std::string_view transcript, const Map& speakers, std::int64_t block,
                                   const Target& target);

}  // namespace pipeline::SpeakerEdit
