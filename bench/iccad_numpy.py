"""The ICCAD-2013 forward model in numpy / scipy.fft, the yardstick of aerial_iccad_bench.

Usage: /usr/bin/python3 bench/iccad_numpy.py KERNELS_DIR MASK.npy OUT.npy THREADS
KERNELS_DIR holds fh0.bin ... and scales.txt (read from byte 20, as the published scores do).
Prints three timings in seconds, one per line, of one corner from the mask's spectrum to the
intensity: the literal sum (24 full-size inverse FFTs, numpy.fft), the same with scipy.fft on
THREADS workers, and the band-limited sum (fields on a 72 x 72 grid, the intensity's orders
zero-padded to the full grid by one inverse real FFT). Writes the literal intensity to OUT.npy.
"""
import sys
import time

import numpy as np

try:
    import scipy.fft as sfft
except ImportError:  # the literal numpy sum still runs
    sfft = None


def kernels(directory):
    scales = np.loadtxt(f"{directory}/scales.txt")
    count = int(scales[0])
    out = []
    for k in range(count):
        raw = np.frombuffer(open(f"{directory}/fh{k}.bin", "rb").read()[20:20 + 9800], ">f4")
        values = raw[0::2].astype(float) + 1j * raw[1::2].astype(float)
        out.append(values.reshape(35, 35).T)  # K[a][b] = raw[b * 35 + a]
    return np.array(out), scales[1:count + 1]


def main(directory, mask_path, out_path, threads):
    ks, weights = kernels(directory)
    mask = np.load(mask_path)
    n = mask.shape[0]
    spectrum = np.fft.fft2(mask) / n**2
    index = (np.arange(35) - 17) % n
    block = spectrum[np.ix_(index, index)]

    def literal(ifft2):
        intensity = np.zeros((n, n))
        for k in range(len(weights)):
            field = np.zeros((n, n), complex)
            field[np.ix_(index, index)] = ks[k] * block
            e = ifft2(field) * (n * n)
            intensity += weights[k] * (e.real**2 + e.imag**2)
        return intensity

    start = time.perf_counter()
    reference = literal(np.fft.ifft2)
    numpy_seconds = time.perf_counter() - start
    scipy_seconds = float("nan")
    if sfft is not None:
        start = time.perf_counter()
        literal(lambda f: sfft.ifft2(f, workers=threads))
        scipy_seconds = time.perf_counter() - start

    start = time.perf_counter()
    g = 72
    small = (np.arange(35) - 17) % g
    coarse = np.zeros((g, g))
    for k in range(len(weights)):
        field = np.zeros((g, g), complex)
        field[np.ix_(small, small)] = ks[k] * block
        e = np.fft.ifft2(field) * (g * g)
        coarse += weights[k] * (e.real**2 + e.imag**2)
    orders = np.fft.rfft2(coarse) / (g * g)  # |m|, |n| <= 34 < 36: exact
    padded = np.zeros((n, n // 2 + 1), complex)
    rows = np.r_[0:35, n - 34:n]
    padded[rows, :35] = orders[np.r_[0:35, g - 34:g], :35]
    banded = np.fft.irfft2(padded, s=(n, n)) * (n * n)
    band_seconds = time.perf_counter() - start
    np.save(out_path, reference)
    difference = np.abs(banded - reference).max() / np.abs(reference).max()
    print(f"{numpy_seconds:.6f}\n{scipy_seconds:.6f}\n{band_seconds:.6f}\n{difference:.3e}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]))
