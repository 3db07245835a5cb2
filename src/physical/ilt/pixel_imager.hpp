// The image of a pixel mask by coherent kernels, and its exact gradient: what inverse lithography
// differentiates.
//
// The mask m is nx × ny real samples over one period (Lx, Ly) of the kernels' orders, pixel
// (Lx/nx, Ly/ny), row-major with the row along y. Its orders are the forward-normalised DFT
//
//   c_o = d · (1/(nx·ny)) Σ_x m(x) e^{−2πi f_o·x},     d the dose (a factor on the mask),
//
// each kernel's field at the samples is E_k(x) = Σ_{o kept} φ_k(o) c_o e^{+2πi f_o·x} (no further
// normalisation), and the intensity is I(x) = Σ_k λ_k |E_k(x)|². This is the reading of the
// ICCAD-2013 contest (FFT(mask)/N², IFFT(K·M̂) without 1/N²) and the same image as
// hopkins::KernelImager gives for the spectrum c on the period grid.
//
// Nothing is transformed at the mask's size more than the band limit needs: with |m| ≤ M, |n| ≤ N
// the kernels' largest orders, the fields live on a coarse G_x × G_y grid with G ≥ 4M + 1, where
// |E_k|² is sampled without aliasing; I's orders |·| ≤ 2M come from one coarse forward FFT and
// are evaluated at the samples by two passes of 1-D transforms (columns of the kept orders, then
// rows). The mask's orders are taken by the same passes in the other direction.
//
// The gradient of a loss L with G(x) = ∂L/∂I(x) given:
//
//   ∂L/∂m(x') = 2 d Re Σ_{o kept} e^{+2πi f_o·x'} Σ_k λ_k φ_k(o)* · (1/(G_x G_y)) FFT_G(g_c E_k,c)(o)
//
// where g_c is G's band |·| ≤ 2M (taken from G by the forward passes) on the coarse grid. The
// product g_c·E_k,c has orders up to 3M and G ≥ 4M + 1, so its kept orders are exact: this is the
// adjoint of the forward map, not an approximation of it.
//
// Every sum runs in a fixed order and every 1-D transform is planned once (FFTW_ESTIMATE), so
// the bits do not depend on the thread count.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "physical/hopkins/kernel_set.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::ilt {

using Complex = std::complex<double>;

// One forward evaluation: the intensity at the samples and what the gradient needs of it.
struct PixelImage {
    std::vector<double> intensity;  // ny · nx
    std::vector<Complex> fields;    // E_k on the coarse grid, kernel-major: k · G_x G_y + cell
    std::vector<Complex> intensityOrders;  // I's orders |m| ≤ 2M, |n| ≤ 2N, as a band
    double dose = 1.0;
};

class PixelImager {
  public:
    // Throws std::invalid_argument when nx < 2M + 1 or ny < 2N + 1 (the mask cannot hold the
    // kernels' orders), or the kernel set is empty.
    PixelImager(const hopkins::KernelSet& kernels, int nx, int ny);
    ~PixelImager();
    PixelImager(const PixelImager&) = delete;
    PixelImager& operator=(const PixelImager&) = delete;

    int nx() const;
    int ny() const;
    const hopkins::KernelSet& kernels() const;
    // The kernels' largest orders |m|, |n|: a band is (2M + 1)(2N + 1) values.
    int maxM() const;
    int maxN() const;

    // mask: ny · nx values. `pool` spreads rows, columns and kernels; null runs on the caller.
    PixelImage image(std::span<const double> mask, double dose, ThreadPool* pool) const;

    // ∂L/∂mask for ∂L/∂I = dLdI (ny · nx values), at the mask `forward` was made from.
    std::vector<double> gradient(const PixelImage& forward, std::span<const double> dLdI,
                                 ThreadPool* pool) const;

    // The mask's orders c_o / d, in the kernels' order (for tests and for imaging elsewhere).
    std::vector<Complex> maskOrders(std::span<const double> mask, ThreadPool* pool) const;

    // The same steps in parts, so corners that share the mask's band share its transforms. A
    // band holds the orders |m| ≤ M, |n| ≤ N at [(n + N)(2M + 1) + m + M].
    // True when `other` has this imager's mask size and band: their bands are interchangeable.
    bool sharesBandWith(const PixelImager& other) const;
    std::vector<Complex> maskBand(std::span<const double> mask, ThreadPool* pool) const;
    PixelImage imageOfBand(const std::vector<Complex>& band, double dose, ThreadPool* pool) const;
    // The same into `out`, reusing its storage across calls.
    void imageOfBand(const std::vector<Complex>& band, double dose, ThreadPool* pool,
                     PixelImage& out) const;
    // Adds this corner's share of ∂L/∂mask, in the band, to `bandGradient` (sized here if empty).
    void addGradientBand(const PixelImage& forward, std::span<const double> dLdI,
                         ThreadPool* pool, std::vector<Complex>& bandGradient) const;
    // ∂L/∂mask at the samples from the summed band gradient.
    std::vector<double> gradientOfBand(const std::vector<Complex>& bandGradient,
                                       ThreadPool* pool) const;
    void gradientOfBand(const std::vector<Complex>& bandGradient, ThreadPool* pool,
                        std::vector<double>& out) const;

    // The intensity's orders |m| ≤ 2M, |n| ≤ 2N of the mask band (a band of twice the size),
    // and I at any point (x, y) in pixels from it: exact for the band-limited image, so edges
    // can be found between the samples.
    std::vector<Complex> intensityBand(const std::vector<Complex>& band, double dose,
                                       ThreadPool* pool) const;
    double intensityAt(const std::vector<Complex>& intensityBand, double x, double y) const;

  private:
    void checkMask(std::span<const double> mask) const;
    // The fields and the intensity's orders, not the intensity at the samples.
    void coarseImage(const std::vector<Complex>& band, double dose, ThreadPool* pool,
                     PixelImage& out) const;
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

}  // namespace aerial::ilt
