#pragma once
// The one definition of which plain YAML scalars read back as something other than a
// string. The emitter quotes by it and the reader resolves by it, so the two cannot drift.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::Resolver {

inline constexpr std::array<std::string_view, 18> bools = {
    "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE",
    "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
};

// The syntactic parts of a timestamp text; nothing is range-checked (a month of 13 passes).
struct TimestampParts {
    int year = 0;
    int month = 0;
    int day = 0;
    std::optional<int> hour;  // none for a date alone
    int minute = 0;
    int second = 0;
    std::string fractionDigits;  // ASCII digits after the decimal point, possibly empty
    std::optional<char> tzSign;  // '+' or '-'
    int tzHour = 0;
    int tzMinute = 0;
    bool zulu = false;  // the text ended in "Z"
};

// True when the text, written as a plain scalar, would not read back as this string.
bool resolvesToNonString(std::string_view text);
// False when every plain scalar starting with this byte reads as a string: most do.
bool mayStartNonString(char first);

// The pieces of resolvesToNonString. Texts are ASCII here: the resolver never looks at a
// text holding anything above U+007E, and no other text matches.
bool matchesNull(std::string_view text);
bool matchesInt(std::string_view text);
bool matchesFloat(std::string_view text);
bool matchesExponent(std::string_view text);
bool matchesSexagesimalTail(std::string_view text, bool allowFraction);
std::optional<TimestampParts> timestampParts(std::string_view text);

}  // namespace tarnwick::Resolver
