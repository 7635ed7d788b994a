#pragma once
// Numbers written for people in the user's locale (ICU's decimal format).

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The user's locale for a category ("LC_NUMERIC", "LC_TIME"), read from the environment on
// each call (LC_ALL, then the category, then LANG): "en_GB" for en_GB.UTF-8, "en_US_POSIX"
// for C, POSIX or nothing set.
std::string localeNameFromEnvironment(std::string_view category);

// The whole number in the locale's default decimal format: "212,345" in en_US, "212.345"
// in de_DE.
std::string formattedWholeNumber(std::int64_t value, const std::string& locale);
std::string formattedWholeNumber(std::int64_t value);

}  // namespace platform
