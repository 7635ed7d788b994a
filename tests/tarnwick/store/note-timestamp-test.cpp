/*
 * Checks a calendar time with an optional offset and an instant counted in seconds and
 * microseconds. Text, resolver parts and seconds go in, and the tests follow them out as ISO text,
 * as instants in a time zone, or as a refusal. A timestamp without an offset is floating and needs
 * a zone before it names an instant. The printing helpers at the top make failed comparisons
 * readable.
 */
#include "tarnwick/store/note-timestamp.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace tarnwick {

// GoogleTest finds PrintTo by the namespace of its argument, so these stand in tarnwick itself and
// not in the unnamed namespace below.
static void PrintTo(const Instant& instant, std::ostream* out) {
    *out << "Instant{" << instant.seconds << ", " << instant.microsecond << "}";
}
static void PrintTo(const NoteTimestamp& timestamp, std::ostream* out) {
    *out << timestamp.isoformat('T') << (timestamp.hasTime ? "" : " (date alone)");
}

namespace {

constexpr std::int64_t hour = 3600;

// An omitted offset makes a floating time, and given ones count seconds east of UTC. hasTime is
// set even when no hour is passed, so at(2024, 3, 5) is midnight and not a date alone.
NoteTimestamp at(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h = 0, std::int64_t mi = 0,
                 std::int64_t s = 0, std::int64_t us = 0, std::optional<std::int64_t> offset = std::nullopt) {
    return NoteTimestamp{y, mo, d, h, mi, s, us, offset, true};
}

TEST(NoteTimestamp, ReadsIsoTextAndWritesItBack) {
    struct Case {
        std::string text;
        NoteTimestamp value;
        std::string written;  // isoformat with "T"
    };
    // A fraction is padded or cut to six digits: .5 gives 500000 microseconds, and .1234567 gives
    // 123456, without rounding. The offset +0530 is 5 * 3600 + 1800 = 19800 seconds, and -08 needs
    // no minutes.
    const Case cases[] = {
        {"2024-03-05", at(2024, 3, 5), "2024-03-05T00:00:00"},
        {"2024-03-05T10", at(2024, 3, 5, 10), "2024-03-05T10:00:00"},
        {"2024-03-05 10:30", at(2024, 3, 5, 10, 30), "2024-03-05T10:30:00"},
        {"2024-03-05T10:30:15.5Z", at(2024, 3, 5, 10, 30, 15, 500000, 0), "2024-03-05T10:30:15.500000+00:00"},
        {"2024-03-05T10:30:15.1234567Z", at(2024, 3, 5, 10, 30, 15, 123456, 0), "2024-03-05T10:30:15.123456+00:00"},
        {"2024-03-05T10:30:15+0530", at(2024, 3, 5, 10, 30, 15, 0, 5 * hour + 1800), "2024-03-05T10:30:15+05:30"},
        {"2024-03-05T10-08", at(2024, 3, 5, 10, 0, 0, 0, -8 * hour), "2024-03-05T10:00:00-08:00"},
        {"2024-03-05T10:30:15+05:30:15", at(2024, 3, 5, 10, 30, 15, 0, 5 * hour + 1815), "2024-03-05T10:30:15+05:30:15"},
        {"2024-03-05 10:00:00-00:00", at(2024, 3, 5, 10, 0, 0, 0, 0), "2024-03-05T10:00:00+00:00"},
        {"2024-03-05t10:00:00z", at(2024, 3, 5, 10, 0, 0, 0, 0), "2024-03-05T10:00:00+00:00"},
        {"2024-03-05T10+01:", at(2024, 3, 5, 10, 0, 0, 0, hour), "2024-03-05T10:00:00+01:00"},
        {"2024-03-05T10+01:00:", at(2024, 3, 5, 10, 0, 0, 0, hour), "2024-03-05T10:00:00+01:00"},
        // Any single character separates date and time, a two-code-point one included.
        {"2024-03-05\xC3\xA9" "10", at(2024, 3, 5, 10), "2024-03-05T10:00:00"},
        {"2024-03-05e\xCC\x81" "10", at(2024, 3, 5, 10), "2024-03-05T10:00:00"},
        // Nothing is range-checked.
        {"2024-13-45T25:61:61", at(2024, 13, 45, 25, 61, 61), "2024-13-45T25:61:61"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const NoteTimestamp value = NoteTimestamp::fromISO(c.text);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(value.isoformat('T'), c.written);
    }
}

TEST(NoteTimestamp, RefusesOtherTextWithTheWholeTextInTheError) {
    // Among the reasons: a fraction lacks seconds before it or digits after it, a T has no hour,
    // an offset has a single digit or a space before it.
    const std::string refused[] = {
        "2024-3-05", "2024-03-05T", "2024-03-05T10:30.5", "2024-03-05T10:30:15.Z", "2024-03-05T10:30:15Zx",
        "24-03-05", "", "2024-03-05T10:30:15+1", "2024-03-05T10:30:15 +01:00", "2024-03-05T10:30:15+01:00x",
        "2024/03/05", "2024-03-05T1a",
        // Digits of other scripts, and digits carrying a combining mark, are no digits.
        "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-03-05", "2024-03-0" "5\xCC\x81",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        try {
            NoteTimestamp::fromISO(text);
            ADD_FAILURE() << "accepted";
        } catch (const NoteError& error) {
            EXPECT_EQ(error.kind(), NoteError::Kind::badTimestamp);
            EXPECT_EQ(error.detail(), text);
            EXPECT_EQ(error.description(), "captured is not an ISO-8601 timestamp: '" + text + "'");
        }
    }
}

TEST(NoteTimestamp, WritesOffsetsFractionsAndDatesAlone) {
    struct Case {
        NoteTimestamp value;
        char separator;
        std::string text;
    };
    NoteTimestamp dateAlone{2024, 3, 5, 0, 0, 0, 0, std::nullopt, false};
    // The sign is taken off before the offset is split, so -1 second writes -00:00:01. Seconds of
    // the offset appear when they are not zero. The year is padded to four places with the sign
    // counted in, which gives -001.
    const Case cases[] = {
        {at(2024, 3, 5, 10, 0, 0, 0, -1), 'T', "2024-03-05T10:00:00-00:00:01"},
        {at(2024, 3, 5, 10, 0, 0, 0, 5 * hour + 30 * 60 + 15), 'T', "2024-03-05T10:00:00+05:30:15"},
        {at(2024, 3, 5, 10, 0, 0, 0, -(9 * hour + 30 * 60)), ' ', "2024-03-05 10:00:00-09:30"},
        {at(2024, 3, 5, 10, 0, 0, 1200), ' ', "2024-03-05 10:00:00.001200"},
        {at(-1, 1, 1), 'T', "-001-01-01T00:00:00"},
        {at(7, 1, 1), 'T', "0007-01-01T00:00:00"},
        {at(123456, 12, 31, 23, 59, 59, 999999), 'T', "123456-12-31T23:59:59.999999"},
        {dateAlone, 'T', "2024-03-05"},
        {dateAlone, ' ', "2024-03-05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.isoformat(c.separator), c.text);
    }
}

TEST(NoteTimestamp, ConvertsBetweenCivilDaysAndUtc) {
    EXPECT_EQ(NoteTimestamp::civilFromDays(0), (CivilDate{1970, 1, 1}));
    // 30 years of 365 days and 7 leap days reach 2000-01-01 at 10957; January and that year's
    // 29-day February add 60.
    EXPECT_EQ(NoteTimestamp::daysFromCivil(2000, 3, 1), 11017);
    // Seconds before the epoch round down to the day, so -1 falls on the last second of 1969.
    EXPECT_EQ(NoteTimestamp::fromUTC(-1, 0), at(1969, 12, 31, 23, 59, 59));
    EXPECT_EQ(NoteTimestamp::fromUTC(951782400 + 86399, 7), at(2000, 2, 29, 23, 59, 59, 7));
    // Every day of four centuries around the epoch survives the round trip, leap days included.
    for (std::int64_t days = -146097 * 2; days <= 146097 * 2; ++days) {
        // 146097 days make up a 400-year Gregorian cycle, after which the leap-year pattern
        // repeats.
        const CivilDate date = NoteTimestamp::civilFromDays(days);
        ASSERT_EQ(NoteTimestamp::daysFromCivil(date.year, date.month, date.day), days);
    }
    // The ends of the range of seconds do not overflow.
    const auto minimum = std::numeric_limits<std::int64_t>::min();
    const auto maximum = std::numeric_limits<std::int64_t>::max();
    // 2^63 leaves 8 when divided by 60, so the minimum lies 8 seconds before a full minute, at
    // second 52.
    EXPECT_EQ(NoteTimestamp::fromUTC(minimum, 0).second, 52);
    EXPECT_EQ(NoteTimestamp::fromUTC(maximum, 0).second, 7);
    // Adding the 14 hours to the seconds directly would overflow, so the offset must be applied
    // some other way.
    EXPECT_EQ(NoteTimestamp::local(Instant{maximum, 0}, platform::TimeZone::fixed(14 * hour)).second, 7);
}

TEST(NoteTimestamp, PlacesFloatingTimesInZonesWithDaylightSaving) {
    auto newYork = platform::TimeZone::named("America/New_York");
    auto berlin = platform::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(newYork && berlin);
    struct Case {
        const platform::TimeZone* zone;
        NoteTimestamp floating;
        std::int64_t seconds;  // the instant named
    };
    // New York's spring change falls at 07:00 UTC, 1710054000. The skipped 02:30 read at -4 hours
    // is 06:30 UTC, before the change, and so shows as 01:30. Berlin's falls at 01:00 UTC; 02:30
    // read at +1 hour is 01:30 UTC, after the change, and shows as 03:30.
    const Case cases[] = {
        {&*newYork, at(2024, 1, 15, 12), 1705338000},         // standard time
        {&*newYork, at(2024, 7, 15, 12), 1721059200},         // daylight time
        {&*newYork, at(2024, 3, 10, 1, 59, 59), 1710053999},  // the second before the jump
        {&*newYork, at(2024, 3, 10, 3), 1710054000},          // the first second after it
        // West of UTC the two look-ups settle before the change, east of it after.
        {&*newYork, at(2024, 3, 10, 2, 30), 1710052200},   // skipped: 01:30 standard time
        {&*newYork, at(2024, 11, 3, 1, 30), 1730611800},   // repeated: the first, daylight-time one
        {&*berlin, at(2024, 3, 31, 2, 30), 1711848600},    // skipped: 03:30 summer time
        {&*berlin, at(2024, 10, 27, 2, 30), 1729992600},   // repeated: the second, standard-time one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.floating.isoformat(' ') + " in " + c.zone->identifier());
        EXPECT_EQ(c.floating.instant(*c.zone), (Instant{c.seconds, 0}));
    }

    // An offset given in the text wins over the zone.
    EXPECT_EQ(at(2024, 3, 10, 2, 30, 0, 5, hour).instant(*newYork), (Instant{1710034200, 5}));
    // One second of real time separates this instant from the next one checked, while the wall
    // clock differs between 03:00:00 and 01:59:59 and the offset between -4 and -5 hours.
    EXPECT_EQ(NoteTimestamp::local(Instant{1710054000, 250}, *newYork), at(2024, 3, 10, 3, 0, 0, 250, -4 * hour));
    EXPECT_EQ(NoteTimestamp::local(Instant{1710053999, 0}, *newYork), at(2024, 3, 10, 1, 59, 59, 0, -5 * hour));
    EXPECT_EQ(at(2024, 7, 1, 12, 0, 0, 0, 0).astimezone(*berlin), at(2024, 7, 1, 14, 0, 0, 0, 2 * hour));
    // A floating time keeps its wall clock and gains the zone's offset; the time above, with an
    // offset of its own, is moved instead.
    EXPECT_EQ(at(2024, 1, 1, 12).astimezone(*berlin), at(2024, 1, 1, 12, 0, 0, 0, hour));
    // A date alone counts as midnight.
    NoteTimestamp dateAlone{2024, 7, 1, 0, 0, 0, 0, std::nullopt, false};
    // Midnight at +2 hours is 22:00 UTC on the day before.
    EXPECT_EQ(dateAlone.instant(*berlin), (Instant{1719784800, 0}));
}

TEST(Instant, SplitsSecondsAndRefusesWhatHasNoPlaceInTheRange) {
    struct Case {
        double seconds;
        std::optional<Instant> instant;
    };
    const double big = 9223372036854775808.0;  // 2^63
    // Seconds are rounded down first, so the microseconds stay from 0 to 999999: -0.25 is -1 plus
    // 750000. A fraction that rounds up to a whole second carries, as 1.9999996 becomes 2. -2^63
    // fits the integer exactly, whereas 2^63 is one past its maximum.
    const Case cases[] = {
        {1.9999996, Instant{2, 0}},
        {-0.25, Instant{-1, 750000}},
        {-0.9999996, Instant{-1, 0}},
        {0.0000005, Instant{0, 0}},  // a half rounds to even
        {0.0000015, Instant{0, 2}},
        {1710054000.5, Instant{1710054000, 500000}},
        {-big, Instant{std::numeric_limits<std::int64_t>::min(), 0}},
        {big, std::nullopt},
        {-big * 2, std::nullopt},
        {1e300, std::nullopt},
        {INFINITY, std::nullopt},
        {-INFINITY, std::nullopt},
        {NAN, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Instant::fromSeconds(c.seconds), c.instant);
    }
    EXPECT_DOUBLE_EQ((Instant{-1, 750000}).timeIntervalSince1970(), -0.25);

    EXPECT_EQ(Instant::fromAppleEpoch(0.5), (Instant{978307200, 500000}));
    // 978307200 seconds separate 1970-01-01 from 2001-01-01, where the Apple epoch begins.
    EXPECT_EQ(Instant::fromAppleEpoch(-978307200.0), (Instant{0, 0}));
    EXPECT_EQ(Instant::fromAppleEpoch(big - 4096), std::nullopt);  // in range until the offset is added
    EXPECT_EQ(Instant::fromAppleEpoch(NAN), std::nullopt);
}

TEST(NoteTimestamp, TakesTheResolversTimestampParts) {
    Resolver::TimestampParts parts;
    parts.year = 2024;
    parts.month = 1;
    parts.day = 5;
    // Without an hour the parts make a date alone, unlike the ISO text of a date, which reads as
    // midnight.
    EXPECT_EQ(NoteTimestamp::fromParts(parts), (NoteTimestamp{2024, 1, 5, 0, 0, 0, 0, std::nullopt, false}));

    parts.hour = 9;
    parts.minute = 30;
    parts.second = 15;
    parts.fractionDigits = "1234567";
    parts.tzSign = '-';
    parts.tzHour = 2;
    parts.tzMinute = 30;
    // The sign covers hours and minutes together: -(7200 + 1800) = -9000 seconds.
    EXPECT_EQ(NoteTimestamp::fromParts(parts), at(2024, 1, 5, 9, 30, 15, 123456, -(2 * hour + 1800)));
    parts.fractionDigits = "5";
    parts.zulu = true;
    // The -02:30 parts are still set, so an offset of 0 shows that zulu takes precedence.
    EXPECT_EQ(NoteTimestamp::fromParts(parts), at(2024, 1, 5, 9, 30, 15, 500000, 0));
}

}  // namespace
}  // namespace tarnwick
