/*
 * Builds the date and length phrases that prompts quote. Names come from fixed English tables, so
 * the words do not change with the system's locale. The two functions share no state and do not
 * call each other; both pick the coarsest wording that still fits.
 */
#include "tarnwick/ai-folder/ai-words.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::AIWords {
namespace {

constexpr const char* weekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

// "<n> <unit>", the unit plural unless n is exactly 1.
std::string counted(double n, std::string_view unit) { return fmt::format("{:.0f} {}{}", n, unit, n == 1 ? "" : "s"); }

}  // namespace

std::string recorded(const NoteTimestamp& captured) {
    // Day 0 plus 4 is index 4, Thursday. A date five days earlier gives -1, since % keeps the
    // sign, and the next line turns that into 6, Saturday.
    std::int64_t weekday = (NoteTimestamp::daysFromCivil(captured.year, captured.month, captured.day) + 4) % 7;
    if (weekday < 0) weekday += 7;  // 1970-01-01 was a Thursday
    const char* month = captured.month >= 1 && captured.month <= 12 ? months[captured.month - 1] : "";
    std::string words = fmt::format("{}, {} {}, {}", weekdays[weekday], month, captured.day, captured.year);
    if (!captured.hasTime) return words;
    // Hours 0 and 12 both leave 0 here and are shown as 12; 13 becomes 1 PM.
    std::int64_t hour = captured.hour % 12;
    if (hour == 0) hour = 12;
    return words + fmt::format(" at {}:{:02} {}", hour, captured.minute, captured.hour < 12 ? "AM" : "PM");
}

std::optional<std::string> length(std::optional<double> seconds) {
    // The finite test comes before the rounding, so NaN and infinity never reach the arithmetic
    // below.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
    // Whole numbers in doubles, so that no finite length overflows; std::round takes
    // halves away from zero.
    const double whole = std::max(1.0, std::round(*seconds));
    if (whole < 60) return counted(whole, "second");
    if (whole < 600) {
        std::string words = counted(std::floor(whole / 60), "minute");
        if (std::fmod(whole, 60) != 0) words += " " + counted(std::fmod(whole, 60), "second");
        return words;
    }
    // From ten minutes on the seconds are rounded away: 630 s is 10.5 and reads "11 minutes".
    // Rounding comes before the hour test, so 3599 s gives 60 and reads "1 hour", not "60
    // minutes".
    const double minutes = std::round(whole / 60);
    if (minutes < 60) return counted(minutes, "minute");
    std::string words = counted(std::floor(minutes / 60), "hour");
    if (std::fmod(minutes, 60) != 0) words += " " + counted(std::fmod(minutes, 60), "minute");
    return words;
}

}  // namespace tarnwick::AIWords
