// The output pixels of an image, shared by every imaging method (Abbe, images from kernels) and
// by the files that store an image.
#pragma once

#include <array>

namespace aerial {

// Output pixels: x_j = x0 + pixel[0] * j (j = 0 .. nx - 1), y_k = y0 + pixel[1] * k (nm). Images
// on it are row-major with rows along y: value [k * nx + j] at (x_j, y_k).
struct ImageGrid {
    int nx = 0;
    int ny = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    std::array<double, 2> pixel{};
    // The pixel divides the period exactly (nx pixels per period along x), as imaging::imageGrid
    // found it: the Abbe image is then evaluated along x by FFT, otherwise by the direct Fourier
    // series at each pixel. Likewise along y. The kernel imager tests the pixel against the
    // kernels' period itself and does not read these.
    bool periodicX = true;
    bool periodicY = true;
};

}  // namespace aerial
