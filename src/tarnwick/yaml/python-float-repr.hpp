#pragma once
// The text of a 64-bit float in every file and document of the store: the shortest digits
// that read back as the same value, laid out as Python's repr lays them out, with ".0" or
// an exponent so that the text always reads back as a float.

#include <string>

namespace tarnwick {

// "1.0", "0.0001", "1.0e-05", "1.0e+16", "-0.0", ".inf", "-.inf", ".nan".
std::string pythonFloatRepr(double value);

}  // namespace tarnwick
