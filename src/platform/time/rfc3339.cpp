/*
 * Parses an internet date-time strictly from left to right, with one position that each helper
 * moves past what it has read, and writes instants back in UTC. Syntax is checked as the text is
 * read, the ranges of date and time before the fraction and offset, and the clock's limits last.
 */
#include "platform/time/rfc3339.hpp"

#include <cstdint>

#include <fmt/chrono.h>

namespace platform {
namespace {

// Reads exactly count ASCII digits at position, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& position, std::size_t count) {
    // Checked before reading, so a text that ends early is refused without an access past its end.
    if (position + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Moved only after all the digits were good; a failed read leaves the position alone.
    position += count;
    return value;
}

bool literal(std::string_view text, std::size_t& position, char expected) {
    if (position >= text.size() || text[position] != expected) return false;
    ++position;
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !literal(text, at, '-')) return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || !literal(text, at, '-')) return std::nullopt;
    const auto day = digits(text, at, 2);
    if (!day || at >= text.size() || (text[at] != 'T' && text[at] != 't')) return std::nullopt;
    ++at;
    const auto hour = digits(text, at, 2);
    if (!hour || !literal(text, at, ':')) return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || !literal(text, at, ':')) return std::nullopt;
    const auto second = digits(text, at, 2);
    if (!second) return std::nullopt;

    // Holds impossible dates too: 30 February is formed here, and its ok() is then false.
    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (60) is allowed and lands on the next minute's first second.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The first digit counts 100,000,000 nanoseconds, so ".25" gives 200,000,000 + 50,000,000.
        // After nine digits the scale is 0, and further ones are read but add nothing.
        std::int64_t scale = 100000000;
        const std::size_t start = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += nanoseconds((text[at] - '0') * scale);
            scale /= 10;
        }
        if (at == start) return std::nullopt;
    }

    seconds offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '+' ? 1 : -1;
        ++at;
        const auto offsetHours = digits(text, at, 2);
        if (!offsetHours || !literal(text, at, ':')) return std::nullopt;
        const auto offsetMinutes = digits(text, at, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        // The sign covers hours and minutes alike: "-05:30" is -19800 seconds. It is subtracted
        // below, so 10:00 at +02:00 becomes 08:00 UTC.
        offset = sign * (hours(*offsetHours) + minutes(*offsetMinutes));
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // Whole seconds hold any four-digit year; the clock's nanoseconds reach only from 1677 to
    // 2262, and an instant outside that is refused rather than wrapped into it.
    const sys_seconds instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
    // The limits are rounded inwards to whole seconds, and the upper one is itself excluded, which
    // leaves room for the fraction added afterwards.
    if (instant < ceil<seconds>(system_clock::time_point::min()) || instant >= floor<seconds>(system_clock::time_point::max()))
        return std::nullopt;
    return time_point_cast<system_clock::duration>(instant) + duration_cast<system_clock::duration>(fraction);
}

std::string formatRFC3339UTC(std::chrono::system_clock::time_point time) {
    // Floor goes back in time before 1970 too: half a second before the epoch is written
    // 1969-12-31T23:59:59Z.
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace platform
