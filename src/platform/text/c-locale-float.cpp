/*
 * Parses a float with strtof_l under a fixed "C" locale, so the program's own locale cannot change
 * the decimal point.
 */
#include "platform/text/c-locale-float.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace platform {

std::optional<float> parseCLocaleFloat(std::string_view text) {
    if (text.empty()) return std::nullopt;
    char first = text.front();
    // strtof would skip leading white space, so it is refused beforehand.
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r')
        return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const std::string copy(text);  // strtof needs a terminated string
    char* end = nullptr;
    float value = strtof_l(copy.c_str(), &end, cLocale);
    // Also catches text without a number, where end stays at the start.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace platform
