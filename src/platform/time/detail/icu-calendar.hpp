#pragma once
// What a Calendar holds, for the date formatters made from it. Included only by the time
// layer's own sources: it brings in ICU.

#include <memory>
#include <mutex>
#include <string>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "platform/time/calendar.hpp"

namespace platform {

struct Calendar::Shared {
    std::string localeName;
    icu::Locale locale;
    std::unique_ptr<icu::TimeZone> zone;
    // ICU calendars keep the instant they were last set to: one user at a time.
    mutable std::mutex lock;
    std::unique_ptr<icu::Calendar> calendar;
};

}  // namespace platform
