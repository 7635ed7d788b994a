#pragma once
// Numbers as the speech package's log lines print them, and as its text front ends read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

// The shortest text that reads back as the same double, with a decimal point and a zero
// for whole numbers: 16000.0, 0.3333333333333333, 1e-05.
std::string doubleText(double value);
// The same for a 32-bit float: the shortest text that reads back as that float (0.5, 4.0,
// 0.1, nan, inf, -inf).
std::string floatText(float value);

// An optional "+" or "-" and ASCII digits that fit a signed 64-bit integer; none for anything
// else (other scripts' digits, spaces, overflow).
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace sonavel
