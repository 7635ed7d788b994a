// The body of normaliseRow, compiled once per instruction set (normalise-row.cpp for the
// baseline, normalise-row-avx2.cpp with AVX2 and FMA). Only standard headers: an inline
// function shared with the baseline files must not be built with the wider options.

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace platform::mil::detail {
namespace {

// A register of floats (eight with AVX, four without): the partial sums stay in registers (a
// loop over an array of them reloads it every step).
#ifdef __AVX__
constexpr std::size_t width = 8;
#else
constexpr std::size_t width = 4;
#endif
typedef float Vec __attribute__((vector_size(width * sizeof(float))));

Vec load(const float* x) {
    Vec v;
    __builtin_memcpy(&v, x, sizeof v);
    return v;
}

// The sum of f over x (f takes a float or a Vec): partial sums in four registers, so that
// the adds do not wait on each other, over blocks of at most 512, the blocks added pairwise.
template <class F>
double blockSum(const float* x, std::size_t n, F f) {
    if (n <= 512) {
        Vec a{}, b{}, c{}, d{};
        std::size_t i = 0;
        for (; i + 4 * width <= n; i += 4 * width) {
            a += f(load(x + i));
            b += f(load(x + i + width));
            c += f(load(x + i + 2 * width));
            d += f(load(x + i + 3 * width));
        }
        for (; i + width <= n; i += width) a += f(load(x + i));
        const Vec s = (a + b) + (c + d);
        float lane[width];
        __builtin_memcpy(lane, &s, sizeof s);
        for (std::size_t w = width / 2; w > 0; w /= 2) {
            for (std::size_t k = 0; k < w; ++k) lane[k] += lane[k + w];
        }
        float total = lane[0];
        for (; i < n; ++i) total += f(x[i]);
        return total;
    }
    std::size_t half = n / 2;
    half -= half % (4 * width);
    return blockSum(x, half, f) + blockSum(x + half, n - half, f);
}

}  // namespace

void NORMALISE_KERNEL(const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta, std::size_t step) {
    // Centred on the mean rounded to a float, whose error, far from zero (1000 + [-1, 1]),
    // is not small beside the spread: the mean of the centred values, summed again, is
    // taken off the variance and off each centred value.
    const auto centre = static_cast<float>(blockSum(x, n, [](auto v) { return v; }) / static_cast<double>(n));
    const double apartMean = blockSum(x, n, [centre](auto v) { return v - centre; }) / static_cast<double>(n);
    const auto rest = static_cast<float>(apartMean);
    const double spread = blockSum(x, n, [centre](auto v) {
        const auto apart = v - centre;
        return apart * apart;
    }) / static_cast<double>(n);
    const double variance = std::max(spread - apartMean * apartMean, 0.0);
    const auto scale = static_cast<float>(1.0 / std::sqrt(variance + epsilon));
    if (gamma && beta && step == 1) {
        for (std::size_t j = 0; j < n; ++j) out[j] = (x[j] - centre - rest) * scale * gamma[j] + beta[j];
        return;
    }
    if (step == 0) {
        // One gamma and beta for the row: a scale and shift.
        const float g = gamma ? *gamma : 1.0f, b = beta ? *beta : 0.0f;
        for (std::size_t j = 0; j < n; ++j) out[j] = (x[j] - centre - rest) * scale * g + b;
        return;
    }
    for (std::size_t j = 0; j < n; ++j) {
        float value = (x[j] - centre - rest) * scale;
        if (gamma) value *= gamma[j * step];
        if (beta) value += beta[j * step];
        out[j] = value;
    }
}

}  // namespace platform::mil::detail
