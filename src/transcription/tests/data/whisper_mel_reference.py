#!/usr/bin/env python3
"""Independent log-mel reference for the speech recognizer's front end, in
double precision with numpy.

  whisper_mel_reference.py filters OUT        80 x 201 float64 filterbank
  whisper_mel_reference.py mel IN OUT         IN: float32 samples (16 kHz mono);
                                              OUT: 80 x frames float64 log-mel,
                                              filter by filter; prints the
                                              wall and processor seconds of
                                              the computation alone
"""
import sys
import time

import numpy as np

RATE = 16000
N_FFT = 400
HOP = 160
MELS = 80


def hz_to_mel(hz):
    hz = np.asanyarray(hz, dtype=np.float64)
    linear = hz / (200.0 / 3)
    logarithmic = 15.0 + np.log(np.maximum(hz, 1e-12) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(hz >= 1000.0, logarithmic, linear)


def mel_to_hz(mel):
    mel = np.asanyarray(mel, dtype=np.float64)
    linear = mel * (200.0 / 3)
    logarithmic = 1000.0 * np.exp((np.log(6.4) / 27.0) * (mel - 15.0))
    return np.where(mel >= 15.0, logarithmic, linear)


def filterbank():
    bins = N_FFT // 2 + 1
    freqs = np.linspace(0, RATE / 2, bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(RATE / 2), MELS + 2))
    widths = np.diff(edges)
    ramps = edges[:, None] - freqs[None, :]
    weights = np.zeros((MELS, bins))
    for m in range(MELS):
        lower = -ramps[m] / widths[m]
        upper = ramps[m + 2] / widths[m + 1]
        weights[m] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (edges[2:MELS + 2] - edges[:MELS]))[:, None]
    return weights


def log_mel(samples, filters):
    x = np.concatenate([samples.astype(np.float64), np.zeros(30 * RATE)])
    padded = np.pad(x, (N_FFT // 2, N_FFT // 2), mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    spectrum = np.fft.rfft(frames * window, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2)[:-1]
    mel = filters @ power.T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0


def main():
    if sys.argv[1] == "filters":
        filterbank().astype("<f8").tofile(sys.argv[2])
    elif sys.argv[1] == "mel":
        samples = np.fromfile(sys.argv[2], dtype="<f4")
        filters = filterbank()
        start, start_cpu = time.perf_counter(), time.process_time()
        result = log_mel(samples, filters)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - start_cpu
        np.ascontiguousarray(result).astype("<f8").tofile(sys.argv[3])
        print(f"{elapsed:.6f} {cpu:.6f}")
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
