// The Fourier coefficients of a pixel mask at the orders of a kernel set: a mask of nx × ny
// pixels filling one period (pixel = period / n along each axis), row-major [row = y][column = x],
// sample (j, k) at x = j·px, y = k·py. Its coefficient at the order (m, n) is the forward DFT
// over the pixels divided by their count,
//
//   c_mn = (1 / (nx ny)) Σ_jk t_jk e^{−2πi (m j / nx + n k / ny)},
//
// the contest's M̂ = FFT(mask) / N² (each pixel a sample of a band-limited mask, not a little
// square: no sinc factor). Orders are folded modulo (nx, ny). Row transforms by FFTW (plans under
// the shared planner lock), the few kept columns by direct sums; `threads` spreads the rows, with
// a result that does not depend on it.
#pragma once

#include <vector>

#include "physical/hopkins/tcc.hpp"

namespace aerial::hopkins {

std::vector<Complex> pixelSpectrum(const double* pixels, int nx, int ny, const OrderSet& orders,
                                   int threads = 1);

}  // namespace aerial::hopkins
