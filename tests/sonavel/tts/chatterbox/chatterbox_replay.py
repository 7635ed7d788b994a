"""Replays what one Chatterbox synthesis draws from its seed, written from the published
algorithms independently of the code under test, and the scripted test models' audio.

Arguments: seed, token draws, prompt tokens P, speech tokens S, mel channels, frame bucket,
harmonics, samples per frame. Prints three lines: the flow's "z" over frames 0 to 2N - 1,
channel after channel; the eight random phases; the finished samples (the test vocoder sums,
per sample, its frame's mel over the channels, then the phases, then the harmonics' noise).
"""
import math
import sys

import numpy as np

MASK = (1 << 64) - 1
f = np.float32
PI_BELOW = f(3.1415925)


class SplitMix64:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def unit(self):
        return (self.next() >> 11) * 2.0 ** -53

    def gaussian(self):
        u1 = self.unit()
        u2 = self.unit()
        if u1 <= 1e-12:
            u1 = 1e-12
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(6.283185307179586 * u2)


def main():
    seed, draws, prompt, speech, channels, frames, harmonics, per_frame = map(int, sys.argv[1:9])
    rng = SplitMix64(seed)
    for _ in range(draws):
        rng.unit()
    total = prompt + speech
    z = np.zeros((channels, frames), dtype=np.float32)
    for c in range(channels):
        for t in range(2 * total):
            z[c, t] = f(rng.gaussian())
    phases = [f(0)]
    for _ in range(harmonics - 1):
        u = f(rng.unit())
        phases.append(f(f(u + u) * PI_BELOW) - PI_BELOW)
    length = frames * per_frame
    noise = np.array([f(rng.gaussian()) for _ in range(harmonics * length)], dtype=np.float32).reshape(harmonics, length)

    mel_frames = 2 * speech
    mel = np.zeros((channels, frames), dtype=np.float32)
    mel[:, :mel_frames] = z[:, 2 * prompt:2 * prompt + mel_frames]
    samples = []
    for s in range(mel_frames * per_frame):
        acc = f(0)
        for c in range(channels):
            acc = f(acc + mel[c, s // per_frame])
        for h in range(harmonics):
            acc = f(acc + phases[h])
        for h in range(harmonics):
            acc = f(acc + noise[h, s])
        samples.append(acc)
    for i in range(min(len(samples), per_frame)):
        samples[i] = f(0)
    for i in range(per_frame):
        if per_frame + i < len(samples):
            angle = f(f(f(i) * PI_BELOW) / f(-(per_frame - 1))) + PI_BELOW
            samples[per_frame + i] = f(samples[per_frame + i] * f(f(f(math.cos(angle)) + f(1)) * f(0.5)))
    print(" ".join("%.9g" % v for v in z[:, :2 * total].reshape(-1)))
    print(" ".join("%.9g" % v for v in phases[1:]))
    print(" ".join("%.9g" % v for v in samples))


main()
