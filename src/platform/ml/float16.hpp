#pragma once
// IEEE 754 half precision (binary16) held as its 16 bits.

#include <cstddef>
#include <cstdint>

namespace platform {

// Rounds to the nearest half, ties to even; overflow gives infinity, NaN stays NaN.
std::uint16_t float16FromFloat(float value);
// Exact: every half is a float.
float floatFromFloat16(std::uint16_t half);

// count values from source to destination; the two runs must not overlap.
void convertFloatsToFloat16(const float* source, std::uint16_t* destination, std::size_t count);
void convertFloat16ToFloats(const std::uint16_t* source, float* destination, std::size_t count);

}  // namespace platform
