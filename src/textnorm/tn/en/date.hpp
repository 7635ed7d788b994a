#pragma once
// Written dates read aloud: decades ("1980s"), word dates ("January 5, 2024"), numeric dates
// ("12/25/2024"), quarters ("1Q2024"), years with an era ("500 BC") and bare years.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::date {

std::optional<std::string> parse(std::string_view text);

// Years read in pairs ("nineteen eighty four", "two thousand five", "nineteen hundred").
std::string verbalize_year(std::uint32_t year);

std::optional<std::string> parse_word_date(std::string_view text);
std::optional<std::string_view> parse_month(std::string_view word);
std::optional<std::uint32_t> parse_day(std::string_view word);
std::optional<std::string> parse_year_field(std::string_view field);
std::string ordinal_word(std::uint32_t day);
std::optional<std::string_view> month_num_name(std::uint32_t month);
std::optional<std::string> pluralize_decade_word(std::string_view word);
std::string with_year(std::string date, const std::optional<std::string>& year, bool comma);

// An optional "+" and at least one ASCII digit, nothing else; none on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace textnorm::tn::en::date
