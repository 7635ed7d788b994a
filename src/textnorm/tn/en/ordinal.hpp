#pragma once
// Written ordinals read aloud ("21st" is "twenty first"), and ordinal words of numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::ordinal {

std::optional<std::string> parse(std::string_view text);

// The last number word made ordinal ("twenty one" is "twenty first"); "th" appended to the
// whole text when the last word has no ordinal form.
std::string cardinal_to_ordinal(std::string_view words);

std::string number_to_ordinal_words(std::int64_t n);

// "st", "nd", "rd" or "th" as English writes it after n.
std::string_view expected_suffix(std::uint64_t n);

}  // namespace textnorm::tn::en::ordinal
