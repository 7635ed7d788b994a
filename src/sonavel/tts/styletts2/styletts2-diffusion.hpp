#pragma once
// What the StyleTTS2 style sampler draws on: its seeded noise (the chain takes 256 values for
// "noise_init", then 1024 for "noises_aux") and the Karras noise-level schedule offered to
// callers (the fused sampler takes no schedule input).

#include <vector>

#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {

// init(seed), nextGaussian(), nextGaussianArray(count); seed 0 stands for 0xDEADBEEFCAFEBABE.
using StyleTTS2NoiseSource = SeededGaussianNoise;

namespace StyleTTS2DiffusionSchedule {

// numSteps + 1 levels falling from about sigmaMax to about sigmaMin, then 0. Throws
// std::invalid_argument for fewer than 2 steps.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace StyleTTS2DiffusionSchedule
}  // namespace sonavel
