// What `aerial image` writes for a scene with [resist]: the resist image, the printed contour
// as a table, and a picture of the contour over the aerial image with the mask's outline.
#pragma once

#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene.hpp"
#include "physical/layout/geometry.hpp"
#include "physical/resist/contour.hpp"

namespace aerial::tools {

struct ResistOutputs {
    std::vector<double> resist;  // dose · (G ⊗ I), the image's grid
    std::vector<resist::ContourLine> contour;  // where it reaches the threshold
    std::vector<std::string> files;            // written, in order
    std::string warning;  // "the resist prints nothing ...", when the contour is empty
};

// Why a resist image has no contour at `threshold`: it stays below it (prints nothing) or at or
// above it everywhere (clears everything), with its range; "" when it crosses the threshold.
std::string resistPrintWarning(const std::vector<double>& resist, double threshold);

// The mask's features as outlines in the cell's coordinates: a layout's polygons cut to the
// window, the footprint boxes of the others (features without one are left out).
std::vector<layout::Polygon> maskOutlines(const imaging::Mask& mask);

// Computes the resist image and its contour and writes DIR/resist.npy (float64, (ny, nx), as
// intensity.npy), DIR/contour.csv (line, closed, x, y in nm, one row per point) and
// DIR/contour.png. Throws std::invalid_argument (diffusion on a non-periodic grid),
// std::runtime_error (a file cannot be written) or PlotError. The resist image uses up to
// `threads` threads (0: every hardware thread; the bits do not depend on it).
ResistOutputs writeResistOutputs(const imaging::Scene& scene, const imaging::AerialImage& image,
                                 const std::string& directory, int threads = 1);

// The aerial image as contour.png shows it: itself when it has at most maxColumns × maxRows
// pixels, else averaged over blocks of sx × sy pixels (a remainder under one block at the far
// edges is left out; the picture cannot show finer detail). Row k at y0 + (k + (sy - 1) / 2)
// pixels, as the image's rows.
struct ContourMap {
    int columns = 0, rows = 0, sx = 1, sy = 1;
    std::vector<double> values;  // rows of columns values
};
ContourMap contourMap(const imaging::AerialImage& image, int maxColumns, int maxRows);

// contour.png as an RGB raster, drawn directly (no plotting program: it cost more than the
// image): the map as a heat map from its least (black) to its greatest value (light yellow),
// each map cell an m × m square (m the largest whole magnification within the bounds), the
// contour in white, the mask outline dashed in cyan; the first row at the greatest y.
struct ContourPicture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // height rows of width (r, g, b)
};
ContourPicture contourPicture(const imaging::AerialImage& image,
                              const std::vector<resist::ContourLine>& contour,
                              const std::vector<layout::Polygon>& outlines, int maxColumns = 800,
                              int maxRows = 720);

}  // namespace aerial::tools
