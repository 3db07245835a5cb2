/*
 * Corrects the edges of a rectilinear layout so that its printed image falls back on the drawn
 * one. The drawn polygons are cut into fragments, each carrying a bias along its outward normal;
 * outlines rebuilt from those biases are imaged, and the distance of each printed edge from the
 * drawn one sets the next move. The measurement is passed into the loop as a function, so the loop
 * itself knows nothing of imaging. Fragments refer to polygons and edges by index in the cleaned
 * layout, so cutting and rebuilding must start from the same drawn polygons and keep the fragments
 * in order.
 */
#include "study/opc/opc.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/parallel/thread_pool.hpp"
#include "physical/layout/polygon_spectrum.hpp"

namespace aerial::opc {

namespace {

using layout::Point;
using layout::Polygon;
using layout::Rect;
using Complex = std::complex<double>;

// Used both for lengths and, in cleaned, for a cross product, which is an area.
constexpr double kTolerance = 1e-9;


// Without repeated points and without points inside a straight run; counter-clockwise.
Polygon cleaned(const Polygon& in) {
    // A point is kept only if it differs from the last kept one in x or y by more than the
    // tolerance.
    Polygon p;
    for (const Point& q : in) {
        if (p.empty() || std::abs(q.x - p.back().x) > kTolerance ||
            std::abs(q.y - p.back().y) > kTolerance) {
            p.push_back(q);
        }
    }
    // The outline closes on itself, so a last point equal to the first would make an edge of zero
    // length, and its normal would divide by zero.
    while (p.size() > 1 && std::abs(p.front().x - p.back().x) <= kTolerance &&
           std::abs(p.front().y - p.back().y) <= kTolerance) {
        p.pop_back();
    }
    bool changed = true;
    while (changed && p.size() >= 3) {
        changed = false;
        // The size is tested in the loop too, because the neighbours are taken modulo the size and
        // a corner needs three points to be judged.
        for (std::size_t i = 0; i < p.size() && p.size() >= 3; ++i) {
            const Point& a = p[(i + p.size() - 1) % p.size()];
            const Point& b = p[i];
            const Point& c = p[(i + 1) % p.size()];
            const double cross = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
            // The cross product is zero for a point inside a straight run and also for the tip of
            // a spike that turns back on itself, so both disappear. After this, neighbouring edges
            // of a rectilinear outline are perpendicular, which correctedOutlines relies on.
            if (std::abs(cross) <= kTolerance) {
                p.erase(p.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
                // a, b and c refer into p and the erase may have shifted or ended what they name,
                // so the scan starts again. The new neighbours may also have come into line with
                // each other.
                break;
            }
        }
    }
    // Counter-clockwise order is what makes (dy, -dx) the outward normal and a left turn a convex
    // corner. Reversing renumbers the edges, so an edge index means the cleaned polygon and not
    // the one passed in.
    if (layout::signedArea(p) < 0.0) {
        std::reverse(p.begin(), p.end());
    }
    return p;
}

// Cleans each polygon and refuses what cannot be corrected, naming it by its index in the input.
// No polygon is dropped, so output index i is still input polygon i; fragmentPolygons and
// correctedOutlines both call this and so agree on every index.
std::vector<Polygon> checkedPolygons(const std::vector<Polygon>& drawn) {
    std::vector<Polygon> out;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        Polygon p = cleaned(drawn[i]);
        if (p.size() < 4) {
            throw std::invalid_argument("polygon " + std::to_string(i) +
                                        " has fewer than four corners");
        }
        for (std::size_t k = 0; k < p.size(); ++k) {
            const Point& a = p[k];
            const Point& b = p[(k + 1) % p.size()];
            // An axis-aligned edge has at least one coordinate unchanged; only an edge that
            // changes both by more than the tolerance is oblique.
            if (std::abs(a.x - b.x) > kTolerance && std::abs(a.y - b.y) > kTolerance) {
                char at[96];
                (void)std::snprintf(at, sizeof at, " at (%.6g, %.6g)", a.x, a.y);
                throw std::invalid_argument("polygon " + std::to_string(i) +
                                            " is not rectilinear: an oblique edge" + at +
                                            " (OPC moves edges along x and y only)");
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// True for a left turn at corner i, which is convex only because the outline is counter-clockwise.
// Going (0,0), (10,0), (10,5) the cross product at the middle point is 10*5 - 0*0 = 50, so it is
// convex.
bool convexAt(const Polygon& p, std::size_t i) {
    const Point& a = p[(i + p.size() - 1) % p.size()];
    const Point& b = p[i];
    const Point& c = p[(i + 1) % p.size()];
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x) > 0.0;
}

Point lerp(const Point& a, const Point& b, double t) {
    return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Throws on the first value out of range; the finite test also stops NaN, which would pass a plain
// comparison such as v < 0.
void checkOptions(const OpcOptions& o) {
    const double positive[] = {o.fragmentLength, o.cornerLength, o.damping, o.maxStep,
                               o.searchRange, o.dose};
    for (double v : positive) {
        if (!std::isfinite(v) || !(v > 0.0)) {
            throw std::invalid_argument(
                "fragment and corner lengths, damping, step, search range and dose must be > 0");
        }
    }
    // Zero is allowed here and switches the feature off: no edge is short enough to be a line end,
    // no bias can leave zero, and no measured width or space is below the limit.
    const double nonNegative[] = {o.lineEndLength, o.maxBias, o.minWidth, o.minSpace};
    for (double v : nonNegative) {
        if (!std::isfinite(v) || v < 0.0) {
            throw std::invalid_argument("line-end length, bias limit, width and space must be ≥ 0");
        }
    }
    if (!std::isfinite(o.processWindow) || o.processWindow < 0.0 || o.processWindow > 1.0) {
        throw std::invalid_argument("the process-window weight must be in [0, 1]");
    }
    if (!std::isfinite(o.threshold) || o.iterations < 0) {
        throw std::invalid_argument("OPC needs a finite threshold and iterations ≥ 0");
    }
}

// The mask band of the polygons as openings on an opaque background: c_o = (1/(Lx Ly)) Σ_P F_P.
// Each polygon is cut into rectangles (its own decomposition, so overlapping polygons still add)
// whose spectra on the orders are products X(m) Y(n) of two interval spectra: the band costs
// 2(M + N) sines and cosines a rectangle, not several per order and edge.
std::vector<Complex> polygonBand(const std::vector<Polygon>& polygons,
                                 const ilt::PixelImager& imager, const OpcWindow& w,
                                 ThreadPool* pool) {
    const int mm = imager.maxM();
    const int mn = imager.maxN();
    const double lx = imager.nx() * w.pixel;
    const double ly = imager.ny() * w.pixel;
    std::vector<std::vector<Complex>> xs;
    std::vector<std::vector<Complex>> ys;
    std::vector<Polygon> others;  // pieces that are not rectangles, by their edges
    for (const Polygon& p : polygons) {
        // Coordinates are taken from the window's origin, so the phases of the spectra match the
        // pixel positions that searchLine and edgePlacementError compute from the same x0 and y0.
        Polygon shifted = p;
        for (Point& q : shifted) {
            q.x -= w.x0;
            q.y -= w.y0;
        }
        Rect box = layout::boundingBox(shifted);
        // The box is one unit larger on each side, so the polygon lies strictly inside it and no
        // edge coincides with the border.
        box = {box.x1 - 1.0, box.x2 + 1.0, box.y1 - 1.0, box.y2 + 1.0};
        const layout::Decomposition pieces = layout::decomposeUnion({shifted}, box);
        for (const Rect& r : pieces.rects) {
            xs.emplace_back();
            ys.emplace_back();
            layout::intervalSpectrum(r.x1, r.x2, lx, mm, xs.back());
            layout::intervalSpectrum(r.y1, r.y2, ly, mn, ys.back());
        }
        others.insert(others.end(), pieces.polygons.begin(), pieces.polygons.end());
    }
    const int wm = 2 * mm + 1;
    const double scale = 1.0 / (lx * ly);
    // Row n + mn holds order n, and column m + mm holds order m, with order 0 in the centre.
    // LineIntensity reads the intensity band in the same layout, with twice the orders.
    std::vector<Complex> band(static_cast<std::size_t>(wm) * (2 * mn + 1), Complex(0.0, 0.0));
    // Each row sums the pieces in one order: the same bits for any thread count.
    auto row = [&](int r, int) {
        // Each call writes only its own row, so rows can run on different threads without a lock.
        Complex* out = band.data() + static_cast<std::size_t>(r) * wm;
        for (std::size_t k = 0; k < xs.size(); ++k) {
            const Complex y = ys[k][static_cast<std::size_t>(r)] * scale;
            const Complex* x = xs[k].data();
            for (int m = 0; m < wm; ++m) {
                out[m] += x[m] * y;
            }
        }
        const int n = r - mn;
        // A piece that is not a rectangle has no product form, so its spectrum is evaluated order
        // by order at the frequencies m/lx and n/ly.
        for (const Polygon& p : others) {
            for (int m = -mm; m <= mm; ++m) {
                out[m + mm] += layout::polygonSpectrum(p, m / lx, n / ly) * scale;
            }
        }
    };
    if (pool == nullptr) {
        for (int r = 0; r < 2 * mn + 1; ++r) {
            row(r, 0);
        }
    } else {
        pool->forEach(2 * mn + 1, row);
    }
    return band;
}

// I along one axis-aligned line of the band-limited intensity: the other coordinate's sum done
// once, each point then costs 4M + 1 terms.
class LineIntensity {
  public:
    // The intensity is the field times its conjugate, so its orders reach twice the mask's: 2M
    // along x and 2N along y. Fixing one coordinate folds the two-dimensional sum into a
    // one-dimensional one, kept in t_ for the calls of at. fixedPixels is y when the line runs
    // along x, and x otherwise.
    LineIntensity(const std::vector<Complex>& s, const ilt::PixelImager& imager, bool alongX,
                  double fixedPixels)
        : km_(2 * imager.maxM()), kn_(2 * imager.maxN()),
          size_(alongX ? imager.nx() : imager.ny()) {
        const int wm = 2 * km_ + 1;
        const int wn = 2 * kn_ + 1;
        const double two_pi = 2.0 * std::numbers::pi;
        if (alongX) {
            // T(m) = Σ_n S(m, n) e^{2πi n y/ny}
            t_.assign(static_cast<std::size_t>(wm), Complex(0.0, 0.0));
            for (int n = -kn_; n <= kn_; ++n) {
                const Complex e = std::polar(1.0, two_pi * n * fixedPixels / imager.ny());
                for (int m = 0; m < wm; ++m) {
                    t_[static_cast<std::size_t>(m)] +=
                        s[static_cast<std::size_t>(n + kn_) * wm + m] * e;
                }
            }
            half_ = km_;
        } else {
            // The phases once per m, not once per (n, m): the same values, the same sums.
            std::vector<Complex> e(static_cast<std::size_t>(wm));
            for (int j = 0; j < wm; ++j) {
                e[static_cast<std::size_t>(j)] =
                    std::polar(1.0, two_pi * (j - km_) * fixedPixels / imager.nx());
            }
            t_.assign(static_cast<std::size_t>(wn), Complex(0.0, 0.0));
            for (int n = 0; n < wn; ++n) {
                for (int m = 0; m < wm; ++m) {
                    t_[static_cast<std::size_t>(n)] +=
                        s[static_cast<std::size_t>(n) * wm + m] * e[static_cast<std::size_t>(m)];
                }
            }
            half_ = kn_;
        }
    }

    // The intensity at a position in pixels along the line. Order 0 is added first, then orders +k
    // and -k together, whose phases are conjugates, so one phase serves both. The sum repeats with
    // a period of size_ pixels, so a position outside the grid wraps round.
    double at(double pixels) const {
        const double two_pi = 2.0 * std::numbers::pi;
        double sum = t_[static_cast<std::size_t>(half_)].real();
        // e^{2πi k x/size} by products of the first, renewed from the sine and cosine every 32
        // terms: within 1e-14 of each term's own, at a tenth of the cost.
        const Complex first = std::polar(1.0, two_pi * pixels / size_);
        // At k = 31 the phase is still a product of first; at k = 32 it is computed afresh, so
        // rounding errors build up over at most 31 products.
        Complex e(1.0, 0.0);
        for (int k = 1; k <= half_; ++k) {
            e = k % 32 == 0 ? std::polar(1.0, two_pi * k * pixels / size_) : e * first;
            const auto up = static_cast<std::size_t>(half_) + static_cast<std::size_t>(k);
            const auto down = static_cast<std::size_t>(half_) - static_cast<std::size_t>(k);
            sum += (t_[up] * e + t_[down] * std::conj(e))
                       .real();
        }
        return sum;
    }

  private:
    int km_, kn_, size_;
    // The highest order along the line, and also the index of order 0 in t_, which holds 2 * half_
    // + 1 sums.
    int half_ = 0;
    std::vector<Complex> t_;
};

// The EPE of one fragment at the biases the intensity was made for: the printed edge nearest to
// the drawn edge's middle along the outward normal.
// The line a fragment's EPE is searched on: along x (its normal is along x) or y, at the other
// coordinate (pixels); fragments of one edge share it.
std::pair<bool, double> searchLine(const Fragment& f, const OpcWindow& w) {
    // The fragment's ends a and b stay on the drawn edge whatever its bias, so the line and the
    // origin of the search do not move between iterations.
    const Point mid = lerp(f.a, f.b, 0.5);
    const bool alongX = std::abs(f.normal.x) > 0.5;
    return {alongX, alongX ? (mid.y - w.y0) / w.pixel : (mid.x - w.x0) / w.pixel};
}

// Walks along the outward normal from -searchRange to +searchRange and looks for the place where
// the image falls from at least the threshold to below it. A positive result means the feature
// prints beyond the drawn edge, a negative one that it prints short of it. The line must be the
// one searchLine gives for this fragment.
double edgePlacementError(const Fragment& f, const LineIntensity& line, const OpcWindow& w,
                          const OpcOptions& o) {
    const Point mid = lerp(f.a, f.b, 0.5);
    const bool alongX = std::abs(f.normal.x) > 0.5;
    const double origin = alongX ? (mid.x - w.x0) / w.pixel : (mid.y - w.y0) / w.pixel;
    const double sign = alongX ? f.normal.x : f.normal.y;
    auto excess = [&](double distance) {
        return line.at(origin + sign * distance / w.pixel) - o.threshold;
    };
    // Half a pixel, but at most 2. With a pixel of 8 the step is 2, and a range of 25 gives 13
    // samples on each side, reaching 26; the clamp on return brings a crossing out there back to
    // 25.
    const double step = std::min(2.0, 0.5 * w.pixel);
    const int samples = static_cast<int>(std::ceil(o.searchRange / step));
    double best = 0.0;
    bool found = false;
    double previous = excess(-samples * step);
    for (int k = -samples; k < samples; ++k) {
        const double s0 = k * step;
        const double s1 = (k + 1) * step;
        const double next = excess(s1);
        // Only a fall from bright to dark counts. A rise belongs to another feature's near side
        // and would give an error of the wrong edge.
        if (previous >= 0.0 && next < 0.0) {
            double lo = s0;
            double hi = s1;
            // Forty halvings shrink a step of 2 to about 2e-12. The bright end stays in lo and the
            // dark end in hi, so the crossing remains bracketed.
            for (int it = 0; it < 40; ++it) {
                const double midpoint = 0.5 * (lo + hi);
                (excess(midpoint) >= 0.0 ? lo : hi) = midpoint;
            }
            const double crossing = 0.5 * (lo + hi);
            // Several falls can lie in the range; the one nearest the drawn edge wins, and of two
            // equally near the inner one, which is met first, is kept.
            if (!found || std::abs(crossing) < std::abs(best)) {
                best = crossing;
                found = true;
            }
        }
        previous = next;
    }
    if (found) {
        return std::clamp(best, -o.searchRange, o.searchRange);
    }
    // With no edge in range the error takes the full range: positive if the drawn edge is bright,
    // so the fragment moves inward, and negative if it is dark, so it moves outward.
    return excess(0.0) >= 0.0 ? o.searchRange : -o.searchRange;
}

// The distance from p along direction (dx, dy) (axis-aligned, unit) to the nearest segment of the
// outlines it crosses, beyond `skip`; infinity when none.
double rayDistance(const std::vector<Polygon>& outlines, const std::vector<Rect>& boxes,
                   const Point& p, double dx, double dy, double skip, double reach) {
    double best = std::numeric_limits<double>::infinity();
    // Only outlines whose box meets the ray's first `reach` nm can decide a distance below it.
    const double x1 = std::min(p.x, p.x + dx * reach) - kTolerance;
    const double x2 = std::max(p.x, p.x + dx * reach) + kTolerance;
    const double y1 = std::min(p.y, p.y + dy * reach) - kTolerance;
    const double y2 = std::max(p.y, p.y + dy * reach) + kTolerance;
    for (std::size_t o = 0; o < outlines.size(); ++o) {
        const Rect& b = boxes[o];
        if (b.x2 < x1 || b.x1 > x2 || b.y2 < y1 || b.y1 > y2) {
            continue;
        }
        const Polygon& poly = outlines[o];
        for (std::size_t i = 0; i < poly.size(); ++i) {
            const Point& a = poly[i];
            const Point& b = poly[(i + 1) % poly.size()];
            if (dx != 0.0 && std::abs(a.x - b.x) <= kTolerance) {
                const double lo = std::min(a.y, b.y);
                const double hi = std::max(a.y, b.y);
                if (p.y >= lo - kTolerance && p.y <= hi + kTolerance) {
                    // Signed along the ray, so segments behind the start come out negative and
                    // fail the skip test, as does the edge the ray starts from, at distance 0.
                    const double d = (a.x - p.x) * dx;
                    if (d > skip && d < best) {
                        best = d;
                    }
                }
            } else if (dy != 0.0 && std::abs(a.y - b.y) <= kTolerance) {
                const double lo = std::min(a.x, b.x);
                const double hi = std::max(a.x, b.x);
                if (p.x >= lo - kTolerance && p.x <= hi + kTolerance) {
                    const double d = (a.y - p.y) * dy;
                    if (d > skip && d < best) {
                        best = d;
                    }
                }
            }
        }
    }
    return best;
}

// The result of one measurement; both vectors run parallel to the fragments.
struct Measured {
    std::vector<double> epe;    // at the nominal corner
    std::vector<double> drive;  // what moves the fragment (the process-window mix)
    OpcIteration summary;
};

// The summary (and so when to stop) is of the error that drives the moves.
OpcIteration summaryOf(const std::vector<double>& drive) {
    OpcIteration summary;
    double squares = 0.0;
    for (double e : drive) {
        summary.maxEpe = std::max(summary.maxEpe, std::abs(e));
        squares += e * e;
    }
    // For drives 3 and -4 the maximum is 4 and the root mean square is √(25/2) ≈ 3.54. The empty
    // case is split off because it would divide zero by zero.
    summary.rmsEpe = drive.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(drive.size()));
    return summary;
}

// Goes from outlines to errors in three steps: the mask and intensity bands for each corner, the
// intensity along each distinct search line, then the error of each fragment. The last two run in
// parallel, each task writing only its own entry, so the results do not depend on the order of the
// threads.
Measured measure(const std::vector<Polygon>& polygons, const std::vector<Fragment>& fragments,
                 const ilt::PixelImager& imager, const OpcWindow& w, const OpcOptions& o,
                 ThreadPool* pool, std::span<const OpcCorner> outer) {
    const std::vector<Complex> band = polygonBand(polygons, imager, w, pool);
    const std::vector<Complex> s = imager.intensityBand(band, o.dose, pool);
    // With a weight of zero the outer corners could not change the drive, so their images are not
    // computed at all.
    const bool window = o.processWindow > 0.0 && !outer.empty();
    std::vector<std::vector<Complex>> outerBands;
    for (std::size_t c = 0; window && c < outer.size(); ++c) {
        const ilt::PixelImager& other = *outer[c].imager;
        outerBands.push_back(other.intensityBand(
            other.sharesBandWith(imager) ? band : polygonBand(polygons, other, w, pool),
            outer[c].dose, pool));
    }
    // The intensity along each line once, for every fragment on it (an edge's fragments, the
    // edges of a row of polygons): the line's sum over the other axis is most of the cost.
    std::map<std::pair<bool, double>, std::size_t> lineIndex;
    std::vector<std::pair<bool, double>> lines;
    std::vector<std::size_t> lineOf(fragments.size());
    for (std::size_t k = 0; k < fragments.size(); ++k) {
        const auto key = searchLine(fragments[k], w);
        // try_emplace inserts the next free index or returns the one already there. Keys compare
        // exactly, so lines that differ by a rounding error are simply computed twice.
        const auto found = lineIndex.try_emplace(key, lines.size());
        if (found.second) {
            lines.push_back(key);
        }
        lineOf[k] = found.first->second;
    }
    const std::size_t corners = 1 + (window ? outer.size() : 0);
    std::vector<std::optional<LineIntensity>> along(lines.size() * corners);
    auto makeLine = [&](int i, int) {
        const auto j = static_cast<std::size_t>(i);
        const std::size_t line = j / corners;
        const std::size_t c = j % corners;
        along[j].emplace(c == 0 ? s : outerBands[c - 1], c == 0 ? imager : *outer[c - 1].imager,
                         lines[line].first, lines[line].second);
    };
    if (pool == nullptr) {
        for (std::size_t j = 0; j < along.size(); ++j) {
            makeLine(static_cast<int>(j), 0);
        }
    } else {
        pool->forEach(static_cast<int>(along.size()), makeLine);
    }
    Measured out;
    out.epe.resize(fragments.size());
    out.drive.resize(fragments.size());
    auto one = [&](int i, int) {
        const auto k = static_cast<std::size_t>(i);
        const std::size_t first = lineOf[k] * corners;
        const double nominal = edgePlacementError(fragments[k], *along[first], w, o);
        out.epe[k] = nominal;
        if (!window) {
            out.drive[k] = nominal;
            return;
        }
        double sum = 0.0;
        for (std::size_t c = 0; c < outer.size(); ++c) {
            sum += edgePlacementError(fragments[k], *along[first + 1 + c], w, o);
        }
        // With a weight of 0.5, a nominal error of 2 and outer errors of 4 and -1, the drive is
        // 0.5*2 + 0.5*3/2 = 1.75. The outer errors keep their signs, so opposite shifts cancel.
        out.drive[k] = (1.0 - o.processWindow) * nominal +
                       o.processWindow * sum / static_cast<double>(outer.size());
    };
    if (pool == nullptr) {
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            one(static_cast<int>(i), 0);
        }
    } else {
        pool->forEach(static_cast<int>(fragments.size()), one);
    }
    out.summary = summaryOf(out.drive);
    return out;
}

}  // namespace

const char* fragmentKindName(FragmentKind kind) {
    switch (kind) {
        case FragmentKind::Edge: return "edge";
        case FragmentKind::Corner: return "corner";
        case FragmentKind::LineEnd: return "line-end";
    }
    return "edge";
}

// Cuts each edge from start to end, in polygon and edge order, with all biases and errors at zero.
// correctedOutlines needs exactly this order within an edge.
std::vector<Fragment> fragmentPolygons(const std::vector<Polygon>& drawn,
                                       const OpcOptions& options) {
    const std::vector<Polygon> polygons = checkedPolygons(drawn);
    std::vector<Fragment> out;
    for (std::size_t pi = 0; pi < polygons.size(); ++pi) {
        const Polygon& p = polygons[pi];
        for (std::size_t e = 0; e < p.size(); ++e) {
            const Point& a = p[e];
            const Point& b = p[(e + 1) % p.size()];
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            // The edge direction turned clockwise by a right angle, which points outward for a
            // counter-clockwise outline: a bottom edge running along +x gets (0, -1).
            const Point normal{(b.y - a.y) / length, -(b.x - a.x) / length};
            const bool startConvex = convexAt(p, e);
            const bool endConvex = convexAt(p, (e + 1) % p.size());
            auto add = [&](double t0, double t1, FragmentKind kind) {
                out.push_back({pi, e, lerp(a, b, t0), lerp(a, b, t1), normal, kind, 0.0, 0.0, 0.0});
            };
            const double c = options.cornerLength;
            // A short edge between two convex corners is the tip of a line and moves as a whole.
            // The same length beside a concave corner is a jog and falls through to the cases
            // below.
            if (startConvex && endConvex && length <= options.lineEndLength) {
                add(0.0, 1.0, FragmentKind::LineEnd);
            } else if (length < 3.0 * c) {
                add(0.0, 1.0, FragmentKind::Corner);
            } else {
                add(0.0, c / length, FragmentKind::Corner);
                // An edge of 200 with corner length 30 and fragment length 40 leaves 140, which
                // makes ceil(3.5) = 4 pieces of 35 between the two corner pieces. The 1e-9 keeps a
                // quotient a rounding error above a whole number from adding a piece.
                const double inner = length - 2.0 * c;
                const int pieces =
                    std::max(1, static_cast<int>(std::ceil(inner / options.fragmentLength - 1e-9)));
                for (int k = 0; k < pieces; ++k) {
                    add((c + inner * k / pieces) / length, (c + inner * (k + 1) / pieces) / length,
                        FragmentKind::Edge);
                }
                add(1.0 - c / length, 1.0, FragmentKind::Corner);
            }
        }
    }
    return out;
}

// Rebuilds the outlines from the drawn corners and the biases each time, so moves do not
// accumulate rounding. Throws if a fragment names an unknown edge or an edge has no fragment.
std::vector<Polygon> correctedOutlines(const std::vector<Polygon>& drawn,
                                       const std::vector<Fragment>& fragments) {
    const std::vector<Polygon> polygons = checkedPolygons(drawn);
    // The fragments of each polygon's edges, in order (fragmentPolygons' order).
    std::vector<std::vector<std::vector<const Fragment*>>> byEdge(polygons.size());
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        byEdge[i].resize(polygons[i].size());
    }
    for (const Fragment& f : fragments) {
        if (f.polygon >= polygons.size() || f.edge >= polygons[f.polygon].size()) {
            throw std::invalid_argument("a fragment names an edge the layout does not have");
        }
        byEdge[f.polygon][f.edge].push_back(&f);
    }
    std::vector<Polygon> out;
    for (std::size_t pi = 0; pi < polygons.size(); ++pi) {
        const Polygon& p = polygons[pi];
        Polygon q;
        for (std::size_t e = 0; e < p.size(); ++e) {
            const auto& here = byEdge[pi][e];
            const auto& before = byEdge[pi][(e + p.size() - 1) % p.size()];
            if (here.empty() || before.empty()) {
                throw std::invalid_argument("an edge of polygon " + std::to_string(pi) +
                                            " has no fragment");
            }
            const Fragment& last = *before.back();
            const Fragment& first = *here.front();
            // The corner is shared by two perpendicular edges, and each shifts it along its own
            // normal. A corner at (100, 0) between a bottom edge with bias 2 and a right edge with
            // bias 3 goes to (103, -2).
            q.push_back({p[e].x + last.bias * last.normal.x + first.bias * first.normal.x,
                         p[e].y + last.bias * last.normal.y + first.bias * first.normal.y});
            for (std::size_t k = 0; k + 1 < here.size(); ++k) {
                const Fragment& f = *here[k];
                const Fragment& g = *here[k + 1];
                // Neighbours with different biases are joined by a step across the edge, which
                // takes two points; with equal biases the edge runs straight on and needs none.
                if (f.bias != g.bias) {
                    q.push_back({f.b.x + f.bias * f.normal.x, f.b.y + f.bias * f.normal.y});
                    q.push_back({g.a.x + g.bias * g.normal.x, g.a.y + g.bias * g.normal.y});
                }
            }
        }
        Polygon c = cleaned(q);
        // An outline that has collapsed to fewer than three points is left out, so positions in
        // the result need not match the polygon index in a fragment.
        if (c.size() >= 3) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

OpcResult correct(const std::vector<Polygon>& drawn, const ilt::PixelImager& imager,
                  const OpcWindow& window, const OpcOptions& options, ThreadPool* pool,
                  const OpcProgress& progress) {
    return correct(drawn, imager, window, options, pool, progress, {});
}

OpcResult correct(const std::vector<Polygon>& drawn, const ilt::PixelImager& imager,
                  const OpcWindow& window, const OpcOptions& options, ThreadPool* pool,
                  const OpcProgress& progress, std::span<const OpcCorner> outer) {
    checkOptions(options);
    // Corners must share the nominal grid because a search line is given in pixels and is used
    // unchanged for each corner's image.
    for (const OpcCorner& c : outer) {
        if (c.imager == nullptr || c.imager->nx() != imager.nx() ||
            c.imager->ny() != imager.ny() || !std::isfinite(c.dose) || !(c.dose > 0.0)) {
            throw std::invalid_argument(
                "every OPC corner needs kernels on the nominal's grid and a positive dose");
        }
    }
    if (!std::isfinite(window.pixel) || !(window.pixel > 0.0) || !std::isfinite(window.x0) ||
        !std::isfinite(window.y0)) {
        throw std::invalid_argument("the OPC window needs a finite origin and a positive pixel");
    }
    if (drawn.empty()) {
        throw std::invalid_argument("the layout has no polygon to correct");
    }
    return correctWith(
        drawn, options,
        [&](const std::vector<Polygon>& outlines, const std::vector<Fragment>& fragments) {
            Measured m = measure(outlines, fragments, imager, window, options, pool, outer);
            return FragmentErrors{std::move(m.epe), std::move(m.drive)};
        },
        progress);
}

// Measures given outlines once without moving anything. The fragments supply the drawn edges to
// measure from, the outlines the mask. The window and corners are checked in correct, not here.
FragmentErrors measureFragments(const std::vector<Polygon>& outlines,
                                const std::vector<Fragment>& fragments,
                                const ilt::PixelImager& imager, const OpcWindow& window,
                                const OpcOptions& options, ThreadPool* pool,
                                std::span<const OpcCorner> outer) {
    Measured m = measure(outlines, fragments, imager, window, options, pool, outer);
    return {std::move(m.epe), std::move(m.drive)};
}

// Runs the correction loop with any way of measuring. measureAll must return both error vectors
// with one entry per fragment, in the fragments' order; it is called once before the first move
// and once per iteration.
OpcResult correctWith(const std::vector<Polygon>& drawn, const OpcOptions& options,
                      const FragmentMeasure& measureAll, const OpcProgress& progress) {
    checkOptions(options);
    if (drawn.empty()) {
        throw std::invalid_argument("the layout has no polygon to correct");
    }
    const auto start = std::chrono::steady_clock::now();
    OpcResult result;
    std::vector<Fragment> fragments = fragmentPolygons(drawn, options);
    std::vector<Polygon> outlines = correctedOutlines(drawn, fragments);
    FragmentErrors e = measureAll(outlines, fragments);
    OpcIteration summary = summaryOf(e.drive);
    std::vector<double> drive = e.drive;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        // The first measurement is of the uncorrected layout, since all biases are still zero;
        // epeBefore is not written again.
        fragments[i].epeBefore = e.epe[i];
        fragments[i].epe = e.epe[i];
    }
    result.history.push_back(summary);
    if (progress) {
        progress(0, summary);
    }
    // The loop can get worse before it stops, so the best state is kept whole, with its biases and
    // the errors measured for them.
    std::vector<Fragment> best = fragments;
    double bestRms = summary.rmsEpe;
    int sinceBest = 0;
    for (int it = 1; it <= options.iterations; ++it) {
        std::vector<double> previous(fragments.size());
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            previous[i] = fragments[i].bias;
            const double step =
                std::clamp(-options.damping * drive[i], -options.maxStep, options.maxStep);
            fragments[i].bias =
                std::clamp(fragments[i].bias + step, -options.maxBias, options.maxBias);
        }
        // Width and space along each moved fragment's normal; a move that breaks one is halved
        // (three times) or undone, and the check repeats while that changes the outlines.
        std::size_t held = 0;
        for (int pass = 0; pass < 5; ++pass) {
            outlines = correctedOutlines(drawn, fragments);
            std::vector<Rect> boxes;
            boxes.reserve(outlines.size());
            for (const Polygon& o : outlines) {
                boxes.push_back(layout::boundingBox(o));
            }
            std::size_t undone = 0;
            for (std::size_t i = 0; i < fragments.size(); ++i) {
                Fragment& f = fragments[i];
                // Exact comparison is right here, because undoing a move assigns this very value
                // back. A fragment that did not move is not blamed for a violation beside it.
                if (f.bias == previous[i]) {
                    continue;
                }
                const Point mid = lerp(f.a, f.b, 0.5);
                // The middle of the moved fragment lies on the outline just rebuilt, so a ray
                // inward measures the width and a ray outward the space. The skip of 1e-6 passes
                // over the fragment's own edge.
                const Point at{mid.x + f.bias * f.normal.x, mid.y + f.bias * f.normal.y};
                const double width = rayDistance(outlines, boxes, at, -f.normal.x, -f.normal.y,
                                                 1e-6, options.minWidth);
                const double space = rayDistance(outlines, boxes, at, f.normal.x, f.normal.y,
                                                 1e-6, options.minSpace);
                // Moving inward can only thin the feature and moving outward can only narrow the
                // gap, so each direction is tested against its own limit.
                const bool shrinking = f.bias < previous[i];
                if ((shrinking && width < options.minWidth) ||
                    (!shrinking && space < options.minSpace)) {
                    // Half the move, then none.
                    f.bias = pass < 4 ? 0.5 * (f.bias + previous[i]) : previous[i];
                    ++undone;
                }
            }
            // Counts corrections and not fragments, so one that is halved in two passes counts
            // twice.
            held += undone;
            if (undone == 0) {
                break;
            }
        }
        // The biases may have changed after the outlines were built in the last pass, so they are
        // rebuilt before being measured.
        outlines = correctedOutlines(drawn, fragments);
        e = measureAll(outlines, fragments);
        summary = summaryOf(e.drive);
        std::size_t moved = 0;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            fragments[i].epe = e.epe[i];
            moved += fragments[i].bias != previous[i] ? 1 : 0;
        }
        drive = e.drive;
        summary.moved = moved;
        summary.held = held;
        result.history.push_back(summary);
        if (progress) {
            progress(it, summary);
        }
        // The root mean square must fall by more than 0.1 % to count as progress. Three iterations
        // in a row without that end the loop, as does one without progress in which nothing moved,
        // since the same outlines would only be measured again.
        if (summary.rmsEpe < bestRms * (1.0 - 1e-3)) {
            bestRms = summary.rmsEpe;
            best = fragments;
            sinceBest = 0;
        } else if (++sinceBest >= 3 || moved == 0) {
            break;  // |EPE| has stopped improving
        }
    }
    // The result is the best state and not the last, so the final entry of the history may show a
    // larger error than the returned fragments have.
    result.fragments = best;
    result.corrected = correctedOutlines(drawn, best);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// One CSV row per fragment, after a header. x and y are the middle of the fragment on the drawn
// edge; the shift from there is in the bias column, along the normal.
std::string fragmentTable(const std::vector<Fragment>& fragments) {
    std::string out = "fragment,polygon,kind,x,y,normal_x,normal_y,length,epe_before,epe_after,bias\n";
    char line[256];
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        const Fragment& f = fragments[i];
        const Point mid = lerp(f.a, f.b, 0.5);
        (void)std::snprintf(line, sizeof line, "%zu,%zu,%s,%.4f,%.4f,%g,%g,%.4f,%.4f,%.4f,%.4f\n",
                            i, f.polygon, fragmentKindName(f.kind), mid.x, mid.y, f.normal.x,
                            f.normal.y, std::hypot(f.b.x - f.a.x, f.b.y - f.a.y), f.epeBefore,
                            f.epe, f.bias);
        out += line;
    }
    return out;
}

}  // namespace aerial::opc
