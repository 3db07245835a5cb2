#include "physical/layout/gds_mask.hpp"

#include <cmath>

#include "physical/layout/gds_reader.hpp"
#include "physical/layout/glp_reader.hpp"

namespace aerial::layout {

LayoutWindowPieces layoutWindowPieces(const std::string& path, const std::string& cell,
                                      LayerKey layer, const Rect& window, double bias) {
    const GdsLibrary library = readLayoutFile(path);
    LayoutWindowPieces out;
    out.cell = resolveCell(library, cell);
    FlattenOptions options;
    options.only = layer;
    // A bias reaches 2 |bias| beyond the window (decomposeBiasedUnion's margin).
    const double reach = 2.0 * std::fabs(bias);
    options.within = Rect{window.x1 - reach, window.x2 + reach, window.y1 - reach, window.y2 + reach};
    const std::vector<FlatPolygon> flat = flattenCell(library, out.cell, options);
    out.polygonCount = flat.size();
    std::vector<Polygon> outlines;
    outlines.reserve(flat.size());
    for (const FlatPolygon& p : flat) {
        outlines.push_back(p.outline);
    }
    out.window = window;
    Decomposition pieces;
    try {
        pieces = decomposeBiasedUnion(outlines, bias, window);
    } catch (const UnionLimitError& e) {
        // Named by the element that has the largest share, where reading the file found it.
        if (const auto which = e.polygon()) {
            const FlatPolygon& p = flat[*which];
            throw GdsError(p.offset, "",
                           std::string("the union of layer ") + std::to_string(layer.layer) + "/" +
                               std::to_string(layer.datatype) + " in the window is too costly: " +
                               e.what() + ", most of all by the polygon of this element (" +
                               std::to_string(p.outline.size()) + " points)");
        }
        throw GdsError(0, "", std::string("the union of layer ") + std::to_string(layer.layer) +
                                  "/" + std::to_string(layer.datatype) +
                                  " in the window is too costly: " + e.what());
    }
    // The window's centre to the origin. A coordinate and the centre are both multiples of the
    // database unit in a Manhattan layout, so the difference is exact for any layout whose
    // coordinates stay below 2^52 units.
    const double cx = 0.5 * (window.x1 + window.x2);
    const double cy = 0.5 * (window.y1 + window.y2);
    for (Rect& r : pieces.rects) {
        r = {r.x1 - cx, r.x2 - cx, r.y1 - cy, r.y2 - cy};
    }
    for (Polygon& p : pieces.polygons) {
        for (Point& q : p) {
            q = {q.x - cx, q.y - cy};
        }
    }
    for (const Polygon& p : outlines) {
        Polygon cut = clipToRect(p, window);
        for (Point& q : cut) {
            q = {q.x - cx, q.y - cy};
        }
        if (!cut.empty()) {
            out.outlines.push_back(std::move(cut));
        }
    }
    out.pieces = std::move(pieces);
    return out;
}

}  // namespace aerial::layout
