// Clipping, the decomposition of a union into rectangles and trapezoids, and the closed-form
// spectra of rectangles and polygons against independent numerical integrals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "physical/layout/geometry.hpp"
#include "physical/layout/polygon_spectrum.hpp"

namespace aerial::testing {
namespace {

using layout::Point;
using layout::Polygon;
using layout::Rect;
using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;

Polygon rectPolygon(double x1, double y1, double x2, double y2) {
    return {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
}

// Gauss–Legendre nodes and weights on [-1, 1] (Newton on P_n from the Chebyshev guesses).
struct GaussRule {
    std::vector<double> x, w;
    explicit GaussRule(int n) {
        for (int i = 0; i < n; ++i) {
            double z = std::cos(kPi * (i + 0.75) / (n + 0.5));
            double dp = 0.0;
            for (int iter = 0; iter < 100; ++iter) {
                double p0 = 1.0;
                double p1 = z;
                for (int k = 2; k <= n; ++k) {
                    const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (z * p1 - p0) / (z * z - 1.0);
                const double step = p1 / dp;
                z -= step;
                if (std::abs(step) < 1e-16) {
                    break;
                }
            }
            x.push_back(z);
            w.push_back(2.0 / ((1.0 - z * z) * dp * dp));
        }
    }
};

// ∫∫ indicator · exp(−2πi f·r) by quadrature: slabs between the vertex ordinates, Gauss points in
// y, the inside intervals of each scan line found by crossing parity, Gauss points in x on each.
Complex integrateIndicator(const Polygon& p, double fx, double fy) {
    const GaussRule rule(24);
    std::vector<double> ys;
    for (const Point& q : p) {
        ys.push_back(q.y);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    Complex total{0.0, 0.0};
    for (std::size_t s = 0; s + 1 < ys.size(); ++s) {
        const double ya = ys[s];
        const double yb = ys[s + 1];
        for (std::size_t gy = 0; gy < rule.x.size(); ++gy) {
            const double y = 0.5 * (ya + yb) + 0.5 * (yb - ya) * rule.x[gy];
            std::vector<double> xs;
            for (std::size_t k = 0; k < p.size(); ++k) {
                const Point& a = p[k];
                const Point& b = p[(k + 1) % p.size()];
                if ((a.y <= y) != (b.y <= y)) {
                    xs.push_back(a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y));
                }
            }
            std::sort(xs.begin(), xs.end());
            Complex row{0.0, 0.0};
            for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
                for (std::size_t gx = 0; gx < rule.x.size(); ++gx) {
                    const double x = 0.5 * (xs[k] + xs[k + 1]) + 0.5 * (xs[k + 1] - xs[k]) * rule.x[gx];
                    row += 0.5 * (xs[k + 1] - xs[k]) * rule.w[gx] *
                           std::exp(Complex(0.0, -2.0 * kPi * fx * x));
                }
            }
            total += 0.5 * (yb - ya) * rule.w[gy] * row * std::exp(Complex(0.0, -2.0 * kPi * fy * y));
        }
    }
    return total;
}

const std::vector<std::pair<double, double>> kFrequencies = {
    {0.0, 0.0}, {0.004, 0.0}, {0.0, -0.007}, {0.003, 0.005}, {-0.011, 0.002}, {0.0125, -0.0125},
    {1e-7, 2e-7}};

TEST(PolygonSpectrum, FortyFiveDegreePolygonsEqualTheIntegralOfTheirIndicator) {
    const std::vector<std::pair<const char*, Polygon>> shapes = {
        {"octagon", {{100, 0}, {200, 0}, {270, 70}, {270, 170}, {200, 240}, {100, 240}, {30, 170},
                     {30, 70}}},
        {"chevron (concave, clockwise)",
         {{0, 0}, {-60, 60}, {0, 120}, {40, 120}, {-20, 60}, {40, 0}}},
        {"diamond far from the origin", {{5000, 4000}, {5100, 4100}, {5000, 4200}, {4900, 4100}}},
    };
    for (const auto& [name, shape] : shapes) {
        for (const auto& [fx, fy] : kFrequencies) {
            SCOPED_TRACE(std::string(name) + " at f = (" + std::to_string(fx) + ", " +
                         std::to_string(fy) + ")");
            const Complex exact = layout::polygonSpectrum(shape, fx, fy);
            const Complex numeric = integrateIndicator(shape, fx, fy);
            const double scale = std::abs(layout::signedArea(shape));
            EXPECT_NEAR(exact.real(), numeric.real(), 1e-10 * scale);
            EXPECT_NEAR(exact.imag(), numeric.imag(), 1e-10 * scale);
        }
    }
}

TEST(PolygonSpectrum, RectangleAsPolygonEqualsTheClosedForm) {
    const Rect r{-30, 50, 10, 25};
    for (const auto& [fx, fy] : kFrequencies) {
        const Complex closed = layout::rectSpectrum(r, fx, fy);
        const Complex polygon = layout::polygonSpectrum(rectPolygon(r.x1, r.y1, r.x2, r.y2), fx, fy);
        EXPECT_NEAR(std::abs(closed - polygon), 0.0, 1e-12 * 80 * 15) << fx << " " << fy;
        // By hand at the centre frequency: the area; at fx = 1/w the first zero.
    }
    EXPECT_EQ(layout::rectSpectrum(r, 0.0, 0.0), Complex(80.0 * 15.0, 0.0));
    EXPECT_NEAR(std::abs(layout::rectSpectrum(r, 1.0 / 80.0, 0.0)), 0.0, 1e-12);
}

TEST(Geometry, ClipToWindowTable) {
    const Rect window{0, 100, 0, 50};
    struct Case {
        const char* name;
        Polygon polygon;
        double area;
        bool manhattan;
    };
    const std::vector<Case> cases = {
        {"inside", rectPolygon(10, 10, 20, 20), 100, true},
        {"outside", rectPolygon(200, 10, 220, 20), 0, true},
        {"straddles a corner", rectPolygon(-10, -10, 20, 20), 400, true},
        {"covers the window", rectPolygon(-1000, -1000, 1000, 1000), 5000, true},
        // Edges y = x − 40 and y = 40 − x below y = 50, cut at x = 0: the width at height y
        // is 2y up to y = 40, then 40 + y: 1600 + 450 + 400.
        {"triangle cut by two sides: 45° edges", {{40, 0}, {100, 60}, {-20, 60}}, 2450, false},
        {"U shape cut into two arms (concave)",
         {{10, 0}, {90, 0}, {90, 80}, {70, 80}, {70, 20}, {30, 20}, {30, 80}, {10, 80}},
         80 * 20 + 2 * 20 * 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Polygon cut = layout::clipToRect(c.polygon, window);
        const double expected = c.area;
        EXPECT_NEAR(std::abs(layout::signedArea(cut)), expected, 1e-9);
        if (c.manhattan && !cut.empty()) {
            EXPECT_TRUE(layout::isManhattan(cut));
        }
        for (const Point& p : cut) {
            EXPECT_GE(p.x, window.x1);
            EXPECT_LE(p.x, window.x2);
            EXPECT_GE(p.y, window.y1);
            EXPECT_LE(p.y, window.y2);
        }
    }
}

// The union's pieces are disjoint and cover the union: the spectrum of the pieces equals the
// spectrum of the union computed another way.
TEST(Geometry, DecomposeUnionTable) {
    const Rect window{-1000, 1000, -1000, 1000};
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        double area;
        std::size_t rects;     // expected count, or SIZE_MAX when not checked
        std::size_t polygons_;  // non-rectangular pieces
    };
    constexpr std::size_t kAny = static_cast<std::size_t>(-1);
    const std::vector<Case> cases = {
        {"one rectangle", {rectPolygon(0, 0, 10, 20)}, 200, 1, 0},
        {"L shape: two rectangles", {{{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 40}, {0, 40}}},
         30 * 10 + 10 * 30, 2, 0},
        {"overlapping rectangles, opposite orientations",
         {rectPolygon(0, 0, 20, 20), {{10, 10}, {10, 30}, {30, 30}, {30, 10}}}, 700, kAny, 0},
        {"same rectangle twice", {rectPolygon(0, 0, 20, 20), rectPolygon(0, 0, 20, 20)}, 400, 1, 0},
        {"touching rectangles", {rectPolygon(0, 0, 10, 10), rectPolygon(10, 0, 20, 10)}, 200, kAny, 0},
        {"rectangle with a hole as a keyhole outline",
         {{{0, 0}, {30, 0}, {30, 30}, {0, 30}, {0, 10}, {10, 10}, {10, 20}, {20, 20}, {20, 10},
           {0, 10}}},
         800, kAny, 0},
        {"two crossing diamonds",
         {{{0, -50}, {50, 0}, {0, 50}, {-50, 0}}, {{30, -50}, {80, 0}, {30, 50}, {-20, 0}}},
         // each 5000; the overlap is a diamond of diagonals 70 and 70 (x from −20 to 50 at y=0)
         10000 - 0.5 * 70 * 70, 0, kAny},
        {"outside the window", {rectPolygon(2000, 0, 2100, 10)}, 0, 0, 0},
        {"cut by the window", {rectPolygon(900, 900, 1100, 1100)}, 100 * 100, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const layout::Decomposition d = layout::decomposeUnion(c.polygons, window);
        EXPECT_NEAR(layout::area(d), c.area, 1e-9 * std::max(1.0, c.area));
        if (c.rects != kAny) {
            EXPECT_EQ(d.rects.size(), c.rects);
        }
        if (c.polygons_ != kAny) {
            EXPECT_EQ(d.polygons.size(), c.polygons_);
        }
        for (const layout::Polygon& p : d.polygons) {
            EXPECT_GT(layout::signedArea(p), 0.0);  // counter-clockwise
        }
    }
}

// A mask bias: the union grown (or shrunk) by the square [-b, b]², worked out by hand; a second,
// opposite bias after the first is a closing or an opening.
TEST(Geometry, BiasedUnionTable) {
    const Rect window{-1000, 1000, -1000, 1000};
    const auto asPolygons = [](const layout::Decomposition& d) {
        std::vector<Polygon> out(d.polygons);
        for (const Rect& r : d.rects) {
            out.push_back(rectPolygon(r.x1, r.y1, r.x2, r.y2));
        }
        return out;
    };
    const Polygon el = {{0, 0}, {30, 0}, {30, 10}, {10, 10}, {10, 40}, {0, 40}};
    const Polygon triangle = {{0, 0}, {60, 0}, {0, 40}};
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        std::vector<double> biases;  // applied in turn
        double area;
    };
    const std::vector<Case> cases = {
        {"rectangle grown", {rectPolygon(0, 0, 100, 50)}, {5}, 110 * 60},
        {"rectangle shrunk", {rectPolygon(0, 0, 100, 50)}, {-5}, 90 * 40},
        {"rectangle shrunk away", {rectPolygon(0, 0, 100, 50)}, {-30}, 0},
        {"two rectangles merged across a gap", {rectPolygon(0, 0, 10, 10), rectPolygon(18, 0, 28, 10)},
         {5}, 38 * 20},
        {"closing fills the gap", {rectPolygon(0, 0, 10, 10), rectPolygon(18, 0, 28, 10)}, {5, -5},
         28 * 10},
        {"opening takes a thin neck away", {rectPolygon(0, 0, 10, 10), rectPolygon(10, 4, 30, 6)},
         {-2, 2}, 10 * 10},
        // Grown: the outer boxes [-2, 32] x [-2, 12] and [-2, 12] x [-2, 42], the inner corner
        // moved to (12, 12). Shrunk: the arms [2, 28] x [2, 8] and [2, 8] x [2, 38].
        {"L grown", {el}, {2}, 34 * 14 + 14 * 44 - 14 * 14},
        {"L shrunk", {el}, {-2}, 26 * 6 + 6 * 36 - 6 * 6},
        // A convex set plus the square of side s: its area, s times its two widths, s².
        {"triangle grown", {triangle}, {3}, 1200 + 6.0 * (60 + 40) + 36},
        {"triangle closed: itself", {triangle}, {3, -3}, 1200},
        {"rectangle opened: itself", {rectPolygon(0, 0, 100, 50)}, {-5, 5}, 100 * 50},
        // The window's sides neither grow nor shrink the layout: the pieces beyond take part.
        {"cut by the window, grown", {rectPolygon(990, 0, 1100, 10)}, {5}, 15 * 20},
        {"outside the window, grown into it", {rectPolygon(1004, 0, 1100, 10)}, {5}, 1 * 20},
        {"cut by the window, shrunk", {rectPolygon(990, 0, 1100, 40)}, {-5}, 5 * 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Polygon> polygons = c.polygons;
        layout::Decomposition d;
        for (const double bias : c.biases) {
            d = layout::decomposeBiasedUnion(polygons, bias, window);
            polygons = asPolygons(d);
        }
        EXPECT_NEAR(layout::area(d), c.area, 1e-9 * std::max(1.0, c.area));
        for (const Polygon& p : d.polygons) {
            EXPECT_GT(layout::signedArea(p), 0.0);
        }
    }
    // A Manhattan layout stays in rectangles whose sides are its own, moved by the bias.
    const layout::Decomposition grown = layout::decomposeBiasedUnion({el}, 2, window);
    EXPECT_TRUE(grown.polygons.empty());
    for (const Rect& r : grown.rects) {
        for (const double v : {r.x1, r.x2, r.y1, r.y2}) {
            EXPECT_TRUE(v == -2 || v == 12 || v == 32 || v == 42) << v;
        }
    }
    EXPECT_EQ(layout::area(layout::decomposeBiasedUnion({el}, 0, window)), 600);
}

// A Manhattan polygon split into rectangles: the rectangles' closed-form spectra add up to the
// polygon's edge-sum spectrum, and their corners are the polygon's own coordinates.
TEST(Geometry, ManhattanSplitIsExact) {
    const Polygon comb = {{0, 0}, {70, 0}, {70, 50}, {60, 50}, {60, 10}, {40, 10}, {40, 50},
                          {30, 50}, {30, 10}, {10, 10}, {10, 50}, {0, 50}};
    const layout::Decomposition d = layout::decomposeUnion({comb}, {-100, 100, -100, 100});
    EXPECT_TRUE(d.polygons.empty());
    EXPECT_EQ(d.rects.size(), 4u);  // the base and three teeth above it
    for (const Rect& r : d.rects) {
        for (const double v : {r.x1, r.x2}) {
            EXPECT_TRUE(v == 0 || v == 10 || v == 30 || v == 40 || v == 60 || v == 70) << v;
        }
        for (const double v : {r.y1, r.y2}) {
            EXPECT_TRUE(v == 0 || v == 10 || v == 50) << v;
        }
    }
    for (const auto& [fx, fy] : kFrequencies) {
        Complex sum{0.0, 0.0};
        for (const Rect& r : d.rects) {
            sum += layout::rectSpectrum(r, fx, fy);
        }
        EXPECT_NEAR(std::abs(sum - layout::polygonSpectrum(comb, fx, fy)), 0.0, 1e-11 * 1900)
            << fx << " " << fy;
    }
}

TEST(Geometry, DecomposedSlantedUnionKeepsTheSpectrum) {
    // Octagon overlapping a rectangle: the union's spectrum is F(octagon) + F(rect) − F(overlap),
    // the overlap being the octagon cut to the rectangle (convex ∩ rectangle = clip).
    const Polygon octagon = {{100, 0}, {200, 0}, {270, 70}, {270, 170}, {200, 240}, {100, 240},
                             {30, 170}, {30, 70}};
    const Rect bar{0, 300, 100, 140};
    const Polygon overlap = layout::clipToRect(octagon, bar);
    const layout::Decomposition d =
        layout::decomposeUnion({octagon, rectPolygon(bar.x1, bar.y1, bar.x2, bar.y2)},
                               {-1000, 1000, -1000, 1000});
    for (const auto& [fx, fy] : kFrequencies) {
        Complex pieces{0.0, 0.0};
        for (const Rect& r : d.rects) {
            pieces += layout::rectSpectrum(r, fx, fy);
        }
        for (const Polygon& p : d.polygons) {
            pieces += layout::polygonSpectrum(p, fx, fy);
        }
        const Complex expected = layout::polygonSpectrum(octagon, fx, fy) +
                                 layout::rectSpectrum(bar, fx, fy) -
                                 layout::polygonSpectrum(overlap, fx, fy);
        EXPECT_NEAR(std::abs(pieces - expected), 0.0, 1e-10 * 60000) << fx << " " << fy;
    }
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// The winding number of the outline around p (p on no edge).
int windingAround(const Polygon& polygon, layout::Point p) {
    int w = 0;
    for (std::size_t k = 0; k < polygon.size(); ++k) {
        const layout::Point a = polygon[k];
        const layout::Point b = polygon[(k + 1) % polygon.size()];
        const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y && b.y > p.y && side > 0) {
            ++w;
        } else if (a.y > p.y && b.y <= p.y && side < 0) {
            --w;
        }
    }
    return w;
}

bool insideConvex(const Polygon& piece, layout::Point p) {
    for (std::size_t k = 0; k < piece.size(); ++k) {
        const layout::Point a = piece[k];
        const layout::Point b = piece[(k + 1) % piece.size()];
        if ((b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) < 0) {
            return false;
        }
    }
    return true;
}

std::vector<Polygon> randomPolygons(int count, int vertices, double spread, unsigned seed) {
    std::uint64_t state = seed;
    const auto uniform = [&state](double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    std::vector<Polygon> out;
    for (int k = 0; k < count; ++k) {
        const double cx = uniform(-500, 500);
        const double cy = uniform(-500, 500);
        Polygon p;
        for (int v = 0; v < vertices; ++v) {
            p.push_back({std::round(cx + uniform(-spread, spread)),
                         std::round(cy + uniform(-spread, spread))});
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Self-intersecting and overlapping outlines, as a random polygon gives them: every sample point
// (off the integer lattice of the vertices) is covered by exactly one piece where the winding
// of the outlines counted counter-clockwise is not zero, and by none elsewhere. The slab
// decomposition took 40 s for 250 vertices in the imaging; the pieces now number about the
// vertices of the union.
TEST(Geometry, SelfIntersectingAndOverlappingUnionsCoverWhatTheWindingSays) {
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
    };
    const std::vector<Case> cases = {
        {"one polygon of 250 random vertices", randomPolygons(1, 250, 600, 1)},
        {"one polygon of 1000 random vertices", randomPolygons(1, 1000, 600, 2)},
        {"300 random hexagons", randomPolygons(300, 6, 100, 3)},
        {"a figure of eight (no net area)", {{{0, 0}, {100, 100}, {100, 0}, {0, 100}}}},
    };
    const Rect window{-600, 600, -600, 600};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const layout::Decomposition d = layout::decomposeUnion(c.polygons, window);
        std::uint64_t state = 99;
        int inside = 0;
        for (int k = 0; k < 1500; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double x = -599.73 + 1199.0 * static_cast<double>((state >> 11) % 100000) / 1e5;
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double y = -599.61 + 1199.0 * static_cast<double>((state >> 11) % 100000) / 1e5;
            int winding = 0;
            for (const Polygon& p : c.polygons) {
                winding += windingAround(p, {x, y}) * (layout::signedArea(p) < 0 ? -1 : 1);
            }
            int covering = 0;
            for (const Rect& r : d.rects) {
                covering += r.x1 < x && x < r.x2 && r.y1 < y && y < r.y2 ? 1 : 0;
            }
            for (const Polygon& p : d.polygons) {
                covering += insideConvex(p, {x, y}) ? 1 : 0;
            }
            EXPECT_EQ(covering, winding != 0 ? 1 : 0) << x << ", " << y;
            inside += winding != 0 ? 1 : 0;
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
        EXPECT_GT(inside, 0);
        for (const Polygon& p : d.polygons) {
            ASSERT_GT(layout::signedArea(p), 0.0);
        }
        RecordProperty(c.name, std::to_string(d.rects.size() + d.polygons.size()) + " pieces");
    }
}

// Beyond the bounds: refused at once, naming the polygon with the largest share. Before, an 8,000
// vertex polygon took 11 GB and minutes; 3,000 large hexagons past 60 s.
TEST(Geometry, UnionsBeyondTheirBoundsAreRefusedNamingThePolygon) {
    struct Case {
        const char* name;
        std::vector<Polygon> polygons;
        layout::UnionLimits limits;
        const char* message;
        bool named;
    };
    std::vector<Polygon> withBigOne = randomPolygons(7, 6, 50, 4);  // the big one is the 8th
    for (Polygon& p : randomPolygons(1, 8000, 600, 5)) {
        withBigOne.push_back(std::move(p));
    }
    for (Polygon& p : randomPolygons(13, 6, 50, 9)) {
        withBigOne.push_back(std::move(p));
    }
    layout::UnionLimits fewPieces;
    fewPieces.maxPieces = 100;
    layout::UnionLimits littleSweep;
    littleSweep.maxSweepWork = 1000;
    const std::vector<Case> cases = {
        {"one polygon of 8000 random vertices among small ones", withBigOne, {},
         "edges cross more than 1000000 times", true},
        {"3000 large random hexagons", randomPolygons(3000, 6, 600, 6), {},
         "edges cross more than 1000000 times", true},
        {"more pieces than allowed", randomPolygons(1, 250, 600, 7), fewPieces,
         "the union breaks into more than 100 pieces", false},
        {"a longer sweep than allowed", randomPolygons(1, 250, 600, 8), littleSweep,
         "the union's sweep would pass", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)layout::decomposeUnion(c.polygons, {-600, 600, -600, 600}, c.limits);
            ADD_FAILURE() << "accepted";
        } catch (const layout::UnionLimitError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(e.polygon().has_value(), c.named);
            if (c.polygons.size() == 21 && e.polygon()) {
                EXPECT_EQ(*e.polygon(), 7u);
            }
        }
    }
}

}  // namespace
}  // namespace aerial::testing
