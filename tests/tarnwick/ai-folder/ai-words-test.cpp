/*
 * Checks the phrases built by AIWords::recorded and AIWords::length against fixed wording. Most
 * recorded cases go from ISO text through capturedAt into a NoteTimestamp, and then into words. A
 * second test compares the weekday arithmetic with the system's date command, so the expected text
 * there does not come from this project.
 */
#include "tarnwick/ai-folder/ai-words.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

// The timestamp of ISO text; a date alone has no time, as a YAML date in a note reads.
NoteTimestamp capturedAt(const std::string& iso) {
    NoteTimestamp captured = NoteTimestamp::fromISO(iso);
    // Clearing hasTime is what drops the " at 9:05 AM" part from the words; without it a bare date
    // would risk being spelled with a time nobody recorded.
    if (iso.find('T') == std::string::npos) captured.hasTime = false;
    return captured;
}

TEST(AIWords, RecordedSpellsTheStoredCivilTime) {
    struct Case {
        std::string iso;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"2026-03-05T09:05:00", "Thursday, March 5, 2026 at 9:05 AM"},
        {"2026-03-05", "Thursday, March 5, 2026"},
        {"2026-03-05T00:00:59+05:00", "Thursday, March 5, 2026 at 12:00 AM"},  // no zone conversion
        {"2026-03-05T12:30:00-08:00", "Thursday, March 5, 2026 at 12:30 PM"},
        {"2026-03-05T23:59:00", "Thursday, March 5, 2026 at 11:59 PM"},
        {"1970-01-01T13:07:00Z", "Thursday, January 1, 1970 at 1:07 PM"},
        {"1969-12-31", "Wednesday, December 31, 1969"},
        {"2000-02-29T10:10:00", "Tuesday, February 29, 2000 at 10:10 AM"},
        {"0001-01-01", "Monday, January 1, 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        EXPECT_EQ(AIWords::recorded(capturedAt(c.iso)), c.words);
    }
    NoteTimestamp odd = NoteTimestamp::fromISO("2026-03-05T09:05:00");
    // Month 13 has no name, so an empty string stands between the comma and the day, giving the
    // double space in ",  5, 2026". The check covers only the ending and leaves the weekday open.
    odd.month = 13;
    EXPECT_TRUE(AIWords::recorded(odd).ends_with(",  5, 2026 at 9:05 AM")) << AIWords::recorded(odd);
}

TEST(AIWords, WeekdaysAgreeWithGnuDate) {
    const std::vector<std::string> dates = {"1900-03-01", "1969-07-20", "1999-12-31", "2024-02-29", "2038-01-19", "2400-12-31"};
    for (const auto& date : dates) {
        SCOPED_TRACE(date);
        // The -d text and the unpadded %-d are GNU forms. The command ends its output with a
        // newline, hence the one added below.
        auto result = testsupport::runCommand({"date", "-u", "-d", date, "+%A, %B %-d, %Y"});
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(AIWords::recorded(capturedAt(date)) + "\n", result.output);
    }
}

TEST(AIWords, LengthInWholeUnits) {
    struct Case {
        std::optional<double> seconds;
        std::optional<std::string> words;
    };
    // Under ten minutes the length rounds to whole seconds, from there to whole minutes, halves
    // going up: 629 s is 10.48 minutes and gives 10, 630 s is 10.5 and gives 11. Rounding comes
    // before the split into hours, so 3570 s (59.5 minutes) becomes "1 hour", not "60 minutes". A
    // positive length never falls below "1 second", while zero, negative and non-finite lengths
    // give no words.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {-3.0, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::nan(""), std::nullopt},
        {0.2, "1 second"},
        {1.5, "2 seconds"},
        {59.4, "59 seconds"},
        {59.5, "1 minute"},
        {61, "1 minute 1 second"},
        {120, "2 minutes"},
        {599, "9 minutes 59 seconds"},
        {599.5, "10 minutes"},
        {630, "11 minutes"},
        {629, "10 minutes"},
        {3570, "1 hour"},
        {3630, "1 hour 1 minute"},
        {7200, "2 hours"},
        {7290, "2 hours 2 minutes"},
        {1e12, "277777777 hours 47 minutes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "none");
        EXPECT_EQ(AIWords::length(c.seconds), c.words);
    }
}

}  // namespace
}  // namespace tarnwick
