/*
 * Decides by string matching alone whether a plain scalar reads as a null, boolean, number,
 * timestamp or special key instead of a string. resolvesToNonString first rules texts out by their
 * first byte and by bytes above 0x7E, then tries the fixed words, the number matchers and last the
 * timestamp scan. The small scanning helpers share one convention: the caller owns an index, a
 * helper moves or returns it past what it consumed, and a timestamp counts only if the index ends
 * exactly at the end of the text.
 */
#include "tarnwick/yaml/yaml-resolver.hpp"

#include <algorithm>

namespace tarnwick::Resolver {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSign(char c) { return c == '+' || c == '-'; }

// True for an empty text as well. The 0b and 0x branches therefore ask for at least three
// characters first, while the fraction in "1:30." may be empty.
bool allOf(std::string_view text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// Skips digits and underscores from i on.
std::size_t skipDigitRun(std::string_view text, std::size_t i) {
    while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) ++i;
    return i;
}

// Reads one or two digits greedily; none when there is no digit at i.
std::optional<int> readOneOrTwoDigits(std::string_view text, std::size_t& i) {
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    int value = text[i++] - '0';
    if (i < text.size() && isDigit(text[i])) value = value * 10 + (text[i++] - '0');
    return value;
}

// The index must not be past the end, or the unsigned subtraction wraps. A failure halfway leaves
// i moved, so callers give up rather than try another reading from there.
std::optional<int> readExactDigits(std::string_view text, std::size_t& i, std::size_t count) {
    if (text.size() - i < count) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k, ++i) {
        if (!isDigit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A mismatch leaves i alone, which lets callers use this for optional parts such as the fraction
// or "Z".
bool skipChar(std::string_view text, std::size_t& i, char expected) {
    if (i >= text.size() || text[i] != expected) return false;
    ++i;
    return true;
}

}  // namespace

bool matchesNull(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool matchesInt(std::string_view text) {
    if (text.empty()) return false;
    std::string_view body = isSign(text.front()) ? text.substr(1) : text;
    if (body.empty()) return false;
    if (body.size() >= 3 && body.starts_with("0b")) return allOf(body.substr(2), "01_");
    if (body.size() >= 3 && body.starts_with("0x")) return allOf(body.substr(2), "0123456789abcdefABCDEF_");
    // A leading zero admits octal digits only: "0" and "017" match, "08" does not, and neither
    // does "0:30", because the colon tail is tried only after a first digit of 1 to 9.
    if (body.front() == '0') return body.size() == 1 || allOf(body.substr(1), "01234567_");
    if (body.front() >= '1' && body.front() <= '9') {
        std::size_t i = skipDigitRun(body, 1);
        return i == body.size() || matchesSexagesimalTail(body.substr(i), false);
    }
    return false;
}

bool matchesFloat(std::string_view text) {
    if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
    bool signed_ = !text.empty() && isSign(text.front());
    std::string_view body = signed_ ? text.substr(1) : text;
    if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
    if (body.empty()) return false;
    // Only an unsigned text may begin with the point: ".5" goes to the last branch and matches,
    // while "-.5" stops at the digit check.
    if (signed_ || body.front() != '.') {
        if (!isDigit(body.front())) return false;
        std::size_t i = skipDigitRun(body, 1);
        // Without a point there is no exponent form: "1.5e+3" matches here, but "1e+3" falls to
        // the sexagesimal check and fails.
        if (i < body.size() && body[i] == '.') return matchesExponent(body.substr(skipDigitRun(body, i + 1)));
        return matchesSexagesimalTail(body.substr(i), true);
    }
    if (body.size() < 2 || !isDigit(body[1])) return false;
    return matchesExponent(body.substr(skipDigitRun(body, 2)));
}

// No exponent at all counts as a match, so "1." is a float. When present, the sign is required:
// "e+3" passes, "e3" does not.
bool matchesExponent(std::string_view text) {
    if (text.empty()) return true;
    return text.size() >= 3 && (text[0] == 'e' || text[0] == 'E') && isSign(text[1]) &&
           std::all_of(text.begin() + 2, text.end(), isDigit);
}

// Takes groups of a colon and one or two digits, where a two-digit group may not exceed 59. With
// allowFraction the point is mandatory, which keeps the two number kinds apart: "12:30:45" is an
// integer and "12:30.5" a float.
bool matchesSexagesimalTail(std::string_view text, bool allowFraction) {
    std::size_t i = 0;
    int groups = 0;
    while (i < text.size() && text[i] == ':') {
        ++i;
        if (i >= text.size() || !isDigit(text[i])) return false;
        if (i + 1 < text.size() && isDigit(text[i + 1])) {
            if (text[i] > '5') return false;
            i += 2;
        } else {
            i += 1;
        }
        ++groups;
    }
    if (groups == 0) return false;
    if (i == text.size()) return !allowFraction;
    if (!allowFraction || text[i] != '.') return false;
    return allOf(text.substr(i + 1), "0123456789_");
}

std::optional<TimestampParts> timestampParts(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    TimestampParts parts;
    std::size_t i = 0;
    auto year = readExactDigits(text, i, 4);
    if (!year || !skipChar(text, i, '-')) return std::nullopt;
    auto month = readOneOrTwoDigits(text, i);
    if (!month || !skipChar(text, i, '-')) return std::nullopt;
    auto day = readOneOrTwoDigits(text, i);
    if (!day) return std::nullopt;
    parts.year = *year;
    parts.month = *month;
    parts.day = *day;
    // A date alone needs two digits for month and day. Single digits pass only when a time
    // follows, as in "2024-1-5 7:30:00".
    if (i == text.size()) {
        if (text.size() == 10 && text[4] == '-' && text[7] == '-') return parts;
        return std::nullopt;
    }

    if (text[i] == 'T' || text[i] == 't') {
        ++i;
    } else if (text[i] == ' ' || text[i] == '\t') {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    } else {
        return std::nullopt;
    }
    auto hour = readOneOrTwoDigits(text, i);
    if (!hour || !skipChar(text, i, ':')) return std::nullopt;
    auto minute = readExactDigits(text, i, 2);
    if (!minute || !skipChar(text, i, ':')) return std::nullopt;
    auto second = readExactDigits(text, i, 2);
    if (!second) return std::nullopt;
    parts.hour = *hour;
    parts.minute = *minute;
    parts.second = *second;
    if (skipChar(text, i, '.')) {
        std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        // Kept as text so that leading zeros and length survive: ".050" gives "050".
        parts.fractionDigits = std::string(text.substr(start, i - start));
    }
    if (i == text.size()) return parts;

    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (skipChar(text, i, 'Z')) {
        parts.zulu = true;
        return i == text.size() ? std::optional(parts) : std::nullopt;
    }
    // Blanks after the time with no zone behind them end here without a match, as does a
    // lower-case "z".
    if (i >= text.size() || !isSign(text[i])) return std::nullopt;
    parts.tzSign = text[i++];
    auto tzHour = readOneOrTwoDigits(text, i);
    if (!tzHour) return std::nullopt;
    parts.tzHour = *tzHour;
    // "+5", "+05" and "+05:30" are accepted. "+0530" leaves "30" unread, so the final end check
    // rejects it.
    if (skipChar(text, i, ':')) {
        auto tzMinute = readExactDigits(text, i, 2);
        if (!tzMinute) return std::nullopt;
        parts.tzMinute = *tzMinute;
    }
    return i == text.size() ? std::optional(parts) : std::nullopt;
}

// This must stay a superset of the first bytes of all patterns below. A new pattern whose first
// byte is absent here would never be tried.
bool mayStartNonString(char first) {
    // Every pattern starts with one of these: a boolean, a null, a merge or value key, a
    // number or a timestamp.
    constexpr std::string_view firstCharacters = "yYnNtTfFoO~<=!&*+-.0123456789";
    return firstCharacters.find(first) != std::string_view::npos;
}

bool resolvesToNonString(std::string_view text) {
    // Settled before front() is called, which needs at least one byte.
    if (text.empty()) return true;
    if (!mayStartNonString(text.front())) return false;
    // Bytes above 0x7E are U+007F or part of a multi-byte scalar: no pattern matches them.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; })) return false;
    if (std::find(bools.begin(), bools.end(), text) != bools.end()) return true;
    if (matchesNull(text)) return true;
    if (text == "<<" || text == "=" || text == "!" || text == "&" || text == "*") return true;
    if (matchesInt(text) || matchesFloat(text)) return true;
    return timestampParts(text).has_value();
}

}  // namespace tarnwick::Resolver
