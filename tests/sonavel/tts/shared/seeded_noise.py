"""The synthesisers' seeded Gaussian noise, written from the published algorithms, for the
engines' reference scripts: SplitMix64 units (seed 0 taken as 0xDEADBEEFCAFEBABE, a unit of 0
as 2^-1022) through the cosine branch of Box-Muller, each value rounded to float32."""
import numpy as np

MASK = (1 << 64) - 1


def noise(seed, count):
    state = seed or 0xDEADBEEFCAFEBABE
    out = []

    def unit():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        return (z >> 11) * 2.0 ** -53

    for _ in range(count):
        u1, u2 = unit() or 2.0 ** -1022, unit() or 2.0 ** -1022
        out.append(np.float32(np.sqrt(-2.0 * np.log(u1)) * np.cos(2 * np.pi * u2)))
    return out
