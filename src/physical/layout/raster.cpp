/*
 * Draws polygons with whole-number vertices onto a square pixel grid, using integer arithmetic for
 * the geometry so that no pixel depends on rounding. contestRaster first checks and converts the
 * vertices while gathering one bounding box over all polygons, then derives a single shift from
 * it, and only then moves and fills them one by one. fillClosedPolygon works in two passes,
 * interior rows first and the outline second. Both passes write 1 instead of adding, so pixels
 * reached twice keep the value 1.
 */
#include "physical/layout/raster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace aerial::layout {

namespace {

void setPixel(long long x, long long y, int size, std::vector<double>& pixels) {
    if (x >= 0 && y >= 0 && x < size && y < size) {
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
               static_cast<std::size_t>(x)] = 1.0;
    }
}

// Integer division truncates towards zero, so a negative inexact quotient is lowered by one: -7 /
// 2 gives -3, and the result is -4. ceilDiv mirrors this, turning 7 / 2 into 4.
long long floorDiv(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

long long ceilDiv(long long a, long long b) {
    return -floorDiv(-a, b);
}

}  // namespace

// The pixels vector must already hold size * size values, as its length is not checked here.
void fillClosedPolygon(const std::vector<std::array<long long, 2>>& polygon, int size,
                       std::vector<double>& pixels) {
    const std::size_t n = polygon.size();
    if (n == 0) {
        return;
    }
    long long yMin = std::numeric_limits<long long>::max();
    long long yMax = std::numeric_limits<long long>::min();
    for (const auto& p : polygon) {
        yMin = std::min(yMin, p[1]);
        yMax = std::max(yMax, p[1]);
    }
    // Inside: per row y, the crossings of the edges with ymin ≤ y < ymax (each crossing counted
    // once), paired in x order; the whole pixels between a pair are inside. A crossing's x is a
    // rational number, rounded inwards exactly with integer arithmetic.
    std::vector<std::pair<long long, long long>> crossings;  // x as numerator / denominator > 0
    for (long long y = std::max(yMin, 0LL); y <= std::min(yMax, static_cast<long long>(size) - 1);
         ++y) {
        crossings.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const auto& a = polygon[i];
            const auto& b = polygon[(i + 1) % n];
            // A horizontal edge would give a zero denominator below; its pixels come from the
            // outline pass.
            if (a[1] == b[1]) {
                continue;
            }
            const auto& lo = a[1] < b[1] ? a : b;
            const auto& hi = a[1] < b[1] ? b : a;
            // The half-open range counts a vertex once where the outline passes through it, and
            // twice or not at all at a peak, so a row has an even number of crossings. The topmost
            // row gets none and is left to the outline pass.
            if (y < lo[1] || y >= hi[1]) {
                continue;
            }
            // x = lo.x + (y − lo.y)(hi.x − lo.x)/(hi.y − lo.y)
            const long long den = hi[1] - lo[1];
            crossings.emplace_back(lo[0] * den + (y - lo[1]) * (hi[0] - lo[0]), den);
        }
        // Exact order of the fractions: whole parts, then the remainders cross-multiplied
        // (each below 2^29, so the products fit).
        std::sort(crossings.begin(), crossings.end(), [](const auto& u, const auto& v) {
            const long long qu = floorDiv(u.first, u.second);
            const long long qv = floorDiv(v.first, v.second);
            if (qu != qv) {
                return qu < qv;
            }
            return (u.first - qu * u.second) * v.second < (v.first - qv * v.second) * u.second;
        });
        // For the triangle (0,0), (3,0), (0,2), row 1 has the crossings 0/2 and 3/2; rounded
        // inwards they give x from 0 to 1. Where no whole x lies between a pair, x1 exceeds x2 and
        // nothing is set.
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
            const long long x1 = ceilDiv(crossings[k].first, crossings[k].second);
            const long long x2 = floorDiv(crossings[k + 1].first, crossings[k + 1].second);
            for (long long x = std::max(x1, 0LL); x <= std::min(x2, static_cast<long long>(size) - 1);
                 ++x) {
                setPixel(x, y, size, pixels);
            }
        }
    }
    // The closed outline: every whole point on each edge.
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = polygon[i];
        const auto& b = polygon[(i + 1) % n];
        const long long dx = b[0] - a[0];
        const long long dy = b[1] - a[1];
        // The greatest common divisor is the number of equal whole steps along the edge: from
        // (0,0) to (6,4) it is 2, giving (0,0), (3,2) and (6,4). It is 0 only for an edge of no
        // length, which still marks its one pixel.
        const long long g = std::gcd(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
        if (g == 0) {
            setPixel(a[0], a[1], size, pixels);
            continue;
        }
        for (long long s = 0; s <= g; ++s) {
            setPixel(a[0] + s * (dx / g), a[1] + s * (dy / g), size, pixels);
        }
    }
}

ContestRaster contestRaster(const std::vector<Polygon>& polygons, int size) {
    if (size < 1 || size > (1 << 27)) {
        throw std::invalid_argument("the raster needs a size of 1 .. 2^27 pixels");
    }
    ContestRaster out;
    out.size = size;
    out.pixels.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), 0.0);
    if (polygons.empty()) {
        return out;
    }
    // Shifted coordinates stay below 2^29 in magnitude, which the exact crossing arithmetic needs.
    constexpr double limit = 1 << 27;
    std::array<long long, 2> lo{std::numeric_limits<long long>::max(),
                                std::numeric_limits<long long>::max()};
    std::array<long long, 2> hi{std::numeric_limits<long long>::min(),
                                std::numeric_limits<long long>::min()};
    std::vector<std::vector<std::array<long long, 2>>> whole;
    whole.reserve(polygons.size());
    for (const Polygon& p : polygons) {
        std::vector<std::array<long long, 2>> q;
        q.reserve(p.size());
        for (const Point& v : p) {
            // The comparison is written negated so that a NaN, which fails every comparison, is
            // refused as well.
            if (!(std::abs(v.x) < limit && std::abs(v.y) < limit) || v.x != std::round(v.x) ||
                v.y != std::round(v.y)) {
                throw std::invalid_argument("a vertex at (" + std::to_string(v.x) + ", " +
                                            std::to_string(v.y) +
                                            ") nm is not a whole number of nm below 2^27");
            }
            const std::array<long long, 2> c{static_cast<long long>(v.x),
                                             static_cast<long long>(v.y)};
            for (int a = 0; a < 2; ++a) {
                lo[a] = std::min(lo[a], c[a]);
                hi[a] = std::max(hi[a], c[a]);
            }
            q.push_back(c);
        }
        whole.push_back(std::move(q));
    }
    for (int a = 0; a < 2; ++a) {
        const long long extent = hi[a] - lo[a];
        // Both end pixels are covered, so an extent of 2047 takes 2048 pixels and just fills a
        // grid of that size.
        if (extent > size - 1) {
            throw std::invalid_argument(std::string("the clip's extent along ") +
                                        (a == 0 ? "x" : "y") + " is " + std::to_string(extent) +
                                        " nm: it does not fit a grid of " + std::to_string(size) +
                                        " pixels");
        }
        // With size 2048 and x from 100 to 400 the extent is 300 and the shift (2048 - 300) / 2 -
        // 100 = 774, which moves the ends to 874 and 1174. Since the extent is at most size - 1,
        // the shifted vertices all lie on the grid.
        out.shift[a] = (size - extent) / 2 - lo[a];
    }
    for (auto& q : whole) {
        for (auto& c : q) {
            c[0] += out.shift[0];
            c[1] += out.shift[1];
        }
        // Filling one polygon per call keeps the even-odd rule within that polygon; passing two
        // overlapping ones as a single outline could cancel their common area.
        fillClosedPolygon(q, size, out.pixels);
    }
    return out;
}

}  // namespace aerial::layout
