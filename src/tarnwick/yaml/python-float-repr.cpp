/*
 * Formats a double by taking its shortest scientific digits, reducing them to a bare digit string
 * and a decimal point position, and laying these out again in fixed or exponent form. The digits
 * come from the absolute value, so the sign is put back separately.
 */
#include "tarnwick/yaml/python-float-repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tarnwick {

std::string pythonFloatRepr(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";

    // Without a precision, to_chars gives the shortest digits that read back exactly,
    // the nearest of them when several are as short.
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::size_t e = scientific.find('e');
    std::string digits(1, scientific[0]);
    // A single digit, as in "5e+00", has no dot to step over; "1.25e-05" gives the digits 125.
    if (e > 1) digits += scientific.substr(2, e - 2);
    // value = 0.d1d2...dn x 10^point
    int point = std::atoi(std::string(scientific.substr(e + 1)).c_str()) + 1;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();

    std::string out = std::signbit(value) ? "-" : "";
    // Zero's only digit was stripped as a trailing zero, so no digits means zero, and negative
    // zero keeps its sign.
    if (digits.empty()) return out + "0.0";
    const int n = static_cast<int>(digits.size());
    // 0.0001 has point -3 and stays fixed, while 0.00001 has point -4 and becomes "1.0e-05"; 1e15
    // has point 16 and stays fixed, 1e16 does not.
    if (point < -3 || point > 16) {
        int exponent = point - 1;
        out += digits[0];
        out += '.';
        out += n > 1 ? digits.substr(1) : "0";
        out += exponent < 0 ? "e-" : "e+";
        int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (point <= 0) {
        // 0.05 has the digit 5 and point -1, so one zero goes between.
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point < n) {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    } else {
        // 1200 has the digits 12 and point 4, so two zeros are put back before ".0".
        out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    }
    return out;
}

}  // namespace tarnwick
