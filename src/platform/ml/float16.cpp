#include "platform/ml/float16.hpp"

#include <bit>
#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform {
namespace {

// Shifts right by shift bits, rounding to nearest with ties to even.
std::uint32_t shiftRoundingToEven(std::uint32_t value, unsigned shift) {
    std::uint32_t kept = value >> shift;
    std::uint32_t dropped = value & ((1u << shift) - 1);
    std::uint32_t halfway = 1u << (shift - 1);
    if (dropped > halfway || (dropped == halfway && (kept & 1))) ++kept;
    return kept;
}

}  // namespace

std::uint16_t float16FromFloat(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const std::uint32_t magnitude = bits & 0x7fffffff;

    if (magnitude > 0x7f800000) {  // NaN: keep it quiet and keep the top payload bits
        return sign | 0x7e00 | static_cast<std::uint16_t>((magnitude >> 13) & 0x3ff);
    }
    if (magnitude >= 0x47800000) return sign | 0x7c00;  // 65536 and above, infinity included
    if (magnitude >= 0x38800000) {
        // Normal half: rebias the exponent; a carry out of the mantissa moves into the
        // exponent, and out of the largest finite value into infinity, as it should.
        return sign | static_cast<std::uint16_t>(shiftRoundingToEven(magnitude - 0x38000000, 13));
    }
    if (magnitude <= 0x33000000) return sign;  // at most half the smallest subnormal: zero
    // Subnormal half, in units of 2^-24.
    const std::uint32_t exponent = magnitude >> 23;
    const std::uint32_t mantissa = (magnitude & 0x7fffff) | 0x800000;
    return sign | static_cast<std::uint16_t>(shiftRoundingToEven(mantissa, 126 - exponent));
}

float floatFromFloat16(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1f;
    const std::uint32_t mantissa = half & 0x3ff;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in a float.
        const float subnormal = static_cast<float>(mantissa) * 0x1p-24f;
        return sign ? -subnormal : subnormal;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

#if defined(__x86_64__)
namespace {

// The hardware conversions round to nearest even and keep NaN payloads as the scalar code does.
__attribute__((target("avx,f16c"))) std::size_t convertWithF16c(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    return i;
}

__attribute__((target("avx,f16c"))) std::size_t convertWithF16c(const std::uint16_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    return i;
}

// F16C and AVX, with the operating system saving the AVX registers (not every compiler's
// __builtin_cpu_supports knows "f16c").
bool hasF16c() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        const bool avx = ecx & (1u << 28), osxsave = ecx & (1u << 27), f16c = ecx & (1u << 29);
        if (!avx || !osxsave || !f16c) return false;
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (low & 6) == 6;
    }();
    return supported;
}

}  // namespace
#endif

void convertFloatsToFloat16(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (hasF16c()) i = convertWithF16c(source, destination, count);
#endif
    for (; i < count; ++i) destination[i] = float16FromFloat(source[i]);
}

void convertFloat16ToFloats(const std::uint16_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (hasF16c()) i = convertWithF16c(source, destination, count);
#endif
    for (; i < count; ++i) destination[i] = floatFromFloat16(source[i]);
}

}  // namespace platform
