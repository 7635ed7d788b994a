#!/usr/bin/python3
"""Replays the seeded part of one Chatterbox Nano synthesis on the tests' scripted models.

    nano_synthesis_replay.py <seed> <token draws> <prompt tokens P> <speech tokens S> <mel bucket M> <wav> <out>

One SplitMix64 from the seed serves, in order: one unit per sampled token, the flow's "z"
(80 channels x 2(P + S) frames, two units per Gaussian), eight phase units, and the vocoder's
noise (9 x M x 480 Gaussians). The scripted flow copies "z" into "mel"; the vocoder gives
0.5 noise[0][i] + 0.25 mel[0][i / 480] + 0.125 phase[1]; the samples are then cut to 2 S frames,
the first 480 silenced and the next 480 faded in. Writes the expected samples to <out> as
little-endian float32, and checks that <wav> is that audio as mono 16-bit PCM at 24000 Hz;
prints "ok" or the first mismatch.
"""
import sys
import wave

import numpy as np

GOLDEN = np.uint64(0x9E3779B97F4A7C15)
f32 = np.float32
PI_BELOW = f32(3.1415925)


def outputs(seed, first, count):
    """SplitMix64's outputs number first ... first + count - 1 (1-based) from the seed."""
    with np.errstate(over="ignore"):
        index = np.arange(first, first + count, dtype=np.uint64)
        z = np.uint64(seed) + index * GOLDEN
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def units(seed, first, count):
    return (outputs(seed, first, count) >> np.uint64(11)).astype(np.float64) * 2.0 ** -53


def gaussians(seed, first, count):
    u = units(seed, first, 2 * count)
    u1 = np.maximum(u[0::2], 1e-12)
    return (np.sqrt(-2.0 * np.log(u1)) * np.cos(6.283185307179586 * u[1::2])).astype(np.float32)


def main():
    seed, draws, prompt, speech, frames = map(int, sys.argv[1:6])
    wav_path, out_path = sys.argv[6], sys.argv[7]
    total = prompt + speech
    at = draws + 1
    z0 = gaussians(seed, at, 2 * total)  # channel 0 comes first
    at += 2 * 80 * 2 * total
    phase_units = units(seed, at, 8).astype(np.float32)
    phase1 = f32(f32(phase_units[0] + phase_units[0]) * PI_BELOW) - PI_BELOW
    at += 8
    length = frames * 480
    noise0 = gaussians(seed, at, length)

    mel_frames = 2 * speech
    mel0 = np.zeros(frames, dtype=np.float32)
    mel0[:mel_frames] = z0[2 * prompt:2 * prompt + mel_frames]
    audio = f32(0.5) * noise0
    audio = audio + f32(0.25) * np.repeat(mel0, 480)
    audio = audio + f32(f32(0.125) * phase1)
    audio = audio[:mel_frames * 480].astype(np.float32)
    audio[:480] = 0
    i = np.arange(480, dtype=np.float32)
    gain = (np.cos((i * PI_BELOW) / f32(-479) + PI_BELOW).astype(np.float32) + f32(1)) * f32(0.5)
    n = min(480, max(0, len(audio) - 480))
    audio[480:480 + n] = audio[480:480 + n] * gain[:n]
    audio.astype("<f4").tofile(out_path)

    with wave.open(wav_path, "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, 24000):
            print("format", w.getnchannels(), w.getsampwidth(), w.getframerate())
            return
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)
    expected = np.trunc(np.clip(audio, -1, 1) * f32(32767)).astype(np.int64)
    if len(pcm) != len(expected):
        print("frames", len(pcm), len(expected))
        return
    worst = int(np.max(np.abs(pcm - expected))) if len(pcm) else 0
    print("ok" if worst <= 1 else "pcm differs by %d" % worst)


if __name__ == "__main__":
    main()
