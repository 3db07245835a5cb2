/*
 * Finds a mask by gradient descent: a free field p goes through a sigmoid to a mask, the imagers
 * turn the mask into intensities, and a second sigmoid turns those into prints that are compared
 * with the target. The gradient retraces that path backwards, with penalties on the mask's shape
 * added on the way. optimise enters optimiseAt, which may first run itself on a coarser grid
 * through coarseStart, then alternates lossAndGradient with an Adam update. An IltWorkspace
 * carries buffers from one evaluation to the next, and the loop reads the nominal image out of it.
 * Corner 0 is taken as the nominal throughout.
 */
#include "study/ilt/inverse_lithography.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/parallel/thread_pool.hpp"

namespace aerial::ilt {

namespace {

// Keeps the square root in totalVariation differentiable where both differences are 0. As a result
// a flat mask still costs 0.01 times the weight per pixel, with zero gradient.
constexpr double kTvEpsilon = 0.01;

// Its derivative is s(1 − s), which is the factor z(1 − z) or m(1 − m) in the gradients below. For
// a very negative u the exponential overflows to infinity and the result is a clean 0.
double sigmoid(double u) {
    return 1.0 / (1.0 + std::exp(-u));
}

// body(i) for every i in [0, count), in chunks on the pool; body writes only index i's outputs.
template <class Body>
void forChunks(ThreadPool* pool, std::size_t count, const Body& body) {
    constexpr std::size_t kChunk = 16384;
    // Rounds up so that a partial last chunk is kept: 40000 pixels give 3 chunks, the last holding
    // 40000 − 32768 = 7232. A count of 0 gives no chunks and `body` is not called.
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    auto run = [&](int chunk, int) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
        const std::size_t end = std::min(count, begin + kChunk);
        for (std::size_t i = begin; i < end; ++i) {
            body(i);
        }
    };
    if (pool == nullptr || pool->size() == 1 || chunks <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) {
            run(static_cast<int>(c), 0);
        }
    } else {
        pool->forEach(static_cast<int>(chunks), run);
    }
}

// Σ_i term(i) over [0, count) in fixed chunks summed in order, the chunks on the pool: the same
// bits for any thread count. `term` may write its own index's outputs.
template <class Term>
double chunkedSum(ThreadPool* pool, std::size_t count, const Term& term) {
    // The chunk size must not depend on the pool, because the chunk borders decide where the
    // rounding falls. Changing it can move the last bits of every sum.
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks, 0.0);
    auto run = [&](int chunk, int) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
        const std::size_t end = std::min(count, begin + kChunk);
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            s += term(i);
        }
        // Each chunk writes only its own slot, so no lock is needed.
        partial[static_cast<std::size_t>(chunk)] = s;
    };
    forEachIndex(pool, static_cast<int>(chunks), run);
    double sum = 0.0;
    for (double v : partial) {
        sum += v;
    }
    return sum;
}

// Zero passes, and the callers below treat it as the term being switched off. The explicit
// finiteness test is what stops a NaN, for which `w < 0.0` is false.
void requireFiniteWeight(double w, const char* name) {
    if (!std::isfinite(w) || w < 0.0) {
        throw std::invalid_argument(std::string("the ") + name +
                                    " weight must be a finite number ≥ 0");
    }
}

// Σ √(|∇m|² + ε²) over the periodic grid, and its gradient scaled by `weight` added to `grad`.
double totalVariation(std::span<const double> m, int nx, int ny, double weight,
                      std::vector<double>* grad) {
    // Forward differences to the right and to the next row. The gradient of one pixel's term also
    // lands on those two neighbours, so rows cannot simply be handed to the pool: row y writes
    // into row y + 1.
    double sum = 0.0;
    for (int y = 0; y < ny; ++y) {
        // The last row's neighbour is row 0, which makes the grid periodic like the box mean's.
        const int yu = y + 1 == ny ? 0 : y + 1;
        for (int x = 0; x < nx; ++x) {
            const int xr = x + 1 == nx ? 0 : x + 1;
            const std::size_t i = static_cast<std::size_t>(y) * nx + x;
            const double dx = m[static_cast<std::size_t>(y) * nx + xr] - m[i];
            const double dy = m[static_cast<std::size_t>(yu) * nx + x] - m[i];
            const double r = std::sqrt(dx * dx + dy * dy + kTvEpsilon * kTvEpsilon);
            sum += r;
            if (grad != nullptr) {
                // The derivative of r is dx/r for the right neighbour, dy/r for the next row and
                // minus both for the pixel itself, so one pixel's three contributions cancel in
                // total.
                const double gx = weight * dx / r;
                const double gy = weight * dy / r;
                (*grad)[static_cast<std::size_t>(y) * nx + xr] += gx;
                (*grad)[static_cast<std::size_t>(yu) * nx + x] += gy;
                (*grad)[i] -= gx + gy;
            }
        }
    }
    return weight * sum;
}


// One corner of a group sharing an imager: its intensity is `scale` times the group's image.
struct GroupCorner {
    // Index into the group images and, equally, into dLdI.
    std::size_t group = 0;
    double scale = 1.0;
    // 1 for the nominal, the variation weight for the others. It enters the gradient here, while
    // the variation loss is multiplied by its weight only at the end of cornerLoss.
    double weight = 1.0;
    bool nominal = false;
};

// Running sums of one chunk. All but `edge` are unweighted until cornerLoss has added the chunks
// up; `edge` already carries its weight, since the map it is built from is w_e E.
struct CornerSums {
    double nominal = 0.0;
    double variation = 0.0;
    double edge = 0.0;
    double band = 0.0;
    double probe = 0.0;
};

// What one pass over the pixels reads, hoisted out of it.
struct PixelPass {
    const double* t = nullptr;  // the target
    const double* e = nullptr;  // w_e E, or null
    const double* q = nullptr;  // the probes, or null
    double alpha = 0.0;
    double threshold = 0.0;
    double wband = 0.0;
    double wq = 0.0;
    double inside = 0.0;   // an inside probe's least I
    double outside = 0.0;  // an outside probe's largest I
};

// The probe at pixel i: its loss into s, its ∂/∂I (of the nominal's own intensity v) returned.
inline double probePart(const PixelPass& p, std::size_t i, double v, CornerSums& s) {
    // On the intensity, not the print, so a probe deep on the wrong side still pulls; |q| is the
    // probe's own weight, its sign the side.
    const double h = p.q[i] > 0.0 ? p.inside - v : v - p.outside;
    // A probe that meets its margin costs nothing and pulls nothing. With inside = 0.35, v = 0.30
    // and q = 1, h is 0.05: the loss grows by 0.0025 and the returned derivative is −0.1 wq, so
    // descent raises the intensity.
    if (!(h > 0.0)) {
        return 0.0;
    }
    const double wi = std::abs(p.q[i]);
    s.probe += wi * h * h;
    // The weight wq is applied here to the derivative but not to `s.probe`, which cornerLoss
    // multiplies once after summing.
    return 2.0 * p.wq * wi * (p.q[i] > 0.0 ? -h : h);
}

// The pass over [begin, end) for the corners every process here has: the nominal and one more
// on the first imager, a third on the second (the contest's nominal, max and min). The same
// arithmetic in the same order as the general pass, written out so that nothing is reloaded
// through the corner tables at every pixel.
CornerSums contestPass(const PixelPass& p, const double* in0, const double* in1, double* out0,
                       double* out1, const std::vector<GroupCorner>& corners, std::size_t begin,
                       std::size_t end) {
    // Expects corners[0] to be the nominal, corners[1] to share its image `in0`, and corners[2] to
    // use `in1`. cornerLoss checks this layout before calling.
    CornerSums s;
    const double s0 = corners[0].scale;
    const double s1 = corners[1].scale;
    const double s2 = corners[2].scale;
    const double w0 = corners[0].weight;
    const double w1 = corners[1].weight;
    const double w2 = corners[2].weight;
    for (std::size_t i = begin; i < end; ++i) {
        const double ti = p.t[i];
        const double z0 = sigmoid(p.alpha * (s0 * in0[i] - p.threshold));
        const double d0 = z0 - ti;
        double wc = w0;
        s.nominal += d0 * d0;
        if (p.e != nullptr && p.e[i] != 0.0) {
            s.edge += p.e[i] * d0 * d0;
            // An edge pixel's extra weight adds to the nominal's own, so loss and gradient stay in
            // step: the derivative by z0 is 2 (w0 + e) d0.
            wc += p.e[i];
        }
        const double g0 = 2.0 * wc * d0;
        const double z1 = sigmoid(p.alpha * (s1 * in0[i] - p.threshold));
        const double d1 = z1 - ti;
        s.variation += d1 * d1;
        double g1 = 2.0 * w1 * d1;
        const double z2 = sigmoid(p.alpha * (s2 * in1[i] - p.threshold));
        const double d2 = z2 - ti;
        s.variation += d2 * d2;
        double g2 = 2.0 * w2 * d2;
        // The band term draws the two outer prints together, so its derivative goes to z1 and z2
        // with opposite signs.
        if (p.wband > 0.0) {
            const double d = z1 - z2;
            s.band += d * d;
            g1 += 2.0 * p.wband * d;
            g2 -= 2.0 * p.wband * d;
        }
        double a0 = 0.0;
        // Chain rule from print back to the group's image: the corner's intensity is s0 times the
        // image, and the resist sigmoid contributes alpha z (1 − z). The factors stand in the same
        // order as in the general pass, as a reordering could change the rounding.
        a0 += s0 * g0 * p.alpha * z0 * (1.0 - z0);
        a0 += s1 * g1 * p.alpha * z1 * (1.0 - z1);
        double a1 = 0.0;
        a1 += s2 * g2 * p.alpha * z2 * (1.0 - z2);
        if (p.q != nullptr && p.q[i] != 0.0) {
            // The probe acts on the intensity, so only the dose scale s0 is chained and no sigmoid
            // factor appears.
            a0 += s0 * probePart(p, i, s0 * in0[i], s);
        }
        out0[i] = a0;
        out1[i] = a1;
    }
    return s;
}

// The corners' loss terms and, per group g, ∂L/∂I_g = Σ_{c in g} scale_c ∂L/∂I_c into dLdI[g]:
// every corner in one pass over the pixels, summed in fixed chunks. The band term couples every
// pair of outer corners.
CornerSums cornerLoss(const std::vector<const double*>& intensity, std::span<const double> target,
                      std::span<const double> edges, std::span<const double> probes,
                      const std::vector<GroupCorner>& corners,
                      const IltOptions& options, ThreadPool* pool,
                      std::vector<std::vector<double>>& dLdI) {
    constexpr std::size_t kChunk = 16384;
    const std::size_t count = target.size();
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    const double alpha = options.resist.steepness;
    const double threshold = options.resist.threshold;
    const double wband = options.bandWeight;
    const bool edged = !edges.empty();
    std::vector<CornerSums> partial(chunks);
    const std::size_t n = corners.size();
    // Raw pointers and the corners' constants hoisted: the pass is most of an iteration's time.
    std::vector<const double*> in(n);
    std::vector<double> scale(n);
    std::vector<double> weight(n);
    std::vector<std::size_t> group(n);
    // The value n means that no nominal was found. Every corner then counts as variation and the
    // probe part is skipped.
    std::size_t nominal = n;
    for (std::size_t c = 0; c < n; ++c) {
        // Corners of one group read the same image and differ only by their scale.
        in[c] = intensity[corners[c].group];
        scale[c] = corners[c].scale;
        weight[c] = corners[c].weight;
        group[c] = corners[c].group;
        nominal = corners[c].nominal ? c : nominal;
    }
    const std::size_t groups = dLdI.size();
    std::vector<double*> out(groups);
    for (std::size_t g = 0; g < dLdI.size(); ++g) {
        out[g] = dLdI[g].data();
    }
    PixelPass pass;
    pass.t = target.data();
    pass.e = edges.empty() ? nullptr : edges.data();
    pass.q = probes.empty() ? nullptr : probes.data();
    pass.alpha = alpha;
    pass.threshold = threshold;
    pass.wband = wband;
    pass.wq = options.probeWeight;
    pass.inside = threshold + options.probeMargin;
    pass.outside = threshold - options.probeMargin;
    const double* t = pass.t;
    const double* e = pass.e;
    // The fast path needs exactly this layout: nominal first, the second corner in its group, the
    // third in another. A nominal at dose 1.0, a second corner at 1.02 on the same imager and a
    // third on another imager qualify, in that order.
    const bool contest = n == 3 && groups == 2 && nominal == 0 && group[0] == 0 &&
                         group[1] == 0 && group[2] == 1;
    auto run = [&](int chunk, int) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kChunk;
        const std::size_t end = std::min(count, begin + kChunk);
        if (contest) {
            partial[static_cast<std::size_t>(chunk)] =
                contestPass(pass, in[0], in[2], out[0], out[1], corners, begin, end);
            return;
        }
        // Scratch arrays belong to one chunk, so concurrent chunks do not share them.
        CornerSums s;
        std::vector<double> z(n);
        std::vector<double> gz(n);
        std::vector<double> acc(groups);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t c = 0; c < n; ++c) {
                z[c] = sigmoid(alpha * (scale[c] * in[c][i] - threshold));
                const double d = z[c] - t[i];
                double wc = weight[c];
                if (c == nominal) {
                    s.nominal += d * d;
                    if (edged && e[i] != 0.0) {
                        s.edge += e[i] * d * d;
                        wc += e[i];
                    }
                } else {
                    s.variation += d * d;
                }
                gz[c] = 2.0 * wc * d;
            }
            if (wband > 0.0) {
                for (std::size_t a = 0; a < n; ++a) {
                    // Each unordered pair is visited once. With outer corners 1, 2 and 3 the pairs
                    // are (1,2), (1,3) and (2,3).
                    for (std::size_t b = a + 1; b < n; ++b) {
                        if (a == nominal || b == nominal) {
                            continue;
                        }
                        const double d = z[a] - z[b];
                        s.band += d * d;
                        gz[a] += 2.0 * wband * d;
                        gz[b] -= 2.0 * wband * d;
                    }
                }
            }
            // Summed in registers and stored once: the stores are most of this pass's time.
            std::fill(acc.begin(), acc.end(), 0.0);
            for (std::size_t c = 0; c < n; ++c) {
                acc[group[c]] += scale[c] * gz[c] * alpha * z[c] * (1.0 - z[c]);
            }
            if (pass.q != nullptr && pass.q[i] != 0.0 && nominal < n) {
                acc[group[nominal]] +=
                    scale[nominal] * probePart(pass, i, scale[nominal] * in[nominal][i], s);
            }
            for (std::size_t g = 0; g < groups; ++g) {
                out[g][i] = acc[g];
            }
        }
        partial[static_cast<std::size_t>(chunk)] = s;
    };
    forEachIndex(pool, static_cast<int>(chunks), run);
    // Added in chunk order whatever order the chunks finished in, which keeps the totals identical
    // for any thread count.
    CornerSums sum;
    for (const CornerSums& s : partial) {
        sum.nominal += s.nominal;
        sum.variation += s.variation;
        sum.edge += s.edge;
        sum.band += s.band;
        sum.probe += s.probe;
    }
    // The weights are applied once here, matching those already inside the derivatives. The
    // nominal has weight 1 and the edge sum carries its own, so neither is scaled.
    sum.probe *= options.probeWeight;
    sum.variation *= options.variationWeight;
    sum.band *= wband;
    return sum;
}

// out = B_r v: the periodic mean over the (2r + 1)² pixels around each pixel, by a running sum
// along the rows and then along the columns (rows and columns on the pool).
void boxMean(std::span<const double> v, int nx, int ny, int r, ThreadPool* pool,
             std::vector<double>& rows, std::vector<double>& out) {
    // `v` must not share storage with `rows`, which is written while `v` is still being read.
    const std::size_t cells = static_cast<std::size_t>(nx) * ny;
    rows.resize(cells);
    out.resize(cells);
    // Applied once, in the column pass; `rows` holds plain sums. For r = 1 the factor is 1/9.
    const double scale = 1.0 / ((2.0 * r + 1.0) * (2.0 * r + 1.0));
    auto rowPass = [&](int y, int) {
        const double* in = v.data() + static_cast<std::size_t>(y) * nx;
        double* o = rows.data() + static_cast<std::size_t>(y) * nx;
        double s = 0.0;
        for (int k = -r; k <= r; ++k) {
            // The remainder of a negative number is negative or zero in C++, hence the extra + nx:
            // k = −1 with nx = 8 becomes (−1 + 8) % 8 = 7. If the window is wider than the grid,
            // pixels are counted as often as they recur.
            s += in[((k % nx) + nx) % nx];
        }
        for (int x = 0; x < nx; ++x) {
            o[x] = s;
            // Slides the window one pixel on: x + r + 1 enters and x − r leaves, so the cost per
            // pixel does not depend on r.
            s += in[((x + r + 1) % nx + nx) % nx] - in[((x - r) % nx + nx) % nx];
        }
    };
    auto columnPass = [&](int x, int) {
        double s = 0.0;
        for (int k = -r; k <= r; ++k) {
            s += rows[static_cast<std::size_t>(((k % ny) + ny) % ny) * nx + x];
        }
        for (int y = 0; y < ny; ++y) {
            out[static_cast<std::size_t>(y) * nx + x] = s * scale;
            s += rows[static_cast<std::size_t>((y + r + 1) % ny) * nx + x] -
                 rows[static_cast<std::size_t>(((y - r) % ny + ny) % ny) * nx + x];
        }
    };
    if (pool == nullptr || pool->size() == 1) {
        for (int y = 0; y < ny; ++y) {
            rowPass(y, 0);
        }
        for (int x = 0; x < nx; ++x) {
            columnPass(x, 0);
        }
    } else {
        // The column pass reads sums from every row, so the row pass has to come first in both
        // branches.
        pool->forEach(ny, rowPass);
        pool->forEach(nx, columnPass);
    }
}

// w Σ (m − B_r m)², and its gradient 2w (u − B_r u), u = m − B_r m, added to `grad`.
double minimumFeature(std::span<const double> m, int nx, int ny, int r, double weight,
                      ThreadPool* pool, IltWorkspace& w, std::vector<double>* grad) {
    const std::size_t cells = m.size();
    // With B the box mean, the loss is |(I − B) m|². A flat area costs 0, while a lone pixel of 1
    // on an empty background with r = 1 costs (8/9)² + 8 (1/9)², about 0.89. Both `w.part` and
    // `w.blur` are overwritten.
    boxMean(m, nx, ny, r, pool, w.part, w.blur);
    std::vector<double>& u = w.residual;
    u.resize(cells);
    const double sum = chunkedSum(pool, cells, [&](std::size_t i) {
        u[i] = m[i] - w.blur[i];
        return u[i] * u[i];
    });
    if (grad != nullptr) {
        // The periodic box mean is symmetric, so applying it a second time, to the residual, gives
        // the transposed step of the gradient. `w.blur` can be reused because the loss has already
        // been taken from it.
        boxMean(u, nx, ny, r, pool, w.part, w.blur);
        forChunks(pool, cells,
                  [&](std::size_t i) { (*grad)[i] += 2.0 * weight * (u[i] - w.blur[i]); });
    }
    return weight * sum;
}

}  // namespace

// The same mapping as the first step of lossAndGradient, so the mask returned is the one the loss
// was measured on. It stays continuous; p = 0 gives 0.5.
std::vector<double> maskOf(std::span<const double> p, double maskSteepness) {
    std::vector<double> m(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        m[i] = sigmoid(maskSteepness * p[i]);
    }
    return m;
}

// Starts at ±1 and not further out, because the gradient carries a factor m(1 − m) that fades as
// the sigmoid saturates. With a mask steepness of 4, for example, the start is about 0.982 or
// 0.018 and that factor is about 0.018.
std::vector<double> initialField(std::span<const double> target) {
    std::vector<double> p(target.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = target[i] >= 0.5 ? 1.0 : -1.0;
    }
    return p;
}

namespace {

// The contest's checkpoints of a target on a square grid (none on another grid).
std::vector<resist::EpeCheckpoint> targetCheckpoints(std::span<const double> target, int nx,
                                                     int ny) {
    // Without checkpoints the edge and probe maps come out full-sized but all zero, so those two
    // terms contribute nothing.
    if (nx != ny || target.size() != static_cast<std::size_t>(nx) * ny) {
        return {};
    }
    std::vector<unsigned char> t(target.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = target[i] >= 0.5 ? 1 : 0;
    }
    // The target is passed for both images; the callers use only the positions and inward normals
    // of the checkpoints.
    return resist::epeCheckpoints(t, t, nx, resist::EpeRules{});
}

// `value` at (x, y) when it is on the grid.
void mark(std::vector<double>& map, int nx, int ny, int x, int y, double value) {
    if (x >= 0 && x < nx && y >= 0 && y < ny) {
        // Assigns and does not add, so overlapping marks do not build up.
        map[static_cast<std::size_t>(y) * nx + x] = value;
    }
}

}  // namespace

// Marks a strip 2 · distance + 1 long and 3 wide across the edge at each checkpoint: a distance of
// 2 gives 15 pixels, fewer where the strip leaves the grid.
std::vector<double> edgeMap(std::span<const double> target, int nx, int ny, int distance) {
    std::vector<double> map(target.size(), 0.0);
    for (const resist::EpeCheckpoint& c : targetCheckpoints(target, nx, ny)) {
        for (int k = -distance; k <= distance; ++k) {
            // Swapping the normal's components gives the direction along an axis-aligned edge: a
            // normal of (1, 0) steps sideways by (0, 1).
            for (int side = -1; side <= 1; ++side) {
                // Along the inward normal, and one pixel either side along the edge.
                mark(map, nx, ny, c.x + k * c.inwardX + side * c.inwardY,
                     c.y + k * c.inwardY + side * c.inwardX, 1.0);
            }
        }
    }
    return map;
}

std::vector<double> probeMap(std::span<const double> target, int nx, int ny, int distance) {
    std::vector<double> map(target.size(), 0.0);
    for (const resist::EpeCheckpoint& c : targetCheckpoints(target, nx, ny)) {
        // Only the two ends are probed. A checkpoint at x = 100 with normal (1, 0) and distance 15
        // gets its inside probe at x = 115 and its outside probe at x = 85.
        for (const int k : {-distance, distance}) {
            for (int side = -1; side <= 1; ++side) {
                const int x = c.x + k * c.inwardX + side * c.inwardY;
                const int y = c.y + k * c.inwardY + side * c.inwardX;
                // A probe the target itself contradicts (a feature or gap narrower than the
                // distance) cannot be met without a wrong print elsewhere: it is left out.
                const bool inside = k > 0;
                if (x >= 0 && x < nx && y >= 0 && y < ny &&
                    (target[static_cast<std::size_t>(y) * nx + x] >= 0.5) == inside) {
                    // Checkpoints that share a pixel cannot disagree about its sign, because the
                    // test above ties the sign to the target's value there.
                    mark(map, nx, ny, x, y, inside ? 1.0 : -1.0);
                }
            }
        }
    }
    return map;
}

// Returns a full-sized array of zeros when the weight is 0, not an empty one; lossAndGradient
// reads an empty span as a map still to be built.
std::vector<double> edgeWeights(std::span<const double> target, int nx, int ny,
                                const IltOptions& options, int distance) {
    std::vector<double> w(target.size(), 0.0);
    if (options.edgeWeight > 0.0) {
        const std::vector<double> e = edgeMap(target, nx, ny, distance);
        for (std::size_t i = 0; i < w.size(); ++i) {
            w[i] = options.edgeWeight * e[i];
        }
    }
    return w;
}

// A value of exactly 0.5 becomes 1, the same cut as in initialField and targetCheckpoints.
std::vector<double> binarised(std::span<const double> values) {
    std::vector<double> b(values.size());
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = values[i] >= 0.5 ? 1.0 : 0.0;
    }
    return b;
}

// Throws at the first bad value. Both optimiseAt and lossAndGradient call it; in optimiseAt it
// runs before coarseStart, which divides by `coarsen`.
void checkOptions(const IltOptions& options) {
    requireFiniteWeight(options.variationWeight, "process-variation");
    requireFiniteWeight(options.totalVariation, "total-variation");
    requireFiniteWeight(options.binarisation, "binarisation");
    requireFiniteWeight(options.edgeWeight, "edge-placement");
    requireFiniteWeight(options.probeWeight, "checkpoint");
    requireFiniteWeight(options.probeMargin, "checkpoint margin");
    // A growth of exactly 1 is allowed and leaves the probe weights as they are.
    if (!std::isfinite(options.probeGrowth) || options.probeGrowth < 1.0 ||
        !std::isfinite(options.probeGrowthLimit) || options.probeGrowthLimit < 1.0) {
        throw std::invalid_argument("the checkpoint weights' growth and its limit must be ≥ 1");
    }
    requireFiniteWeight(options.bandWeight, "process-band");
    requireFiniteWeight(options.featureWeight, "minimum-feature");
    if (options.featureRadius < 1) {
        throw std::invalid_argument("the minimum-feature radius must be ≥ 1 pixel");
    }
    // Zero iterations are allowed: optimiseAt then only evaluates its starting field.
    if (options.iterations < 0 || !std::isfinite(options.step) || !(options.step > 0.0)) {
        throw std::invalid_argument("inverse lithography needs iterations ≥ 0 and a step > 0");
    }
    if (options.coarsen < 1 || options.coarseIterations < 0) {
        throw std::invalid_argument("the coarse start needs a factor ≥ 1 and iterations ≥ 0");
    }
    if (!std::isfinite(options.maskSteepness) || !(options.maskSteepness > 0.0) ||
        !std::isfinite(options.resist.steepness) || !(options.resist.steepness > 0.0) ||
        !std::isfinite(options.resist.threshold)) {
        throw std::invalid_argument(
            "the mask and resist sigmoids need finite, positive steepness and a finite threshold");
    }
}

LossTerms lossAndGradient(std::span<const double> p, std::span<const double> target,
                          std::span<const Corner> corners, const IltOptions& options,
                          ThreadPool* pool, std::vector<double>* gradient,
                          IltWorkspace* workspace, std::span<const double> edges,
                          std::span<const double> probes) {
    if (corners.empty()) {
        throw std::invalid_argument("inverse lithography needs at least the nominal corner");
    }
    // These checks come before corners[0].imager is used for the grid size.
    for (const Corner& c : corners) {
        if (c.imager == nullptr) {
            throw std::invalid_argument("corner " + c.name + " has no kernels");
        }
        if (!std::isfinite(c.dose) || !(c.dose > 0.0)) {
            throw std::invalid_argument("corner " + c.name + " needs a positive, finite dose");
        }
    }
    checkOptions(options);
    const int nx = corners[0].imager->nx();
    const int ny = corners[0].imager->ny();
    const std::size_t cells = static_cast<std::size_t>(nx) * ny;
    if (p.size() != cells || target.size() != cells) {
        throw std::invalid_argument("the mask field and the target must both be " +
                                    std::to_string(nx) + " x " + std::to_string(ny));
    }
    for (const Corner& c : corners) {
        if (c.imager->nx() != nx || c.imager->ny() != ny) {
            throw std::invalid_argument("corner " + c.name + "'s kernels are on another grid");
        }
    }
    IltWorkspace local;
    // A caller that passes a workspace keeps its buffers for the next call and can read the images
    // afterwards; otherwise everything lives in `local` and ends with the call.
    IltWorkspace& w = workspace != nullptr ? *workspace : local;
    std::vector<double> ownEdges;
    const bool edged = options.edgeWeight > 0.0;
    // An empty span means that the caller has no map, so one is derived from the target.
    // optimiseAt passes its own maps to avoid rebuilding them at every step.
    if (edged && edges.empty()) {
        ownEdges = edgeWeights(target, nx, ny, options);
        edges = ownEdges;
    }
    // With the weight at 0, a map the caller did pass is dropped, so its values cannot reach the
    // loss.
    if (!edged) {
        edges = {};
    } else if (edges.size() != cells) {
        throw std::invalid_argument("the edge-placement weights must be the target's size");
    }
    std::vector<double> ownProbes;
    if (options.probeWeight > 0.0 && probes.empty()) {
        ownProbes = probeMap(target, nx, ny);
        probes = ownProbes;
    }
    if (options.probeWeight == 0.0) {
        probes = {};
    } else if (probes.size() != cells) {
        throw std::invalid_argument("the probe map must be the target's size");
    }
    std::vector<double>& m = w.mask;
    m.resize(cells);
    forChunks(pool, cells, [&](std::size_t i) { m[i] = sigmoid(options.maskSteepness * p[i]); });
    LossTerms terms;
    // Corners whose kernels share the nominal's band share its mask transform and the final
    // transform of the gradient.
    const PixelImager& first = *corners[0].imager;
    const std::vector<Complex> sharedBand = first.maskBand(m, pool);
    std::vector<Complex> sharedGradient;
    std::vector<double>& dLdm = w.dLdm;
    // The first part of ∂L/∂m is taken as it is (0 + x is x), not added to a zeroed array: two
    // passes over the pixels fewer.
    bool fresh = true;
    auto addPart = [&] {
        if (fresh) {
            // Takes over the buffer without copying and leaves the old contents of `dLdm` in
            // `w.part`.
            std::swap(dLdm, w.part);
            fresh = false;
        } else {
            forChunks(pool, cells, [&](std::size_t i) { dLdm[i] += w.part[i]; });
        }
    };
    // Corners on one imager are one image at the group's first dose, scaled by (d_c/d_0)².
    std::vector<std::size_t> leaders;  // per group, its first corner
    std::vector<GroupCorner> kept;
    for (std::size_t c = 0; c < corners.size(); ++c) {
        const double weight = c == 0 ? 1.0 : options.variationWeight;
        // An outer corner is worth imaging only if the variation or the band term uses it. With
        // just the band term on, it is kept with weight 0.
        if (c > 0 && weight == 0.0 && options.bandWeight == 0.0) {
            continue;
        }
        std::size_t g = 0;
        // Imagers are compared by address. Corner 0 is handled first, so group 0 is always the
        // nominal's and its scale is 1.
        while (g < leaders.size() && corners[leaders[g]].imager != corners[c].imager) {
            ++g;
        }
        if (g == leaders.size()) {
            leaders.push_back(c);
        }
        // Intensity goes with the square of the dose: a corner at 1.02 in a group led by a dose of
        // 1.0 gets the scale 1.0404.
        const double r = corners[c].dose / corners[leaders[g]].dose;
        kept.push_back({g, r * r, weight, c == 0});
    }
    // Sized before the loop because `intensities` keeps pointers into these images until
    // cornerLoss returns; a later resize could leave them dangling.
    w.images.resize(leaders.size());
    w.groupGradients.resize(leaders.size());
    std::vector<const double*> intensities;
    for (std::size_t g = 0; g < leaders.size(); ++g) {
        const PixelImager& imager = *corners[leaders[g]].imager;
        imager.imageOfBand(imager.sharesBandWith(first) ? sharedBand : imager.maskBand(m, pool),
                           corners[leaders[g]].dose, pool, w.images[g]);
        intensities.push_back(w.images[g].intensity.data());
        // cornerLoss writes through raw pointers and takes its group count from this array, so
        // each entry needs its full size beforehand.
        w.groupGradients[g].resize(cells);
    }
    const CornerSums sums =
        cornerLoss(intensities, target, edges, probes, kept, options, pool, w.groupGradients);
    terms.nominal = sums.nominal;
    terms.variation = sums.variation;
    terms.edge = sums.edge;
    terms.band = sums.band;
    terms.probe = sums.probe;
    // Groups that share the nominal's band gather in `sharedGradient` and need one final transform
    // between them. Any other group does its own and is added at once.
    for (std::size_t g = 0; g < leaders.size() && gradient != nullptr; ++g) {
        const PixelImager& imager = *corners[leaders[g]].imager;
        if (imager.sharesBandWith(first)) {
            imager.addGradientBand(w.images[g], w.groupGradients[g], pool, sharedGradient);
        } else {
            std::vector<Complex> own;
            imager.addGradientBand(w.images[g], w.groupGradients[g], pool, own);
            imager.gradientOfBand(own, pool, w.part);
            addPart();
        }
    }
    if (gradient != nullptr && !sharedGradient.empty()) {
        first.gradientOfBand(sharedGradient, pool, w.part);
        addPart();
    }
    // No imager part was taken, so `dLdm` may still hold values from an earlier call. It is
    // cleared because the mask terms below only add to it.
    if (gradient != nullptr && fresh) {
        dLdm.assign(cells, 0.0);
    }
    // Has to follow the imager parts: minimumFeature uses `w.part` as scratch and adds its
    // gradient to `dLdm`.
    if (options.featureWeight > 0.0) {
        terms.feature = minimumFeature(m, nx, ny, options.featureRadius, options.featureWeight,
                                       pool, w, gradient != nullptr ? &dLdm : nullptr);
    }
    if (options.totalVariation > 0.0) {
        terms.smoothness = totalVariation(m, nx, ny, options.totalVariation,
                                          gradient != nullptr ? &dLdm : nullptr);
    }
    if (options.binarisation > 0.0) {
        double sum = 0.0;
        for (std::size_t i = 0; i < cells; ++i) {
            // 4m(1 − m) is 1 at m = 0.5 and 0 at a binary pixel. At m = 0.9 it is 0.36 with slope
            // 4(1 − 1.8) = −3.2, so descent pushes the pixel on towards 1.
            sum += 4.0 * m[i] * (1.0 - m[i]);
            if (gradient != nullptr) {
                dLdm[i] += options.binarisation * 4.0 * (1.0 - 2.0 * m[i]);
            }
        }
        terms.greyness = options.binarisation * sum;
    }
    if (gradient != nullptr) {
        gradient->resize(cells);
        // Last link of the chain, ∂m/∂p = steepness · m(1 − m). Pixels close to 0 or 1 therefore
        // receive little gradient.
        forChunks(pool, cells, [&](std::size_t i) {
            (*gradient)[i] = dLdm[i] * options.maskSteepness * m[i] * (1.0 - m[i]);
        });
    }
    return terms;
}

namespace {

// Each probe (at `where`) still on the wrong side of its margin at the nominal corner
// (`intensity`, the nominal's image) weighs `probeGrowth` times more from the next step on, up to
// `probeGrowthLimit` times its start: a checkpoint the other terms keep violating is pulled ever
// harder, those already met keep their weight.
void growProbes(std::vector<double>& probes, const std::vector<std::size_t>& where,
                const std::vector<double>& intensity, const IltOptions& options) {
    const double threshold = options.resist.threshold;
    for (const std::size_t i : where) {
        const double q = probes[i];
        // Tests the weight after growth, so the limit is not overshot. With a growth of 1.5 and a
        // limit of 4 the weight goes 1, 1.5, 2.25, 3.375 and stays there, as 5.06 would be too
        // much.
        if (q == 0.0 || std::abs(q) * options.probeGrowth > options.probeGrowthLimit) {
            continue;
        }
        // The same bounds as in probePart. Growth is a positive factor, so the sign, and with it
        // the side, is kept.
        const bool wrong = q > 0.0 ? intensity[i] < threshold + options.probeMargin
                                   : intensity[i] > threshold - options.probeMargin;
        if (wrong) {
            probes[i] = q * options.probeGrowth;
        }
    }
}

// optimise, with the edge-placement map's checkpoint distance in this grid's pixels.
IltResult optimiseAt(std::span<const double> target, std::span<const Corner> corners,
                     const IltOptions& options, ThreadPool* pool, const IltProgress& progress,
                     int edgeDistance);

// The field after `coarseIterations` steps on pixels `coarsen` times larger, carried to the fine
// pixels; the coarse history is appended to `history`.
std::vector<double> coarseStart(std::span<const double> target, std::span<const Corner> corners,
                                const IltOptions& options, ThreadPool* pool,
                                const IltProgress& progress, int edgeDistance,
                                std::vector<LossTerms>& history) {
    const int f = options.coarsen;
    const int nx = corners[0].imager->nx();
    const int ny = corners[0].imager->ny();
    const int cx = nx / f;
    const int cy = ny / f;
    const hopkins::OrderSet& orders = corners[0].imager->kernels().orders;
    // The smaller grid must hold the orders from −maxM to maxM, and likewise for maxN. If maxM is
    // 20, at least 41 pixels are needed: a grid of 256 can be coarsened by 4 (64) but not by 8
    // (32). On this way out the history stays untouched.
    if (nx % f != 0 || ny % f != 0 || cx < 2 * orders.maxM + 1 || cy < 2 * orders.maxN + 1) {
        return initialField(target);  // the coarse grid cannot hold the kernels' orders
    }
    std::vector<double> coarseTarget(static_cast<std::size_t>(cx) * cy, 0.0);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            coarseTarget[static_cast<std::size_t>(y / f) * cx + x / f] +=
                target[static_cast<std::size_t>(y) * nx + x];
        }
    }
    for (double& v : coarseTarget) {
        // A block becomes 1 when at least half of it is covered; for f = 4 that is 8 of its 16
        // pixels.
        v = v / (f * f) >= 0.5 ? 1.0 : 0.0;
    }
    // Owns the coarse imagers while `coarse` holds plain pointers to them, so it has to outlive
    // the optimiseAt call. The unique_ptr keeps each address fixed as the vector grows.
    std::vector<std::unique_ptr<PixelImager>> imagers;
    std::vector<const PixelImager*> fine;
    std::vector<Corner> coarse;
    for (const Corner& c : corners) {
        // `fine` and `imagers` grow together, so an index found in one is valid in the other.
        // Corners that share a fine imager also share the coarse one, which lets lossAndGradient
        // group them again.
        const auto found = std::find(fine.begin(), fine.end(), c.imager);
        if (found == fine.end()) {
            imagers.push_back(std::make_unique<PixelImager>(c.imager->kernels(), cx, cy));
            fine.push_back(c.imager);
        }
        const std::size_t index = static_cast<std::size_t>(
            std::find(fine.begin(), fine.end(), c.imager) - fine.begin());
        coarse.push_back({c.name, imagers[index].get(), c.dose});
    }
    IltOptions o = options;
    // Stops the nested optimiseAt from coarsening again.
    o.coarsen = 1;
    o.iterations = options.coarseIterations;
    // The radius shrinks with the grid but not below 1, which checkOptions would reject: 2 / 4
    // would otherwise give 0.
    o.featureRadius = std::max(1, options.featureRadius / f);
    // The coarse steps are reported as the run's first ones; its final evaluation is not.
    const IltProgress coarseProgress = [&](int it, const LossTerms& t) {
        if (progress && it < o.iterations) {
            progress(it, t);
        }
    };
    const IltResult r = optimiseAt(coarseTarget, coarse, o, pool, coarseProgress,
                                   std::max(1, edgeDistance / f));
    // Drops the last entry, the nested run's closing evaluation, just as the progress filter does.
    // There is always one to drop, since optimiseAt records it even for zero iterations.
    history.insert(history.end(), r.history.begin(), r.history.end() - 1);
    std::vector<double> field(static_cast<std::size_t>(nx) * ny);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            // Copies each coarse value to its f × f block. The field is carried over and not the
            // mask, so the fine steps continue from the same variable.
            field[static_cast<std::size_t>(y) * nx + x] =
                r.field[static_cast<std::size_t>(y / f) * cx + x / f];
        }
    }
    return field;
}

// The descent loop. Each history entry is the loss before its step, and one closing evaluation
// follows, so the run adds iterations + 1 entries after those of the coarse stage.
IltResult optimiseAt(std::span<const double> target, std::span<const Corner> corners,
                     const IltOptions& options, ThreadPool* pool, const IltProgress& progress,
                     int edgeDistance) {
    checkOptions(options);
    const auto start = std::chrono::steady_clock::now();
    IltResult result;
    result.field = initialField(target);
    if (options.coarsen > 1 && options.coarseIterations > 0 && !corners.empty()) {
        result.field =
            coarseStart(target, corners, options, pool, progress, edgeDistance, result.history);
    }
    // Built once per run. The edge map stays fixed, while growProbes changes the probe weights
    // between steps.
    std::vector<double> edges;
    std::vector<double> probes;
    if (!corners.empty() && corners[0].imager != nullptr) {
        const int nx = corners[0].imager->nx();
        const int ny = corners[0].imager->ny();
        if (options.edgeWeight > 0.0) {
            edges = edgeWeights(target, nx, ny, options, edgeDistance);
        }
        if (options.probeWeight > 0.0) {
            probes = probeMap(target, nx, ny, edgeDistance);
        }
    }
    std::vector<std::size_t> probePixels;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i] != 0.0) {
            probePixels.push_back(i);
        }
    }
    // Fine steps are numbered on from the coarse ones: after 20 coarse steps the first fine step
    // is reported as 20.
    const int offset = static_cast<int>(result.history.size());
    const std::size_t cells = result.field.size();
    // Adam's running means of the gradient and of its square. They start at zero here, so nothing
    // of the coarse stage's momentum is carried over.
    std::vector<double> first(cells, 0.0);
    std::vector<double> second(cells, 0.0);
    std::vector<double> grad;
    IltWorkspace workspace;
    constexpr double beta1 = 0.9;
    constexpr double beta2 = 0.999;
    double power1 = 1.0;
    double power2 = 1.0;
    for (int it = 0; it < options.iterations; ++it) {
        const LossTerms terms =
            lossAndGradient(result.field, target, corners, options, pool, &grad, &workspace, edges,
                            probes);
        result.history.push_back(terms);
        if (progress) {
            progress(offset + it, terms);
        }
        if (!probes.empty() && options.probeGrowth > 1.0) {
            // images.front() is the nominal's image from the evaluation just made, at its own
            // dose. The new weights count from the next evaluation on; the gradient used below was
            // computed with the old ones.
            growProbes(probes, probePixels, workspace.images.front().intensity, options);
        }
        // The powers must advance before they are used, or the first step would divide by 1 − 1 =
        // 0. At the first step mHat is 0.1g / 0.1 = g and vHat is g², so each pixel moves by about
        // `step` against the sign of its gradient.
        power1 *= beta1;
        power2 *= beta2;
        forChunks(pool, cells, [&](std::size_t i) {
            first[i] = beta1 * first[i] + (1.0 - beta1) * grad[i];
            second[i] = beta2 * second[i] + (1.0 - beta2) * grad[i] * grad[i];
            const double mHat = first[i] / (1.0 - power1);
            const double vHat = second[i] / (1.0 - power2);
            // The small constant keeps a pixel whose gradient has always been zero at 0 / 1e-8 = 0
            // and not at 0 / 0.
            result.field[i] -= options.step * mHat / (std::sqrt(vHat) + 1e-8);
        });
    }
    // The field has moved since the last recorded loss, so it is measured once more, without a
    // gradient. The probe term here uses the weights as grown by the end of the run.
    result.history.push_back(
        lossAndGradient(result.field, target, corners, options, pool, nullptr, &workspace, edges, probes));
    if (progress) {
        progress(offset + options.iterations, result.history.back());
    }
    result.mask = maskOf(result.field, options.maskSteepness);
    // Includes the coarse stage, as the clock started before it.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace

// Supplies the checkpoint distance of the default rules, in fine pixels; coarseStart divides it by
// the coarsening factor for its own grid.
IltResult optimise(std::span<const double> target, std::span<const Corner> corners,
                   const IltOptions& options, ThreadPool* pool, const IltProgress& progress) {
    return optimiseAt(target, corners, options, pool, progress, resist::EpeRules{}.distance);
}

}  // namespace aerial::ilt
