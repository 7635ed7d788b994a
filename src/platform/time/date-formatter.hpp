#pragma once
// Dates written for people in a calendar's locale and zone: from a template of fields that
// the locale turns into its own best pattern ("MMMM yyyy" becomes "März 2025" in de_DE),
// from a fixed pattern, or from the locale's date and time styles, optionally saying today
// and yesterday in words. Safe to share between threads.

#include <memory>
#include <string>
#include <string_view>

#include "platform/time/calendar.hpp"

namespace platform {

class DateFormatter {
public:
    enum class Style { none, shortStyle, mediumStyle, longStyle, fullStyle };

    static DateFormatter withTemplate(std::string_view fieldTemplate, const Calendar& calendar);
    static DateFormatter withPattern(std::string_view pattern, const Calendar& calendar);
    // relative: the date of today, yesterday or tomorrow (by the clock, when formatting) in words.
    static DateFormatter withStyles(Style date, Style time, bool relative, const Calendar& calendar);

    // An instant as seconds since 1970-01-01 00:00 UTC.
    std::string format(double seconds) const;
    // The pattern the locale chose.
    std::string pattern() const;

    struct Shared;

private:
    explicit DateFormatter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
