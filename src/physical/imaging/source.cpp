/*
 * Turns a source shape into weighted plane waves in two stages. The shape is first cut into cells
 * that each carry a power per unit area, ring sectors for the analytic shapes and rectangles for a
 * pixel map, and cells near a given set of unit circles are then split further. Each remaining
 * cell becomes one point weighted by power times area. Dividing by the total comes last, because
 * the sum is known only after refinement. Nothing is kept between calls, and bad settings surface
 * as std::invalid_argument.
 */
#include "physical/imaging/source.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace aerial::imaging {

namespace {

constexpr double kDegree = kPi / 180.0;

// The weight stored here is raw; sourcePoints scales it once all points exist. The direction is
// derived from the frequency just computed, so the two always describe the same wave.
void addPoint(std::vector<SourcePoint>& points, double sx, double sy, double weight,
              const Optics& optics) {
    SourcePoint p;
    p.sigma = {sx, sy};
    p.frequency = {sx * optics.na / optics.wavelength, sy * optics.na / optics.wavelength};
    p.direction = directionCosines(p.frequency[0], p.frequency[1], optics);
    p.weight = weight;
    points.push_back(p);
}

// A cell of the source: polar [r1, r2] x [phi1, phi2], or Cartesian [x1, x2] x [y1, y2] for a
// pixel map; `power` is its intensity per unit area.
struct Cell {
    bool polar;
    // a is the radius or x and b the angle in radians or y, both with the lower bound first;
    // area() would turn negative if the bounds were swapped.
    double a1, a2, b1, b2;
    double power;

    double area() const {
        return polar ? 0.5 * (a2 * a2 - a1 * a1) * (b2 - b1) : (a2 - a1) * (b2 - b1);
    }
    // The point of the cell: the radius that halves its area and the middle angle, or the centre.
    std::array<double, 2> point() const {
        if (!polar) {
            return {0.5 * (a1 + a2), 0.5 * (b1 + b2)};
        }
        // For a cell reaching from the centre to radius 1 this gives 0.707 rather than 0.5, since
        // the outer half of the radius holds three quarters of the area.
        const double r = std::sqrt(0.5 * (a1 * a1 + a2 * a2));
        const double phi = 0.5 * (b1 + b2);
        return {r * std::cos(phi), r * std::sin(phi)};
    }
    // Maps u and v in [0, 1] to a position in the cell: 0 and 1 are its edges, and a polar cell is
    // stepped linearly in radius, not by area.
    std::array<double, 2> at(double u, double v) const {
        const double a = a1 + (a2 - a1) * u;
        const double b = b1 + (b2 - b1) * v;
        return polar ? std::array<double, 2>{a * std::cos(b), a * std::sin(b)}
                     : std::array<double, 2>{a, b};
    }
    // The radial cut sits at the radius point() uses, so the four children have equal areas that
    // add up to the parent's. Power is per unit area and is copied unchanged, so splitting moves
    // points but keeps the total weight.
    std::array<Cell, 4> split() const {
        const double am = polar ? std::sqrt(0.5 * (a1 * a1 + a2 * a2)) : 0.5 * (a1 + a2);
        const double bm = 0.5 * (b1 + b2);
        return {Cell{polar, a1, am, b1, bm, power}, Cell{polar, am, a2, b1, bm, power},
                Cell{polar, a1, am, bm, b2, power}, Cell{polar, am, a2, bm, b2, power}};
    }
};

// Whether a circle of radius 1 about `c` may pass through the cell: the distances from c to a
// 3 x 3 lattice of the cell's points straddle 1, with a margin of a third of the cell's size for
// the parts between the lattice points.
bool cutByCircle(const Cell& cell, const std::array<double, 2>& c) {
    double dMin = 1e300;
    double dMax = 0.0;
    for (int i = 0; i <= 2; ++i) {
        for (int j = 0; j <= 2; ++j) {
            const auto p = cell.at(0.5 * i, 0.5 * j);
            const double d = std::hypot(p[0] - c[0], p[1] - c[1]);
            dMin = std::min(dMin, d);
            dMax = std::max(dMax, d);
        }
    }
    const auto p0 = cell.at(0.0, 0.0);
    const auto p1 = cell.at(1.0, 1.0);
    const auto q0 = cell.at(1.0, 0.0);
    const auto q1 = cell.at(0.0, 1.0);
    const double size = std::max(std::hypot(p1[0] - p0[0], p1[1] - p0[1]),
                                 std::hypot(q1[0] - q0[0], q1[1] - q0[1]));
    // A cell of size 0.03 has a margin of 0.01 and counts as cut when its lattice distances reach
    // down to 1.01 or less and up to 0.99 or more. A cell flagged needlessly costs only extra
    // points.
    const double margin = size / 3.0;
    return dMin <= 1.0 + margin && dMax >= 1.0 - margin;
}

bool cutByAny(const Cell& cell, const SourceRefinement& refinement) {
    for (const auto& c : refinement.centres) {
        if (cutByCircle(cell, c)) {
            return true;
        }
    }
    return false;
}

// Splits the cut cells level by level while the count stays within the budget; a child takes
// its parent's place in the list, so the order of the cells is fixed by the shape alone.
// NOLINTNEXTLINE(performance-unnecessary-value-param): the cells are worked on in place
std::vector<Cell> refine(std::vector<Cell> cells, const SourceRefinement& refinement) {
    // Fixed from the unrefined count before cells is replaced. With budget 5 and 100 cells the
    // limit is 500: splitting all 100 gives 400 and is accepted, but if 40 of those are then cut,
    // the next level would need 520 and is dropped whole.
    const double limit = refinement.budget * static_cast<double>(cells.size());
    for (int level = 0; level < refinement.depth; ++level) {
        std::vector<char> cut(cells.size());
        std::size_t count = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            cut[i] = cutByAny(cells[i], refinement) ? 1 : 0;
            count += static_cast<std::size_t>(cut[i]);
        }
        // Each split replaces one cell by four, a net gain of three, so the new size is known
        // before any cell is split.
        if (count == 0 || static_cast<double>(cells.size() + 3 * count) > limit) {
            break;
        }
        std::vector<Cell> next;
        next.reserve(cells.size() + 3 * count);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (cut[i] != 0) {
                for (const Cell& child : cells[i].split()) {
                    next.push_back(child);
                }
            } else {
                next.push_back(cells[i]);
            }
        }
        cells = std::move(next);
    }
    return cells;
}

// Ring cells of [rIn, rOut] x [phi1, phi1 + span] in equal radial steps dr ~ 1 / sampling.
// `fullRing` asks for a multiple of 4 angular cells.
void addSector(std::vector<Cell>& cells, double rIn, double rOut, double phi1, double span,
               bool fullRing, int sampling) {
    // The 1e-9 stops rounding just above a whole number from adding a ring. For radii 0.6 to 0.9
    // at sampling 48 the product is 14.4, giving 15 rings of width 0.02.
    const int rings = std::max(1, static_cast<int>(std::ceil((rOut - rIn) * sampling - 1e-9)));
    const double dr = (rOut - rIn) / rings;
    for (int i = 0; i < rings; ++i) {
        const double r1 = rIn + dr * i;
        // The last ring takes rOut itself, so accumulated rounding cannot shift the outer edge of
        // the shape.
        const double r2 = (i + 1 == rings) ? rOut : rIn + dr * (i + 1);
        // Arc length at the mean radius in units of dr, which makes the cells roughly square. For
        // the full ring from 0.6 to 0.62 it is about 191.6, and rounding to a multiple of 4 gives
        // 192 cells.
        const double arc = span * 0.5 * (r1 + r2) / dr;
        // A narrow pole at a small radius can round to zero cells; the minimum of one keeps its
        // area in the source.
        int count = std::max(1, static_cast<int>(std::lround(arc)));
        if (fullRing) {
            count = std::max(4, 4 * static_cast<int>(std::lround(arc / 4.0)));
        }
        for (int c = 0; c < count; ++c) {
            cells.push_back(
                Cell{true, r1, r2, phi1 + span * c / count, phi1 + span * (c + 1) / count, 1.0});
        }
    }
}

void requireRadii(double in, double out) {
    // The comparisons are negated so that a NaN radius fails them as well.
    if (!(in >= 0.0) || !(out > in)) {
        throw std::invalid_argument("source: sigma_in " + std::to_string(in) + " and sigma_out " +
                                    std::to_string(out) +
                                    " leave no area (0 <= sigma_in < sigma_out)");
    }
}

}  // namespace

std::array<double, 3> directionCosines(double fx, double fy, const Optics& optics) {
    const double alpha = optics.wavelength * fx / optics.immersionIndex;
    const double beta = optics.wavelength * fy / optics.immersionIndex;
    const double g2 = 1.0 - alpha * alpha - beta * beta;
    // The wavelength cancels for a source point: at sigma 1, na 1.35 and index 1.44, alpha is
    // 0.9375 and gamma about 0.348. A frequency too high to propagate in the medium gets gamma 0
    // instead of the NaN a negative root would give.
    return {alpha, beta, g2 > 0.0 ? std::sqrt(g2) : 0.0};
}

int sourceSampling(const SourceSettings& source) {
    // Zero or a negative sampling counts as not given, and the accuracy decides.
    if (source.sampling > 0) {
        return source.sampling;
    }
    switch (source.accuracy) {
        case SourceAccuracy::Draft:
            return kDraftSourceSampling;
        case SourceAccuracy::Fine:
            return kFineSourceSampling;
        case SourceAccuracy::Default:
            break;
    }
    return kDefaultSourceSampling;
}

const char* sourceAccuracyName(SourceAccuracy accuracy) {
    switch (accuracy) {
        case SourceAccuracy::Draft:
            return "draft";
        case SourceAccuracy::Fine:
            return "fine";
        case SourceAccuracy::Default:
            break;
    }
    return "default";
}

// Compares against sourceAccuracyName, so the spellings exist in one place; a new accuracy must
// also join this list to be accepted. The match is exact, including case.
SourceAccuracy parseSourceAccuracy(const std::string& name) {
    for (const SourceAccuracy a :
         {SourceAccuracy::Draft, SourceAccuracy::Default, SourceAccuracy::Fine}) {
        if (name == sourceAccuracyName(a)) {
            return a;
        }
    }
    throw std::invalid_argument("'" + name + "' is not one of draft, default, fine");
}

std::vector<SourcePoint> sourcePoints(const SourceSettings& source, const Optics& optics,
                                      const SourceRefinement& refinement) {
    const int sampling = sourceSampling(source);
    std::vector<Cell> cells;
    std::vector<SourcePoint> points;
    switch (source.shape) {
        case SourceShape::Conventional:
            // Zero passes this check but adds no cell; it is the coherent case handled after the
            // switch. NaN is rejected.
            if (!(source.sigma >= 0.0)) {
                throw std::invalid_argument("source: sigma must be >= 0");
            }
            if (source.sigma > 0.0) {
                addSector(cells, 0.0, source.sigma, 0.0, 2.0 * kPi, true, sampling);
            }
            break;
        case SourceShape::Annular:
            requireRadii(source.sigmaIn, source.sigmaOut);
            addSector(cells, source.sigmaIn, source.sigmaOut, 0.0, 2.0 * kPi, true, sampling);
            break;
        case SourceShape::Dipole:
        case SourceShape::Quadrupole:
        case SourceShape::Quasar: {
            requireRadii(source.sigmaIn, source.sigmaOut);
            const int poles = source.shape == SourceShape::Dipole ? 2 : 4;
            // The widest opening at which neighbouring poles touch without overlapping: 180
            // degrees for two poles, 90 for four. Beyond it the shared area would be counted
            // twice.
            const double limit = 360.0 / poles;
            if (!(source.openingAngle > 0.0) || source.openingAngle > limit) {
                throw std::invalid_argument("source: opening_angle must be in (0, " +
                                            std::to_string(static_cast<int>(limit)) + "] degrees");
            }
            // Without rotation the quasar's poles lie at 45, 135, 225 and 315 degrees, the
            // quadrupole's at 0, 90, 180 and 270.
            const double first = source.shape == SourceShape::Quasar ? 45.0 : 0.0;
            const double span = source.openingAngle * kDegree;
            for (int p = 0; p < poles; ++p) {
                const double axis = (first + source.rotation + limit * p) * kDegree;
                addSector(cells, source.sigmaIn, source.sigmaOut, axis - 0.5 * span, span, false,
                          sampling);
            }
            break;
        }
        case SourceShape::Pixels: {
            const SourceMap& map = source.map;
            // The size must match exactly because the loops below index values without further
            // checks. Testing the signs first keeps a negative count from wrapping in the casts.
            if (map.rows <= 0 || map.columns <= 0 ||
                map.values.size() !=
                    static_cast<std::size_t>(map.rows) * static_cast<std::size_t>(map.columns)) {
                throw std::invalid_argument("source: the pixel map is empty or not rectangular");
            }
            // The map spans -1 to 1 in sigma on both axes, with row 0 at the lowest y and column 0
            // at the lowest x.
            const double w = 2.0 / map.columns;
            const double h = 2.0 / map.rows;
            // A map coarser than the sampling has its cells cut into sub-cells no wider than
            // 1 / sampling, so a cell is integrated as the uniform patch it stands for.
            const int splitX = std::max(1, static_cast<int>(std::ceil(w * sampling - 1e-9)));
            const int splitY = std::max(1, static_cast<int>(std::ceil(h * sampling - 1e-9)));
            const double sw = w / splitX;
            const double sh = h / splitY;
            for (int r = 0; r < map.rows; ++r) {
                for (int c = 0; c < map.columns; ++c) {
                    const double v = map.values[static_cast<std::size_t>(r) *
                                                    static_cast<std::size_t>(map.columns) +
                                                static_cast<std::size_t>(c)];
                    if (!(v >= 0.0) || !std::isfinite(v)) {
                        throw std::invalid_argument("source: pixel map value " + std::to_string(v) +
                                                    " is not >= 0");
                    }
                    // Dark pixels create no cells, so they do not raise the refinement budget; a
                    // map with only zeros ends in the empty-source error below.
                    if (v <= 0.0) {
                        continue;
                    }
                    for (int i = 0; i < splitY; ++i) {
                        const double y1 = -1.0 + r * h + i * sh;
                        // The last sub-cell ends on the pixel edge computed from the row index,
                        // the same expression the next row starts from, so no gap or overlap opens
                        // between them.
                        const double y2 = i + 1 == splitY ? -1.0 + (r + 1) * h : y1 + sh;
                        for (int j = 0; j < splitX; ++j) {
                            const double x1 = -1.0 + c * w + j * sw;
                            const double x2 = j + 1 == splitX ? -1.0 + (c + 1) * w : x1 + sw;
                            cells.push_back(Cell{false, x1, x2, y1, y2, v});
                        }
                    }
                }
            }
            break;
        }
    }
    // A source of zero radius has no area to weight, so its single on-axis point is added
    // directly; refinement has no cells to work on.
    if (source.shape == SourceShape::Conventional && source.sigma == 0.0) {
        addPoint(points, 0.0, 0.0, 1.0, optics);
    }
    const std::vector<Cell> refined = refine(cells, refinement);
    for (const Cell& cell : refined) {
        const auto p = cell.point();
        addPoint(points, p[0], p[1], cell.power * cell.area(), optics);
    }
    double total = 0.0;
    for (const SourcePoint& p : points) {
        total += p.weight;
    }
    // Must come before the division, which would otherwise produce NaN weights from a zero total.
    if (points.empty() || !(total > 0.0)) {
        throw std::invalid_argument("source: the source is empty (no point carries power)");
    }
    // Only ratios of power survive this step: the 1.0 given to ring cells is arbitrary, and
    // scaling a whole pixel map by a constant leaves the weights the same up to rounding.
    for (SourcePoint& p : points) {
        p.weight /= total;
    }
    return points;
}

}  // namespace aerial::imaging
