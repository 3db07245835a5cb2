// The ICCAD-2013 contest's rasterisation of a clip, as the community's scores rest on it: a
// size × size grid of 1 nm pixels (2048 in the contest), [row = y][column = x], row-major.
//
// The clip's bounding box is centred: every coordinate moves by (size − extent) div 2 − min, per
// axis (integer division; extent = max − min of the vertex coordinates). A vertex (x, y) is then
// the pixel at column x, row y, and a polygon fills every pixel whose centre lies inside it *or on
// its closed outline*: a RECT of width w and height h covers (w + 1)(h + 1) pixels, not w·h. That
// is a scanline fill that includes boundary pixels; it makes every printed shape one pixel wider
// and taller than drawn, and the published scores count those pixels. Shapes that overlap are
// united (a pixel is 1 or 0).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial::layout {

struct ContestRaster {
    int size = 0;
    std::array<long long, 2> shift{};  // added to x and y before filling
    std::vector<double> pixels;        // size² values, 1 inside, 0 outside
};

// The polygons' vertices must be whole numbers of nm (std::invalid_argument otherwise), and the
// centred clip must fit: an extent above size − 1 is refused (std::invalid_argument naming it).
ContestRaster contestRaster(const std::vector<Polygon>& polygons, int size = 2048);

// Sets to 1 every pixel of the size × size grid at whole coordinates (column x, row y) inside
// `polygon` or on its outline, for integer vertex coordinates (already shifted); pixels off the
// grid are dropped. Any polygon, not only rectilinear ones (even-odd rule inside).
void fillClosedPolygon(const std::vector<std::array<long long, 2>>& polygon, int size,
                       std::vector<double>& pixels);

}  // namespace aerial::layout
