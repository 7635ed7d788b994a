/*
 * Checks that floatText gives the shortest decimal text that strtof turns back into the same
 * float. A table fixes the spelling of plain, exponent and special values, and a seeded random run
 * then tests the property itself on arbitrary finite bit patterns.
 */
#include "sonavel/shared/number-text.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(FloatTextTest, ShortestFormsAndSpecialValues) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.5f, "0.5"},
        {4.0f, "4.0"},
        {0.1f, "0.1"},
        {-2.0f, "-2.0"},
        {0.0f, "0.0"},
        {0.7f * 1.2f, "0.84000003"},
        {1e-5f, "1e-05"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(floatText(c.value), c.text);
    }
}

TEST(FloatTextTest, EveryTextReadsBackAsTheSameFloatAndNoShorterOneDoes) {
    std::mt19937 generator(7);
    for (int i = 0; i < 2000; ++i) {
        std::uint32_t bits = generator();
        float value;
        // Copying raw bits reaches tiny and huge floats alike, which drawing from a uniform range
        // of values would hardly do.
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = floatText(value);
        SCOPED_TRACE(text);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), value);
        // One significant digit fewer never reads back: the form is the shortest.
        std::string mantissa;
        for (char c : text) {
            if (c == 'e') break;
            if (c >= '0' && c <= '9') mantissa += c;
        }
        // Zeros at either end only place the decimal point: "0.84000003" leaves "84000003", 8
        // digits, and "4.0" leaves "4". A zero leaves nothing and skips the check below.
        mantissa.erase(0, mantissa.find_first_not_of('0'));
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        const int significant = static_cast<int>(mantissa.size());
        if (significant >= 2) {
            char shorter[64];
            // The e form prints one digit before the point, so a precision of significant - 2
            // gives significant - 1 digits: 7 for a text of 8.
            std::snprintf(shorter, sizeof shorter, "%.*e", significant - 2, static_cast<double>(value));
            EXPECT_NE(std::strtof(shorter, nullptr), value) << shorter;
        }
    }
}

}  // namespace
}  // namespace sonavel
