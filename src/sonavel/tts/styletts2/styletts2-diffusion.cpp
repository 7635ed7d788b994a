/*
 * Spaces noise levels evenly between the rho-th roots of the two ends, raises them back to the
 * power rho and appends a zero.
 */
#include "sonavel/tts/styletts2/styletts2-diffusion.hpp"

#include <cmath>
#include <stdexcept>

namespace sonavel::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
    // A single step would make the divisor numSteps - 1 zero.
    if (numSteps < 2) throw std::invalid_argument("karrasSigmas needs at least 2 steps");
    const double exponent = 1.0 / rho;
    const double a = std::pow(sigmaMax, exponent);
    const double b = std::pow(sigmaMin, exponent);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        const double fraction = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        // With 3 steps from 9 to 1 and rho 2, the roots 3, 2, 1 give 9, 4, 1.
        sigmas.push_back(std::pow(a + fraction * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace sonavel::StyleTTS2DiffusionSchedule
