#include "quillbay/program/build-stamp.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "quillbay/program/build-settings.hpp"

namespace quillbay::program::BuildStamp {

bool looksLikeDate(std::string_view text) {
    const std::u32string scalars = platform::toScalars(text);
    if (scalars.size() != 10) return false;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (i == 4 || i == 7) {
            if (scalars[i] != U'-') return false;
        } else if (!platform::hasNumericType(scalars[i])) {
            return false;
        }
    }
    return true;
}

std::string dateFrom(std::string_view stamp) { return looksLikeDate(stamp) ? std::string(stamp) : todayISO(); }

std::string todayISO() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return "invalid-build-date";
    return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

const std::string& date() {
    static const std::string value = dateFrom(buildSettings().buildDate);
    return value;
}

}  // namespace quillbay::program::BuildStamp
