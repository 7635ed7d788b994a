/*
 * Answers date questions by setting one ICU calendar to an instant and reading its fields back.
 * The constructor settles locale, zone and calendar into a state that copies of a Calendar share,
 * and throws when ICU can make no calendar. Setting an instant changes that state, so methods that
 * touch the calendar hold its lock, and the comparisons work on field values copied out under it.
 */
#include "platform/time/calendar.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <unicode/simpletz.h>

#include "platform/time/detail/icu-calendar.hpp"
#include "platform/unicode/number-format.hpp"

namespace platform {
namespace {

// The zone for ICU: by its identifier when ICU knows it, else fixed at its offset now (a
// fixed zone, or a POSIX rule only the C library reads).
std::unique_ptr<icu::TimeZone> icuZoneOf(const TimeZone& zone) {
    const std::string identifier = zone.identifier();
    std::unique_ptr<icu::TimeZone> named(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(identifier)));
    // ICU answers an identifier it does not know with its unknown zone, not with null, so a null
    // check alone would let that zone through as if it were GMT.
    if (named && *named != icu::TimeZone::getUnknown()) return named;
    const auto offset = zone.offsetAt(static_cast<std::int64_t>(std::time(nullptr)));
    // ICU counts offsets in milliseconds: 3600 seconds become 3600000.
    return std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(offset * 1000), icu::UnicodeString::fromUTF8(identifier));
}

int field(const icu::Calendar& calendar, UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    int value = calendar.get(which, status);
    return U_FAILURE(status) ? 0 : value;
}

}  // namespace

Calendar::Calendar(std::string_view locale, const TimeZone& zone) {
    auto shared = std::make_shared<Shared>();
    shared->localeName = locale.empty() ? currentLocaleName() : std::string(locale);
    shared->locale = icu::Locale::createCanonical(shared->localeName.c_str());
    shared->zone = icuZoneOf(zone);
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone it is given, hence the clone; the original stays
    // for the formatters.
    shared->calendar.reset(icu::Calendar::createInstance(shared->zone->clone(), shared->locale, status));
    if (U_FAILURE(status) || !shared->calendar) throw std::runtime_error("ICU has no calendar for " + shared->localeName);
    shared_ = std::move(shared);
}

Calendar Calendar::current() { return Calendar(currentLocaleName(), TimeZone::current()); }

std::string Calendar::currentLocaleName() { return localeNameFromEnvironment("LC_TIME"); }

Calendar::Fields Calendar::fields(double seconds) const {
    std::lock_guard guard(shared_->lock);
    // The state is const, but a unique_ptr does not pass that on, so the calendar behind it can
    // still be set.
    icu::Calendar& calendar = *shared_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(seconds * 1000.0, status);
    Fields fields;
    fields.year = field(calendar, UCAL_EXTENDED_YEAR);
    // ICU counts months from 0, so January reads 0 and becomes 1.
    fields.month = field(calendar, UCAL_MONTH) + 1;
    fields.day = field(calendar, UCAL_DATE);
    fields.hour = field(calendar, UCAL_HOUR_OF_DAY);
    fields.minute = field(calendar, UCAL_MINUTE);
    fields.second = field(calendar, UCAL_SECOND);
    fields.weekday = field(calendar, UCAL_DAY_OF_WEEK);
    fields.yearForWeekOfYear = field(calendar, UCAL_YEAR_WOY);
    fields.weekOfYear = field(calendar, UCAL_WEEK_OF_YEAR);
    return fields;
}

std::optional<double> Calendar::addingDays(double seconds, int days) const {
    std::lock_guard guard(shared_->lock);
    icu::Calendar& calendar = *shared_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(seconds * 1000.0, status);
    // Moves the calendar date, not a count of 24 hours: over a spring clock change one day is 23
    // hours.
    calendar.add(UCAL_DATE, days, status);
    const UDate moved = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return moved / 1000.0;
}

bool Calendar::isSameDay(double a, double b) const {
    // Each call takes the lock for itself; holding it here as well would deadlock.
    const Fields first = fields(a), second = fields(b);
    return first.year == second.year && first.month == second.month && first.day == second.day;
}

bool Calendar::isSameWeek(double a, double b) const {
    const Fields first = fields(a), second = fields(b);
    // Needs the week's own year: by ISO rules 30 December 2024 and 2 January 2025 are both in week
    // 1 of 2025.
    return first.yearForWeekOfYear == second.yearForWeekOfYear && first.weekOfYear == second.weekOfYear;
}

bool Calendar::isSameYear(double a, double b) const { return fields(a).year == fields(b).year; }

int Calendar::firstWeekday() const {
    std::lock_guard guard(shared_->lock);
    UErrorCode status = U_ZERO_ERROR;
    return static_cast<int>(shared_->calendar->getFirstDayOfWeek(status));
}

const std::string& Calendar::localeName() const { return shared_->localeName; }

}  // namespace platform
