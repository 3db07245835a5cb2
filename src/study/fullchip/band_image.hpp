// The two band-limited steps of a tile that do not need the mask's pixels: the mask's orders as
// the exact transform of the drawn polygons, and the intensity evaluated on a part of the window.
//
// Frame: the window's sample (i, j) sits at (i p, j p) from the centre of its first pixel, and the
// period is W p. The mask's orders are
//   c(m, n) = (1/(W p)²) ∫∫ mask(x, y) e^{−2πi (m x + n y)/(W p)} dx dy
// over the window's polygons (rectangles in closed form, other pieces by their edges), laid out
// as ilt::PixelImager's bands ([(n + N)(2M + 1) + m + M]). They do not depend on the pixel: a
// layout images the same at any pixel, sampled where the pixels' centres are.
#pragma once

#include <complex>
#include <vector>

#include "physical/layout/geometry.hpp"
#include "study/fullchip/tile_plan.hpp"

namespace aerial {
class ThreadPool;
}

namespace aerial::fullchip {

using Complex = std::complex<double>;

// Orders |m| ≤ maxM, |n| ≤ maxN of the union of `polygons` inside `window` (plan's grid).
std::vector<Complex> polygonBand(const std::vector<layout::Polygon>& polygons,
                                 const PixelBox& window, double pixel, int maxM, int maxN,
                                 ThreadPool* pool);

// v(t, u) = Σ S(m, n) e^{+2πi (m x_t + n y_u)/W} at x_t = i0 + shift + step·t (t < nx) and
// y_u = j0 + shift + step·u (u < ny), in samples of a W × W window, for a Hermitian band S of
// |m| ≤ km, |n| ≤ kn (a band wider than W folds onto its bins, exact at the samples): the band
// moved by `shift` (a phase), the kept columns by c2c transforms of length W, then the rows asked
// for by c2r ones.
std::vector<double> evaluateBand(const std::vector<Complex>& band, int km, int kn, int window,
                                 int i0, int j0, int nx, int ny, int step, double shift,
                                 ThreadPool* pool);

}  // namespace aerial::fullchip
