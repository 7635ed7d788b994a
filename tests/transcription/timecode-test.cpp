/*
 * Checks the conversion between seconds and clock text in both directions, with one table for
 * formatting and one for parsing. The tables concentrate on the limits: values that are not
 * finite, text that is nearly valid, and numbers at the edge of 64 bits.
 */
#include "transcription/timecode.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace transcription {
namespace {

TEST(Timecode, FormatsAndParses) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are cut, not rounded, and hours appear from 3600 s on: 36125 is 10 * 3600 + 2 * 60
    // + 5.
    const Case formats[] = {
        {0, "0:00"}, {59.9, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3599.999, "59:59"}, {3600, "1:00:00"},
        {36125, "10:02:05"}, {-4, "0:00"}, {NAN, "0:00"}, {INFINITY, "0:00"}, {-INFINITY, "0:00"},
        {1e300, "2562047788015215:13:04"},  // clamped to 9223372036854774784 s, the largest double below 2^63
    };
    for (const Case& c : formats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Timecode::format(c.seconds), c.text);
    }
    struct Parse {
        const char* text;
        std::optional<double> seconds;
    };
    // Without hours the minutes may pass 59, so "75:30" is 75 * 60 + 30 = 4530. The last row adds
    // up to exactly 2^63 - 1 and is accepted; 2562047788015216 hours would exceed it and is
    // refused.
    const Parse parses[] = {
        {"0:00", 0}, {"1:05", 65}, {"01:05", 65}, {"59:59", 3599}, {"1:00:00", 3600}, {"10:02:05", 36125},
        {"75:30", 4530}, {"1:5", std::nullopt}, {"1:60", std::nullopt}, {":05", std::nullopt},
        {"1::05", std::nullopt}, {"1:00:00:00", std::nullopt}, {"1.5", std::nullopt}, {" 1:05", std::nullopt},
        {"1:05 ", std::nullopt}, {"5", std::nullopt}, {"", std::nullopt}, {"+1:05", std::nullopt},
        {"\u0661:05", std::nullopt},  // Arabic-Indic digit one
        {"99999999999999999999:00", std::nullopt}, {"9223372036854775807:00", std::nullopt},
        {"2562047788015216:00:00", std::nullopt}, {"153722867280912930:07", 9223372036854775807.0},
    };
    for (const Parse& c : parses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Timecode::parse(c.text), c.seconds);
    }
}

}  // namespace
}  // namespace transcription
