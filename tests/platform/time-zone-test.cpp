#include "platform/time/time-zone.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform {
namespace {

class ScopedTz {
public:
    explicit ScopedTz(const char* value) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        value ? setenv("TZ", value, 1) : unsetenv("TZ");
    }
    ~ScopedTz() { saved_ ? setenv("TZ", saved_->c_str(), 1) : unsetenv("TZ"); }

private:
    std::optional<std::string> saved_;
};

TEST(TimeZone, NamedZoneFollowsDaylightSaving) {
    auto zone = TimeZone::named("America/New_York");
    ASSERT_TRUE(zone);
    // 2024-03-10 07:00 UTC is 02:00 EST, when clocks jump to 03:00 EDT.
    const std::int64_t jump = 1710054000;
    EXPECT_EQ(zone->offsetAt(jump - 1), -5 * 3600);
    EXPECT_EQ(zone->offsetAt(jump), -4 * 3600);
    EXPECT_EQ(zone->offsetAt(1704067200), -5 * 3600);  // 2024-01-01
    EXPECT_EQ(zone->identifier(), "America/New_York");
    EXPECT_FALSE(TimeZone::named("Not/AZone"));
}

TEST(TimeZone, FixedZoneIsConstant) {
    auto zone = TimeZone::fixed(5 * 3600 + 30 * 60);
    EXPECT_EQ(zone.offsetAt(0), 19800);
    EXPECT_EQ(zone.offsetAt(4102444800), 19800);
}

TEST(TimeZone, CurrentHonoursTzEachCall) {
    {
        ScopedTz tz("Asia/Kolkata");
        EXPECT_EQ(TimeZone::current().offsetAt(0), 19800);
    }
    {
        ScopedTz tz(":Europe/Berlin");
        EXPECT_EQ(TimeZone::current().offsetAt(1719835200), 7200);  // July
    }
    {
        ScopedTz tz("XST-3");  // a POSIX rule ICU has no name for
        EXPECT_EQ(TimeZone::current().offsetAt(0), 3 * 3600);
    }
    {
        ScopedTz tz("");
        EXPECT_EQ(TimeZone::current().offsetAt(1719835200), 0);
    }
}

}  // namespace
}  // namespace platform
