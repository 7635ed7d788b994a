#pragma once
// Time in the note store: civil date-times as written in notes (NoteTimestamp), points in
// time (Instant), the conversions between them through a time zone, and the error of
// reading a note (NoteError).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time/time-zone.hpp"
#include "tarnwick/yaml/yaml-parse-error.hpp"
#include "tarnwick/yaml/yaml-resolver.hpp"

namespace tarnwick {

// A point in time: whole seconds since 1970-01-01 00:00:00 UTC, rounded down, plus the
// microsecond (0 to 999999) of that second. A time before 1970 has a negative count.
struct Instant {
    // Seconds from 1970-01-01 to 2001-01-01, the epoch of the other platform's dates.
    static constexpr std::int64_t appleEpochOffset = 978307200;

    std::int64_t seconds = 0;
    std::int64_t microsecond = 0;

    // Splits seconds since 1970; the fraction is rounded to the microsecond, halves to even.
    // None when the value is not finite or its whole part leaves the signed 64-bit range.
    static std::optional<Instant> fromSeconds(double secondsSince1970);
    // Seconds since 2001-01-01; none also when moving to the 1970 epoch leaves the range.
    static std::optional<Instant> fromAppleEpoch(double secondsSince2001);

    double timeIntervalSince1970() const;

    bool operator==(const Instant&) const = default;
};

struct CivilDate {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;

    bool operator==(const CivilDate&) const = default;
};

// A civil date and time as written in a note. No field is range-checked: a month of 13 is
// kept, compared and written back as given. The calendar arithmetic runs on signed 64-bit
// integers and expects fields of real calendars (years within about ten billion).
struct NoteTimestamp {
    std::int64_t year = 0;
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    std::int64_t microsecond = 0;
    // Seconds east of UTC; none for a floating local time, read in the zone a caller gives.
    std::optional<std::int64_t> utcOffsetSeconds;
    // False for a date alone, whose time fields are then 0.
    bool hasTime = true;

    // Reads ISO-8601 text; throws NoteError::badTimestamp carrying the whole text.
    static NoteTimestamp fromISO(std::string_view text);
    // The value of a YAML timestamp the resolver matched.
    static NoteTimestamp fromParts(const Resolver::TimestampParts& parts);
    // The civil time of seconds since 1970 read as UTC, without an offset.
    static NoteTimestamp fromUTC(std::int64_t seconds, std::int64_t microsecond);
    // Wall-clock time of the instant in the zone, with the zone's offset at that instant.
    static NoteTimestamp local(Instant instant, const platform::TimeZone& zone);

    static std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day);
    static CivilDate civilFromDays(std::int64_t days);

    // "2024-03-05T10:30:15.500000+01:00"; the date alone when hasTime is false.
    std::string isoformat(char separator = 'T') const;
    // The instant named; a floating time is placed in the zone (a date alone is midnight).
    Instant instant(const platform::TimeZone& zone) const;
    // The same moment as wall-clock time in the zone, with the zone's offset.
    NoteTimestamp astimezone(const platform::TimeZone& zone) const;

    // By fields, not by the instant named: 10:00+01:00 and 09:00+00:00 differ.
    bool operator==(const NoteTimestamp&) const = default;
};

// The error of reading a note file, one fixed sentence per case.
class NoteError : public std::exception {
public:
    enum class Kind { missingKey, badType, badTimestamp, yaml, noFrontmatter };

    static NoteError missingKey(std::string key);
    static NoteError badType(std::string key, std::string message);
    static NoteError badTimestamp(std::string text);
    static NoteError yaml(YAMLParseError error);
    static NoteError noFrontmatter();

    Kind kind() const { return kind_; }
    // The key of missingKey and badType.
    const std::string& key() const { return key_; }
    // The message of badType, or the text badTimestamp read.
    const std::string& detail() const { return detail_; }
    // The reader's error of the yaml case.
    const std::optional<YAMLParseError>& yamlError() const { return yamlError_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    NoteError(Kind kind, std::string key, std::string detail, std::optional<YAMLParseError> yamlError,
              std::string description);

    Kind kind_;
    std::string key_;
    std::string detail_;
    std::optional<YAMLParseError> yamlError_;
    std::string description_;
};

}  // namespace tarnwick
