#include "physical/resist/resist_image.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace aerial::resist {

namespace {

using Complex = std::complex<double>;

// In-place DFT of `n` values spaced `stride` apart: X_k = Σ_j x_j exp(sign · 2πi jk / n).
void dft(Complex* data, std::size_t n, std::size_t stride, int sign, std::vector<Complex>& work,
         const std::vector<Complex>& twiddle) {
    work.assign(n, Complex(0.0, 0.0));
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum{0.0, 0.0};
        std::size_t index = 0;  // j·k mod n
        for (std::size_t j = 0; j < n; ++j) {
            const Complex w = sign > 0 ? twiddle[index] : std::conj(twiddle[index]);
            sum += data[j * stride] * w;
            index += k;
            if (index >= n) {
                index -= n;
            }
        }
        work[k] = sum;
    }
    for (std::size_t k = 0; k < n; ++k) {
        data[k * stride] = work[k];
    }
}

std::vector<Complex> twiddles(std::size_t n) {
    std::vector<Complex> t(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double a = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        t[j] = Complex(std::cos(a), std::sin(a));
    }
    return t;
}

// The frequency of DFT index k of n samples over the length `length`: k / L folded to
// (−n/2, n/2].
double frequency(std::size_t k, std::size_t n, double length) {
    const auto kk = static_cast<double>(k);
    const auto nn = static_cast<double>(n);
    return (2 * k > n ? kk - nn : kk) / length;
}

}  // namespace

std::vector<double> resistImage(const imaging::AerialImage& image, const imaging::ResistModel& resist) {
    const auto nx = static_cast<std::size_t>(image.grid.nx);
    const auto ny = static_cast<std::size_t>(image.grid.ny);
    std::vector<double> out(image.intensity.size());
    if (resist.diffusion == 0.0) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            out[k] = resist.dose * image.intensity[k];
        }
        return out;
    }
    if (!image.grid.periodicX || !image.grid.periodicY) {
        throw std::invalid_argument(
            "resist diffusion needs the image over whole periods: choose image.pixel or "
            "image.size so that the pixels divide the period");
    }
    std::vector<Complex> field(image.intensity.begin(), image.intensity.end());
    std::vector<Complex> work;
    const std::vector<Complex> tx = twiddles(nx);
    const std::vector<Complex> ty = twiddles(ny);
    for (std::size_t row = 0; row < ny; ++row) {
        dft(field.data() + row * nx, nx, 1, -1, work, tx);
    }
    for (std::size_t column = 0; column < nx; ++column) {
        dft(field.data() + column, ny, nx, -1, work, ty);
    }
    const double lx = static_cast<double>(nx) * image.grid.pixel[0];
    const double ly = static_cast<double>(ny) * image.grid.pixel[1];
    const double d2 = resist.diffusion * resist.diffusion;
    const double scale = resist.dose / static_cast<double>(nx * ny);
    for (std::size_t ky = 0; ky < ny; ++ky) {
        const double fy = frequency(ky, ny, ly);
        for (std::size_t kx = 0; kx < nx; ++kx) {
            const double fx = frequency(kx, nx, lx);
            // At the Nyquist index of an even count the ±n/2 pair shares one bin; the factor is
            // even in f, so either sign is the same.
            field[ky * nx + kx] *=
                scale * std::exp(-2.0 * std::numbers::pi * std::numbers::pi * d2 * (fx * fx + fy * fy));
        }
    }
    for (std::size_t column = 0; column < nx; ++column) {
        dft(field.data() + column, ny, nx, +1, work, ty);
    }
    for (std::size_t row = 0; row < ny; ++row) {
        dft(field.data() + row * nx, nx, 1, +1, work, tx);
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = field[k].real();
    }
    return out;
}

}  // namespace aerial::resist
