# The Cohere log-mel matrix computed independently with numpy, in double precision:
# reads {"config": {...}, "audio": [...]} and prints {"mel": [[...]], "validFrames": n}.
import json
import sys

import numpy as np

request = json.load(open(sys.argv[1]))
c = request["config"]
x = np.array(request["audio"], dtype=np.float64)
sr, win, hop, nmels = c["sampleRate"], c["winLength"], c["hopLength"], c["nMels"]
fmin, fmax, pre, power = c["fMin"], c["fMax"], c["preemph"], c["magPower"]
guard, eps = c["logZeroGuard"], c["cmvnEpsilon"]

nfft = 1
while nfft < win:
    nfft *= 2
n = len(x)
y = x.copy()
if pre != 0 and n >= 2:
    y[1:] = x[1:] - pre * x[:-1]
half = nfft // 2
padded = np.concatenate([np.zeros(half), y, np.zeros(half)])
frames = (len(padded) - nfft) // hop + 1
window = np.zeros(nfft)
offset = (nfft - win) // 2
window[offset:offset + win] = 0.5 * (1 - np.cos(2 * np.pi * np.arange(win) / (win - 1)))

log_step = np.log(6.4) / 27


def hz_to_mel(f):
    return f / (200 / 3) if f < 1000 else 15 + np.log(f / 1000) / log_step


def mel_to_hz(m):
    return 1000 * np.exp((m - 15) * log_step) if m >= 15 else m * (200 / 3)


freqs = np.arange(half + 1) * sr / nfft
points = [mel_to_hz(p) for p in np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), nmels + 2)]
bank = np.zeros((nmels, half + 1))
for j in range(nmels):
    lower, centre, upper = points[j], points[j + 1], points[j + 2]
    rising, falling = max(centre - lower, 1e-10), max(upper - centre, 1e-10)
    inside = (freqs >= lower) & (freqs <= upper)
    weights = np.where(freqs <= centre, (freqs - lower) / rising, (upper - freqs) / falling)
    area = 2e10 if upper - lower <= 1e-10 else 2 / (upper - lower)
    bank[j] = np.where(inside, weights, 0) * area

stack = np.stack([padded[t * hop:t * hop + nfft] * window for t in range(frames)])
spectrum = np.abs(np.fft.rfft(stack, axis=1)) ** power
mel = np.log(guard + spectrum @ bank.T).T
valid = n // hop
if valid > 1:
    part = mel[:, :valid]
    mean = part.mean(axis=1, keepdims=True)
    std = part.std(axis=1, ddof=1, keepdims=True)
    std[~np.isfinite(std)] = 0
    mel[:, :valid] = (part - mean) / (eps + std)
mel[:, valid:] = 0
print(json.dumps({"mel": mel.tolist(), "validFrames": int(valid)}))
