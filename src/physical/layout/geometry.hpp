// Plane geometry of mask layouts in nm: polygons, rectangles, exact clipping to a window, and the
// decomposition of a set of polygons into the trapezoids and rectangles of their union.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace aerial::layout {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// A closed outline; the edge from the last point back to the first is implied.
using Polygon = std::vector<Point>;

// An axis-aligned rectangle [x1, x2] × [y1, y2] (x1 ≤ x2, y1 ≤ y2).
struct Rect {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;

    double width() const { return x2 - x1; }
    double height() const { return y2 - y1; }
    bool empty() const { return !(x1 < x2 && y1 < y2); }
};

// Shoelace area: positive when the outline runs counter-clockwise.
double signedArea(const Polygon& polygon);

// The smallest rectangle holding every point (an empty Rect for no points).
Rect boundingBox(const Polygon& polygon);
Rect boundingBox(const std::vector<Polygon>& polygons);

// True when every edge is horizontal or vertical.
bool isManhattan(const Polygon& polygon);

// The polygon cut to the rectangle (Sutherland–Hodgman against its four sides). Each output
// point is either an input point inside the window or the intersection of an edge with a side,
// whose coordinate on that side is the side's own value exactly; a Manhattan polygon therefore
// stays exactly Manhattan. A concave polygon cut into pieces comes back as one outline joined
// by zero-width slivers along the window's sides, which have no area: the indicator is right
// everywhere except on those lines. Empty when nothing is left.
Polygon clipToRect(const Polygon& polygon, const Rect& window);

// Bounds on the work of a union: a few thousand vertices can cross each other millions of
// times, and each crossing costs the sweep time, memory and pieces.
// Measured: a sweep work of 1e8 takes about 3 s, a million crossings 0.25 s (and give some
// 100,000 pieces); a Manhattan layout of 10^5 rectangles stays far below both.
struct UnionLimits {
    // The sweep's walk: each edge counted once for every vertex ordinate it spans.
    std::size_t maxSweepWork = 100'000'000;
    std::size_t maxCrossings = 1'000'000;  // edge crossings, counted before the union is taken
    std::size_t maxPieces = 2'000'000;     // rectangles and polygons out
};

// A union beyond UnionLimits; `polygon` the input polygon with the largest share of the sweep's
// walk or of the crossings, when one of those is what is too much.
class UnionLimitError : public std::runtime_error {
  public:
    UnionLimitError(const std::string& problem, std::optional<std::size_t> polygon = {})
        : std::runtime_error(problem), polygon_(polygon) {}
    std::optional<std::size_t> polygon() const { return polygon_; }

  private:
    std::optional<std::size_t> polygon_;
};

// The union of the polygons (non-zero winding rule: a point is inside when the polygons wind
// around it a non-zero number of times, each outline counted counter-clockwise), cut to
// `window`, as disjoint pieces: rectangles where the region's sides are vertical, convex
// polygons (trapezoids, triangles) elsewhere. The union is Clipper's sweep (Vatti's algorithm,
// in integer coordinates on a grid finer than 1e-8 nm for a window of a few µm); the pieces a
// trapezoidal decomposition by a second sweep, about as many as the union has vertices. The
// cost follows the crossings and the output: O((n + k) log n) for n vertices and k crossings.
// A Manhattan input with coordinates inside the window gives rectangles whose coordinates are
// input coordinates exactly. Throws UnionLimitError beyond `limits`.
struct Decomposition {
    std::vector<Rect> rects;
    std::vector<Polygon> polygons;  // counter-clockwise
};
Decomposition decomposeUnion(const std::vector<Polygon>& polygons, const Rect& window,
                             const UnionLimits& limits = {});

// The union grown by `bias` nm on every side, or shrunk for a negative bias: its Minkowski sum
// with the square [-b, b]² (the erosion by it for b < 0), cut to `window`, in the same pieces.
// Horizontal and vertical edges move by |b| along their normal and the corners of a Manhattan
// layout stay square (coordinates ± b exactly); a slanted edge with unit normal n moves by
// |b| (|nx| + |ny|). Polygons outside the window by less than 2|b| take part.
Decomposition decomposeBiasedUnion(const std::vector<Polygon>& polygons, double bias,
                                   const Rect& window, const UnionLimits& limits = {});

// Total area of the pieces.
double area(const Decomposition& pieces);

}  // namespace aerial::layout
