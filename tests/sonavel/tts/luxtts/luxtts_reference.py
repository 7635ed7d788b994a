"""Independent references for the LuxTTS tests, written from the published algorithms.

  mel <in.f32> <out.f32>   100-band log-mel frames of raw float32 samples (frame-major); prints the frame count
  noise <seed> <count>     SplitMix64 Box-Muller (cosine branch) values, one per line
"""
import pathlib
import sys

import numpy as np
from scipy.signal import get_window

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "shared"))
from seeded_noise import noise  # noqa: E402

def htk_filterbank(n_mels, n_fft, sr):
    hz_to_mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    mel_to_hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    edges = mel_to_hz(np.linspace(0.0, hz_to_mel(sr / 2.0), n_mels + 2))
    freqs = np.linspace(0.0, sr / 2.0, n_fft // 2 + 1)
    bank = np.zeros((n_mels, freqs.size))
    for b in range(n_mels):
        lo, mid, hi = edges[b:b + 3]
        bank[b] = np.clip(np.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)), 0.0, None)
    return bank


def mel(x):
    n = x.size
    if n < 128:
        return np.zeros((0, 100))
    if n > 512:
        padded = np.pad(x.astype(np.float64), 512, mode="reflect")
    else:  # shorter inputs repeat their end samples
        left = [x[min(n - 1, 512 - k)] for k in range(512)]
        right = [x[max(n - 2 - j, 0)] for j in range(512)]
        padded = np.concatenate([left, x, right]).astype(np.float64)
    window = get_window("hann", 1024, fftbins=True)
    bank = htk_filterbank(100, 1024, 24000)
    frames = (n + 128) // 256
    out = np.zeros((frames, 100))
    for t in range(frames):
        magnitude = np.abs(np.fft.rfft(padded[t * 256:t * 256 + 1024] * window))
        out[t] = np.log(np.maximum(bank @ magnitude, 1e-7))
    return out


if sys.argv[1] == "mel":
    result = mel(np.fromfile(sys.argv[2], dtype=np.float32))
    result.astype(np.float32).tofile(sys.argv[3])
    print(result.shape[0])
elif sys.argv[1] == "noise":
    print("\n".join(repr(float(v)) for v in noise(int(sys.argv[2]), int(sys.argv[3]))))
