/*
 * Builds ICU date formats from a template, a pattern or styles, and writes instants with them. The
 * three factories differ in how they make the format, then hand it to one helper that owns it from
 * there and gives it the calendar and zone of the Calendar passed in. Copies of a DateFormatter
 * share that format, so formatting and reading the pattern both take its lock. A failure to make a
 * format surfaces as an exception from the factory, not later while formatting.
 */
#include "platform/time/date-formatter.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include "platform/time/detail/icu-calendar.hpp"

namespace platform {

struct DateFormatter::Shared {
    // ICU formatters keep a calendar they set while formatting: one user at a time.
    std::mutex lock;
    std::unique_ptr<icu::DateFormat> format;
};

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::DateFormat::EStyle icuStyle(DateFormatter::Style style) {
    switch (style) {
        case DateFormatter::Style::none: return icu::DateFormat::kNone;
        case DateFormatter::Style::shortStyle: return icu::DateFormat::kShort;
        case DateFormatter::Style::mediumStyle: return icu::DateFormat::kMedium;
        case DateFormatter::Style::longStyle: return icu::DateFormat::kLong;
        case DateFormatter::Style::fullStyle: return icu::DateFormat::kFull;
    }
    // Reached just by a value outside the enumeration.
    return icu::DateFormat::kNone;
}

// Puts the calendar's zone and calendar kind into a formatter of its locale.
std::shared_ptr<DateFormatter::Shared> adopt(icu::DateFormat* made, const Calendar& calendar, std::string_view what) {
    // Null is how a failed creation arrives here, from withPattern or from ICU's own style
    // factory.
    if (made == nullptr) throw std::runtime_error("ICU could not make a date format for " + std::string(what));
    auto shared = std::make_shared<DateFormatter::Shared>();
    shared->format.reset(made);
    // Another thread may be setting this calendar to an instant, so it is locked while the format
    // copies it.
    std::lock_guard guard(calendar.shared().lock);
    shared->format->setCalendar(*calendar.shared().calendar);
    shared->format->setTimeZone(*calendar.shared().zone);
    return shared;
}

// A pattern generator reads the locale's whole pattern data as it is made, which costs
// more than the formats it picks: one per locale serves every template asked of it.
icu::UnicodeString bestPattern(const icu::Locale& locale, std::string_view fieldTemplate, const std::string& localeName) {
    // Held while the generator is used as well as while it is made, since all callers with the
    // same locale share it.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<icu::DateTimePatternGenerator>> generators;
    std::lock_guard guard(lock);
    // Adds an empty entry for a new locale; if creation then throws, the entry stays empty and the
    // next call tries again.
    auto& generator = generators[locale.getName()];
    UErrorCode status = U_ZERO_ERROR;
    if (!generator) {
        generator.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) {
            generator.reset();
            throw std::runtime_error("ICU has no date patterns for " + localeName);
        }
    }
    icu::UnicodeString pattern = generator->getBestPattern(unicode(fieldTemplate), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no pattern for " + std::string(fieldTemplate));
    return pattern;
}

}  // namespace

DateFormatter DateFormatter::withTemplate(std::string_view fieldTemplate, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale& locale = calendar.shared().locale;
    const icu::UnicodeString pattern = bestPattern(locale, fieldTemplate, calendar.localeName());
    return DateFormatter(adopt(new icu::SimpleDateFormat(pattern, locale, status), calendar, fieldTemplate));
}

DateFormatter DateFormatter::withPattern(std::string_view pattern, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    auto* made = new icu::SimpleDateFormat(unicode(pattern), calendar.shared().locale, status);
    // Freed here because the helper is given null in its place and throws with the pattern's text.
    if (U_FAILURE(status)) {
        delete made;
        made = nullptr;
    }
    return DateFormatter(adopt(made, calendar, pattern));
}

DateFormatter DateFormatter::withStyles(Style date, Style time, bool relative, const Calendar& calendar) {
    auto dateStyle = icuStyle(date);
    // The flag is a bit added to a real style, kShort 3 becoming 131; kNone is -1, with every bit
    // set already, and cannot carry it.
    if (relative && date != Style::none) dateStyle = static_cast<icu::DateFormat::EStyle>(dateStyle | icu::DateFormat::kRelative);
    return DateFormatter(adopt(icu::DateFormat::createDateTimeInstance(dateStyle, icuStyle(time), calendar.shared().locale),
                               calendar, "the date and time styles"));
}

std::string DateFormatter::format(double seconds) const {
    std::lock_guard guard(shared_->lock);
    icu::UnicodeString text;
    // ICU instants are milliseconds since 1970.
    shared_->format->format(seconds * 1000.0, text);
    return utf8(text);
}

std::string DateFormatter::pattern() const {
    std::lock_guard guard(shared_->lock);
    icu::UnicodeString pattern;
    // Only a SimpleDateFormat can give its pattern; for another kind of format the text stays
    // empty.
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(shared_->format.get())) simple->toPattern(pattern);
    return utf8(pattern);
}

}  // namespace platform
