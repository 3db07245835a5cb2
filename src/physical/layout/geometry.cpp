#include "physical/layout/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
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

// A non-horizontal edge, from its lower end to its upper end; `winding` +1 when the outline
// runs upwards along it.
struct Edge {
    double xLow, yLow, xHigh, yHigh;
    int winding;

    double xAt(double y) const {
        if (y == yLow) {
            return xLow;
        }
        if (y == yHigh || xLow == xHigh) {
            return xHigh;
        }
        return xLow + (xHigh - xLow) * ((y - yLow) / (yHigh - yLow));
    }
};

struct Crossing {
    double y0, y1;
};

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

// The region where the weighted winding is not zero: each outline counted counter-clockwise
// times its weight (+1 adds a region, -1 takes a region out of one it lies in), cut to the
// window, in the pieces decomposeUnion describes.
Decomposition decomposeWeighted(const std::vector<Polygon>& polygons,
                                const std::vector<int>& weights, const Rect& window) {
    Decomposition result;
    if (window.empty()) {
        return result;
    }
    std::vector<Edge> edges;
    std::vector<double> ys = {window.y1, window.y2};
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        const Polygon& polygon = polygons[p];
        const std::size_t n = polygon.size();
        // Every outline counted counter-clockwise, so that overlaps add rather than cancel.
        const int sense = (signedArea(polygon) < 0.0 ? -1 : 1) * weights[p];
        for (std::size_t k = 0; k < n; ++k) {
            const Point& a = polygon[k];
            const Point& b = polygon[(k + 1) % n];
            if (a.y == b.y) {
                continue;
            }
            if (a.y < b.y) {
                edges.push_back({a.x, a.y, b.x, b.y, sense});
            } else {
                edges.push_back({b.x, b.y, a.x, a.y, -sense});
            }
            for (double y : {a.y, b.y}) {
                if (y > window.y1 && y < window.y2) {
                    ys.push_back(y);
                }
            }
        }
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.yLow < b.yLow; });

    // Rectangles of the slab below, by x range, still open for merging upwards.
    std::map<std::pair<double, double>, std::size_t> open;
    std::map<std::pair<double, double>, std::size_t> nextOpen;
    double openTop = std::numeric_limits<double>::quiet_NaN();

    const auto emit = [&](const Edge& left, const Edge& right, double y0, double y1) {
        const double bl = left.xAt(y0);
        const double tl = left.xAt(y1);
        const double br = right.xAt(y0);
        const double tr = right.xAt(y1);
        if (bl == tl && br == tr) {
            const double x1 = std::max(bl, window.x1);
            const double x2 = std::min(br, window.x2);
            if (!(x1 < x2)) {
                return;
            }
            const auto key = std::make_pair(x1, x2);
            const auto found = open.find(key);
            if (found != open.end() && openTop == y0) {
                result.rects[found->second].y2 = y1;
                nextOpen[key] = found->second;
                open.erase(found);
            } else {
                result.rects.push_back({x1, x2, y0, y1});
                nextOpen[key] = result.rects.size() - 1;
            }
            return;
        }
        const Polygon trapezoid = {{bl, y0}, {br, y0}, {tr, y1}, {tl, y1}};
        Polygon cut = clipSide(trapezoid, true, window.x1, true);
        cut = tidy(clipSide(cut, true, window.x2, false));
        if (!cut.empty() && signedArea(cut) > 0.0) {
            result.polygons.push_back(std::move(cut));
        }
    };

    // The edges that span the current slab: added as the slabs reach their lower end, dropped
    // once below it (every vertex ordinate inside the window is a slab boundary).
    std::size_t next = 0;
    std::vector<Edge> active;
    std::vector<double> cuts;
    std::vector<double> atY0;  // each active edge's abscissa at the slab's lower and upper ends
    std::vector<double> atY1;
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s + 1 < ys.size(); ++s) {
        const double y0 = ys[s];
        const double y1 = ys[s + 1];
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [y1](const Edge& e) { return e.yHigh < y1; }),
                     active.end());
        const std::size_t carried = active.size();  // still in the order of the slab below
        for (; next < edges.size() && edges[next].yLow <= y0; ++next) {
            if (edges[next].yHigh >= y1) {
                active.push_back(edges[next]);
            }
        }
        // Where two edges cross inside the slab, the slab is cut at the crossing. Two edges cross
        // when their order at the slab's top is the reverse of their order at its foot: taken in
        // foot order and sorted again by their tops, each shift of the insertion sort is one
        // crossing pair, so the search costs the crossings and no more (none in a Manhattan
        // layout, whatever its size).
        cuts = {y0, y1};
        const bool slanted = std::any_of(active.begin(), active.end(),
                                         [](const Edge& e) { return e.xLow != e.xHigh; });
        atY0.resize(slanted ? active.size() : 0);
        atY1.resize(atY0.size());
        order.resize(atY0.size());
        for (std::size_t i = 0; i < atY0.size(); ++i) {
            atY0[i] = active[i].xAt(y0);
            atY1[i] = active[i].xAt(y1);
            order[i] = i;
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return atY0[a] < atY0[b] || (atY0[a] == atY0[b] && atY1[a] < atY1[b]);
        });
        for (std::size_t k = 1; k < order.size(); ++k) {
            const std::size_t moving = order[k];
            std::size_t j = k;
            for (; j > 0 && atY1[moving] < atY1[order[j - 1]]; --j) {
                const std::size_t before = order[j - 1];
                const double d0 = atY0[before] - atY0[moving];
                const double d1 = atY1[before] - atY1[moving];
                if (d0 < 0.0 && d1 > 0.0) {
                    const double y = y0 + (y1 - y0) * (d0 / (d0 - d1));
                    if (y > y0 && y < y1) {
                        cuts.push_back(y);
                    }
                }
                order[j] = before;
            }
            order[j] = moving;
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            const double lo = cuts[c];
            const double hi = cuts[c + 1];
            const double mid = 0.5 * (lo + hi);
            // The edges carried over are nearly in order (only crossing pairs change places), so
            // an insertion sort puts them right in little more than a pass; the new ones are
            // sorted apart and merged in.
            const auto leftOf = [mid](const Edge& a, const Edge& b) {
                return a.xAt(mid) < b.xAt(mid);
            };
            const std::size_t ordered = c == 0 ? carried : active.size();
            for (std::size_t i = 1; i < ordered; ++i) {
                const Edge edge = active[i];
                std::size_t j = i;
                for (; j > 0 && leftOf(edge, active[j - 1]); --j) {
                    active[j] = active[j - 1];
                }
                active[j] = edge;
            }
            const auto tail = active.begin() + static_cast<std::ptrdiff_t>(ordered);
            std::sort(tail, active.end(), leftOf);
            std::inplace_merge(active.begin(), tail, active.end(), leftOf);
            if (openTop != lo) {
                open.clear();
            }
            nextOpen.clear();
            int winding = 0;
            const Edge* left = nullptr;
            for (const Edge& edge : active) {
                const int before = winding;
                winding += edge.winding;
                if (before == 0 && winding != 0) {
                    left = &edge;
                } else if (before != 0 && winding == 0 && left != nullptr) {
                    emit(*left, edge, lo, hi);
                }
            }
            open = std::move(nextOpen);
            nextOpen = {};
            openTop = hi;
        }
    }
    return result;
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
Decomposition complementIn(const Decomposition& pieces, const Rect& window) {
    std::vector<Polygon> outlines = {rectPolygon(window)};
    std::vector<int> weights = {1};
    for (const Rect& r : pieces.rects) {
        outlines.push_back(rectPolygon(r));
        weights.push_back(-1);
    }
    for (const Polygon& p : pieces.polygons) {
        outlines.push_back(p);
        weights.push_back(-1);
    }
    return decomposeWeighted(outlines, weights, window);
}

}  // namespace

Decomposition decomposeUnion(const std::vector<Polygon>& polygons, const Rect& window) {
    return decomposeWeighted(polygons, std::vector<int>(polygons.size(), 1), window);
}

Decomposition decomposeBiasedUnion(const std::vector<Polygon>& polygons, double bias,
                                   const Rect& window) {
    if (bias == 0.0) {
        return decomposeUnion(polygons, window);
    }
    // The union is taken over a margin of twice the bias, so that the window's sides neither
    // grow the layout nor shrink it: what lies beyond the margin cannot reach the window.
    const double d = std::fabs(bias);
    const Rect margin = grownRect(window, 2.0 * d);
    const Decomposition layout = decomposeUnion(polygons, margin);
    if (bias > 0.0) {
        return decomposeUnion(dilatedPieces(layout, d), window);
    }
    // Shrinking is growing the complement: the window less (the margin less the layout) + S.
    const Decomposition grownGaps =
        decomposeUnion(dilatedPieces(complementIn(layout, margin), d), window);
    return complementIn(grownGaps, window);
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
