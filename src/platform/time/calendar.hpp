#pragma once
// The calendar of a locale in a time zone, for the questions a screen asks of dates: the
// civil fields of an instant, whether two instants share a day, a week or a year, and the
// instant a day earlier. The locale decides the calendar's first weekday and week rules.
// Instants are seconds since 1970-01-01 00:00 UTC. Safe to share between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/time-zone.hpp"

namespace platform {

class Calendar {
public:
    // An ICU locale name ("en_US", "de_DE"); empty for the user's own.
    Calendar(std::string_view locale, const TimeZone& zone);
    // The user's locale as LC_ALL, LC_TIME or LANG name it now, in TimeZone::current().
    static Calendar current();
    // The user's locale name, read from the environment on each call: "en_GB" for
    // LANG=en_GB.UTF-8, "en_US_POSIX" for C, POSIX or nothing set.
    static std::string currentLocaleName();

    struct Fields {
        std::int64_t year = 0;
        int month = 0;  // 1 to 12
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int weekday = 0;  // 1 Sunday to 7 Saturday
        std::int64_t yearForWeekOfYear = 0;
        int weekOfYear = 0;
        bool operator==(const Fields&) const = default;
    };

    Fields fields(double seconds) const;
    // The same wall-clock time days later (earlier when negative); none when the calendar
    // cannot form it.
    std::optional<double> addingDays(double seconds, int days) const;
    bool isSameDay(double a, double b) const;
    // The same week of the year by the locale's rule (first weekday, minimal days).
    bool isSameWeek(double a, double b) const;
    bool isSameYear(double a, double b) const;
    // 1 Sunday, 2 Monday ...
    int firstWeekday() const;

    const std::string& localeName() const;

    struct Shared;
    const Shared& shared() const { return *shared_; }

private:
    std::shared_ptr<const Shared> shared_;
};

}  // namespace platform
