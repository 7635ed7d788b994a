#pragma once
// Numbers as the speech package's log lines print them.

#include <string>

namespace sonavel {

// The shortest text that reads back as the same double, with a decimal point and a zero
// for whole numbers: 16000.0, 0.3333333333333333, 1e-05.
std::string doubleText(double value);

}  // namespace sonavel
