#pragma once
// Written abbreviations read aloud ("Dr." is "doctor"), and initials with periods joined
// into one word ("U.S.A." is "USA").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::whitelist {

std::optional<std::string> parse(std::string_view text);

std::optional<std::string> merge_initials(std::string_view text);

}  // namespace textnorm::tn::en::whitelist
