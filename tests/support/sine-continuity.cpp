/*
 * Writes the samples to a temporary file, has a numpy script fit the sine block by block, and
 * reads back two numbers: the largest phase deviation and the smallest amplitude.
 */
#include "support/sine-continuity.hpp"

#include <sstream>
#include <stdexcept>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace testsupport {

SineContinuity sineContinuity(std::span<const float> samples, double sampleRate, double frequency) {
    TemporaryFolder folder;
    writeFloats(folder / "samples.f32", samples);
    // Each block is fitted against time counted from the first sample, so an unbroken sine keeps
    // its phase from block to block. At 48000 Hz a block is 2400 samples, and a shorter remainder
    // at the end is left out. A slightly different true frequency only tilts the fitted line, so
    // it does not count as a step.
    const char* script = R"(
import sys
import numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
rate, freq = float(sys.argv[2]), float(sys.argv[3])
block = int(rate * 0.05)
phases, amplitudes, centres = [], [], []
for start in range(0, len(x) - block + 1, block):
    t = (np.arange(start, start + block)) / rate
    basis = np.stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t)], axis=1)
    (a, b), *_ = np.linalg.lstsq(basis, x[start:start + block], rcond=None)
    phases.append(np.arctan2(b, a))
    amplitudes.append(np.hypot(a, b))
    centres.append((start + block / 2) / rate)
phases = np.unwrap(np.array(phases))
line = np.polyval(np.polyfit(centres, phases, 1), centres)
print(float(np.max(np.abs(phases - line))), float(np.min(amplitudes)))
)";
    auto result = runCommand({systemPython(), "-c", script, (folder / "samples.f32").string(), std::to_string(sampleRate),
                              std::to_string(frequency)});
    // Input shorter than one block ends here too, as the script fails with no phases to fit.
    if (result.status != 0) throw std::runtime_error("the sine check failed: " + result.error);
    std::istringstream output(result.output);
    SineContinuity continuity;
    output >> continuity.largestPhaseStep >> continuity.smallestAmplitude;
    return continuity;
}

}  // namespace testsupport
