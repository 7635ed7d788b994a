/*
 * Checks how library times are parsed and then worded as relative texts, headings, long dates,
 * spoken dates and durations. Most tests parse fixed UTC times with at() and format them through a
 * LibraryDates built for a named locale and zone, passing "now" in wherever the method takes it.
 * Parsing is compared with the date command, and the environment test sets the variables that the
 * current calendar is read from. One test has threads race for the first use of a calendar that is
 * made on demand.
 */
#include "quillbay/store/library-dates.hpp"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using Time = LibraryDates::Time;

// A mistyped literal throws with its text, so it shows up as a bad test time and not as a wrong
// date.
Time at(std::string_view iso) {
    auto time = LibraryDates::parse(iso);
    if (!time) throw std::runtime_error("not a time: " + std::string(iso));
    return *time;
}

// A negative count gives a later time: -5 yields a time five seconds after the one passed in.
Time secondsBefore(Time time, double seconds) {
    return time - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
}

// The zone must be one the system knows, because the lookup's result is dereferenced at once.
LibraryDates datesIn(std::string_view locale, std::string_view zone) {
    return LibraryDates(platform::Calendar(locale, *platform::TimeZone::named(zone)));
}

TEST(LibraryDates, ParsesISOTimesWithAZoneAsGnuDateDoes) {
    const std::vector<std::string> valid = {
        "2025-03-01T10:00:00Z",         "2025-03-01T10:00:00.250Z",      "2025-03-01T10:00:00-04:00",
        "2025-03-01T10:00:00+0530",     "2024-02-29T23:59:59.999999+14:00", "1969-12-31T23:59:59Z",
        "0001-01-01T00:00:00Z",         "2025-03-01T10:00:00.1234567890Z",
    };
    for (const auto& text : valid) {
        SCOPED_TRACE(text);
        auto parsed = LibraryDates::parse(text);
        ASSERT_TRUE(parsed);
        auto oracle = testsupport::runCommand({"date", "-u", "-d", text, "+%s.%6N"});
        ASSERT_EQ(oracle.status, 0) << oracle.error;
        const double expected = std::stod(oracle.output);
        // The tolerance grows with the distance from 1970, because a double has less precision
        // left for fractions there. For year 1, about -6.2e10 s, it is some 63 microseconds; for
        // 2025 it is under 3.
        EXPECT_NEAR(secondsSince1970(*parsed), expected, std::abs(expected) * 1e-15 + 1e-6);
    }
    // Most entries differ from a valid time in one respect, such as a missing zone, a lower-case
    // t, 29 February in a common year, hour 24 or a point without digits.
    const std::vector<std::string> invalid = {
        "2025-03-01T10:00:00",  "2025-03-01",          "2025-03-01t10:00:00Z", "2025-03-01 10:00:00Z",
        "2025-13-01T10:00:00Z", "2025-02-29T10:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T10:00Z",
        "2025-03-01T10:00:00.Z", "2025-03-01T10:00:00+5", "25-03-01T10:00:00Z",  " 2025-03-01T10:00:00Z",
        "2025-03-01T10:00:00Zz", "",
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(LibraryDates::parse(text), std::nullopt);
    }
    EXPECT_TRUE(LibraryDates::parseInternetDateTime("2025-03-01T10:00:00-04:00"));
    // This parser is the stricter one: it wants a colon in the offset, while parse accepts +0530
    // above.
    EXPECT_FALSE(LibraryDates::parseInternetDateTime("2025-03-01T10:00:00-0400"));
}

TEST(LibraryDates, RelativeTextsInThreeLocales) {
    const Time now = at("2025-03-10T12:00:00Z");
    struct Case {
        double secondsAgo;
        std::string enUS, enGB, deDE;
    };
    // The cases sit on both sides of the limits. Units are cut, not rounded, so 86399 s is 23h and
    // 604799 s is 6d. At 604800 s, seven days, the text becomes a day and month; at 25920000 s,
    // 300 days, it becomes a month and year.
    const std::vector<Case> cases = {
        {59, "just now", "just now", "just now"},
        {-5, "just now", "just now", "just now"},
        {60, "1m ago", "1m ago", "1m ago"},
        {86399, "23h ago", "23h ago", "23h ago"},
        {604799, "6d ago", "6d ago", "6d ago"},
        {604800, "Mar 3", "3 Mar", "3. März"},
        {25919999, "May 14", "14 May", "14. Mai"},
        {25920000, "May 2024", "May 2024", "Mai 2024"},
    };
    const LibraryDates us = datesIn("en_US", "UTC"), gb = datesIn("en_GB", "UTC"), de = datesIn("de_DE", "UTC");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        const Time time = secondsBefore(now, c.secondsAgo);
        EXPECT_EQ(us.relative(time, now), c.enUS);
        EXPECT_EQ(gb.relative(time, now), c.enGB);
        EXPECT_EQ(de.relative(time, now), c.deDE);
    }
}

TEST(LibraryDates, HeadingsLongAndSpokenDatesFollowTheLocaleAndZone) {
    const Time now = at("2025-03-10T12:00:00Z");
    const LibraryDates us = datesIn("en_US", "America/New_York"), de = datesIn("de_DE", "Europe/Berlin");
    EXPECT_EQ(us.monthHeading(at("2025-01-15T12:00:00Z"), now), "January");
    EXPECT_EQ(us.monthHeading(at("2024-12-15T12:00:00Z"), now), "December 2024");
    EXPECT_EQ(de.monthHeading(at("2025-01-15T12:00:00Z"), now), "Januar");
    EXPECT_EQ(de.monthHeading(at("2024-12-15T12:00:00Z"), now), "Dezember 2024");
    // The first hour of the year in Berlin is still the old year in New York.
    EXPECT_EQ(us.monthHeading(at("2024-12-31T23:30:00Z"), at("2025-01-02T12:00:00Z")), "December 2024");
    // 23:30 UTC is 00:30 on 1 January in Berlin, so the year matches that of "now" and is left
    // out. In New York it is 18:30 on 31 December.
    EXPECT_EQ(de.monthHeading(at("2024-12-31T23:30:00Z"), at("2025-01-02T12:00:00Z")), "Januar");

    // Only parts are looked for, so the punctuation between them is left open. 15:05 UTC is 10:05
    // in New York, as daylight time had not begun on 7 March, and the year is absent because it is
    // the current one.
    const std::string thisYear = us.longDate(at("2025-03-07T15:05:00Z"), now);
    EXPECT_NE(thisYear.find("Friday"), std::string::npos) << thisYear;
    EXPECT_NE(thisYear.find("March 7"), std::string::npos) << thisYear;
    EXPECT_NE(thisYear.find("10:05"), std::string::npos) << thisYear;
    EXPECT_EQ(thisYear.find("2025"), std::string::npos) << thisYear;
    const std::string otherYear = de.longDate(at("2024-03-07T15:05:00Z"), now);
    EXPECT_NE(otherYear.find("Donnerstag"), std::string::npos) << otherYear;
    EXPECT_NE(otherYear.find("2024"), std::string::npos) << otherYear;
    EXPECT_NE(otherYear.find("16:05"), std::string::npos) << otherYear;

    // Relative day names compare with the clock, so today is the real today.
    EXPECT_TRUE(us.spoken(LibraryDates::now()).starts_with("today, ")) << us.spoken(LibraryDates::now());
    EXPECT_TRUE(de.spoken(LibraryDates::now()).starts_with("heute, ")) << de.spoken(LibraryDates::now());
    // The character before AM is a narrow no-break space, so an ordinary space would not match.
    EXPECT_EQ(us.spoken(at("2024-03-07T15:05:00Z")), "Mar 7, 2024, 10:05\u202fAM");
}

TEST(LibraryDates, TheUsersLocaleAndZoneComeFromTheEnvironment) {
    // LC_ALL and LC_TIME take precedence over LANG, so both are unset; otherwise the settings of
    // the machine running the test could decide the locale.
    testsupport::ScopedEnvironmentVariable all("LC_ALL", std::nullopt), time("LC_TIME", std::nullopt);
    testsupport::ScopedEnvironmentVariable lang("LANG", "de_DE.UTF-8"), zone("TZ", "Asia/Tokyo");
    EXPECT_EQ(platform::Calendar::currentLocaleName(), "de_DE");
    const LibraryDates dates(platform::Calendar::current());
    EXPECT_EQ(dates.calendar().firstWeekday(), 2);  // Monday
    // 2025-02-28 20:00 UTC is already March in Tokyo.
    EXPECT_EQ(dates.monthHeading(at("2025-02-28T20:00:00Z"), at("2025-03-10T12:00:00Z")), "März");
    // The locale name is read from the environment at each call, so changing LANG within the same
    // test takes effect at once.
    testsupport::ScopedEnvironmentVariable posix("LANG", "C");
    EXPECT_EQ(platform::Calendar::currentLocaleName(), "en_US_POSIX");
}

// Dates made from a calendar maker make it on the first text or calendar asked for, once
// however many threads ask at once, and write what dates made with that calendar write.
TEST(LibraryDates, MadeOnFirstUseMakeTheirCalendarOnceAndDateAsDatesMadeWithIt) {
    std::atomic<int> made{0};
    const LibraryDates later([&] {
        ++made;
        return platform::Calendar("de_DE", *platform::TimeZone::named("Europe/Berlin"));
    });
    const LibraryDates now = datesIn("de_DE", "Europe/Berlin");
    // Constructing the object must not call the maker; the count is checked before any text is
    // asked for.
    EXPECT_EQ(made, 0);

    const Time today = at("2025-03-10T12:00:00Z");
    // The times take different paths: 30 seconds ago, nine days ago, a moment whose year differs
    // between UTC and Berlin, and one more than 300 days back.
    const std::vector<Time> times = {at("2025-03-10T11:59:30Z"), at("2025-03-01T08:00:00Z"), at("2024-12-31T23:30:00Z"),
                                     at("2023-06-15T10:00:00Z")};
    // The threads wait on this flag so that they reach the first use close together; started one
    // by one, the first might finish before the others begin.
    std::atomic<bool> go{false};
    std::vector<std::vector<std::string>> written(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < written.size(); ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (Time time : times) {
                // Odd threads begin with longDate and even ones with relative, so two different
                // methods compete to make the calendar. Each thread appends only to its own list
                // and the outer vector keeps its size, so no lock is needed.
                written[t].push_back(t % 2 ? later.longDate(time, today) : later.relative(time, today));
                written[t].push_back(later.monthHeading(time, today));
                written[t].push_back(later.spoken(time));
            }
        });
    }
    go = true;
    // All threads are joined before the count and the lists are read, so nothing is still being
    // written.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made, 1);
    for (std::size_t t = 0; t < written.size(); ++t) {
        std::vector<std::string> expected;
        for (Time time : times) {
            expected.push_back(t % 2 ? now.longDate(time, today) : now.relative(time, today));
            expected.push_back(now.monthHeading(time, today));
            expected.push_back(now.spoken(time));
        }
        EXPECT_EQ(written[t], expected) << "thread " << t;
    }
    EXPECT_EQ(later.calendar().firstWeekday(), now.calendar().firstWeekday());

    // Copies share what was made.
    std::atomic<int> madeForCopies{0};
    const LibraryDates original([&] {
        ++madeForCopies;
        return platform::Calendar("en_US", *platform::TimeZone::named("UTC"));
    });
    // The copy is taken before a calendar exists, so a count of 1 after both are prepared shows
    // that they share the pending work as well as its result.
    const LibraryDates copy = original;
    copy.prepare();
    original.prepare();
    EXPECT_EQ(copy.monthHeading(times[3], today), "June 2023");
    EXPECT_EQ(madeForCopies, 1);
}

TEST(LibraryDates, DurationsInWordsAndAsAClock) {
    struct Spoken {
        std::optional<double> seconds;
        std::optional<std::string> words;
    };
    // Only finite lengths above zero get words, which is why 0.4 gives "0 seconds" but 0.0 gives
    // none. 252.4 becomes 252, or 4 × 60 + 12. From an hour up the seconds are dropped, so 3630 is
    // just "1 hour".
    const std::vector<Spoken> spoken = {
        {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-1.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {0.4, "0 seconds"}, {1, "1 second"}, {45, "45 seconds"}, {60, "1 minute"}, {61, "1 minute, 1 second"},
        {252.4, "4 minutes, 12 seconds"}, {3630, "1 hour"}, {3660, "1 hour, 1 minute"}, {7260, "2 hours, 1 minute"},
        {1e300, std::nullopt},
    };
    for (const auto& c : spoken) {
        SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "none");
        EXPECT_EQ(LibraryDates::spokenDuration(c.seconds), c.words);
    }
    struct Clock {
        double seconds;
        std::string text;
    };
    // Seconds are rounded before they are split: 59.5 becomes 60 and reads 1:00, while 3599.4
    // stays at 59:59. 3723 is 3600 + 2 × 60 + 3, hence 1:02:03. Negative, non-finite and huge
    // values read 0:00, where spokenDuration gives nothing.
    const std::vector<Clock> clocks = {
        {0, "0:00"},   {-1, "0:00"},      {std::nan(""), "0:00"},   {std::numeric_limits<double>::infinity(), "0:00"},
        {59.5, "1:00"}, {245, "4:05"}, {3599.4, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {1e300, "0:00"},
    };
    for (const auto& c : clocks) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(LibraryDates::clock(c.seconds), c.text);
    }
}

}  // namespace
}  // namespace quillbay
