"""Replays the Dadedid noise: SplitMix64 pairs, 24-bit units, Box-Muller in float32.

  dadedid_noise.py <seed> <count>   one value per line
"""
import sys

import numpy as np

MASK = (1 << 64) - 1
seed, count = int(sys.argv[1]), int(sys.argv[2])
state = seed or 0x9E3779B97F4A7C15


def unit():
    global state
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    z ^= z >> 31
    return np.float32((z >> 40) + 1) / np.float32(2 ** 24)


values = []
while len(values) < count:
    u1, u2 = unit(), unit()
    r = np.sqrt(np.float32(-2.0) * np.log(u1))
    angle = np.float32(6.283185) * u2
    values += [r * np.cos(angle), r * np.sin(angle)]
print("\n".join(repr(float(v)) for v in values[:count]))
