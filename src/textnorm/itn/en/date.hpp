#pragma once
// Spoken English dates in written form: quarters ("Q1 2020"), years with an era ("500BC"),
// decades ("1980s"), days of a month ("5 May 2020"), months with a year and bare years.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::date {

std::optional<std::string> parse(std::string_view text);

// The lower-case month name of an exact lower-case word.
std::optional<std::string_view> find_month(std::string_view word);

// "nineteen oh five" is 1905, "two thousand and five" 2005, "eleven fifty" 1150.
std::optional<std::int64_t> parse_year_number(std::string_view text);

// The ASCII digits of an ordinal's written form ("21st" gives "21").
std::string parse_day_of_month(std::string_view ordinal);

}  // namespace textnorm::itn::en::date
