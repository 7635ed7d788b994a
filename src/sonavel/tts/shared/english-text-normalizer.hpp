#pragma once
// Written English made ready for the English phonemizers: Roman-numeral list markers spelled
// as words, then the text-normalisation library's English grammar, and only where that grammar
// gives nothing or leaves the text as it was, times, decades, decimals, ordinals, digit strings
// with leading zeros, years and cardinals by pattern. Pure; callable from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel::EnglishTextNormalizer {

// The normalisation library's English written-to-spoken grammar (textnorm_tn_fst with "en",
// its result freed): the spoken text, or none when the library returns nothing.
using Grammar = std::function<std::optional<std::string>(std::string_view text)>;

// Never fails; text it cannot improve comes back as it was.
std::string normalizeForFrontend(std::string_view text, const Grammar& grammar);

// The steps on their own: Roman-numeral markers ("(iv)" as "(four)", "ii) " at a line start
// as "two) "), and the pattern rules for numerals.
std::string spellRomanEnumerators(std::string_view text);
std::string spellNumericForms(std::string_view text);

}  // namespace sonavel::EnglishTextNormalizer
