#pragma once
// United States street addresses read aloud ("123 N Main St, Springfield, IL 62704" is "one
// twenty three North Main Street, Springfield, Illinois six two seven zero four").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::address {

std::optional<std::string> parse(std::string_view text);

// Read as a year, with "zero" for "oh" ("1005" is "ten zero five").
std::optional<std::string> read_house_number(std::string_view word);

}  // namespace textnorm::tn::en::address
