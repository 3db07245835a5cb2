// The Fourier coefficients of a pixel mask at the orders of a kernel set: a mask of nx × ny
// pixels filling one period (pixel = period / n along each axis), row-major [row = y][column = x],
// sample (j, k) at x = j·px, y = k·py. Its coefficient at the order (m, n) is the forward DFT
// over the pixels divided by their count,
//
//   c_mn = (1 / (nx ny)) Σ_jk t_jk e^{−2πi (m j / nx + n k / ny)},
//
// the contest's M̂ = FFT(mask) / N² (each pixel a sample of a band-limited mask, not a little
// square: no sinc factor). Orders are folded modulo (nx, ny). Row transforms by FFTW (plans under
// the shared planner lock), then only the columns the orders reach; the bits do not depend on
// the thread count.
#pragma once

#include <memory>
#include <vector>

#include "physical/hopkins/tcc.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::hopkins {

// The transforms of an nx × ny mask, planned once (FFTW_ESTIMATE) and run for many masks: the
// forward half of inverse lithography's imager and the contest's mask spectrum.
class PixelBandTransform {
  public:
    // Throws std::invalid_argument when a size is below 1, std::runtime_error when FFTW cannot
    // plan.
    PixelBandTransform(int nx, int ny);
    ~PixelBandTransform();
    PixelBandTransform(const PixelBandTransform&) = delete;
    PixelBandTransform& operator=(const PixelBandTransform&) = delete;

    // c_mn of `values` (ny · nx) for |m| ≤ km, |n| ≤ kn at [(n + kn)(2km + 1) + m + km]: rows by
    // r2c, then the 2km + 1 kept columns by c2c. `pool` spreads rows and columns; null runs on
    // the caller.
    std::vector<Complex> band(const double* values, int km, int kn, ThreadPool* pool) const;

  private:
    struct Plans;
    std::unique_ptr<Plans> plans_;
};

std::vector<Complex> pixelSpectrum(const double* pixels, int nx, int ny, const OrderSet& orders,
                                   int threads = 1);

}  // namespace aerial::hopkins
