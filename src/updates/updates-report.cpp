#include "updates/updates-report.hpp"

#include "platform/unicode/unicode.hpp"

namespace updates {

bool UpdatesReport::isDateShaped(const std::string& text) {
    const size_t lengths[] = {4, 2, 2};
    size_t start = 0;
    for (size_t piece = 0; piece < 3; ++piece) {
        size_t end = piece < 2 ? text.find('-', start) : text.size();
        if (end == std::string::npos || end - start != lengths[piece]) return false;
        for (size_t i = start; i < end; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        start = end + 1;
    }
    return true;
}

std::string UpdatesReport::versionLine(const std::optional<std::string>& shortVersion,
                                       const std::optional<std::string>& buildDate) {
    std::string version = shortVersion ? platform::trimmingWhitespaceAndNewlines(*shortVersion) : std::string();
    if (version.empty()) return "Not running from an app bundle";
    if (buildDate && isDateShaped(*buildDate)) return "Version " + version + " \u00b7 Built " + *buildDate;
    return "Version " + version;
}

}  // namespace updates
