"""Reference features of the unified recognisers' front end, from their definition.

Reads a JSON job on standard input: a raw float32 window file, the valid sample count,
the mel band count and an output file. Computes the log-mel spectrogram of the whole
window in frame-major order (with the shared log-mel oracle beside the spectrogram's
tests), normalises each bin over the valid frames (mean, variance over validFrames - 1,
std + 1e-5, zeros after) and writes the bin-major [nMels, frames] values as raw float64.
Prints "<validFrames> <frames>".
"""

import importlib.util
import json
import pathlib
import sys

import numpy as np

here = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location(
    "log_mel_oracle", here.parent.parent / "shared" / "log-mel-oracle.py")
oracle = importlib.util.module_from_spec(spec)
spec.loader.exec_module(oracle)


def main():
    job = json.load(sys.stdin)
    window = np.fromfile(job["signal"], dtype=np.float32).astype(np.float64)
    n_mels = job["nMels"]
    frames = window.size // 160 + 1
    values, _, _ = oracle.flat_features(window, {
        "variant": "flatTransposed", "nFFT": 512, "hopLength": 160, "winLength": 400,
        "padding": "center", "expectedFrameCount": frames, "padTo": 1, "preemph": 0.97,
        "lastAudioSample": 0.0, "windowPeriodic": False, "sampleRate": 16000, "nMels": n_mels,
        "logFloor": 2.0 ** -24, "logFloorMode": "additive"})
    mel = values.reshape(frames, n_mels)
    valid = min(frames, job["validCount"] // 160)
    out = np.zeros_like(mel)
    if valid >= 1:
        used = mel[:valid]
        mean = used.mean(axis=0)
        divisor = valid - 1 if valid > 1 else 1
        std = np.sqrt(((used - mean) ** 2).sum(axis=0) / divisor) + 1e-5
        out[:valid] = (used - mean) / std
    out.T.astype(np.float64).tofile(job["output"])
    print(valid, frames)


if __name__ == "__main__":
    main()
