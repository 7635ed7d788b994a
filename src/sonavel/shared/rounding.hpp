#pragma once
// The rounding modes the speech package uses, named so that each call says which it means.

#include <cmath>

namespace sonavel {

// 2.5 → 3, −2.5 → −3.
inline double roundHalfAwayFromZero(double value) { return std::round(value); }
// 2.5 → 2, 3.5 → 4 (the current rounding mode of the floating-point unit is to-nearest-even).
inline double roundHalfToEven(double value) { return std::nearbyint(value); }

}  // namespace sonavel
