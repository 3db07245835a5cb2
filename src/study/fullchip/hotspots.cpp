#include "study/fullchip/hotspots.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>
#include <utility>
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

// The core of a region's pictures: the pixels [i0, i0 + nx) × [j0, j0 + ny) whose hotspot parts
// this region reports, and the region's first pixel on the global grid of check pixels.
struct Core {
    int i0 = 0, j0 = 0, nx = 0, ny = 0;
    long long gx = 0, gy = 0;
    bool contains(int i, int j) const { return i >= i0 && j >= j0 && i < i0 + nx && j < j0 + ny; }
};

int root(std::vector<int>& parent, int i) {
    while (parent[static_cast<std::size_t>(i)] != i) {
        parent[static_cast<std::size_t>(i)] =
            parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
        i = parent[static_cast<std::size_t>(i)];
    }
    return i;
}

// 8-connected components of the set's pixels inside the core, numbered in raster order of their
// first pixel; -1 elsewhere. By runs along the rows: a run joins the runs of the row below that
// reach within one pixel of it, and components are numbered as their first run comes.
int labelCore(const Grid& g, const Core& c, const Bits& set, std::vector<int>& labels) {
    labels.assign(g.size(), -1);
    struct Run {
        int j, i1, i2;
    };
    std::vector<Run> runs;
    std::vector<int> rowStart(static_cast<std::size_t>(c.ny) + 1);
    for (int j = c.j0; j < c.j0 + c.ny; ++j) {
        rowStart[static_cast<std::size_t>(j - c.j0)] = static_cast<int>(runs.size());
        const unsigned char* row = set.data() + g.at(0, j);
        const int end = c.i0 + c.nx;
        for (int i = c.i0; i < end; ++i) {
            if (row[i] == 0) {
                continue;
            }
            int k = i;
            while (k + 1 < end && row[k + 1] != 0) {
                ++k;
            }
            runs.push_back({j, i, k});
            i = k;
        }
    }
    rowStart[static_cast<std::size_t>(c.ny)] = static_cast<int>(runs.size());
    std::vector<int> parent(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
        parent[r] = static_cast<int>(r);
    }
    for (int r = 1; r < c.ny; ++r) {
        int p = rowStart[static_cast<std::size_t>(r) - 1];
        const int below = rowStart[static_cast<std::size_t>(r)];
        for (int q = below; q < rowStart[static_cast<std::size_t>(r) + 1]; ++q) {
            const Run& run = runs[static_cast<std::size_t>(q)];
            while (p < below && runs[static_cast<std::size_t>(p)].i2 < run.i1 - 1) {
                ++p;
            }
            for (int t = p; t < below && runs[static_cast<std::size_t>(t)].i1 <= run.i2 + 1; ++t) {
                const int a = root(parent, t);
                const int b = root(parent, q);
                // The root is the earlier run, so each component's root is its first run.
                parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            }
        }
    }
    std::vector<int> number(runs.size(), -1);
    int count = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto top = static_cast<std::size_t>(root(parent, static_cast<int>(r)));
        if (number[top] < 0) {
            number[top] = count++;
        }
        const Run& run = runs[r];
        std::fill_n(labels.begin() + static_cast<std::ptrdiff_t>(g.at(run.i1, run.j)),
                    run.i2 - run.i1 + 1, number[top]);
    }
    return count;
}

// The parts of one set: box, size, the largest `measure`, the runs along the core's edges.
std::vector<HotspotPart> partsOf(const Grid& g, const Core& c, int set,
                                 const std::vector<int>& labels, int count,
                                 const std::vector<double>* measure) {
    std::vector<HotspotPart> out(static_cast<std::size_t>(count));
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (int j = c.j0; j < c.j0 + c.ny; ++j) {
        for (int i = c.i0; i < c.i0 + c.nx; ++i) {
            const std::size_t k = g.at(i, j);
            const int l = labels[k];
            if (l < 0) {
                continue;
            }
            HotspotPart& p = out[static_cast<std::size_t>(l)];
            const long long x = c.gx + i;
            const long long y = c.gy + j;
            if (!seen[static_cast<std::size_t>(l)]) {
                seen[static_cast<std::size_t>(l)] = true;
                p.set = set;
                p.firstX = p.x1 = p.x2 = x;
                p.firstY = p.y1 = p.y2 = y;
            }
            p.x1 = std::min(p.x1, x);
            p.x2 = std::max(p.x2, x);
            p.y2 = std::max(p.y2, y);
            ++p.pixels;
            if (measure != nullptr) {
                p.deepest = std::max(p.deepest, (*measure)[k]);
            }
        }
    }
    // Runs along the four edges (a corner pixel is on two).
    auto runsAlong = [&](bool vertical, int fixed) {
        const int length = vertical ? c.ny : c.nx;
        int t = 0;
        while (t < length) {
            const int i = vertical ? fixed : c.i0 + t;
            const int j = vertical ? c.j0 + t : fixed;
            const int l = labels[g.at(i, j)];
            if (l < 0) {
                ++t;
                continue;
            }
            int u = t;
            while (u + 1 < length &&
                   labels[vertical ? g.at(fixed, c.j0 + u + 1) : g.at(c.i0 + u + 1, fixed)] == l) {
                ++u;
            }
            const long long base = vertical ? c.gy + c.j0 : c.gx + c.i0;
            out[static_cast<std::size_t>(l)].runs.push_back(
                {vertical, vertical ? c.gx + fixed : c.gy + fixed, base + t, base + u});
            t = u + 1;
        }
    };
    runsAlong(true, c.i0);
    if (c.nx > 1) {
        runsAlong(true, c.i0 + c.nx - 1);
    }
    runsAlong(false, c.j0);
    if (c.ny > 1) {
        runsAlong(false, c.j0 + c.ny - 1);
    }
    return out;
}

// Which parts of `targets` (its labels) the pixels of each part of `labels` touch (8-neighbours
// where `touchable` is set): their indices, or the global pixel when beyond the core.
void addTouches(const Grid& g, const Core& c, const std::vector<int>& labels,
                std::vector<HotspotPart>& parts, int base, const std::vector<int>& targets,
                int targetBase, const Bits& touchable) {
    for (int j = c.j0; j < c.j0 + c.ny; ++j) {
        for (int i = c.i0; i < c.i0 + c.nx; ++i) {
            const int l = labels[g.at(i, j)];
            if (l < 0) {
                continue;
            }
            HotspotPart& p = parts[static_cast<std::size_t>(base) + static_cast<std::size_t>(l)];
            for (int dj = -1; dj <= 1; ++dj) {
                for (int di = -1; di <= 1; ++di) {
                    const int a = i + di;
                    const int b = j + dj;
                    if (a < 0 || b < 0 || a >= g.nx || b >= g.ny || touchable[g.at(a, b)] == 0) {
                        continue;
                    }
                    if (c.contains(a, b)) {
                        p.touches.push_back(targetBase + targets[g.at(a, b)]);
                    } else {
                        p.touchesOutside.emplace_back(c.gx + a, c.gy + b);
                    }
                }
            }
        }
    }
    for (HotspotPart& p : parts) {
        std::sort(p.touches.begin(), p.touches.end());
        p.touches.erase(std::unique(p.touches.begin(), p.touches.end()), p.touches.end());
        std::sort(p.touchesOutside.begin(), p.touchesOutside.end());
        p.touchesOutside.erase(std::unique(p.touchesOutside.begin(), p.touchesOutside.end()),
                               p.touchesOutside.end());
    }
}

// The printed widths (or spaces) below `width` where the drawn ones are not, and the depth of
// each such pixel (its squared distance to the outside of the print).
Bits thinPixels(const Grid& g, const Bits& printed, const Bits& drawnOpen, double width,
                std::vector<double>& depth, ThreadPool* pool) {
    const Bits printedOpen = opening(g, printed, width, &depth, pool);
    Bits thin(g.size());
    for (std::size_t k = 0; k < g.size(); ++k) {
        thin[k] = printed[k] != 0 && printedOpen[k] == 0 && drawnOpen[k] != 0 ? 1 : 0;
    }
    return thin;
}

enum PartSet { kDrawn = 0, kPrinted = 1, kExcess = 2, kDeficit = 3, kThinWidth = 4, kThinSpace = 5 };

// Parts that cannot matter at the stitch are left out: a part inside the core (no runs) that
// already says all it can (a drawn shape that prints, a join that touches one shape only, a
// thin piece too small to count) is not kept, unless a kept part touches it.
void prune(std::vector<HotspotPart>& parts, const HotspotRules& rules, double pixel) {
    auto least = [&](double width) {
        const double w = width / pixel;
        return std::max(4.0, 0.25 * w * w);
    };
    std::vector<bool> keep(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const HotspotPart& p = parts[i];
        const bool open = !p.runs.empty();
        switch (p.set) {
            case kExcess:
            case kDeficit:
                keep[i] = open || !p.touchesOutside.empty() || p.touches.size() >= 2;
                break;
            case kThinWidth:
                keep[i] = open || static_cast<double>(p.pixels) >= least(rules.minWidth);
                break;
            case kThinSpace:
                keep[i] = open || static_cast<double>(p.pixels) >= least(rules.minSpace);
                break;
            default:
                keep[i] = open || !p.flag;
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (keep[i]) {
            for (const int t : parts[i].touches) {
                keep[static_cast<std::size_t>(t)] = true;
            }
        }
    }
    std::vector<int> index(parts.size(), -1);
    std::vector<HotspotPart> kept;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (keep[i]) {
            index[i] = static_cast<int>(kept.size());
            kept.push_back(std::move(parts[i]));
        }
    }
    for (HotspotPart& p : kept) {
        for (int& t : p.touches) {
            t = index[static_cast<std::size_t>(t)];
        }
    }
    parts = std::move(kept);
}

// The violating EPE checkpoints of the core, each with whether the next checkpoint of its edge
// (one spacing on) belongs to the same run. An edge cut by the picture's border is taken to go
// on beyond it: the picture reaches at least the margin past the core, more than a spacing and
// two allowances, so the checkpoints in the core are those of the whole edge.
void edgePlacementErrors(const Pictures& p, const Grid& g, const Core& core,
                         const HotspotRules& rules, std::vector<EpePoint>& out) {
    const Bits& drawn = *p.drawn;
    const std::vector<double>& intensity = *p.intensity;
    const int spacing = std::max(1, static_cast<int>(std::lround(rules.epeSpacing / p.pixel)));
    const int allowance = static_cast<int>(std::ceil(rules.cornerAllowance / p.pixel));
    const int reach = static_cast<int>(std::ceil((rules.epeTolerance + rules.epeSearch()) / p.pixel));
    const double tolerance = rules.epeTolerance;
    const double limit = rules.epeTolerance + rules.epeSearch();
    for (int orientation = 0; orientation < 2; ++orientation) {
        const bool horizontal = orientation == 0;  // edges between rows
        const int lines = horizontal ? g.ny : g.nx;
        const int length = horizontal ? g.nx : g.ny;
        // Global lattice of checkpoints: positions whose global pixel index is a multiple of
        // the spacing, so every tiling checks the same points.
        const long long offset = horizontal ? core.gx : core.gy;
        const long long lineOffset = horizontal ? core.gy : core.gx;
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
                const int inner = in > 0 ? line : line - 1;
                const bool cutStart = start == 0;
                const bool cutEnd = end == length - 1;
                // A short edge (a line end) is checked at its middle only.
                const bool shortEdge = !cutStart && !cutEnd && end - start < 2 * allowance;
                const int middle = start + (end - start) / 2;
                const int first = shortEdge ? middle : (cutStart ? start : start + allowance);
                const int last = shortEdge ? middle : (cutEnd ? end : end - allowance);
                for (int along = first; along <= last; ++along) {
                    const long long global = offset + along;
                    if (!shortEdge && ((global % spacing) + spacing) % spacing != 0) {
                        continue;
                    }
                    if (!(horizontal ? core.contains(along, inner) : core.contains(inner, along))) {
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
                        const bool linked = !shortEdge && (cutEnd || along + spacing <= last);
                        out.push_back({horizontal, lineOffset + line, in, global, epe, linked});
                    }
                }
                start = end + 1;
            }
        }
    }
}

struct RunRef {
    int set;
    bool vertical;
    long long line, a, b;
    int part;
    int region;
    bool operator<(const RunRef& o) const {
        if (set != o.set) return set < o.set;
        if (vertical != o.vertical) return vertical < o.vertical;
        if (line != o.line) return line < o.line;
        return a < o.a;
    }
};

// The runs of `set` on `line` (sorted, disjoint within a line) that come within one pixel of
// [a, b]: the range [first, last).
std::pair<std::size_t, std::size_t> runsNear(const std::vector<RunRef>& runs, int set,
                                             bool vertical, long long line, long long a,
                                             long long b) {
    const RunRef key{set, vertical, line, std::numeric_limits<long long>::min(), 0, 0, 0};
    auto lo = std::lower_bound(runs.begin(), runs.end(), key);
    auto hi = std::find_if(lo, runs.end(), [&](const RunRef& r) {
        return r.set != set || r.vertical != vertical || r.line != line || r.a > b + 1;
    });
    lo = std::partition_point(lo, hi, [&](const RunRef& r) { return r.b < a - 1; });
    return {static_cast<std::size_t>(lo - runs.begin()), static_cast<std::size_t>(hi - runs.begin())};
}

void addHotspot(std::vector<Hotspot>& out, const char* kind, const std::string& corner,
                const HotspotPart& p, double pixel, double size) {
    Hotspot h;
    h.kind = kind;
    h.corner = corner;
    h.x = (static_cast<double>(p.firstX) + 0.5) * pixel;
    h.y = (static_cast<double>(p.firstY) + 0.5) * pixel;
    h.box = {static_cast<double>(p.x1) * pixel, static_cast<double>(p.x2 + 1) * pixel,
             static_cast<double>(p.y1) * pixel, static_cast<double>(p.y2 + 1) * pixel};
    h.size = size;
    out.push_back(std::move(h));
}

// One corner's parts of every region joined into hotspots.
void joinCorner(const std::string& corner,
                const std::vector<std::pair<const CornerParts*, int>>& regions,
                const HotspotRules& rules, double pixel, std::vector<Hotspot>& out) {
    std::vector<HotspotPart> parts;
    std::vector<int> regionOf;
    for (const auto& [r, id] : regions) {
        const auto base = static_cast<int>(parts.size());
        for (HotspotPart p : r->parts) {
            for (int& t : p.touches) {
                t += base;
            }
            parts.push_back(std::move(p));
            regionOf.push_back(id);
        }
    }
    std::vector<RunRef> runs;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        for (const EdgeRun& e : parts[i].runs) {
            runs.push_back({parts[i].set, e.vertical, e.line, e.a, e.b, static_cast<int>(i),
                            regionOf[i]});
        }
    }
    std::sort(runs.begin(), runs.end());
    std::vector<int> parent(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parent[i] = static_cast<int>(i);
    }
    // Parts of neighbouring cores whose edge pixels are 8-neighbours are one.
    for (const RunRef& r : runs) {
        const auto [first, last] = runsNear(runs, r.set, r.vertical, r.line + 1, r.a, r.b);
        for (std::size_t k = first; k < last; ++k) {
            if (runs[k].region != r.region) {
                parent[static_cast<std::size_t>(root(parent, r.part))] = root(parent, runs[k].part);
            }
        }
    }
    // Touches beyond a core: the part of the neighbouring core whose edge holds the pixel.
    for (HotspotPart& p : parts) {
        const int target = p.set == kExcess ? kDrawn : kPrinted;
        for (const auto& [x, y] : p.touchesOutside) {
            for (const bool vertical : {true, false}) {
                const auto [first, last] =
                    runsNear(runs, target, vertical, vertical ? x : y, vertical ? y : x,
                             vertical ? y : x);
                for (std::size_t k = first; k < last; ++k) {
                    const long long v = vertical ? y : x;
                    if (runs[k].a <= v && v <= runs[k].b) {
                        p.touches.push_back(runs[k].part);
                    }
                }
            }
        }
    }
    // Each joined set: its first pixel, box, size, depth, flags and the shapes it touches.
    std::vector<HotspotPart> whole(parts.size());
    std::vector<std::vector<int>> touched(parts.size());
    std::vector<bool> seen(parts.size(), false);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto r = static_cast<std::size_t>(root(parent, static_cast<int>(i)));
        HotspotPart& w = whole[r];
        const HotspotPart& p = parts[i];
        if (!seen[r]) {
            seen[r] = true;
            w = p;
            w.runs.clear();
            w.touches.clear();
            w.touchesOutside.clear();
        } else {
            if (p.firstY < w.firstY || (p.firstY == w.firstY && p.firstX < w.firstX)) {
                w.firstX = p.firstX;
                w.firstY = p.firstY;
            }
            w.x1 = std::min(w.x1, p.x1);
            w.y1 = std::min(w.y1, p.y1);
            w.x2 = std::max(w.x2, p.x2);
            w.y2 = std::max(w.y2, p.y2);
            w.pixels += p.pixels;
            w.deepest = std::max(w.deepest, p.deepest);
            w.flag = w.flag || p.flag;
        }
        for (const int t : p.touches) {
            touched[r].push_back(root(parent, t));
        }
    }
    const double area = pixel * pixel;
    const double leastWidth = std::max(4.0, 0.25 * std::pow(rules.minWidth / pixel, 2));
    const double leastSpace = std::max(4.0, 0.25 * std::pow(rules.minSpace / pixel, 2));
    for (std::size_t r = 0; r < whole.size(); ++r) {
        if (!seen[r] || root(parent, static_cast<int>(r)) != static_cast<int>(r)) {
            continue;
        }
        const HotspotPart& w = whole[r];
        std::vector<int>& shapes = touched[r];
        std::sort(shapes.begin(), shapes.end());
        shapes.erase(std::unique(shapes.begin(), shapes.end()), shapes.end());
        // The deepest pixel's distance to the outside, √d, is about half the narrowest width
        // there plus half a pixel: width ≈ (2√d − 1) pixels.
        const double narrowest = std::max(0.0, 2.0 * std::sqrt(w.deepest) - 1.0) * pixel;
        const auto pixels = static_cast<double>(w.pixels);
        switch (w.set) {
            case kDrawn:
                if (!w.flag) addHotspot(out, "missing", corner, w, pixel, pixels * area);
                break;
            case kPrinted:
                if (!w.flag) addHotspot(out, "extra", corner, w, pixel, pixels * area);
                break;
            case kExcess:
                if (shapes.size() >= 2) addHotspot(out, "bridge", corner, w, pixel, 0.0);
                break;
            case kDeficit:
                if (shapes.size() >= 2) addHotspot(out, "pinch", corner, w, pixel, 0.0);
                break;
            case kThinWidth:
                if (pixels >= leastWidth) addHotspot(out, "pinch", corner, w, pixel, narrowest);
                break;
            default:
                if (pixels >= leastSpace) addHotspot(out, "bridge", corner, w, pixel, narrowest);
        }
    }
}

// One corner's violating checkpoints of every region joined into runs along their edges.
void joinEpe(const std::string& corner,
             const std::vector<std::pair<const CornerParts*, int>>& regions,
             const HotspotRules& rules, double pixel, std::vector<Hotspot>& out) {
    std::vector<EpePoint> points;
    for (const auto& [r, id] : regions) {
        points.insert(points.end(), r->epe.begin(), r->epe.end());
    }
    auto key = [](const EpePoint& e) { return std::make_tuple(!e.horizontal, e.line, e.in, e.along); };
    std::sort(points.begin(), points.end(),
              [&](const EpePoint& a, const EpePoint& b) { return key(a) < key(b); });
    const long long spacing = std::max(1L, std::lround(rules.epeSpacing / pixel));
    for (std::size_t a = 0; a < points.size();) {
        std::size_t b = a;
        while (b + 1 < points.size() && points[b].linked &&
               points[b + 1].horizontal == points[b].horizontal &&
               points[b + 1].line == points[b].line && points[b + 1].in == points[b].in &&
               points[b + 1].along == points[b].along + spacing) {
            ++b;
        }
        const EpePoint& e = points[a];
        double worst = 0.0;
        for (std::size_t k = a; k <= b; ++k) {
            worst = std::max(worst, std::abs(points[k].epe));
        }
        const auto reachPx = static_cast<long long>(std::ceil(worst / pixel));
        const long long l1 = e.in > 0 ? e.line - reachPx : e.line;
        const long long l2 = e.in > 0 ? e.line - 1 : e.line - 1 + reachPx;
        const long long inner = e.in > 0 ? e.line : e.line - 1;
        HotspotPart run;
        run.firstX = e.horizontal ? e.along : inner;
        run.firstY = e.horizontal ? inner : e.along;
        const long long lo = std::min(l1, inner);
        const long long hi = std::max(l2, inner);
        run.x1 = e.horizontal ? e.along : lo;
        run.x2 = e.horizontal ? points[b].along : hi;
        run.y1 = e.horizontal ? lo : e.along;
        run.y2 = e.horizontal ? hi : points[b].along;
        addHotspot(out, "epe", corner, run, pixel, worst);
        a = b + 1;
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
    return o;
}

CornerParts hotspotParts(const Pictures& pictures, const HotspotRules& rules,
                         const std::string& corner, const PixelRect& coreBox, ThreadPool* pool,
                         const DrawnOpenings* drawnOpen) {
    const Grid g{pictures.nx, pictures.ny};
    if (pictures.drawn == nullptr || pictures.printed == nullptr || pictures.intensity == nullptr ||
        pictures.drawn->size() != g.size() || pictures.printed->size() != g.size() ||
        pictures.intensity->size() != g.size() || coreBox.i0 < 0 || coreBox.j0 < 0 ||
        coreBox.nx < 1 || coreBox.ny < 1 || coreBox.i0 + coreBox.nx > g.nx ||
        coreBox.j0 + coreBox.ny > g.ny) {
        throw std::invalid_argument("the hotspot pictures do not match their size");
    }
    DrawnOpenings own;
    if (drawnOpen == nullptr) {
        own = drawnOpenings(pictures, rules, pool);
        drawnOpen = &own;
    }
    const Core c{coreBox.i0, coreBox.j0, coreBox.nx, coreBox.ny,
                 std::llround(pictures.x0 / pictures.pixel) ,
                 std::llround(pictures.y0 / pictures.pixel)};
    const Bits& drawn = *pictures.drawn;
    const Bits& printed = *pictures.printed;
    Bits both(g.size());
    Bits excess(g.size());
    Bits deficit(g.size());
    for (std::size_t k = 0; k < g.size(); ++k) {
        both[k] = drawn[k] != 0 && printed[k] != 0 ? 1 : 0;
        excess[k] = drawn[k] == 0 && printed[k] != 0 ? 1 : 0;
        deficit[k] = drawn[k] != 0 && printed[k] == 0 ? 1 : 0;
    }
    std::vector<double> widthDepth;
    std::vector<double> spaceDepth;
    const Bits thinWidth = thinPixels(g, printed, drawnOpen->width,
                                      rules.minWidth / pictures.pixel, widthDepth, pool);
    const Bits thinSpace = thinPixels(g, complement(printed), drawnOpen->space,
                                      rules.minSpace / pictures.pixel, spaceDepth, pool);
    const Bits* sets[] = {&drawn, &printed, &excess, &deficit, &thinWidth, &thinSpace};
    const std::vector<double>* measures[] = {nullptr, nullptr, nullptr, nullptr, &widthDepth,
                                             &spaceDepth};
    std::vector<std::vector<int>> labels(6);
    std::vector<int> base(6, 0);
    CornerParts out;
    out.corner = corner;
    for (int s = 0; s < 6; ++s) {
        const auto at = static_cast<std::size_t>(s);
        const int count = labelCore(g, c, *sets[at], labels[at]);
        base[at] = static_cast<int>(out.parts.size());
        std::vector<HotspotPart> parts = partsOf(g, c, s, labels[at], count, measures[at]);
        std::move(parts.begin(), parts.end(), std::back_inserter(out.parts));
    }
    // A drawn shape that prints somewhere; a print that touches a drawn pixel.
    for (int j = c.j0; j < c.j0 + c.ny; ++j) {
        for (int i = c.i0; i < c.i0 + c.nx; ++i) {
            const std::size_t k = g.at(i, j);
            if (both[k] != 0) {
                out.parts[static_cast<std::size_t>(base[kDrawn]) + static_cast<std::size_t>(labels[kDrawn][k])].flag =
                    true;
                out.parts[static_cast<std::size_t>(base[kPrinted]) +
                          static_cast<std::size_t>(labels[kPrinted][k])]
                    .flag = true;
            }
        }
    }
    // A print beyond the drawn joins the drawn shapes whose printed pixels it touches; a drawn
    // part that does not print separates the prints of its shape that it touches.
    addTouches(g, c, labels[kExcess], out.parts, base[kExcess], labels[kDrawn], base[kDrawn], both);
    addTouches(g, c, labels[kDeficit], out.parts, base[kDeficit], labels[kPrinted],
               base[kPrinted], both);
    prune(out.parts, rules, pictures.pixel);
    if (rules.checkEpe) {
        edgePlacementErrors(pictures, g, c, rules, out.epe);
    }
    return out;
}

std::vector<Hotspot> joinHotspotParts(const std::vector<std::vector<CornerParts>>& regions,
                                      const HotspotRules& rules, double pixel) {
    std::vector<std::string> corners;
    for (const std::vector<CornerParts>& r : regions) {
        for (const CornerParts& c : r) {
            if (std::find(corners.begin(), corners.end(), c.corner) == corners.end()) {
                corners.push_back(c.corner);
            }
        }
    }
    std::vector<Hotspot> out;
    for (const std::string& corner : corners) {
        std::vector<std::pair<const CornerParts*, int>> these;
        for (std::size_t r = 0; r < regions.size(); ++r) {
            for (const CornerParts& c : regions[r]) {
                if (c.corner == corner) {
                    these.emplace_back(&c, static_cast<int>(r));
                }
            }
        }
        joinCorner(corner, these, rules, pixel, out);
        joinEpe(corner, these, rules, pixel, out);
    }
    // Kind (as kHotspotKinds lists them), corner (first seen first), then y, x.
    auto rank = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    const std::vector<std::string> kinds(std::begin(kHotspotKinds), std::end(kHotspotKinds));
    std::stable_sort(out.begin(), out.end(), [&](const Hotspot& a, const Hotspot& b) {
        const auto ka = rank(kinds, a.kind);
        const auto kb = rank(kinds, b.kind);
        if (ka != kb) {
            return ka < kb;
        }
        const auto ca = rank(corners, a.corner);
        const auto cb = rank(corners, b.corner);
        if (ca != cb) {
            return ca < cb;
        }
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return out;
}

std::vector<Hotspot> findHotspots(const Pictures& pictures, const HotspotRules& rules,
                                  const std::string& corner, ThreadPool* pool,
                                  const DrawnOpenings* drawn) {
    std::vector<std::vector<CornerParts>> one(1);
    one[0].push_back(
        hotspotParts(pictures, rules, corner, {0, 0, pictures.nx, pictures.ny}, pool, drawn));
    std::vector<Hotspot> out = joinHotspotParts(one, rules, pictures.pixel);
    // The parts are on the grid of check pixels anchored at 0; the pictures' may be off it.
    const double dx = pictures.x0 - pictures.pixel * static_cast<double>(std::llround(pictures.x0 / pictures.pixel));
    const double dy = pictures.y0 - pictures.pixel * static_cast<double>(std::llround(pictures.y0 / pictures.pixel));
    for (Hotspot& h : out) {
        h.x += dx;
        h.y += dy;
        h.box = {h.box.x1 + dx, h.box.x2 + dx, h.box.y1 + dy, h.box.y2 + dy};
    }
    return out;
}

}  // namespace aerial::fullchip
