// Contour lines of a sampled field (marching squares with linear interpolation on the cell
// edges): the printed edge of a resist image at its threshold.
#pragma once

#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial::resist {

struct ContourLine {
    std::vector<layout::Point> points;
    bool closed = false;  // a loop (its first point is not repeated)
};

// The lines where `values` (row-major, rows along y: values[k * nx + j] at
// (x0 + px·j, y0 + py·k)) crosses `level`. A crossing on a cell edge is placed by linear
// interpolation between its two samples; a saddle cell is resolved by the value at its centre
// (the mean of its corners). Lines that reach the grid's border end there.
std::vector<ContourLine> contourLines(const std::vector<double>& values, int nx, int ny, double x0,
                                      double y0, double px, double py, double level);

}  // namespace aerial::resist
