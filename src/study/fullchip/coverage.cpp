/*
 * Turns the union of polygons into area shares on a grid and picks out the polygons near a
 * rectangle. coverage splits the union into rectangles and slanted pieces and adds up their
 * shares, which relies on the pieces not overlapping; rectangles go through addSpan once for each
 * axis, slanted pieces through a clip against each pixel of their box. polygonsNear is a cheap
 * filter by bounding box that can be run first to keep the union small.
 */
#include "study/fullchip/coverage.hpp"

#include <algorithm>
#include <cmath>

namespace aerial::fullchip {

namespace {

// The share of pixel k's extent [k, k + 1) the interval [a, b) (in pixels) covers, for every k of
// [first, last].
void addSpan(double a, double b, long long count, std::vector<std::pair<long long, double>>& out) {
    out.clear();
    a = std::max(a, 0.0);
    b = std::min(b, static_cast<double>(count));
    // True for an empty interval and for one wholly outside the grid, after the clamping above.
    if (!(a < b)) {
        return;
    }
    const auto first = static_cast<long long>(std::floor(a));
    // An end that falls on a pixel's edge does not open the next pixel: b = 5 gives last = 4. For
    // [2.25, 4.5) the shares are 0.75 of pixel 2, 1 of pixel 3 and 0.5 of pixel 4.
    const auto last = std::min(count - 1, static_cast<long long>(std::ceil(b)) - 1);
    for (long long k = first; k <= last; ++k) {
        const double lo = std::max(a, static_cast<double>(k));
        const double hi = std::min(b, static_cast<double>(k + 1));
        if (hi > lo) {
            out.emplace_back(k, hi - lo);
        }
    }
}

}  // namespace

std::vector<double> coverage(const std::vector<layout::Polygon>& polygons, const PixelBox& box,
                             double pixel) {
    std::vector<double> out(static_cast<std::size_t>(box.nx * box.ny), 0.0);
    if (polygons.empty()) {
        return out;
    }
    const double ox = static_cast<double>(box.x0) * pixel;
    const double oy = static_cast<double>(box.y0) * pixel;
    const layout::Rect window{ox, ox + static_cast<double>(box.nx) * pixel, oy,
                              oy + static_cast<double>(box.ny) * pixel};
    const layout::Decomposition pieces = layout::decomposeUnion(polygons, window);
    std::vector<std::pair<long long, double>> xs;
    std::vector<std::pair<long long, double>> ys;
    for (const layout::Rect& r : pieces.rects) {
        addSpan((r.x1 - ox) / pixel, (r.x2 - ox) / pixel, box.nx, xs);
        addSpan((r.y1 - oy) / pixel, (r.y2 - oy) / pixel, box.ny, ys);
        // A rectangle's share of a pixel is the product of its shares along x and y, for example
        // 0.75 · 0.5 = 0.375 at a corner.
        for (const auto& [j, fy] : ys) {
            double* row = out.data() + static_cast<std::size_t>(j * box.nx);
            for (const auto& [i, fx] : xs) {
                row[i] += fx * fy;
            }
        }
    }
    // Slanted pieces: each pixel of their box by the exact clip.
    for (const layout::Polygon& p : pieces.polygons) {
        const layout::Rect b = layout::boundingBox(p);
        // Clamped to the grid. The far end may take in one pixel too many, whose clip has no area
        // and adds nothing.
        const auto i0 = std::max(0LL, static_cast<long long>(std::floor((b.x1 - ox) / pixel)));
        const auto i1 = std::min(box.nx - 1, static_cast<long long>(std::ceil((b.x2 - ox) / pixel)));
        const auto j0 = std::max(0LL, static_cast<long long>(std::floor((b.y1 - oy) / pixel)));
        const auto j1 = std::min(box.ny - 1, static_cast<long long>(std::ceil((b.y2 - oy) / pixel)));
        for (long long j = j0; j <= j1; ++j) {
            for (long long i = i0; i <= i1; ++i) {
                const layout::Rect cell{ox + static_cast<double>(i) * pixel,
                                        ox + static_cast<double>(i + 1) * pixel,
                                        oy + static_cast<double>(j) * pixel,
                                        oy + static_cast<double>(j + 1) * pixel};
                const layout::Polygon piece = layout::clipToRect(p, cell);
                if (piece.size() >= 3) {
                    // The absolute value makes the share independent of the piece's winding.
                    out[static_cast<std::size_t>(j * box.nx + i)] +=
                        std::abs(layout::signedArea(piece)) / (pixel * pixel);
                }
            }
        }
    }
    // Rounding in the summed shares can carry a full pixel slightly past 1.
    for (double& v : out) {
        v = std::min(v, 1.0);
    }
    return out;
}

// boxes[i] must be the bounding box of polygons[i]. The tests are inclusive, so a polygon that
// only touches rect is kept; kept polygons are copied whole, not clipped, in their original order.
std::vector<layout::Polygon> polygonsNear(const std::vector<layout::Polygon>& polygons,
                                          const std::vector<layout::Rect>& boxes,
                                          const layout::Rect& rect) {
    std::vector<layout::Polygon> out;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        const layout::Rect& b = boxes[i];
        if (b.x2 >= rect.x1 && b.x1 <= rect.x2 && b.y2 >= rect.y1 && b.y1 <= rect.y2) {
            out.push_back(polygons[i]);
        }
    }
    return out;
}

}  // namespace aerial::fullchip
