#include "platform/time/date-formatter.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/time/calendar.hpp"
#include "platform/time/time-zone.hpp"

namespace platform {
namespace {

// 2026-12-19 14:05:00 UTC.
constexpr double instant = 1797689100;

// The best pattern follows each locale's own order and words, also when formatters of
// several locales are made in turn (their pattern generators are kept per locale).
TEST(DateFormatter, TemplatesFollowEachLocaleInAnyOrder) {
    struct Case {
        const char* locale;
        const char* fieldTemplate;
        const char* expected;
    };
    const Case cases[] = {
        {"en_US", "MMMM yyyy", "December 2026"},
        {"de_DE", "MMMM", "Dezember"},
        {"en_US", "d MMM", "Dec 19"},
        {"en_GB", "d MMM", "19 Dec"},
        {"de_DE", "d MMM", "19. Dez."},
        {"fr_FR", "MMMM yyyy", "décembre 2026"},
        {"en_GB", "MMMM", "December"},
    };
    const TimeZone utc = TimeZone::fixed(0);
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.locale) + " " + c.fieldTemplate + " round " + std::to_string(round));
            EXPECT_EQ(DateFormatter::withTemplate(c.fieldTemplate, Calendar(c.locale, utc)).format(instant), c.expected);
        }
    }
}

}  // namespace
}  // namespace platform
