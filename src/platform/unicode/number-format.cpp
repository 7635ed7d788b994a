/*
 * Picks the locale name out of the environment and writes whole numbers with ICU by that locale's
 * conventions.
 */
#include "platform/unicode/number-format.hpp"

#include <cstdlib>
#include <memory>

#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace platform {

std::string localeNameFromEnvironment(std::string_view category) {
    std::string name;
    for (const std::string& variable : {std::string("LC_ALL"), std::string(category), std::string("LANG")}) {
        const char* value = std::getenv(variable.c_str());
        // A variable set to the empty string counts as unset: with LC_ALL empty and
        // LANG=de_DE.UTF-8 the result is de_DE.
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    // "de_DE.UTF-8@euro": the codeset and the modifier say nothing of the conventions.
    name = name.substr(0, name.find_first_of(".@"));
    // The cut above comes first, so C.UTF-8 ends up here as well.
    if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
    return name;
}

std::string formattedWholeNumber(std::int64_t value, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale::createCanonical(locale.c_str()), status));
    // Without a formatter the number still appears, as plain ungrouped digits.
    if (U_FAILURE(status) || !format) return std::to_string(value);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(value), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

std::string formattedWholeNumber(std::int64_t value) {
    return formattedWholeNumber(value, localeNameFromEnvironment("LC_NUMERIC"));
}

}  // namespace platform
