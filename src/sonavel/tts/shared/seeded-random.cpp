#include "sonavel/tts/shared/seeded-random.hpp"

#include <cmath>

namespace sonavel {
namespace {

constexpr double twoPi = 6.283185307179586;
// The smallest normal double, in place of a unit of exactly 0 (whose logarithm is -inf).
constexpr double smallestNormal = 2.2250738585072014e-308;

}  // namespace

std::uint64_t SplitMix64::next() {
    state += increment;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double SplitMix64::nextUnit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double SplitMix64::nextGaussian() {
    double u1 = nextUnit();
    const double u2 = nextUnit();
    if (u1 <= 1e-12) u1 = 1e-12;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2);
}

float SeededGaussianNoise::nextGaussian() {
    double u1 = generator_.nextUnit();
    double u2 = generator_.nextUnit();
    if (u1 == 0.0) u1 = smallestNormal;
    if (u2 == 0.0) u2 = smallestNormal;
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2));
}

std::vector<float> SeededGaussianNoise::nextGaussianArray(std::size_t count) {
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(nextGaussian());
    return values;
}

float PairedGaussianNoise::next() {
    if (hasPending_) {
        hasPending_ = false;
        return pendingSine_;
    }
    const auto unit = [this] { return static_cast<float>((generator_.next() >> 40) + 1) / 16777216.0f; };
    const float u1 = unit();
    const float u2 = unit();
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float angle = twoPi_ * u2;
    pendingSine_ = r * std::sin(angle);
    hasPending_ = true;
    return r * std::cos(angle);
}

}  // namespace sonavel
