// The image of a periodic mask from its kernels: I(x) = Σ_i λ_i |E_i(x)|² with
// E_i(x) = Σ_o c_o φ_i(o) e^{+2πi f_o·x} (hopkins/kernel_set.hpp), evaluated exactly at the output
// samples.
//
// Each E_i has orders |m| ≤ M; I has orders |m| ≤ 2M. Two ways, the cheaper one is chosen:
//  - when the period is a whole number N of pixels, each E_i by one inverse FFT on the N-point
//    period grid (orders folded modulo N: exact at the samples for any N);
//  - otherwise, or when a grid of 4M + 1 points is much smaller, each E_i on that coarse grid,
//    where |E_i|² is sampled without aliasing; one forward FFT gives I's orders exactly, and those
//    are evaluated at the samples (a zero-padded inverse FFT, or a direct Fourier sum when the
//    pixel does not divide the period).
// FFTs by FFTW, with FFTW_ESTIMATE plans: the same plan, hence the same bits, on every run.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "physical/grid/image_grid.hpp"
#include "physical/hopkins/kernel_set.hpp"

namespace aerial::hopkins {

// Holds the FFT plans and buffers for imaging many masks with one kernel set on one grid. Not
// shared between threads; `threads` (≥ 1) spreads the kernels of one image, with a result that
// does not depend on it.
class KernelImager {
  public:
    KernelImager(const KernelSet& kernels, const ImageGrid& grid, int threads = 1);
    ~KernelImager();
    KernelImager(const KernelImager&) = delete;
    KernelImager& operator=(const KernelImager&) = delete;

    // maskSpectrum[o]: the mask's Fourier coefficient at kernels.orders.orders[o].
    // intensity: ny · nx values, written.
    void image(const Complex* maskSpectrum, double* intensity);

    // True when the fields are evaluated on the coarse grid (for tests and benchmarks).
    bool usesCoarseGrid() const;

  private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

// How many of `threads` are worth starting for one image: one per 2^18 cells of FFT work (some
// 2 ms); below that, starting a thread costs more than it saves.
int usefulThreads(const KernelSet& kernels, const ImageGrid& grid, int threads);

// The kernels in space over one period, k_i(x) = Σ_o φ_i(o) e^{+2πi f_o·x}, sampled on an
// nx × ny grid centred on the origin: x_j = (j − ⌊nx/2⌋) Lx/nx, y_k = (k − ⌊ny/2⌋) Ly/ny.
// Kernel i, row k, column j at [(i·ny + k)·nx + j]. Exact at the samples for any nx, ny ≥ 1.
// For a mask t of the period, E_i(x) = (1/(Lx Ly)) ∫_cell t(x') k_i(x − x') d²x'.
std::vector<Complex> kernelsInSpace(const KernelSet& kernels, int nx, int ny);

// The same as a one-off call.
std::vector<double> kernelImage(const KernelSet& kernels, const ImageGrid& grid,
                                const std::vector<Complex>& maskSpectrum, int threads = 1);

}  // namespace aerial::hopkins
