// One layer of a GDSII cell as mask geometry for a periodic cell: flattened, the union taken,
// cut to a window, and moved so that the window's centre is the origin.
#pragma once

#include <string>

#include "physical/layout/flatten.hpp"
#include "physical/layout/geometry.hpp"

namespace aerial::layout {

struct LayoutWindowPieces {
    Decomposition pieces;     // coordinates relative to the window's centre, nm
    std::vector<Polygon> outlines;  // the layer's polygons cut to the window, same coordinates
    Rect window;              // in the layout's own coordinates, nm
    std::string cell;         // the cell used (the single top cell when none was named)
    std::size_t polygonCount = 0;  // flattened polygons on the layer, before the union
};

// Reads `path`, flattens `cell` (empty: the single top cell) on `layer`, and decomposes the
// union of its polygons inside `window`, grown by `bias` nm on every side (shrunk when
// negative; decomposeBiasedUnion). The outlines are the drawn polygons, before the bias.
// Throws GdsError.
LayoutWindowPieces layoutWindowPieces(const std::string& path, const std::string& cell,
                                      LayerKey layer, const Rect& window, double bias = 0.0);

}  // namespace aerial::layout
