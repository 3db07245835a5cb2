#include "physical/layout/geometry.hpp"

#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace aerial::layout {

double signedArea(const Polygon& polygon) {
    // Relative to the first point, so that coordinates far from the origin lose no digits.
    double twice = 0.0;
    const std::size_t n = polygon.size();
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const double ax = polygon[k].x - polygon[0].x;
        const double ay = polygon[k].y - polygon[0].y;
        const double bx = polygon[k + 1].x - polygon[0].x;
        const double by = polygon[k + 1].y - polygon[0].y;
        twice += ax * by - ay * bx;
    }
    return 0.5 * twice;
}

Rect boundingBox(const Polygon& polygon) {
    if (polygon.empty()) {
        return {};
    }
    Rect box{polygon[0].x, polygon[0].x, polygon[0].y, polygon[0].y};
    for (const Point& p : polygon) {
        box.x1 = std::min(box.x1, p.x);
        box.x2 = std::max(box.x2, p.x);
        box.y1 = std::min(box.y1, p.y);
        box.y2 = std::max(box.y2, p.y);
    }
    return box;
}

Rect boundingBox(const std::vector<Polygon>& polygons) {
    bool first = true;
    Rect box;
    for (const Polygon& polygon : polygons) {
        if (polygon.empty()) {
            continue;
        }
        const Rect b = boundingBox(polygon);
        if (first) {
            box = b;
            first = false;
        } else {
            box = {std::min(box.x1, b.x1), std::max(box.x2, b.x2), std::min(box.y1, b.y1),
                   std::max(box.y2, b.y2)};
        }
    }
    return box;
}

bool isManhattan(const Polygon& polygon) {
    const std::size_t n = polygon.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Point& a = polygon[k];
        const Point& b = polygon[(k + 1) % n];
        if (a.x != b.x && a.y != b.y) {
            return false;
        }
    }
    return true;
}

namespace {

// One side of the window: keep points with coordinate `axis` on the inner side of `value`.
// The intersection's coordinate on the side is set to `value` itself, not computed.
Polygon clipSide(const Polygon& in, bool alongX, double value, bool keepAbove) {
    Polygon out;
    const std::size_t n = in.size();
    if (n == 0) {
        return out;
    }
    const auto coord = [&](const Point& p) { return alongX ? p.x : p.y; };
    const auto inside = [&](const Point& p) {
        return keepAbove ? coord(p) >= value : coord(p) <= value;
    };
    const auto cross = [&](const Point& a, const Point& b) {
        const double t = (value - coord(a)) / (coord(b) - coord(a));
        if (alongX) {
            const double y = a.y == b.y ? a.y : a.y + t * (b.y - a.y);
            return Point{value, y};
        }
        const double x = a.x == b.x ? a.x : a.x + t * (b.x - a.x);
        return Point{x, value};
    };
    for (std::size_t k = 0; k < n; ++k) {
        const Point& a = in[k];
        const Point& b = in[(k + 1) % n];
        const bool ina = inside(a);
        const bool inb = inside(b);
        if (ina) {
            out.push_back(a);
        }
        if (ina != inb && coord(a) != value && coord(b) != value) {
            out.push_back(cross(a, b));
        }
    }
    return out;
}

// Repeated neighbours dropped; fewer than 3 points left means nothing is left.
Polygon tidy(const Polygon& in) {
    Polygon out;
    for (const Point& p : in) {
        if (out.empty() || out.back().x != p.x || out.back().y != p.y) {
            out.push_back(p);
        }
    }
    while (out.size() > 1 && out.front().x == out.back().x && out.front().y == out.back().y) {
        out.pop_back();
    }
    if (out.size() < 3) {
        out.clear();
    }
    return out;
}

}  // namespace

Polygon clipToRect(const Polygon& polygon, const Rect& window) {
    Polygon p = clipSide(polygon, true, window.x1, true);
    p = clipSide(p, true, window.x2, false);
    p = clipSide(p, false, window.y1, true);
    p = clipSide(p, false, window.y2, false);
    p = tidy(p);
    if (!p.empty() && signedArea(p) == 0.0) {
        p.clear();  // only slivers along the window's sides were left
    }
    return p;
}

namespace {

using ClipperLib::cInt;
__extension__ typedef __int128 Wide;  // exact products of three coordinates below 2^40

// Coordinates for the union, in integers: (v − centre) · 2^k rounded, with 2^k the finest scale
// that keeps the window within 2^38 units of its centre (so that the sweep's comparisons are
// exact in 128 bits, and Clipper's own in its range). On the way back the input's coordinates
// are restored exactly from a table; a new point (where edges cross) is within 2^-k / 2 nm of
// the exact crossing (below 1e-8 nm for a window of a few µm).
class Grid {
  public:
    explicit Grid(const Rect& window)
        : cx_(0.5 * (window.x1 + window.x2)), cy_(0.5 * (window.y1 + window.y2)) {
        int e = 0;
        (void)std::frexp(std::max(0.5 * std::max(window.width(), window.height()), 1e-9), &e);
        scale_ = std::ldexp(1.0, 38 - e);  // half the window's side below 2^e
    }
    cInt x(double v) { return to(v, cx_, xs_); }
    cInt y(double v) { return to(v, cy_, ys_); }
    double xBack(cInt i) const { return back(i, cx_, xs_); }
    double yBack(cInt i) const { return back(i, cy_, ys_); }
    // cx + n / (d · 2^k), the abscissa of a point on a slanted edge.
    double xOf(Wide n, cInt d) const {
        return cx_ + static_cast<double>(n) / static_cast<double>(d) / scale_;
    }

  private:
    cInt to(double v, double centre, std::unordered_map<cInt, double>& table) const {
        const cInt i = std::llround((v - centre) * scale_);
        table.emplace(i, v);
        return i;
    }
    double back(cInt i, double centre, const std::unordered_map<cInt, double>& table) const {
        const auto found = table.find(i);
        return found != table.end() ? found->second : centre + static_cast<double>(i) / scale_;
    }

    double cx_, cy_;
    double scale_ = 1.0;
    std::unordered_map<cInt, double> xs_, ys_;
};

// A polygon cut to the window as the union needs it: Sutherland–Hodgman against the four sides
// and nothing dropped for its area (a figure of eight has none and yet covers some), turned
// counter-clockwise by the sign of the whole outline's area, so that overlaps add rather than
// cancel, in grid units.
ClipperLib::Path gridPath(const Polygon& polygon, const Rect& window, Grid& grid) {
    Polygon p = clipSide(polygon, true, window.x1, true);
    p = clipSide(p, true, window.x2, false);
    p = clipSide(p, false, window.y1, true);
    p = tidy(clipSide(p, false, window.y2, false));
    if (signedArea(polygon) < 0.0) {
        std::reverse(p.begin(), p.end());
    }
    ClipperLib::Path path;
    path.reserve(p.size());
    for (const Point& q : p) {
        path.push_back({grid.x(q.x), grid.y(q.y)});
    }
    return path;
}

// A non-horizontal edge of the region's outline, from its lower end to its upper end. The
// region's outlines run counter-clockwise and its holes' clockwise, so the region lies left of
// the direction of travel: an edge the outline runs down is the left side of a span inside.
struct SweepEdge {
    cInt xl, yl, xh, yh;
    bool left;
};

// The region bounded by `paths` (outlines that do not cross, as Clipper returns them) in
// trapezoids: a sweep upwards that keeps, for each span inside between a left and a right edge,
// the trapezoid from where the span began; one ends only where an edge of its own ends or an
// edge starts inside it, so the pieces number about the vertices (not slabs × edges), and a
// Manhattan region comes out as rectangles that run as far up as their sides do.
class TrapezoidSweep {
  public:
    TrapezoidSweep(const ClipperLib::Paths& paths, const Grid& grid, const UnionLimits& limits,
                   Decomposition& out)
        : grid_(grid), limits_(limits), out_(out) {
        for (const ClipperLib::Path& path : paths) {
            const std::size_t n = path.size();
            for (std::size_t k = 0; k < n; ++k) {
                const ClipperLib::IntPoint& a = path[k];
                const ClipperLib::IntPoint& b = path[(k + 1) % n];
                if (a.Y < b.Y) {
                    edges_.push_back({a.X, a.Y, b.X, b.Y, false});
                } else if (a.Y > b.Y) {
                    edges_.push_back({b.X, b.Y, a.X, a.Y, true});
                }
            }
        }
    }

    void run() {
        const std::size_t n = edges_.size();
        std::vector<int> byStart(n);
        for (std::size_t k = 0; k < n; ++k) {
            byStart[k] = static_cast<int>(k);
        }
        std::vector<int> byEnd = byStart;
        std::sort(byStart.begin(), byStart.end(),
                  [&](int a, int b) { return edges_[a].yl < edges_[b].yl; });
        std::sort(byEnd.begin(), byEnd.end(),
                  [&](int a, int b) { return edges_[a].yh < edges_[b].yh; });
        std::set<int, Order> active(Order{&edges_, &y_});
        std::vector<std::set<int, Order>::iterator> where(n, active.end());
        openY_.assign(n, 0);
        openRight_.assign(n, -1);
        std::vector<int> changed;
        std::size_t s = 0;
        std::size_t e = 0;
        while (e < n) {
            y_ = s < n ? std::min(edges_[byStart[s]].yl, edges_[byEnd[e]].yh)
                       : edges_[byEnd[e]].yh;
            changed.clear();
            for (; e < n && edges_[byEnd[e]].yh == y_; ++e) {
                const int id = byEnd[e];
                const auto it = where[id];
                if (edges_[id].left) {
                    close(id);
                } else if (it != active.begin()) {
                    const int before = *std::prev(it);
                    if (edges_[before].left && openRight_[before] == id) {
                        close(before);
                        changed.push_back(before);
                    }
                }
                active.erase(it);
            }
            for (; s < n && edges_[byStart[s]].yl == y_; ++s) {
                const int id = byStart[s];
                const auto it = active.insert(id).first;
                where[id] = it;
                if (edges_[id].left) {
                    changed.push_back(id);
                }
                if (it != active.begin()) {
                    const int before = *std::prev(it);
                    if (edges_[before].left) {
                        close(before);
                        changed.push_back(before);
                    }
                }
            }
            for (const int id : changed) {
                if (edges_[id].yh <= y_ || openRight_[id] != -1) {
                    continue;  // ended here, or opened already
                }
                const auto right = std::next(where[id]);
                if (right != active.end()) {
                    openY_[id] = y_;
                    openRight_[id] = *right;
                }
            }
        }
    }

  private:
    // Left to right at the sweep's ordinate, exactly; edges through one point there by their
    // direction above it (edges do not cross, so the order holds between the ordinates of
    // vertices, where edges are added and dropped).
    struct Order {
        const std::vector<SweepEdge>* edges;
        const cInt* y;
        bool operator()(int a, int b) const {
            if (a == b) {
                return false;
            }
            const SweepEdge& p = (*edges)[static_cast<std::size_t>(a)];
            const SweepEdge& q = (*edges)[static_cast<std::size_t>(b)];
            const Wide dp = p.yh - p.yl;
            const Wide dq = q.yh - q.yl;
            const Wide np = static_cast<Wide>(p.xl) * dp +
                                static_cast<Wide>(p.xh - p.xl) * (*y - p.yl);
            const Wide nq = static_cast<Wide>(q.xl) * dq +
                                static_cast<Wide>(q.xh - q.xl) * (*y - q.yl);
            if (np * dq != nq * dp) {
                return np * dq < nq * dp;
            }
            const Wide sp = static_cast<Wide>(p.xh - p.xl) * dq;
            const Wide sq = static_cast<Wide>(q.xh - q.xl) * dp;
            if (sp != sq) {
                return sp < sq;
            }
            return a < b;
        }
    };

    double xAt(const SweepEdge& edge, cInt y) const {
        if (edge.xl == edge.xh || y == edge.yl) {
            return grid_.xBack(edge.xl);
        }
        if (y == edge.yh) {
            return grid_.xBack(edge.xh);
        }
        const cInt dy = edge.yh - edge.yl;
        return grid_.xOf(static_cast<Wide>(edge.xl) * dy +
                             static_cast<Wide>(edge.xh - edge.xl) * (y - edge.yl),
                         dy);
    }

    // The trapezoid of the span `left` opened, from where it opened up to the sweep.
    void close(int left) {
        const int right = openRight_[left];
        if (right == -1) {
            return;
        }
        openRight_[left] = -1;
        const cInt y0 = openY_[left];
        if (!(y0 < y_)) {
            return;
        }
        if (out_.rects.size() + out_.polygons.size() >= limits_.maxPieces) {
            throw UnionLimitError("the union breaks into more than " +
                                  std::to_string(limits_.maxPieces) + " pieces");
        }
        const SweepEdge& l = edges_[static_cast<std::size_t>(left)];
        const SweepEdge& r = edges_[static_cast<std::size_t>(right)];
        const double bottom = grid_.yBack(y0);
        const double top = grid_.yBack(y_);
        if (l.xl == l.xh && r.xl == r.xh) {
            const double x1 = grid_.xBack(l.xl);
            const double x2 = grid_.xBack(r.xl);
            // Two grid columns can come back as one double far from the origin: such a piece
            // has no area and is no piece.
            if (x1 < x2 && bottom < top) {
                out_.rects.push_back({x1, x2, bottom, top});
            }
            return;
        }
        Polygon piece = tidy({{xAt(l, y0), bottom}, {xAt(r, y0), bottom}, {xAt(r, y_), top},
                              {xAt(l, y_), top}});
        if (!piece.empty() && signedArea(piece) > 0.0) {
            out_.polygons.push_back(std::move(piece));
        }
    }

    const Grid& grid_;
    const UnionLimits& limits_;
    Decomposition& out_;
    std::vector<SweepEdge> edges_;
    cInt y_ = 0;
    std::vector<cInt> openY_;
    std::vector<int> openRight_;  // the right edge of the span a left edge has open, or -1
};

// The union's cost before it is paid: Clipper's sweep walks its active edges at every ordinate
// of a vertex and handles every crossing, so it costs about the sum over edges of the ordinates
// each one spans (computed exactly from the sorted ordinates) plus the crossings (counted slab
// by slab: edges in their order at a slab's foot, sorted again by their order at its top, each
// shift of the insertion sort one crossing, stopping once the limit is passed, so the count
// costs that sum plus the limit at most). Beyond either limit: UnionLimitError naming the
// polygon with the largest share.
void checkUnionCost(const ClipperLib::Paths& paths, const std::vector<std::size_t>& owner,
                    std::size_t polygonCount, const UnionLimits& limits) {
    struct Span {
        cInt xl, yl, xh, yh;
        std::size_t path;
    };
    std::vector<Span> spans;
    std::vector<cInt> ys;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        const ClipperLib::Path& path = paths[p];
        for (std::size_t k = 0; k < path.size(); ++k) {
            const ClipperLib::IntPoint& a = path[k];
            const ClipperLib::IntPoint& b = path[(k + 1) % path.size()];
            if (a.Y == b.Y) {
                continue;
            }
            spans.push_back(a.Y < b.Y ? Span{a.X, a.Y, b.X, b.Y, p} : Span{b.X, b.Y, a.X, a.Y, p});
            ys.push_back(a.Y);
        }
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    const auto rank = [&](cInt y) {
        return static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), y) - ys.begin());
    };
    std::vector<double> share(polygonCount, 0.0);
    const auto worst = [&]() -> std::optional<std::size_t> {
        if (share.empty()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(std::max_element(share.begin(), share.end()) -
                                        share.begin());
    };
    double work = 0.0;
    for (const Span& e : spans) {
        const double slabs = static_cast<double>(rank(e.yh) - rank(e.yl));
        work += slabs;
        share[owner[e.path]] += slabs;
    }
    if (work > static_cast<double>(limits.maxSweepWork)) {
        char text[32];
        (void)std::snprintf(text, sizeof text, "%.3g", work);
        throw UnionLimitError("the union's sweep would pass " + std::string(text) +
                                  " edges (each edge once for every vertex ordinate it spans), "
                                  "more than " + std::to_string(limits.maxSweepWork),
                              worst());
    }
    std::fill(share.begin(), share.end(), 0.0);
    // Crossings, slab by slab, among edges that are not vertical on both sides of a pair.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.yl < b.yl; });
    const auto xAt = [](const Span& e, cInt y) {
        if (y <= e.yl) {
            return static_cast<double>(e.xl);
        }
        if (y >= e.yh) {
            return static_cast<double>(e.xh);
        }
        return static_cast<double>(e.xl) + static_cast<double>(e.xh - e.xl) *
                                               (static_cast<double>(y - e.yl) /
                                                static_cast<double>(e.yh - e.yl));
    };
    std::vector<std::size_t> active;  // indices into spans, in order at the current slab's foot
    std::vector<std::size_t> fresh;
    std::vector<double> top;
    std::size_t next = 0;
    std::size_t crossings = 0;
    for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
        const cInt y0 = ys[k];
        const cInt y1 = ys[k + 1];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](std::size_t i) { return spans[i].yh <= y0; }),
                     active.end());
        fresh.clear();
        for (; next < spans.size() && spans[next].yl <= y0; ++next) {
            fresh.push_back(next);
        }
        // The new edges join in their order at the foot (ties by their order at the top).
        std::sort(fresh.begin(), fresh.end(), [&](std::size_t a, std::size_t b) {
            const double fa = xAt(spans[a], y0);
            const double fb = xAt(spans[b], y0);
            return fa < fb || (fa == fb && xAt(spans[a], y1) < xAt(spans[b], y1));
        });
        const std::size_t carried = active.size();
        active.insert(active.end(), fresh.begin(), fresh.end());
        std::inplace_merge(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(carried),
                           active.end(), [&](std::size_t a, std::size_t b) {
                               return xAt(spans[a], y0) < xAt(spans[b], y0);
                           });
        top.resize(active.size());
        for (std::size_t i = 0; i < active.size(); ++i) {
            top[i] = xAt(spans[active[i]], y1);
        }
        for (std::size_t i = 1; i < active.size(); ++i) {
            const std::size_t moving = active[i];
            const double x = top[i];
            std::size_t j = i;
            for (; j > 0 && x < top[j - 1]; --j) {
                active[j] = active[j - 1];
                top[j] = top[j - 1];
                ++share[owner[spans[moving].path]];
                ++share[owner[spans[active[j]].path]];
                if (++crossings > limits.maxCrossings) {
                    throw UnionLimitError("edges cross more than " +
                                              std::to_string(limits.maxCrossings) + " times",
                                          worst());
                }
            }
            active[j] = moving;
            top[j] = x;
        }
    }
}

// `subject` less `clip` (or their union when `clip` is empty and `op` is ctUnion) by Clipper,
// non-zero winding, in the pieces of the region.
Decomposition regionPieces(ClipperLib::ClipType op, const ClipperLib::Paths& subject,
                           const ClipperLib::Paths& clip, const Grid& grid,
                           const UnionLimits& limits) {
    ClipperLib::Clipper clipper;
    clipper.AddPaths(subject, ClipperLib::ptSubject, true);
    clipper.AddPaths(clip, ClipperLib::ptClip, true);
    ClipperLib::Paths region;
    clipper.Execute(op, region, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    Decomposition out;
    TrapezoidSweep(region, grid, limits, out).run();
    return out;
}

Polygon rectPolygon(const Rect& r) { return {{r.x1, r.y1}, {r.x2, r.y1}, {r.x2, r.y2}, {r.x1, r.y2}}; }

Rect grownRect(const Rect& r, double d) { return {r.x1 - d, r.x2 + d, r.y1 - d, r.y2 + d}; }

double cross(const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Counter-clockwise, collinear points dropped (Andrew's monotone chain).
Polygon convexHull(std::vector<Point> points) {
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    if (points.size() < 3) {
        return {};
    }
    Polygon hull(2 * points.size());
    std::size_t k = 0;
    for (const Point& q : points) {  // lower chain
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], q) <= 0.0) {
            --k;
        }
        hull[k++] = q;
    }
    const std::size_t lower = k + 1;
    for (std::size_t i = points.size() - 1; i-- > 0;) {  // upper chain
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0.0) {
            --k;
        }
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    return hull;
}

// Each piece (convex) plus the square [-d, d]²: the hull of its corners moved by (±d, ±d).
std::vector<Polygon> dilatedPieces(const Decomposition& pieces, double d) {
    std::vector<Polygon> out;
    for (const Rect& r : pieces.rects) {
        out.push_back(rectPolygon(grownRect(r, d)));
    }
    for (const Polygon& p : pieces.polygons) {
        std::vector<Point> corners;
        for (const Point& q : p) {
            for (const double dx : {-d, d}) {
                for (const double dy : {-d, d}) {
                    corners.push_back({q.x + dx, q.y + dy});
                }
            }
        }
        Polygon hull = convexHull(std::move(corners));
        if (!hull.empty()) {
            out.push_back(std::move(hull));
        }
    }
    return out;
}

// The window less the pieces (disjoint and inside it).
Decomposition complementIn(const Decomposition& pieces, const Rect& window,
                           const UnionLimits& limits) {
    Grid grid(window);
    const ClipperLib::Paths outside = {gridPath(rectPolygon(window), window, grid)};
    ClipperLib::Paths inside;
    for (const Rect& r : pieces.rects) {
        inside.push_back(gridPath(rectPolygon(r), window, grid));
    }
    for (const Polygon& p : pieces.polygons) {
        inside.push_back(gridPath(p, window, grid));
    }
    return regionPieces(ClipperLib::ctDifference, outside, inside, grid, limits);
}

}  // namespace

Decomposition decomposeUnion(const std::vector<Polygon>& polygons, const Rect& window,
                             const UnionLimits& limits) {
    if (window.empty()) {
        return {};
    }
    Grid grid(window);
    ClipperLib::Paths paths;
    std::vector<std::size_t> owner;
    for (std::size_t k = 0; k < polygons.size(); ++k) {
        ClipperLib::Path path = gridPath(polygons[k], window, grid);
        if (path.size() < 3) {
            continue;
        }
        paths.push_back(std::move(path));
        owner.push_back(k);
    }
    checkUnionCost(paths, owner, polygons.size(), limits);
    return regionPieces(ClipperLib::ctUnion, paths, {}, grid, limits);
}

Decomposition decomposeBiasedUnion(const std::vector<Polygon>& polygons, double bias,
                                   const Rect& window, const UnionLimits& limits) {
    if (bias == 0.0) {
        return decomposeUnion(polygons, window, limits);
    }
    // The union is taken over a margin of twice the bias, so that the window's sides neither
    // grow the layout nor shrink it: what lies beyond the margin cannot reach the window.
    const double d = std::fabs(bias);
    const Rect margin = grownRect(window, 2.0 * d);
    const Decomposition layout = decomposeUnion(polygons, margin, limits);
    if (bias > 0.0) {
        return decomposeUnion(dilatedPieces(layout, d), window, limits);
    }
    // Shrinking is growing the complement: the window less (the margin less the layout) + S.
    const Decomposition grownGaps =
        decomposeUnion(dilatedPieces(complementIn(layout, margin, limits), d), window, limits);
    return complementIn(grownGaps, window, limits);
}

double area(const Decomposition& pieces) {
    double total = 0.0;
    for (const Rect& r : pieces.rects) {
        total += r.width() * r.height();
    }
    for (const Polygon& p : pieces.polygons) {
        total += signedArea(p);
    }
    return total;
}

}  // namespace aerial::layout
