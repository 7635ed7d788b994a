#include "platform/time/time-zone.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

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
    {
        // A zone answers for TZ as it was when the zone was made, however late it is asked.
        std::optional<TimeZone> made;
        {
            ScopedTz tz("Asia/Kolkata");
            made = TimeZone::current();
        }
        ScopedTz tz("America/New_York");
        EXPECT_EQ(made->offsetAt(0), 19800);
        EXPECT_EQ(made->identifier(), "Asia/Kolkata");
    }
}

// Kilobytes of ICU's data library resident in this process, as smaps counts them.
long residentIcuDataKilobytes() {
    std::ifstream smaps("/proc/self/smaps");
    long kilobytes = 0;
    bool inData = false;
    for (std::string line; std::getline(smaps, line);) {
        const std::string first = line.substr(0, line.find(' '));
        if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's first line
            inData = line.find("/libicudata.so") != std::string::npos;
        } else if (inData && line.rfind("Rss:", 0) == 0) {
            kilobytes += std::stol(line.substr(4));
        }
    }
    return kilobytes;
}

// 0 when the host's zone reads ICU's zone database only once a zone is asked, else the step
// that went wrong.
int zoneDatabaseReadOnFirstQuestion() {
    unsetenv("TZ");
    const long before = residentIcuDataKilobytes();
    if (before <= 0) return 10;  // not linked, or smaps unreadable
    const TimeZone zone = TimeZone::current();
    if (residentIcuDataKilobytes() != before) return 20;
    const std::int64_t offset = zone.offsetAt(1719835200);
    if (offset < -12 * 3600 || offset > 14 * 3600) return 30;
    // The database's zone tables are some hundreds of kilobytes.
    if (residentIcuDataKilobytes() < before + 64) return 40;
    return 0;
}

// Run in a fresh copy of this program, where no other test has read the zone database yet.
TEST(TimeZone, CurrentReadsTheZoneDatabaseOnlyWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(zoneDatabaseReadOnFirstQuestion()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
