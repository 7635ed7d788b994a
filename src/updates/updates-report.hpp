#pragma once
// What the application says about its own version and updates. For now the version line
// that the identity header and the Updates window show.

#include <optional>
#include <string>

namespace updates {

struct UpdatesReport {
    // "Version " and the trimmed short version, with " · Built " and the build date when
    // a date-shaped one is given; "Not running from an app bundle" without a version.
    static std::string versionLine(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& buildDate);

private:
    // Three hyphen-separated runs of 4, 2 and 2 ASCII digits.
    static bool isDateShaped(const std::string& text);
};

}  // namespace updates
