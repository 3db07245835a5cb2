// The resist image of an aerial image: Gaussian acid diffusion, applied exactly in frequency
// space, times the dose.
#pragma once

#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"

namespace aerial::resist {

// R = dose · (G_d ⊗ I) on the aerial image's own grid, G_d(x, y) the normalised Gaussian
// exp(−(x² + y²) / (2 d²)) / (2π d²), whose transform is exp(−2π² d² (fx² + fy²)).
// The image over whole periods (a periodic grid) is a trigonometric polynomial sampled at its
// pixels; its discrete Fourier coefficients are its exact Fourier coefficients when the pixel
// resolves the image's band (pixel < λ / (4 NA), what the default pixel does), so multiplying
// them by the Gaussian's transform at f = k / L and transforming back is exact. FFTW's real
// transforms of the rows, then of blocks of columns, on up to `threads` threads (the same bits on
// any number). Throws std::invalid_argument for diffusion > 0 on a grid that is not periodic
// along both axes.
std::vector<double> resistImage(const imaging::AerialImage& image, const imaging::ResistModel& resist,
                                int threads = 1);

}  // namespace aerial::resist
