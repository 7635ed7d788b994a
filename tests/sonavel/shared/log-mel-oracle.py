"""Reference log-mel features in double precision, written from the feature definition.

Reads a JSON list of jobs on standard input. Each job names a raw float32 signal file,
the feature settings, the variant ("flat", "flatTransposed" or "plain") and an output
file, which receives the features as raw float64 in the variant's layout, padded frames
included. Prints one line per job: "<melLength> <numFrames>".
"""

import json
import sys

import numpy as np


def trunc_div(a, b):
    """Integer division rounding toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    step = np.log(6.4) / 27.0
    linear = hz / f_sp
    logarithmic = 1000.0 / f_sp + np.log(np.maximum(hz, 1e-300) / 1000.0) / step
    return np.where(hz >= 1000.0, logarithmic, linear)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    step = np.log(6.4) / 27.0
    min_log_mel = 1000.0 / f_sp
    return np.where(mel >= min_log_mel, 1000.0 * np.exp(step * (mel - min_log_mel)), f_sp * mel)


def slaney_filterbank(sample_rate, n_fft, n_mels):
    """Triangles between neighbouring edge frequencies, each scaled to unit area."""
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2.0), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    bank = np.zeros((n_mels, freqs.size))
    for band in range(n_mels):
        left, centre, right = edges[band], edges[band + 1], edges[band + 2]
        rising = (freqs - left) / (centre - left)
        falling = (right - freqs) / (right - centre)
        bank[band] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (right - left))
    return bank


def hann(length, periodic):
    n = np.arange(length)
    denominator = length if periodic else length - 1
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * n / denominator)


def log_energies(bank, frames, floor, mode):
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    energy = power @ bank.T
    return np.log(energy + floor) if mode == "additive" else np.log(np.maximum(energy, floor))


def framed(signal, starts, n_fft, window):
    """nFFT-long frames at the given starts, each times the window centred in nFFT."""
    centred = np.zeros(n_fft)
    offset = (n_fft - window.size) // 2
    centred[offset:offset + window.size] = window
    longest = max(starts[-1] + n_fft, signal.size) if len(starts) else signal.size
    extended = np.concatenate([signal, np.zeros(longest - signal.size)])
    return np.stack([extended[s:s + n_fft] * centred for s in starts])


def flat_features(audio, job):
    n_fft, hop, win = job["nFFT"], job["hopLength"], job["winLength"]
    centre = job.get("padding", "center") == "center"
    count = audio.size
    if centre:
        natural = trunc_div(count + 2 * (n_fft // 2) - win, hop) + 1
    else:
        natural = max(0, trunc_div(count - n_fft, hop) + 1)
    frames = job.get("expectedFrameCount") or natural
    if frames <= 0 or count == 0:
        return np.zeros(job["nMels"]), 0, 1
    pad_to = max(1, job["padTo"])
    num_frames = pad_to * -(-frames // pad_to)

    emphasised = audio.astype(np.float64).copy()
    if job["preemph"] != 0:
        previous = np.concatenate([[job["lastAudioSample"]], audio[:-1]])
        emphasised = audio - job["preemph"] * previous
    pad = n_fft // 2 if centre else 0
    signal = np.concatenate([np.zeros(pad), emphasised, np.zeros(pad)])

    window = hann(win, job["windowPeriodic"])
    bank = slaney_filterbank(job["sampleRate"], n_fft, job["nMels"])
    values = log_energies(bank, framed(signal, [t * hop for t in range(frames)], n_fft, window),
                          job["logFloor"], job["logFloorMode"])
    padded = np.zeros((num_frames, job["nMels"]))
    padded[:frames] = values
    if job["variant"] == "flat":
        padded = padded.T
    return padded.ravel(), frames, num_frames


def plain_features(audio, job):
    n_fft, hop, win = job["nFFT"], job["hopLength"], job["winLength"]
    frames = trunc_div(audio.size - win, hop) + 1
    if frames <= 0:
        return np.zeros(0), 0, 0
    window = np.zeros(n_fft)
    window[:win] = hann(win, job["windowPeriodic"])
    extended = np.concatenate([audio.astype(np.float64), np.zeros(frames * hop + n_fft)])
    rows = np.stack([extended[t * hop:t * hop + n_fft] * window for t in range(frames)])
    bank = slaney_filterbank(job["sampleRate"], n_fft, job["nMels"])
    values = log_energies(bank, rows, job["logFloor"], job["logFloorMode"])
    return values.T.ravel(), frames, frames


def main():
    for job in json.load(sys.stdin):
        audio = np.fromfile(job["signal"], dtype=np.float32).astype(np.float64)
        compute = plain_features if job["variant"] == "plain" else flat_features
        values, mel_length, num_frames = compute(audio, job)
        np.asarray(values, dtype=np.float64).tofile(job["output"])
        print(mel_length, num_frames)


if __name__ == "__main__":
    main()
