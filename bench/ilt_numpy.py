"""One inverse-lithography iteration in plain numpy/scipy.fft: the yardstick of aerial_ilt_bench.

Usage: /usr/bin/python3 bench/ilt_numpy.py [SIZE] [WORKERS] [REPEATS]
The same mathematics as aerial's (docs/optimisation.md) done literally: the mask's spectrum by
one full-size FFT, each of the 24 kernels' fields by a full-size inverse FFT, the sigmoid resist
and the L2 loss at three corners, and the adjoint: per kernel one full-size FFT of dL/dI times the
field, the kernels' conjugates summed, one inverse FFT. Prints the seconds of the fastest of
REPEATS (default 1); WORKERS is scipy.fft's thread count (default -1: every core).
"""
import sys
import time

import numpy as np
import scipy.fft


def iteration(p, target, kernels, weights, corners, workers):
    n = p.shape[0]
    half = kernels.shape[1] // 2
    rows = np.arange(-half, half + 1) % n
    m = 1.0 / (1.0 + np.exp(-4.0 * p))
    spectrum = scipy.fft.fft2(m, workers=workers) / (n * n)
    grad_m = np.zeros_like(m)
    loss = 0.0
    for dose in corners:
        c = dose * spectrum[np.ix_(rows, rows)]
        fields = []
        intensity = np.zeros_like(m)
        for k, w in zip(kernels, weights):
            full = np.zeros((n, n), dtype=complex)
            full[np.ix_(rows, rows)] = k * c
            e = scipy.fft.ifft2(full, workers=workers) * (n * n)
            fields.append(e)
            intensity += w * (e.real**2 + e.imag**2)
        z = 1.0 / (1.0 + np.exp(-50.0 * (intensity - 0.225)))
        d = z - target
        loss += float(np.sum(d * d))
        g = 2.0 * d * 50.0 * z * (1.0 - z)
        acc = np.zeros((2 * half + 1, 2 * half + 1), dtype=complex)
        for k, w, e in zip(kernels, weights, fields):
            f = scipy.fft.fft2(g * e, workers=workers)
            acc += w * np.conj(k) * f[np.ix_(rows, rows)]
        full = np.zeros((n, n), dtype=complex)
        full[np.ix_(rows, rows)] = acc
        grad_m += 2.0 * dose * np.real(scipy.fft.ifft2(full, workers=workers))
    return loss, grad_m * 4.0 * m * (1.0 - m)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else -1
    rng = np.random.default_rng(1)
    kernels = (rng.uniform(-1, 1, (24, 35, 35)) + 1j * rng.uniform(-1, 1, (24, 35, 35))) * 1e-2
    weights = 1.0 / (1.0 + np.arange(24))
    target = np.zeros((n, n))
    target[700 * n // 2048:1300 * n // 2048, 900 * n // 2048:1000 * n // 2048] = 1.0
    p = np.where(target > 0.5, 1.0, -1.0)
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        iteration(p, target, kernels, weights, (1.0, 1.02, 0.98), workers)
        best = min(best, time.perf_counter() - start)
    print(f"{best:.6f}")


if __name__ == "__main__":
    main()
