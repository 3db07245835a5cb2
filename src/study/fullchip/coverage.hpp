// The drawn layer on a pixel grid: each pixel's value is the share of its area the union of the
// polygons covers (exact for any polygon; 0 or 1 for a layout on the pixel grid).
#pragma once

#include <vector>

#include "physical/layout/geometry.hpp"
#include "study/fullchip/tile_plan.hpp"

namespace aerial::fullchip {

// The pixels of `box` (plan's grid, `pixel` nm) covered by the union of `polygons`, row-major
// along y. Throws layout::UnionLimitError beyond the union's limits.
std::vector<double> coverage(const std::vector<layout::Polygon>& polygons, const PixelBox& box,
                             double pixel);

// The polygons whose bounding box meets `rect` (indices into `polygons`, ascending).
std::vector<layout::Polygon> polygonsNear(const std::vector<layout::Polygon>& polygons,
                                          const std::vector<layout::Rect>& boxes,
                                          const layout::Rect& rect);

}  // namespace aerial::fullchip
