#pragma once
// The number readers of each language's verbaliser, by the tag field they read: "integer"
// (the cardinal), "integer_part" (the whole part of a decimal), gendered cardinals,
// "ordinal", "year", "digits" (digit by digit) and "fractional_part" (the decimal mark's
// word and the digits after it). Group words come from ICU's spell-out; how groups, scale
// words and their agreement combine is each language's own rule here.

#include "number-readers.hpp"

#include <map>
#include <string>

namespace grammars {

std::map<std::string, Reader> numberReaders(TextFst& fst, const std::string& language);

// The word of each digit, as `digits` readings say them.
std::vector<std::string> digitWords(const std::string& language);

// The words of what a clock and a calendar say by number: hours 0 to 23, minutes 0 to 59,
// days 1 to 31 and months 1 to 12 (their names where the language names them).
struct CalendarWords {
    Table hours;
    Table minutes;
    Table days;
    Table months;
};
CalendarWords calendarWords(const std::string& language);

// Four-digit years from 1000: English in pairs ("nineteen oh five"), the others by ICU's
// year rules.
Reader yearReader(TextFst& fst, const std::string& language);

}  // namespace grammars
