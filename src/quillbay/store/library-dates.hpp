#pragma once
// The library's date and duration texts: ISO 8601 times read, and times written relative
// to now, as dated headings, in long and spoken form, and durations in words and as a
// player clock. Texts for people follow the locale and zone of one calendar, with its
// formatters made once; current() is the user's, made on first use.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/calendar.hpp"
#include "platform/time/date-formatter.hpp"

namespace quillbay {

class LibraryDates {
public:
    // Microseconds reach every year an ISO text can write; nanoseconds would not.
    using Time = std::chrono::sys_time<std::chrono::microseconds>;
    static Time now();

    explicit LibraryDates(platform::Calendar calendar);
    // The calendar made by makeCalendar, and the formatters with it, when a text or the
    // calendar is first asked for (by whichever thread, once): a program that dates nothing
    // reads none of the locale's date data.
    explicit LibraryDates(std::function<platform::Calendar()> makeCalendar);
    // The user's locale and zone at first use, kept for the life of the process.
    static const LibraryDates& current();
    // Makes the calendar and the formatters now, where they are not made yet.
    void prepare() const { made(); }

    // "2025-03-01T10:00:00Z", "...T10:00:00.250-04:00", "...T10:00:00+0530": a full date, "T",
    // a full time with optional fraction, then "Z" or an offset. Without a zone, no time.
    static std::optional<Time> parse(std::string_view text);
    // The same with the offset's colon required, as internet date-times write it.
    static std::optional<Time> parseInternetDateTime(std::string_view text);

    // "just now", "5m ago", "3h ago", "6d ago", then the day and month, or beyond 300 days
    // the month and year, in the locale's order.
    std::string relative(Time time, Time now) const;
    // The same with the two formatters of older times given.
    static std::string relative(Time time, Time now, const platform::DateFormatter& dayMonth,
                                const platform::DateFormatter& monthYear);
    // Weekday, day, month (the year only when it is not now's) and time of day.
    std::string longDate(Time time, Time now) const;
    // The medium date (today and yesterday in words) and the short time.
    std::string spoken(Time time) const;
    // The month's name, with the year when it is not now's year.
    std::string monthHeading(Time time, Time now) const;
    // "1 minute, 5 seconds", "2 hours, 1 minute"; none for no value, one not above 0 or
    // not finite.
    static std::optional<std::string> spokenDuration(std::optional<double> seconds);
    // "4:05" below an hour, else "1:02:03"; "0:00" for anything not a positive finite number.
    static std::string clock(double seconds);

    const platform::Calendar& calendar() const { return made().calendar; }

private:
    struct Made {
        explicit Made(platform::Calendar calendar);
        platform::Calendar calendar;
        platform::DateFormatter month;
        platform::DateFormatter monthYear;
        platform::DateFormatter dayMonth;
        platform::DateFormatter monthYearShort;
        platform::DateFormatter longThisYear;
        platform::DateFormatter longOtherYear;
        platform::DateFormatter spoken;
    };
    struct Lazy {
        std::once_flag once;
        std::function<platform::Calendar()> makeCalendar;
        std::optional<Made> made;
    };
    const Made& made() const;

    // Shared by copies, which date alike.
    std::shared_ptr<Lazy> lazy_;
};

// Seconds since 1970 of a time, as the calendar layer takes them.
double secondsSince1970(LibraryDates::Time time);

}  // namespace quillbay
