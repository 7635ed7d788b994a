#include <gtest/gtest.h>

#include "updates/updates-report.hpp"

namespace updates {
namespace {

TEST(UpdatesReport, VersionLineTrimsTheVersionAndAddsOnlyDateShapedBuildDates) {
    struct Case {
        std::optional<std::string> version, date;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {" 2.1 ", "2025-01-31", "Version 2.1 \u00b7 Built 2025-01-31"},
        {"2.1", "2025-1-31", "Version 2.1"},
        {"2.1", "2025-01-31T10:00", "Version 2.1"},
        {"2.1", "2025/01/31", "Version 2.1"},
        {"2.1", "20250131", "Version 2.1"},
        {"2.1", "2025-01-3a", "Version 2.1"},
        {"2.1", "2025-01-31-", "Version 2.1"},
        {"2.1", std::nullopt, "Version 2.1"},
        {"\n2.1\t", std::nullopt, "Version 2.1"},
        {"", "2025-01-31", "Not running from an app bundle"},
        {" \n\t", "2025-01-31", "Not running from an app bundle"},
        {std::nullopt, std::nullopt, "Not running from an app bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(UpdatesReport::versionLine(c.version, c.date), c.expected);
    }
}

}  // namespace
}  // namespace updates
