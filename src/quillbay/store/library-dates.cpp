/*
 * Parses ISO timestamps into microsecond times and turns times and durations into display text.
 * Both parse functions run a one-pass IsoReader and differ only in how strict they are about the
 * offset. The formatting methods that need a calendar go through made(), which builds the calendar
 * and all formatters once and shares them from then on. Durations and clock readings need no
 * calendar and work on plain seconds.
 */
#include "quillbay/store/library-dates.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "tarnwick/store/note-timestamp.hpp"

namespace quillbay {
namespace {

using Microseconds = std::chrono::microseconds;

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM|±HHMM)" exactly, ranges checked.
class IsoReader {
public:
    explicit IsoReader(std::string_view text) : text_(text) {}

    // Call once per reader: at_ moves forward and is not reset. colonRequired affects the offset
    // alone, so "+0200" passes only when it is false.
    std::optional<LibraryDates::Time> read(bool colonRequired) {
        auto year = digits(4);
        if (!year || !take('-')) return std::nullopt;
        auto month = digits(2);
        if (!month || !take('-')) return std::nullopt;
        auto day = digits(2);
        if (!day || !take('T')) return std::nullopt;
        auto hour = digits(2);
        if (!hour || !take(':')) return std::nullopt;
        auto minute = digits(2);
        if (!minute || !take(':')) return std::nullopt;
        auto second = digits(2);
        if (!second) return std::nullopt;
        std::int64_t micro = 0;
        if (take('.')) {
            std::size_t count = 0;
            for (; at_ < text_.size() && isDigit(text_[at_]); ++at_, ++count) {
                // Digits after the sixth are consumed but dropped, so ".1234567" gives 123456
                // without rounding.
                if (count < 6) micro = micro * 10 + (text_[at_] - '0');
            }
            if (count == 0) return std::nullopt;
            // Scales a short fraction up to microseconds: ".5" reads as 5 with one digit and
            // becomes 500000.
            for (; count < 6; ++count) micro *= 10;
        }
        std::int64_t offset = 0;
        if (!take('Z')) {
            if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) return std::nullopt;
            const int sign = text_[at_++] == '-' ? -1 : 1;
            auto offsetHours = digits(2);
            if (!offsetHours) return std::nullopt;
            // take must come first in this test: it consumes a colon when there is one, even if
            // none is required. Swapped, "+02:00" would fail in the lenient mode because the colon
            // would still be waiting.
            if (!take(':') && colonRequired) return std::nullopt;
            auto offsetMinutes = digits(2);
            if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
            offset = sign * (*offsetHours * 3600 + *offsetMinutes * 60);
        }
        // Anything left over, even a space, makes the whole text invalid.
        if (at_ != text_.size()) return std::nullopt;
        // The month is checked before daysInMonth uses it as an array index. A leap second written
        // as 60 is refused.
        if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
            *second > 59) {
            return std::nullopt;
        }
        const std::int64_t days = tarnwick::NoteTimestamp::daysFromCivil(*year, *month, *day);
        // Local time minus its offset gives UTC: 12:00:00+02:00 is 43200 - 7200 = 36000 seconds
        // into the day, or 10:00.
        const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
        return LibraryDates::Time(Microseconds(seconds * 1000000 + micro));
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static int daysInMonth(std::int64_t year, std::int64_t month) {
        static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : lengths[month - 1];
    }
    // Takes exactly count digits, so a one-digit month fails; at_ moves only on success.
    std::optional<std::int64_t> digits(std::size_t count) {
        if (at_ + count > text_.size()) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[at_ + i];
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at_ += count;
        return value;
    }
    // Advances only on a match, which lets read test for optional characters without losing its
    // place.
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// "<n> <unit>", the unit plural unless n is 1.
std::string part(std::int64_t n, std::string_view unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); }

}  // namespace

// The division by 1e6 relies on Time counting microseconds.
double secondsSince1970(LibraryDates::Time time) { return double(time.time_since_epoch().count()) / 1e6; }

LibraryDates::Time LibraryDates::now() { return std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now()); }

// The formatters use the calendar member, not the moved-from parameter, so the class must declare
// calendar before them: members are initialised in declaration order.
LibraryDates::Made::Made(platform::Calendar made)
    : calendar(std::move(made)),
      month(platform::DateFormatter::withTemplate("MMMM", calendar)),
      monthYear(platform::DateFormatter::withTemplate("MMMM yyyy", calendar)),
      dayMonth(platform::DateFormatter::withTemplate("d MMM", calendar)),
      monthYearShort(platform::DateFormatter::withTemplate("MMM yyyy", calendar)),
      longThisYear(platform::DateFormatter::withTemplate("EEEE d MMMM jm", calendar)),
      longOtherYear(platform::DateFormatter::withTemplate("EEEE d MMMM yyyy jm", calendar)),
      spoken(platform::DateFormatter::withStyles(platform::DateFormatter::Style::mediumStyle,
                                                 platform::DateFormatter::Style::shortStyle, true, calendar)) {}

LibraryDates::LibraryDates(platform::Calendar calendar) : lazy_(std::make_shared<Lazy>()) {
    // Filled straight away, so made() finds it present and does not call makeCalendar, which is
    // empty for this constructor.
    lazy_->made.emplace(std::move(calendar));
}

LibraryDates::LibraryDates(std::function<platform::Calendar()> makeCalendar) : lazy_(std::make_shared<Lazy>()) {
    lazy_->makeCalendar = std::move(makeCalendar);
}

const LibraryDates::Made& LibraryDates::made() const {
    // Threads arriving together wait for one build. If makeCalendar throws, the flag stays unset
    // and the next call tries again.
    std::call_once(lazy_->once, [&] {
        if (!lazy_->made) lazy_->made.emplace(lazy_->makeCalendar());
    });
    return *lazy_->made;
}

const LibraryDates& LibraryDates::current() {
    static const LibraryDates dates([] { return platform::Calendar::current(); });
    return dates;
}

std::optional<LibraryDates::Time> LibraryDates::parse(std::string_view text) { return IsoReader(text).read(false); }

std::optional<LibraryDates::Time> LibraryDates::parseInternetDateTime(std::string_view text) {
    return IsoReader(text).read(true);
}

std::string LibraryDates::relative(Time time, Time now) const {
    return relative(time, now, made().dayMonth, made().monthYearShort);
}

std::string LibraryDates::relative(Time time, Time now, const platform::DateFormatter& dayMonth,
                                   const platform::DateFormatter& monthYear) {
    const double elapsed = std::chrono::duration<double>(now - time).count();
    // A time later than now gives a negative value and also reads "just now".
    if (elapsed < 60) return "just now";
    // The cast drops the remainder, so 119 seconds is "1m ago".
    if (elapsed < 3600) return fmt::format("{}m ago", static_cast<std::int64_t>(elapsed / 60));
    if (elapsed < 86400) return fmt::format("{}h ago", static_cast<std::int64_t>(elapsed / 3600));
    if (elapsed < 604800) return fmt::format("{}d ago", static_cast<std::int64_t>(elapsed / 86400));
    // From seven days on a date is shown. 25920000 seconds is 300 days; below that a day and month
    // cannot recur, so the year is left out.
    return (elapsed < 25920000 ? dayMonth : monthYear).format(secondsSince1970(time));
}

std::string LibraryDates::longDate(Time time, Time now) const {
    const Made& dates = made();
    // Compares calendar years, not elapsed time: on 1 January, a note from the day before gets the
    // form with the year.
    const bool thisYear = dates.calendar.isSameYear(secondsSince1970(time), secondsSince1970(now));
    return (thisYear ? dates.longThisYear : dates.longOtherYear).format(secondsSince1970(time));
}

std::string LibraryDates::spoken(Time time) const { return made().spoken.format(secondsSince1970(time)); }

std::string LibraryDates::monthHeading(Time time, Time now) const {
    const Made& dates = made();
    const bool thisYear = dates.calendar.isSameYear(secondsSince1970(time), secondsSince1970(now));
    return (thisYear ? dates.month : dates.monthYear).format(secondsSince1970(time));
}

std::optional<std::string> LibraryDates::spokenDuration(std::optional<double> seconds) {
    // Written as !(x > 0) so that NaN is refused as well as zero and negative values.
    if (!seconds || !(*seconds > 0) || !std::isfinite(*seconds)) return std::nullopt;
    const double whole = std::round(*seconds);
    // 2 to the power 63 does not fit a signed 64-bit integer, and converting it would be
    // undefined.
    if (whole >= 0x1p63) return std::nullopt;
    const auto s = static_cast<std::int64_t>(whole);
    // The value is already rounded: 59.6 becomes 60 and reads "1 minute", while 0.4 reads "0
    // seconds".
    if (s < 60) return part(s, "second");
    if (s < 3600) {
        std::string words = part(s / 60, "minute");
        if (s % 60 != 0) words += ", " + part(s % 60, "second");
        return words;
    }
    std::string words = part(s / 3600, "hour");
    // From an hour on, seconds are dropped: 3725 gives "1 hour, 2 minutes" and 3659 just "1 hour".
    if (s % 3600 / 60 != 0) words += ", " + part(s % 3600 / 60, "minute");
    return words;
}

std::string LibraryDates::clock(double seconds) {
    // Input that spokenDuration would refuse shows as "0:00" here, so callers always get a string.
    if (!(seconds > 0) || !std::isfinite(seconds) || std::round(seconds) >= 0x1p63) return "0:00";
    const auto s = static_cast<std::int64_t>(std::round(seconds));
    // 65 gives "1:05"; 3725 takes the form below and gives "1:02:05".
    if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

}  // namespace quillbay
