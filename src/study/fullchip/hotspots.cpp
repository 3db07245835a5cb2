#include "study/fullchip/hotspots.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"

namespace aerial::fullchip {

namespace {

using Bits = std::vector<unsigned char>;

struct Grid {
    int nx = 0;
    int ny = 0;
    std::size_t at(int i, int j) const { return static_cast<std::size_t>(j) * nx + i; }
    std::size_t size() const { return static_cast<std::size_t>(nx) * ny; }
};

// 8-connected components of the set pixels, numbered in raster order of their first pixel
// (lowest row, then lowest column); -1 elsewhere.
int label(const Grid& g, const Bits& set, std::vector<int>& labels) {
    labels.assign(g.size(), -1);
    int count = 0;
    std::vector<std::size_t> queue;
    for (std::size_t start = 0; start < g.size(); ++start) {
        if (set[start] == 0 || labels[start] >= 0) {
            continue;
        }
        labels[start] = count;
        queue.assign(1, start);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const int i = static_cast<int>(queue[q] % g.nx);
            const int j = static_cast<int>(queue[q] / g.nx);
            for (int dj = -1; dj <= 1; ++dj) {
                for (int di = -1; di <= 1; ++di) {
                    const int a = i + di;
                    const int b = j + dj;
                    if (a < 0 || b < 0 || a >= g.nx || b >= g.ny) {
                        continue;
                    }
                    const std::size_t k = g.at(a, b);
                    if (set[k] != 0 && labels[k] < 0) {
                        labels[k] = count;
                        queue.push_back(k);
                    }
                }
            }
        }
        ++count;
    }
    return count;
}

// Squared distance (in pixels) along one line to the nearest site, by the lower envelope of
// parabolas (Felzenszwalb and Huttenlocher); f is 0 at sites, +inf elsewhere, or a previous pass.
// Distances above `cap` come out as +inf: a parabola whose f is above it cannot bring a distance
// below it, so it is left out (most of a picture is far from any site).
void envelope(const std::vector<double>& f, std::vector<double>& d, std::vector<int>& v,
              std::vector<double>& z, double cap) {
    const int n = static_cast<int>(f.size());
    const double inf = std::numeric_limits<double>::infinity();
    int k = -1;
    for (int q = 0; q < n; ++q) {
        if (f[static_cast<std::size_t>(q)] > cap) {
            continue;
        }
        while (k >= 0) {
            const int p = v[static_cast<std::size_t>(k)];
            const double s = ((f[static_cast<std::size_t>(q)] + q * static_cast<double>(q)) -
                              (f[static_cast<std::size_t>(p)] + p * static_cast<double>(p))) /
                             (2.0 * (q - p));
            if (s <= z[static_cast<std::size_t>(k)]) {
                --k;
            } else {
                ++k;
                v[static_cast<std::size_t>(k)] = q;
                z[static_cast<std::size_t>(k)] = s;
                z[static_cast<std::size_t>(k) + 1] = inf;
                break;
            }
        }
        if (k < 0) {
            k = 0;
            v[0] = q;
            z[0] = -inf;
            z[1] = inf;
        }
    }
    if (k < 0) {
        std::fill(d.begin(), d.end(), inf);
        return;
    }
    int j = 0;
    for (int q = 0; q < n; ++q) {
        while (z[static_cast<std::size_t>(j) + 1] < q) {
            ++j;
        }
        const int p = v[static_cast<std::size_t>(j)];
        const double distance = (q - p) * static_cast<double>(q - p) + f[static_cast<std::size_t>(p)];
        d[static_cast<std::size_t>(q)] = distance > cap ? inf : distance;
    }
}

// Squared Euclidean distance from every pixel centre to the nearest site pixel (inf: none, or
// farther than `cap`): the columns, then the rows, each line on its own, spread over the lanes.
std::vector<double> distanceToSites(const Grid& g, const Bits& sites, ThreadPool* pool,
                                    double cap) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> out(g.size());
    const int lanes = laneCount(pool);
    const auto longest = static_cast<std::size_t>(std::max(g.nx, g.ny));
    struct Scratch {
        std::vector<double> f, d, z;
        std::vector<int> v;
    };
    std::vector<Scratch> scratch(static_cast<std::size_t>(lanes));
    for (Scratch& s : scratch) {
        s.f.resize(longest);
        s.d.resize(longest);
        s.v.resize(longest);
        s.z.resize(longest + 1);
    }
    // Along the columns the sites are 0 or infinitely far, so the distance is to the nearest
    // site above or below: two sweeps over whole rows (contiguous), parts of the columns per lane.
    constexpr int kPart = 256;
    const int parts = (g.nx + kPart - 1) / kPart;
    forEachIndex(pool, parts, [&](int part, int) {
        const int i0 = part * kPart;
        const int i1 = std::min(g.nx, i0 + kPart);
        for (int j = 0; j < g.ny; ++j) {
            for (int i = i0; i < i1; ++i) {
                const std::size_t k = g.at(i, j);
                out[k] = sites[k] != 0 ? 0.0 : (j > 0 ? out[k - g.nx] + 1.0 : inf);
            }
        }
        for (int j = g.ny - 2; j >= 0; --j) {
            for (int i = i0; i < i1; ++i) {
                const std::size_t k = g.at(i, j);
                out[k] = std::min(out[k], out[k + g.nx] + 1.0);
            }
        }
        for (int j = 0; j < g.ny; ++j) {
            for (int i = i0; i < i1; ++i) {
                const std::size_t k = g.at(i, j);
                out[k] = out[k] * out[k];
            }
        }
    });
    forEachIndex(pool, g.ny, [&](int j, int lane) {
        Scratch& s = scratch[static_cast<std::size_t>(lane)];
        s.f.resize(static_cast<std::size_t>(g.nx));
        s.d.resize(s.f.size());
        std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(g.at(0, j)), g.nx, s.f.begin());
        envelope(s.f, s.d, s.v, s.z, cap);
        std::copy(s.d.begin(), s.d.end(), out.begin() + static_cast<std::ptrdiff_t>(g.at(0, j)));
    });
    return out;
}

Bits complement(const Bits& b) {
    Bits out(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        out[i] = b[i] != 0 ? 0 : 1;
    }
    return out;
}

// The opening of `set` by the digital disk of diameter `width` pixels (the offsets d with
// |d| ≤ width/2): eroded where no outside pixel is that near, then grown back by it. Pixels off
// the picture count as inside, so its border thins nothing.
Bits opening(const Grid& g, const Bits& set, double width, std::vector<double>* depth,
             ThreadPool* pool) {
    const double r = 0.5 * width;
    // Only whether a distance is within r matters (and the depth of the pixels the opening
    // removes, which are within r of the outside), so the transforms stop at r.
    std::vector<double> toOutside = distanceToSites(g, complement(set), pool, r * r);
    Bits core(g.size());
    for (std::size_t k = 0; k < g.size(); ++k) {
        core[k] = set[k] != 0 && toOutside[k] > r * r ? 1 : 0;
    }
    const std::vector<double> toCore = distanceToSites(g, core, pool, r * r);
    Bits out(g.size());
    for (std::size_t k = 0; k < g.size(); ++k) {
        out[k] = set[k] != 0 && toCore[k] <= r * r ? 1 : 0;
    }
    if (depth != nullptr) {
        *depth = std::move(toOutside);
    }
    return out;
}

struct Piece {
    std::size_t first = 0;  // the first pixel in raster order
    int i1 = 0, j1 = 0, i2 = 0, j2 = 0;
    long long pixels = 0;
    double deepest = 0.0;  // the largest value of a per-pixel measure over the piece
};

std::vector<Piece> piecesOf(const Grid& g, const std::vector<int>& labels, int count,
                            const std::vector<double>* measure) {
    std::vector<Piece> out(static_cast<std::size_t>(count));
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (std::size_t k = 0; k < g.size(); ++k) {
        if (labels[k] < 0) {
            continue;
        }
        Piece& p = out[static_cast<std::size_t>(labels[k])];
        const int i = static_cast<int>(k % g.nx);
        const int j = static_cast<int>(k / g.nx);
        if (!seen[static_cast<std::size_t>(labels[k])]) {
            seen[static_cast<std::size_t>(labels[k])] = true;
            p.first = k;
            p.i1 = p.i2 = i;
            p.j1 = p.j2 = j;
        }
        p.i1 = std::min(p.i1, i);
        p.i2 = std::max(p.i2, i);
        p.j1 = std::min(p.j1, j);
        p.j2 = std::max(p.j2, j);
        ++p.pixels;
        if (measure != nullptr) {
            p.deepest = std::max(p.deepest, (*measure)[k]);
        }
    }
    return out;
}

std::vector<Piece> pieces(const Grid& g, const Bits& set, const std::vector<double>* measure) {
    std::vector<int> labels;
    const int count = label(g, set, labels);
    return piecesOf(g, labels, count, measure);
}

class Reporter {
  public:
    Reporter(const Pictures& p, const Grid& g, std::string corner, std::vector<Hotspot>& out)
        : p_(p), g_(g), corner_(std::move(corner)), out_(out) {}

    void add(const char* kind, const Piece& piece, double size) {
        Hotspot h;
        h.kind = kind;
        h.corner = corner_;
        const int i = static_cast<int>(piece.first % g_.nx);
        const int j = static_cast<int>(piece.first / g_.nx);
        h.x = p_.x0 + (i + 0.5) * p_.pixel;
        h.y = p_.y0 + (j + 0.5) * p_.pixel;
        h.box = {p_.x0 + piece.i1 * p_.pixel, p_.x0 + (piece.i2 + 1) * p_.pixel,
                 p_.y0 + piece.j1 * p_.pixel, p_.y0 + (piece.j2 + 1) * p_.pixel};
        h.size = size;
        out_.push_back(std::move(h));
    }

  private:
    const Pictures& p_;
    const Grid& g_;
    std::string corner_;
    std::vector<Hotspot>& out_;
};

// Pixels where fronts grown from `seeds` (each carrying the label of the piece it starts in)
// through `through` meet with different labels: where two pieces would join.
Bits meetings(const Grid& g, const Bits& through, const std::vector<int>& seedLabels) {
    std::vector<int> owner(g.size(), -1);
    std::vector<std::size_t> queue;
    for (std::size_t k = 0; k < g.size(); ++k) {
        if (seedLabels[k] >= 0 && through[k] != 0) {
            owner[k] = seedLabels[k];
            queue.push_back(k);
        }
    }
    const int di[4] = {1, -1, 0, 0};
    const int dj[4] = {0, 0, 1, -1};
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const int i = static_cast<int>(queue[q] % g.nx);
        const int j = static_cast<int>(queue[q] / g.nx);
        for (int s = 0; s < 4; ++s) {
            const int a = i + di[s];
            const int b = j + dj[s];
            if (a < 0 || b < 0 || a >= g.nx || b >= g.ny) {
                continue;
            }
            const std::size_t k = g.at(a, b);
            if (through[k] != 0 && owner[k] < 0) {
                owner[k] = owner[queue[q]];
                queue.push_back(k);
            }
        }
    }
    Bits out(g.size(), 0);
    for (int j = 0; j < g.ny; ++j) {
        for (int i = 0; i < g.nx; ++i) {
            const std::size_t k = g.at(i, j);
            if (owner[k] < 0) {
                continue;
            }
            if (i + 1 < g.nx && owner[k + 1] >= 0 && owner[k + 1] != owner[k]) {
                out[k] = out[k + 1] = 1;
            }
            if (j + 1 < g.ny && owner[k + g.nx] >= 0 && owner[k + g.nx] != owner[k]) {
                out[k] = out[k + g.nx] = 1;
            }
        }
    }
    return out;
}

// Missing and extra shapes, joins and breaks.
void topology(const Pictures& p, const Grid& g, const DrawnOpenings& shapes, Reporter& report) {
    const Bits& drawn = *p.drawn;
    const Bits& printed = *p.printed;
    const std::vector<int>& drawnLabels = shapes.labels;
    std::vector<int> printedLabels;
    const int drawnCount = shapes.shapes;
    const int printedCount = label(g, printed, printedLabels);
    const double area = p.pixel * p.pixel;
    std::vector<bool> drawnPrints;
    std::vector<bool> printTouches;
    for (std::size_t k = 0; k < g.size(); ++k) {
        const int d = drawnLabels[k];
        const int q = printedLabels[k];
        if (d >= 0 && static_cast<std::size_t>(d) >= drawnPrints.size()) {
            drawnPrints.resize(static_cast<std::size_t>(d) + 1, false);
        }
        if (q >= 0 && static_cast<std::size_t>(q) >= printTouches.size()) {
            printTouches.resize(static_cast<std::size_t>(q) + 1, false);
        }
        if (d >= 0 && q >= 0) {
            drawnPrints[static_cast<std::size_t>(d)] = true;
            printTouches[static_cast<std::size_t>(q)] = true;
        }
    }
    const std::vector<Piece> drawnPieces = piecesOf(g, drawnLabels, drawnCount, nullptr);
    for (std::size_t d = 0; d < drawnPieces.size(); ++d) {
        if (d >= drawnPrints.size() || !drawnPrints[d]) {
            report.add("missing", drawnPieces[d], static_cast<double>(drawnPieces[d].pixels) * area);
        }
    }
    const std::vector<Piece> printedPieces = piecesOf(g, printedLabels, printedCount, nullptr);
    for (std::size_t q = 0; q < printedPieces.size(); ++q) {
        if (q >= printTouches.size() || !printTouches[q]) {
            report.add("extra", printedPieces[q],
                       static_cast<double>(printedPieces[q].pixels) * area);
        }
    }
    // Joins: fronts from each drawn shape's printed part, through the print.
    std::vector<int> seeds(g.size(), -1);
    for (std::size_t k = 0; k < g.size(); ++k) {
        seeds[k] = printed[k] != 0 ? drawnLabels[k] : -1;
    }
    for (const Piece& piece : pieces(g, meetings(g, printed, seeds), nullptr)) {
        report.add("bridge", piece, 0.0);
    }
    // Breaks: fronts from each print's drawn part, through the drawn shape.
    for (std::size_t k = 0; k < g.size(); ++k) {
        seeds[k] = drawn[k] != 0 ? printedLabels[k] : -1;
    }
    for (const Piece& piece : pieces(g, meetings(g, drawn, seeds), nullptr)) {
        report.add("pinch", piece, 0.0);
    }
}

// Printed widths (or spaces) below `width` where the drawn ones are not.
void narrow(const Pictures& p, const Grid& g, const Bits& printed, const Bits& drawnOpen,
            double width, const char* kind, Reporter& report, ThreadPool* pool) {
    const double w = width / p.pixel;
    std::vector<double> depth;
    const Bits printedOpen = opening(g, printed, w, &depth, pool);
    Bits thin(g.size());
    for (std::size_t k = 0; k < g.size(); ++k) {
        thin[k] = printed[k] != 0 && printedOpen[k] == 0 && drawnOpen[k] != 0 ? 1 : 0;
    }
    const double least = std::max(4.0, 0.25 * w * w);
    for (const Piece& piece : pieces(g, thin, &depth)) {
        if (static_cast<double>(piece.pixels) >= least) {
            // The deepest pixel's distance to the outside, √d, is about half the narrowest width
            // there plus half a pixel: width ≈ (2√d − 1) pixels.
            report.add(kind, piece, std::max(0.0, 2.0 * std::sqrt(piece.deepest) - 1.0) * p.pixel);
        }
    }
}

// The printed edge's distance from a drawn edge along its normal. `at(t)` is the intensity at
// sample t (…, −1 outside next to the edge, 0 inside next to it); the edge lies between −1 and 0.
// Positive: the print reaches outside the drawn edge.
template <class At>
double edgePlacement(const At& at, double threshold, int reach) {
    double best = std::numeric_limits<double>::infinity();
    for (int t = -reach - 1; t < reach; ++t) {
        const double a = at(t) - threshold;
        const double b = at(t + 1) - threshold;
        if ((a >= 0.0) == (b >= 0.0)) {
            continue;
        }
        // Crossing at t + a/(a − b) in sample units; the drawn edge is at −0.5.
        const double crossing = t + a / (a - b) + 0.5;
        if (std::abs(crossing) < std::abs(best)) {
            best = crossing;
        }
    }
    return -best;  // samples grow inwards: a crossing outside (negative) is a positive EPE
}

struct Checkpoint {
    int along = 0;  // pixel index along the run
    double epe = 0.0;
};

// EPE runs of violating checkpoints along every straight drawn edge.
void edgePlacementErrors(const Pictures& p, const Grid& g, const HotspotRules& rules,
                         Reporter& report) {
    const Bits& drawn = *p.drawn;
    const std::vector<double>& intensity = *p.intensity;
    const int spacing = std::max(1, static_cast<int>(std::lround(rules.epeSpacing / p.pixel)));
    const int allowance = static_cast<int>(std::ceil(rules.cornerAllowance / p.pixel));
    const int reach = static_cast<int>(std::ceil((rules.epeTolerance + rules.epeSearch()) / p.pixel));
    const double tolerance = rules.epeTolerance;
    const double limit = rules.epeTolerance + rules.epeSearch();
    // Global lattice of checkpoints: positions whose global pixel index is a multiple of the
    // spacing, so every tiling checks the same points.
    const auto globalX = static_cast<long long>(std::llround(p.x0 / p.pixel));
    const auto globalY = static_cast<long long>(std::llround(p.y0 / p.pixel));
    for (int orientation = 0; orientation < 2; ++orientation) {
        const bool horizontal = orientation == 0;  // edges between rows
        const int lines = horizontal ? g.ny : g.nx;
        const int length = horizontal ? g.nx : g.ny;
        const long long offset = horizontal ? globalX : globalY;
        auto inside = [&](int line, int along) {  // drawn at (along, line) in the run's frame
            if (line < 0 || line >= lines) {
                return -1;
            }
            return static_cast<int>(horizontal ? drawn[g.at(along, line)] : drawn[g.at(line, along)]);
        };
        auto value = [&](int line, int along) {
            line = std::clamp(line, 0, lines - 1);
            return horizontal ? intensity[g.at(along, line)] : intensity[g.at(line, along)];
        };
        for (int line = 1; line < lines; ++line) {
            int start = 0;
            while (start < length) {
                const int below = inside(line - 1, start);
                const int above = inside(line, start);
                if (below == above) {
                    ++start;
                    continue;
                }
                int end = start;
                while (end + 1 < length && inside(line - 1, end + 1) == below &&
                       inside(line, end + 1) == above) {
                    ++end;
                }
                const int in = above == 1 ? 1 : -1;  // the drawn side: up (+1) or down
                std::vector<Checkpoint> bad;
                auto flush = [&]() {
                    if (bad.empty()) {
                        return;
                    }
                    Piece piece;
                    const int a = bad.front().along;
                    const int b = bad.back().along;
                    double worst = 0.0;
                    for (const Checkpoint& c : bad) {
                        worst = std::max(worst, std::abs(c.epe));
                    }
                    const int reachPx = static_cast<int>(std::ceil(worst / p.pixel));
                    const int l1 = in > 0 ? line - reachPx : line;
                    const int l2 = in > 0 ? line - 1 : line - 1 + reachPx;
                    const int inner = in > 0 ? line : line - 1;
                    piece.first = horizontal ? g.at(a, inner) : g.at(inner, a);
                    piece.i1 = horizontal ? a : std::min(l1, inner);
                    piece.i2 = horizontal ? b : std::max(l2, inner);
                    piece.j1 = horizontal ? std::min(l1, inner) : a;
                    piece.j2 = horizontal ? std::max(l2, inner) : b;
                    report.add("epe", piece, worst);
                    bad.clear();
                };
                // A short edge (a line end) is checked at its middle only.
                const bool shortEdge = end - start < 2 * allowance;
                const int middle = start + (end - start) / 2;
                for (int along = shortEdge ? middle : start + allowance;
                     along <= (shortEdge ? middle : end - allowance); ++along) {
                    const long long global = offset + along;
                    if (!shortEdge && ((global % spacing) + spacing) % spacing != 0) {
                        continue;
                    }
                    // Samples inwards from the edge: t = 0 is the first inside pixel.
                    auto at = [&](int t) {
                        return value(in > 0 ? line + t : line - 1 - t, along);
                    };
                    double epe = edgePlacement(at, p.threshold, reach) * p.pixel;
                    if (!std::isfinite(epe)) {
                        epe = at(0) >= p.threshold ? limit : -limit;
                    }
                    if (std::abs(epe) > tolerance) {
                        if (!bad.empty() && along - bad.back().along > spacing) {
                            flush();
                        }
                        bad.push_back({along, epe});
                    } else {
                        flush();
                    }
                }
                flush();
                start = end + 1;
            }
        }
    }
}

}  // namespace

void checkRules(const HotspotRules& rules) {
    for (const double v : {rules.minWidth, rules.minSpace, rules.epeTolerance, rules.epeSpacing}) {
        if (!(v > 0.0) || !std::isfinite(v)) {
            throw std::invalid_argument("the hotspot rules (width, space, EPE tolerance and "
                                        "spacing) must be positive numbers of nm");
        }
    }
    if (!(rules.cornerAllowance >= 0.0) || !std::isfinite(rules.cornerAllowance)) {
        throw std::invalid_argument("the corner allowance must be a number of nm, at least 0");
    }
}

DrawnOpenings drawnOpenings(const Pictures& pictures, const HotspotRules& rules,
                            ThreadPool* pool) {
    const Grid g{pictures.nx, pictures.ny};
    if (pictures.drawn == nullptr || pictures.drawn->size() != g.size()) {
        throw std::invalid_argument("the drawn picture does not match its size");
    }
    DrawnOpenings o;
    o.width = opening(g, *pictures.drawn, rules.minWidth / pictures.pixel, nullptr, pool);
    o.space = opening(g, complement(*pictures.drawn), rules.minSpace / pictures.pixel, nullptr, pool);
    o.shapes = label(g, *pictures.drawn, o.labels);
    return o;
}

std::vector<Hotspot> findHotspots(const Pictures& pictures, const HotspotRules& rules,
                                  const std::string& corner, ThreadPool* pool,
                                  const DrawnOpenings* drawn) {
    const Grid g{pictures.nx, pictures.ny};
    if (pictures.drawn == nullptr || pictures.printed == nullptr || pictures.intensity == nullptr ||
        pictures.drawn->size() != g.size() || pictures.printed->size() != g.size() ||
        pictures.intensity->size() != g.size()) {
        throw std::invalid_argument("the hotspot pictures do not match their size");
    }
    DrawnOpenings own;
    if (drawn == nullptr) {
        own = drawnOpenings(pictures, rules, pool);
        drawn = &own;
    }
    std::vector<Hotspot> out;
    Reporter report(pictures, g, corner, out);
    if (drawn->labels.size() != g.size()) {
        throw std::invalid_argument("the drawn openings do not match the pictures");
    }
    topology(pictures, g, *drawn, report);
    narrow(pictures, g, *pictures.printed, drawn->width, rules.minWidth, "pinch", report, pool);
    narrow(pictures, g, complement(*pictures.printed), drawn->space, rules.minSpace, "bridge",
           report, pool);
    if (rules.checkEpe) {
        edgePlacementErrors(pictures, g, rules, report);
    }
    return out;
}

}  // namespace aerial::fullchip
