"""Independent references for the StyleTTS2 tests, written from the published algorithms.

  noise <seed> <count>        SplitMix64 Box-Muller (cosine branch) values, one per line
  karras <steps> <min> <max> <rho>
  mel <in.f32> <out.f32>      normalised log-mel of raw float32 samples; prints the frame count
"""
import pathlib
import sys

import numpy as np
from scipy.signal import get_window

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "shared"))
from seeded_noise import noise  # noqa: E402

def karras(steps, lo, hi, rho):
    ramp = np.linspace(0, 1, steps)
    a, b = hi ** (1 / rho), lo ** (1 / rho)
    return list((a + ramp * (b - a)) ** rho) + [0.0]


def htk_filterbank(n_mels, n_fft, sr):
    hz_to_mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    mel_to_hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sr / 2.0), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sr / n_fft
    bank = np.zeros((n_mels, freqs.size))
    for m in range(n_mels):
        lo, mid, hi = points[m:m + 3]
        rising = (freqs - lo) / (mid - lo)
        falling = (hi - freqs) / (hi - mid)
        bank[m] = np.clip(np.minimum(rising, falling), 0.0, None)
    return bank


def reflect(x, pad):
    if x.size > pad:
        return np.pad(x, pad, mode="reflect")
    # Shorter signals repeat their end samples where plain reflection would run out.
    n = x.size
    if n == 0:
        return np.zeros(2 * pad)
    left = [x[min(pad - j, n - 1)] for j in range(pad)]
    right = [x[max(n - 2 - m, 0)] for m in range(pad)]
    return np.concatenate([left, x, right])


def mel(samples):
    n_fft, win, hop = 2048, 1200, 300
    window = np.zeros(n_fft)
    offset = (n_fft - win) // 2
    window[offset:offset + win] = get_window("hann", win, fftbins=True)
    padded = reflect(samples.astype(np.float64), n_fft // 2)
    frames = (padded.size - n_fft) // hop + 1
    bank = htk_filterbank(80, n_fft, 16000)
    out = np.zeros((80, frames))
    for j in range(frames):
        spectrum = np.fft.rfft(padded[j * hop:j * hop + n_fft] * window)
        out[:, j] = (np.log(bank @ (np.abs(spectrum) ** 2) + 1e-5) + 4.0) / 4.0
    return out


command = sys.argv[1]
if command == "noise":
    print("\n".join(repr(float(v)) for v in noise(int(sys.argv[2]), int(sys.argv[3]))))
elif command == "karras":
    print("\n".join(repr(float(v)) for v in karras(int(sys.argv[2]), *map(float, sys.argv[3:6]))))
elif command == "mel":
    result = mel(np.fromfile(sys.argv[2], dtype=np.float32))
    result.astype(np.float32).tofile(sys.argv[3])
    print(result.shape[1])
