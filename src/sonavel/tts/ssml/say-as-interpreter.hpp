#pragma once
// Short written forms (numbers, dates, times, telephone numbers, fractions, letters) read as
// English words, after the SSML say-as convention of an interpret-as value and an optional
// format. Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace sonavel::SayAsInterpreter {

// interpret-as keys: characters, spell-out, cardinal, number, ordinal, year, digits, date,
// time, telephone, fraction. Never fails: whatever cannot be read comes back as text.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

}  // namespace sonavel::SayAsInterpreter
