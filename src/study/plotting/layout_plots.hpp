// gnuplot scripts for mask layouts: filled polygons per layer inside a window, in nm.
#pragma once

#include <string>
#include <vector>

#include "physical/layout/geometry.hpp"

namespace aerial::tools {

struct PolygonLayer {
    std::string label;  // e.g. "1/0"
    std::vector<layout::Polygon> polygons;
};

struct LayoutPlotOptions {
    std::string title;
    std::string subtitle;
    layout::Rect window;  // the axes' range, drawn as a dashed frame
};

// Each layer's polygons filled half-transparent in its own colour, equal scales on both axes.
std::string layoutScript(const std::vector<PolygonLayer>& layers, const LayoutPlotOptions& options);

}  // namespace aerial::tools
