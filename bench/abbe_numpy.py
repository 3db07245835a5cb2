"""The Abbe sum of aerial_imaging_bench in plain numpy, for the benchmark's yardstick.

Usage: /usr/bin/python3 bench/abbe_numpy.py WORKDIR
Reads WORKDIR/params.txt (nx ny Lx Ly x0 y0 na wavelength), WORKDIR/orders.txt (m n re im of the
mask spectrum) and WORKDIR/points.txt (fx fy weight of each source point); writes
WORKDIR/numpy.npy (the intensity, shape (ny, nx)) and prints the seconds of the sum.

Per source point: the orders inside the pupil |f_s + g| lambda / na <= 1, placed at (n mod ny,
m mod nx) with the phase of the image origin, one inverse 2-D FFT, |E|^2 added with the weight.
Scalar imaging, in focus, no aberration: the same sum as the C++ benchmark case.
"""
import sys
import time

import numpy as np


def main(work):
    nx, ny, lx, ly, x0, y0, na, wavelength = np.loadtxt(f"{work}/params.txt")
    nx, ny = int(nx), int(ny)
    orders = np.loadtxt(f"{work}/orders.txt", ndmin=2)
    points = np.loadtxt(f"{work}/points.txt", ndmin=2)
    m = orders[:, 0].astype(int)
    n = orders[:, 1].astype(int)
    c = orders[:, 2] + 1j * orders[:, 3]
    gx = m / lx
    gy = n / ly
    c = c * np.exp(2j * np.pi * (m * x0 / lx + n * y0 / ly))
    rows = n % ny
    cols = m % nx
    start = time.perf_counter()
    intensity = np.zeros((ny, nx))
    total = 0.0
    for fx, fy, w in points:
        inside = ((fx + gx) ** 2 + (fy + gy) ** 2) * wavelength**2 / na**2 <= 1.0 + 1e-12
        field = np.zeros((ny, nx), dtype=complex)
        np.add.at(field, (rows[inside], cols[inside]), c[inside])
        field = np.fft.ifft2(field) * (nx * ny)
        intensity += w * (field.real**2 + field.imag**2)
        if (fx * fx + fy * fy) * wavelength**2 / na**2 <= 1.0 + 1e-12:
            total += w
    intensity /= total
    seconds = time.perf_counter() - start
    np.save(f"{work}/numpy.npy", intensity)
    print(f"{seconds:.6f}")


if __name__ == "__main__":
    main(sys.argv[1])
