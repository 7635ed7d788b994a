#!/usr/bin/python3
"""Replays NeuTTS's token draws: SplitMix64 and top-k sampling in single precision.

Reads {"seed", "k", "temperature", "endId", "minNewTokens", "steps": [[logit, ...], ...]} on
standard input, where step s holds the logits the s-th draw saw, and prints the JSON list of
the ids drawn. The end id is barred while fewer than minNewTokens ids were drawn.
"""
import json
import math
import sys

import numpy as np

MASK = (1 << 64) - 1
f32 = np.float32


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


def sample_top_k(logits, k, temperature, excluding, rng):
    ids = [-1] * k
    values = [f32(-np.inf)] * k
    smallest = 0
    for token, logit in enumerate(logits):
        if token == excluding:
            continue
        if logit > values[smallest]:
            values[smallest] = logit
            ids[smallest] = token
            smallest = min(range(k), key=lambda slot: values[slot])
    largest = max(values)
    t = temperature if temperature > f32(0.000001) else f32(0.000001)
    scale = f32(1) / t
    weights = []
    for value in values:
        exponent = f32(scale * f32(value - largest))
        weights.append(f32(math.exp(exponent)) if not math.isnan(exponent) else f32(np.nan))
    total = f32(0)
    for weight in weights:
        total = f32(total + weight)
    if not total > 0:
        return ids[0]
    weights = [f32(weight / total) for weight in weights]
    u = f32((rng.next() >> 11) * 2.0 ** -53)
    for slot, weight in enumerate(weights):
        u = f32(u - weight)
        if not u > 0:
            return ids[slot]
    return ids[k - 1]


def main():
    job = json.load(sys.stdin)
    rng = SplitMix64(job["seed"])
    temperature = f32(job["temperature"])
    drawn = []
    with np.errstate(invalid="ignore", over="ignore"):
        for logits in job["steps"]:
            excluding = job["endId"] if len(drawn) < job["minNewTokens"] else None
            drawn.append(sample_top_k([f32(x) for x in logits], job["k"], temperature, excluding, rng))
    json.dump(drawn, sys.stdout)


if __name__ == "__main__":
    main()
