/*
 * Reads, converts and prints the times at which notes were captured, and builds the errors a note
 * can raise. Text comes in through fromISO, or already split into parts through fromParts, and
 * yields calendar fields with an optional offset. instant turns the fields into seconds since 1970
 * and local turns such a count back into fields; daysFromCivil and civilFromDays do the calendar
 * work and are inverses of each other. Negative counts are rounded down, so times before 1970 keep
 * a non-negative second of day and microsecond.
 */
#include "tarnwick/store/note-timestamp.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"

namespace tarnwick {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Division by a positive divisor rounded towards negative infinity, and its non-negative
// remainder, without overflow at the ends of the range.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0); }
// With 86400, -1 gives quotient -1 and remainder 86399: the last second of the day before.
std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a % b < 0 ? a % b + b : a % b; }

// secondOfDay must lie in 0 to 86399; 45296 gives 12:34:56. The result has no offset until the
// caller sets one.
NoteTimestamp civilTime(std::int64_t days, std::int64_t secondOfDay, std::int64_t microsecond) {
    CivilDate date = NoteTimestamp::civilFromDays(days);
    return NoteTimestamp{date.year, date.month, date.day, secondOfDay / 3600, secondOfDay / 60 % 60,
                         secondOfDay % 60, microsecond, std::nullopt, true};
}

// The ISO-8601 reader walks user-perceived characters, so a digit carrying a combining
// mark is no digit.
class IsoCursor {
public:
    explicit IsoCursor(std::string_view text) : characters_(platform::graphemeClusters(text)) {}

    bool atEnd() const { return index_ == characters_.size(); }
    bool nextIs(std::string_view character) const { return !atEnd() && characters_[index_] == character; }
    bool nextIsDigit() const { return !atEnd() && isDigit(characters_[index_]); }
    // Does not check for the end, so a character must be known to be left; digits subtracts index_
    // from the size unsigned and relies on it not passing the end.
    void skip() { ++index_; }
    bool skipIf(std::string_view character) {
        if (!nextIs(character)) return false;
        ++index_;
        return true;
    }
    // Takes exactly count digits. A failure part-way leaves the cursor moved; parseIso gives up at
    // that point and does not go back.
    std::optional<std::int64_t> digits(std::size_t count) {
        if (characters_.size() - index_ < count) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t k = 0; k < count; ++k, ++index_) {
            if (!isDigit(characters_[index_])) return std::nullopt;
            value = value * 10 + (characters_[index_][0] - '0');
        }
        return value;
    }
    // Kept as text because leading zeros matter in a fraction: "05" is 50000 microseconds.
    std::string digitRun() {
        std::string run;
        while (nextIsDigit()) run += characters_[index_++];
        return run;
    }

private:
    static bool isDigit(std::string_view character) {
        return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
    }

    std::vector<std::string_view> characters_;
    std::size_t index_ = 0;
};

// The first six fraction digits, padded on the right; later digits are dropped, not rounded.
std::int64_t microsecondOfFraction(std::string_view digits) {
    // No fraction counts as zero; "5" gives 500000 and "1234569" gives 123456.
    if (digits.empty()) return 0;
    std::string six(digits.substr(0, 6));
    six.resize(6, '0');
    return std::stoll(six);
}

std::optional<NoteTimestamp> parseIso(std::string_view text) {
    IsoCursor cursor(text);
    NoteTimestamp result;
    auto year = cursor.digits(4);
    if (!year || !cursor.skipIf("-")) return std::nullopt;
    auto month = cursor.digits(2);
    if (!month || !cursor.skipIf("-")) return std::nullopt;
    auto day = cursor.digits(2);
    if (!day) return std::nullopt;
    result.year = *year;
    result.month = *month;
    result.day = *day;
    if (cursor.atEnd()) return result;

    cursor.skip();  // the date-time separator, whatever character it is
    auto hour = cursor.digits(2);
    if (!hour) return std::nullopt;
    result.hour = *hour;
    // Minutes need a colon, so "T1330" stops here and is refused below, while "T13" alone is
    // complete.
    if (cursor.skipIf(":")) {
        auto minute = cursor.digits(2);
        if (!minute) return std::nullopt;
        result.minute = *minute;
        if (cursor.skipIf(":")) {
            auto second = cursor.digits(2);
            if (!second) return std::nullopt;
            result.second = *second;
            if (cursor.skipIf(".")) {
                std::string fraction = cursor.digitRun();
                if (fraction.empty()) return std::nullopt;
                result.microsecond = microsecondOfFraction(fraction);
            }
        }
    }
    if (cursor.atEnd()) return result;

    if (cursor.skipIf("Z") || cursor.skipIf("z")) {
        if (!cursor.atEnd()) return std::nullopt;
        result.utcOffsetSeconds = 0;
        return result;
    }
    // The sign is kept aside and applied to the whole sum at the end: "-03:30" is -(10800 + 1800)
    // = -12600. Colons are optional, so "-0330" gives the same.
    bool negative = cursor.nextIs("-");
    if (!negative && !cursor.nextIs("+")) return std::nullopt;
    cursor.skip();
    auto hours = cursor.digits(2);
    if (!hours) return std::nullopt;
    std::int64_t offset = *hours * 3600;
    cursor.skipIf(":");
    if (cursor.nextIsDigit()) {
        auto minutes = cursor.digits(2);
        if (!minutes) return std::nullopt;
        offset += *minutes * 60;
    }
    cursor.skipIf(":");
    if (cursor.nextIsDigit()) {
        auto seconds = cursor.digits(2);
        if (!seconds) return std::nullopt;
        offset += *seconds;
    }
    if (!cursor.atEnd()) return std::nullopt;
    result.utcOffsetSeconds = negative ? -offset : offset;
    return result;
}

}  // namespace

// Keeps microsecond within 0 to 999999 by moving a whole second when needed: 1.9999999 rounds up
// to second 2 and 0, and -0.25 becomes second -1 and 750000.
std::optional<Instant> Instant::fromSeconds(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970)) return std::nullopt;
    double whole = std::trunc(secondsSince1970);
    // -2^63 is representable; 2^63 is the first whole double past the range.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
    auto seconds = static_cast<std::int64_t>(whole);
    // x - trunc(x) is exact; nearbyint rounds halves to even in the default rounding mode.
    auto fraction = static_cast<std::int64_t>(std::nearbyint((secondsSince1970 - whole) * 1000000.0));
    // A fraction exists only below 2^52, so stepping the seconds cannot overflow.
    if (fraction >= 1000000) return Instant{seconds + 1, fraction - 1000000};
    if (fraction < 0) return Instant{seconds - 1, fraction + 1000000};
    return Instant{seconds, fraction};
}

std::optional<Instant> Instant::fromAppleEpoch(double secondsSince2001) {
    auto instant = fromSeconds(secondsSince2001);
    // The epochs are joined in whole seconds, which leaves the microsecond as it was; a sum past
    // 64 bits gives no instant.
    if (!instant || __builtin_add_overflow(instant->seconds, appleEpochOffset, &instant->seconds)) return std::nullopt;
    return instant;
}

// Near 1.7 billion seconds neighbouring doubles lie about 0.24 microseconds apart, so the
// microsecond survives; far larger counts lose it.
double Instant::timeIntervalSince1970() const {
    return static_cast<double>(seconds) + static_cast<double>(microsecond) / 1000000.0;
}

NoteTimestamp NoteTimestamp::fromISO(std::string_view text) {
    auto result = parseIso(text);
    if (!result) throw NoteError::badTimestamp(std::string(text));
    return *result;
}

// A missing hour marks a date without a time; the hour then becomes 0 and hasTime is false.
NoteTimestamp NoteTimestamp::fromParts(const Resolver::TimestampParts& parts) {
    NoteTimestamp result{parts.year, parts.month, parts.day, parts.hour.value_or(0), parts.minute, parts.second,
                         microsecondOfFraction(parts.fractionDigits), std::nullopt, parts.hour.has_value()};
    if (parts.zulu) {
        result.utcOffsetSeconds = 0;
    } else if (parts.tzSign) {
        std::int64_t offset = std::int64_t{parts.tzHour} * 3600 + std::int64_t{parts.tzMinute} * 60;
        result.utcOffsetSeconds = *parts.tzSign == '-' ? -offset : offset;
    }
    return result;
}

NoteTimestamp NoteTimestamp::fromUTC(std::int64_t seconds, std::int64_t microsecond) {
    return civilTime(floorDiv(seconds, secondsPerDay), floorMod(seconds, secondsPerDay), microsecond);
}

NoteTimestamp NoteTimestamp::local(Instant instant, const platform::TimeZone& zone) {
    std::int64_t offset = zone.offsetAt(instant.seconds);
    // Day and second of day are shifted apart, so an instant near the end of the range
    // plus the offset does not overflow.
    std::int64_t shifted = floorMod(instant.seconds, secondsPerDay) + offset;
    std::int64_t days = floorDiv(instant.seconds, secondsPerDay) + floorDiv(shifted, secondsPerDay);
    // Second 84600 (23:30) with an offset of 3600 shifts to 88200, which is one day later at
    // second 1800, or 00:30.
    NoteTimestamp result = civilTime(days, floorMod(shifted, secondsPerDay), instant.microsecond);
    result.utcOffsetSeconds = offset;
    return result;
}

// Counts years from March, so that a leap day falls at the end of its year, in eras of 400 years
// or 146097 days. 2024-03-05 is era 5, year 24, day 4 of the year, so day 8770 of the era, and
// 730485 + 8770 - 719468 = 19787 days after 1970-01-01.
std::int64_t NoteTimestamp::daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t y = month <= 2 ? year - 1 : year;
    std::int64_t era = floorDiv(y, 400);
    std::int64_t yearOfEra = y - era * 400;
    std::int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
    std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

CivilDate NoteTimestamp::civilFromDays(std::int64_t days) {
    std::int64_t shifted = days + 719468;
    std::int64_t era = floorDiv(shifted, 146097);
    std::int64_t dayOfEra = shifted - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year. The last term is 1 only on
    // the era's last day, 146096, where the quotient would otherwise reach 400 instead of 399.
    std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    return CivilDate{yearOfEra + era * 400 + (month <= 2), month, day};
}

namespace {

// Appends value as {:0<width>} formats it. Sorting a store's notes formats every one of
// them, so the common non-negative fields skip the format string.
void appendPadded(std::string& out, std::int64_t value, int width) {
    // The width includes the sign: -5 in width 4 gives -005.
    if (value < 0) {
        out += fmt::format("{:0{}}", value, width);
        return;
    }
    char digits[20];
    int count = 0;
    // Digits come out last first and are appended in reverse. The test on count writes one digit
    // for 0, and 20 places hold the 19 digits of the largest value.
    for (auto rest = static_cast<std::uint64_t>(value); count == 0 || rest > 0; rest /= 10) digits[count++] = char('0' + rest % 10);
    if (count < width) out.append(std::size_t(width - count), '0');
    while (count > 0) out += digits[--count];
}

}  // namespace

std::string NoteTimestamp::isoformat(char separator) const {
    std::string out;
    out.reserve(32);
    appendPadded(out, year, 4);
    out += '-';
    appendPadded(out, month, 2);
    out += '-';
    appendPadded(out, day, 2);
    if (!hasTime) return out;
    out += separator;
    appendPadded(out, hour, 2);
    out += ':';
    appendPadded(out, minute, 2);
    out += ':';
    appendPadded(out, second, 2);
    if (microsecond != 0) {
        out += '.';
        appendPadded(out, microsecond, 6);
    }
    if (utcOffsetSeconds) {
        std::int64_t offset = *utcOffsetSeconds;
        // Negated as unsigned, because the smallest 64-bit value has no positive counterpart. An
        // offset of -12600 gives 12600, printed as -03:30.
        std::uint64_t a = offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
        out += offset < 0 ? '-' : '+';
        appendPadded(out, static_cast<std::int64_t>(a / 3600), 2);
        out += ':';
        appendPadded(out, static_cast<std::int64_t>(a / 60 - (a / 3600) * 60), 2);
        if (a % 60 != 0) {
            out += ':';
            appendPadded(out, static_cast<std::int64_t>(a % 60), 2);
        }
    }
    return out;
}

Instant NoteTimestamp::instant(const platform::TimeZone& zone) const {
    std::int64_t wall = daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second;
    if (utcOffsetSeconds) return Instant{wall - *utcOffsetSeconds, microsecond};
    // The second look-up settles wall-clock times near a change of the zone's offset.
    std::int64_t first = zone.offsetAt(wall);
    // The first look-up treats the wall clock as UTC. If the offset rises from 3600 to 7200 at
    // second 1000000, wall time 1002000 first finds 7200; 1002000 - 7200 = 994800 then finds 3600,
    // giving 998400, which lies before the change and so fits that offset.
    std::int64_t second = zone.offsetAt(wall - first);
    return Instant{wall - second, microsecond};
}

// The moment stays the same; a time without an offset is first read as the zone's own.
NoteTimestamp NoteTimestamp::astimezone(const platform::TimeZone& zone) const { return local(instant(zone), zone); }

NoteError::NoteError(Kind kind, std::string key, std::string detail, std::optional<YAMLParseError> yamlError,
                     std::string description)
    : kind_(kind), key_(std::move(key)), detail_(std::move(detail)), yamlError_(std::move(yamlError)),
      description_(std::move(description)) {}

NoteError NoteError::missingKey(std::string key) {
    // Built first, because the key is moved away in the next statement; the other factories that
    // take arguments keep the same order.
    std::string description = "frontmatter is missing '" + key + "'";
    return NoteError(Kind::missingKey, std::move(key), {}, std::nullopt, std::move(description));
}

NoteError NoteError::badType(std::string key, std::string message) {
    std::string description = key + " " + message;
    return NoteError(Kind::badType, std::move(key), std::move(message), std::nullopt, std::move(description));
}

NoteError NoteError::badTimestamp(std::string text) {
    std::string description = "captured is not an ISO-8601 timestamp: '" + text + "'";
    return NoteError(Kind::badTimestamp, {}, std::move(text), std::nullopt, std::move(description));
}

NoteError NoteError::yaml(YAMLParseError error) {
    std::string description = error.description();
    return NoteError(Kind::yaml, {}, {}, std::move(error), std::move(description));
}

NoteError NoteError::noFrontmatter() {
    return NoteError(Kind::noFrontmatter, {}, {}, std::nullopt, "note has no YAML frontmatter");
}

}  // namespace tarnwick
