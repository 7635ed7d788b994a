/*
 * RFC 3339 texts are parsed into clock instants and compared with what Python's datetime makes of
 * the same texts. Python runs once per test: the texts go in one per line, and its answers, in
 * microseconds since 1970, are read back in the same order. Texts of the wrong form and instants
 * the clock cannot hold must give an empty optional.
 */
#include "platform/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"

namespace platform {
namespace {

TEST(RFC3339, ReadsInstantsAsPythonDoesAndRefusesOtherTexts) {
    const std::vector<std::string> accepted = {
        "1970-01-01T00:00:00Z",         "2025-01-31T10:00:00Z",          "2025-01-31t10:00:00z",
        "2025-01-31T10:00:00+02:00",    "2025-01-31T10:00:00-07:30",     "2024-02-29T23:59:59.25Z",
        "1999-12-31T23:59:59.123456+00:00", "2100-03-01T00:00:00-23:59",
    };
    std::string input;
    for (const auto& text : accepted) input += text + "\n";
    // Python's reader takes neither lower-case letters nor a "Z" before 3.11, so it reads them upper-cased
    // with +00:00, and gives whole microseconds.
    const char* oracle =
        "import sys, datetime\n"
        "for line in sys.stdin:\n"
        "    text = line.strip().upper().replace('Z', '+00:00')\n"
        "    moment = datetime.datetime.fromisoformat(text)\n"
        "    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
        "    print((delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds)\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input);
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream expected(result.output);
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        long long microseconds = 0;
        // One answer is taken per text; a missing or unreadable number stops the test here.
        ASSERT_TRUE(expected >> microseconds);
        const auto parsed = parseRFC3339(text);
        ASSERT_TRUE(parsed);
        // The offset is taken off to reach UTC: 10:00:00+02:00 is 08:00:00Z. No text has more than
        // six fraction digits, so the cast to microseconds loses nothing.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(parsed->time_since_epoch()).count(), microseconds);
    }

    // These include 29 February in a common year, hour 24, minute 60, a point with no digits after
    // it, and offsets without a colon or with hour 24. A missing offset, a space in place of the
    // T, and anything before or after the text are refused too.
    for (const char* text : {"", "2025-01-31", "2025-01-31T10:00:00", "2025-01-31 10:00:00Z", "2025-02-29T10:00:00Z",
                             "2025-13-01T10:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T10:60:00Z", "2025-01-31T10:00:00.Z",
                             "2025-01-31T10:00:00+0200", "2025-01-31T10:00:00+24:00", "2025-1-31T10:00:00Z",
                             "2025-01-31T10:00:00Z ", "+2025-01-31T10:00:00Z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseRFC3339(text).has_value());
    }
}

// The clock counts nanoseconds since 1970 in 64 bits. Inside its range an instant reads as
// Python reads it; outside, it is refused, never wrapped round into another year.
TEST(RFC3339, RefusesInstantsOutsideTheClocksRange) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The 64-bit range ends a little after 1677-09-21T00:12:43Z and 2262-04-11T23:47:16Z, so
    // 00:12:44 fits and 00:12:43 does not. The offset counts before the range is judged:
    // 23:47:15-02:00 looks early enough but is 01:47:15Z on the next day. If it wrapped, the year
    // 4048 would come out near 1710.
    const std::vector<Case> cases = {
        {"1678-01-01T00:00:00Z", true},         {"2262-04-10T23:59:59.5Z", true},
        {"1677-09-21T00:12:44Z", true},         {"2262-04-11T23:47:15-02:00", false},
        {"1677-09-21T00:12:43Z", false},        {"2262-04-12T00:00:00Z", false},
        {"4048-06-01T00:00:00Z", false},        {"9999-12-31T23:59:59+23:59", false},
        {"0001-01-01T00:00:00Z", false},        {"1600-02-29T12:00:00Z", false},
    };
    std::string input;
    for (const auto& c : cases)
        if (c.accepted) input += c.text + "\n";
    const char* oracle =
        "import sys, datetime\n"
        "for line in sys.stdin:\n"
        "    moment = datetime.datetime.fromisoformat(line.strip().replace('Z', '+00:00'))\n"
        "    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
        "    print((delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds)\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input);
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream expected(result.output);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseRFC3339(c.text);
        ASSERT_EQ(parsed.has_value(), c.accepted);
        // Python was sent only the accepted texts, so a refused one must be skipped before an
        // answer is read, or all later answers would be one off.
        if (!c.accepted) continue;
        long long microseconds = 0;
        ASSERT_TRUE(expected >> microseconds);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(parsed->time_since_epoch()).count(), microseconds);
    }
}

}  // namespace
}  // namespace platform
