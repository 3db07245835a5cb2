/*
 * Scores how well a trial optics and source reproduce a set of kernels, and searches for the trial
 * that does it best. A source shape becomes a pixel map, its points become sparse amplitude
 * columns on the kernels' orders, and those columns become a dense matrix. matchTcc compares that
 * matrix with the kernels, while candidateKernels decomposes it. fitOptics drives matchTcc through
 * a flat parameter vector, so parameters, withParameters and steps must list the same entries in
 * the same order. No state survives a call, and each valid trial builds its matrix anew.
 */
#include "physical/socs/optics_fit.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "physical/imaging/source.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial::socs {

namespace {

using Complex = hopkins::Complex;
using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// The columns of A (header): per (term, component) the orders it reaches and its amplitudes
// there, clear field 1. A term reaches only the orders inside its shifted pupil, a fraction of
// the grid, so T_c is summed from these sparse columns.
struct SparseColumn {
    // Parallel to values: values[q] belongs to order rows[q]. The rows ascend because amplitudes()
    // visits the orders by index.
    std::vector<Eigen::Index> rows;
    std::vector<Complex> values;
};

// The shapes for which the opening angle counts; the parameter vector, its steps and valid() all
// use this test, which keeps their lengths equal.
bool poles(imaging::SourceShape s) {
    return s == imaging::SourceShape::Dipole || s == imaging::SourceShape::Quadrupole ||
           s == imaging::SourceShape::Quasar;
}

// Whether σ = (x, y) lies in the shape.
bool insideShape(const imaging::SourceSettings& s, double x, double y) {
    const double r = std::hypot(x, y);
    switch (s.shape) {
        case imaging::SourceShape::Conventional:
            return r <= s.sigma;
        case imaging::SourceShape::Annular:
            return r >= s.sigmaIn && r <= s.sigmaOut;
        // The pole shapes go on to the ring and angle tests below. A pixel map does not get here,
        // since coverageMap returns it unchanged.
        default:
            break;
    }
    if (r < s.sigmaIn || r > s.sigmaOut) {
        return false;
    }
    // The poles are evenly spaced, so one period of the angle stands for all of them: 180° for two
    // poles, 90° for four.
    const int count = s.shape == imaging::SourceShape::Dipole ? 2 : 4;
    const double limit = 360.0 / count;
    const double first = s.shape == imaging::SourceShape::Quasar ? 45.0 : 0.0;
    // The angle from the nearest pole's axis, in degrees.
    double a = std::atan2(y, x) * 180.0 / 3.14159265358979323846 - first - s.rotation;
    // Folds the angle into [−limit/2, limit/2). The inner fmod can be negative, hence the added
    // limit; the half limit is added before the outer fmod and taken off after it. With limit 90,
    // an angle of 100 gives 10 + 90 + 45 = 145, then 55, then 10: ten degrees from the pole at 90.
    a = std::fmod(std::fmod(a, limit) + limit + 0.5 * limit, limit) - 0.5 * limit;
    // The opening is the full width of a pole, so an opening of 30 accepts up to 15 degrees on
    // either side of the axis.
    return std::abs(a) <= 0.5 * s.openingAngle;
}

// The shape as a map of cells of width 1/sampling over σ ∈ [−1, 1]², each weighted by the share
// of it inside the shape (8 × 8 samples a cell). aerial's own ring sampling moves its points in
// steps as σ changes (a ring more or less), which stalls a simplex; this map changes in steps of
// 1/64 of a cell and stands for the same continuous shape.
imaging::SourceSettings coverageMap(const imaging::SourceSettings& s) {
    if (s.shape == imaging::SourceShape::Pixels) {
        return s;
    }
    // A sampling of zero or less means 16 cells per unit of σ, which makes a map of 32 × 32 cells,
    // each 1/16 wide.
    const int sampling = s.sampling > 0 ? s.sampling : 16;
    const int cells = 2 * sampling;
    constexpr int kSub = 8;
    imaging::SourceSettings map;
    map.shape = imaging::SourceShape::Pixels;
    map.sampling = sampling;
    map.map.rows = map.map.columns = cells;
    map.map.values.assign(static_cast<std::size_t>(cells) * cells, 0.0);
    const double width = 2.0 / cells;
    for (int r = 0; r < cells; ++r) {
        for (int c = 0; c < cells; ++c) {
            int in = 0;
            for (int i = 0; i < kSub; ++i) {
                // The samples sit at the centres of the sub-cells, (j + 0.5)/8 of a cell, so none
                // falls on a cell's edge. Columns run along σx and rows along σy, both from −1
                // upwards.
                for (int j = 0; j < kSub; ++j) {
                    in += insideShape(s, -1.0 + width * (c + (j + 0.5) / kSub),
                                      -1.0 + width * (r + (i + 0.5) / kSub))
                              ? 1
                              : 0;
                }
            }
            // The share lies between 0 and 1: a cell with 16 of its 64 samples inside gets 0.25.
            map.map.values[static_cast<std::size_t>(r) * cells + c] =
                static_cast<double>(in) / (kSub * kSub);
        }
    }
    return map;
}

// Column t·c + k holds component k of term t, sampled at the term's frequency shifted by each
// order. Throws std::invalid_argument when the unshifted light sums to nothing, since the columns
// could not be normalised.
std::vector<SparseColumn> amplitudes(const hopkins::OrderSet& orders, const imaging::Optics& optics,
                                     const imaging::SourceSettings& source) {
    const std::vector<imaging::SourcePoint> points =
        imaging::sourcePoints(coverageMap(source), optics);
    const hopkins::Illumination ill = illumination(optics, points);
    const auto c = static_cast<std::size_t>(ill.componentCount);
    std::vector<SparseColumn> columns(ill.terms.size() * c);
    std::vector<Complex> out(c);
    double clear = 0.0;
    for (std::size_t t = 0; t < ill.terms.size(); ++t) {
        const hopkins::IlluminationTerm& term = ill.terms[t];
        // Each matrix entry is a product of two amplitudes, so each carries the root of the
        // weight: a weight of 0.25 puts 0.5 into both factors.
        const double root = std::sqrt(term.weight);
        // The amplitude at the term's own frequency is its zero order; the weighted squares over
        // terms and components add up to the clear field.
        ill.amplitude(t, term.fx, term.fy, out.data());
        for (std::size_t k = 0; k < c; ++k) {
            clear += term.weight * std::norm(out[k]);
        }
        for (std::size_t o = 0; o < orders.size(); ++o) {
            const hopkins::DiffractionOrder d = orders.orders[o];
            ill.amplitude(t, term.fx + d.m / orders.periodX, term.fy + d.n / orders.periodY,
                          out.data());
            for (std::size_t k = 0; k < c; ++k) {
                // An exact comparison is enough, because the amplitude function writes exact zeros
                // outside the aperture.
                if (out[k] != Complex(0.0, 0.0)) {
                    columns[t * c + k].rows.push_back(static_cast<Eigen::Index>(o));
                    columns[t * c + k].values.push_back(root * out[k]);
                }
            }
        }
    }
    // Written as a negation so that a NaN is refused along with zero.
    if (!(clear > 0.0)) {
        throw std::invalid_argument("the candidate's clear field is dark");
    }
    // The amplitudes take the root because the matrix is quadratic in them: a clear field of 4
    // halves the amplitudes and quarters the matrix.
    const double norm = 1.0 / std::sqrt(clear);
    for (SparseColumn& col : columns) {
        for (Complex& v : col.values) {
            v *= norm;
        }
    }
    return columns;
}

// T_c = A Aᴴ on the orders, summed over the columns in their order for each TCC column: fixed
// 32-column parts on the pool, the same bits for any thread count.
Matrix candidateTcc(const hopkins::OrderSet& orders, const imaging::Optics& optics,
                    const imaging::SourceSettings& source, int threads) {
    const std::vector<SparseColumn> columns = amplitudes(orders, optics, source);
    const auto size = static_cast<Eigen::Index>(orders.size());
    Matrix t = Matrix::Zero(size, size);
    constexpr Eigen::Index kPart = 32;
    ThreadPool pool(threads);
    // The part count is rounded up: 70 orders give 3 parts, the last covering 64 to 69. Each part
    // writes only its own columns of t, so the threads share no element and need no lock.
    pool.forEach(static_cast<int>((size + kPart - 1) / kPart), [&](int part, int) {
        const Eigen::Index first = part * kPart;
        const Eigen::Index last = std::min(size, first + kPart);
        for (const SparseColumn& col : columns) {
            for (std::size_t q = 0; q < col.rows.size(); ++q) {
                const Eigen::Index j = col.rows[q];
                // A sparse column may reach orders in several parts; each part takes only the
                // right-hand factors that fall in its own range.
                if (j < first || j >= last) {
                    continue;
                }
                const Complex right = std::conj(col.values[q]);
                for (std::size_t p = 0; p < col.rows.size(); ++p) {
                    t(col.rows[p], j) += col.values[p] * right;
                }
            }
        }
    });
    return t;
}

// Holds the full settings, not only the free ones, so that the fixed parameters travel with each
// trial.
struct Candidate {
    imaging::Optics optics;
    imaging::SourceSettings source;
};

// The free parameters as a vector and back.
std::vector<double> parameters(const Candidate& c, const FitFreedom& f) {
    std::vector<double> x;
    if (f.na) {
        x.push_back(c.optics.na);
    }
    if (f.sigma) {
        if (c.source.shape == imaging::SourceShape::Conventional) {
            x.push_back(c.source.sigma);
        } else {
            x.push_back(c.source.sigmaIn);
            x.push_back(c.source.sigmaOut);
        }
    }
    if (f.opening && poles(c.source.shape)) {
        x.push_back(c.source.openingAngle);
    }
    if (f.defocus) {
        x.push_back(c.optics.defocus);
    }
    return x;
}

// Inverse of parameters(): x is read in the order it was written, for the same freedom and source
// shape. A free NA on an annular source gives x = {NA, σ_in, σ_out}. The candidate is a copy, so
// the caller's start is not changed.
Candidate withParameters(Candidate c, const FitFreedom& f, const std::vector<double>& x) {
    std::size_t i = 0;
    if (f.na) {
        c.optics.na = x[i++];
    }
    if (f.sigma) {
        if (c.source.shape == imaging::SourceShape::Conventional) {
            c.source.sigma = x[i++];
        } else {
            c.source.sigmaIn = x[i++];
            c.source.sigmaOut = x[i++];
        }
    }
    if (f.opening && poles(c.source.shape)) {
        c.source.openingAngle = x[i++];
    }
    if (f.defocus) {
        c.optics.defocus = x[i++];
    }
    return c;
}

// The first steps of the simplex, per parameter, in the order of parameters().
std::vector<double> steps(const Candidate& c, const FitFreedom& f) {
    std::vector<double> s;
    if (f.na) {
        s.push_back(0.05);
    }
    if (f.sigma) {
        // One entry for a conventional source and two for the ring radii, to match parameters().
        s.insert(s.end(), c.source.shape == imaging::SourceShape::Conventional ? 1 : 2, 0.05);
    }
    if (f.opening && poles(c.source.shape)) {
        s.push_back(8.0);
    }
    if (f.defocus) {
        s.push_back(25.0);
    }
    return s;
}

bool valid(const Candidate& c) {
    const imaging::SourceSettings& s = c.source;
    // The negated form also turns away a NaN, which fails both comparisons.
    if (!(c.optics.na > 0.05 && c.optics.na < c.optics.immersionIndex)) {
        return false;
    }
    if (s.shape == imaging::SourceShape::Conventional) {
        return s.sigma > 0.0 && s.sigma <= 1.0;
    }
    // The ring must be more than 0.01 wide: with σ_in = 0.5, a σ_out of 0.505 is refused and 0.52
    // passes.
    if (!(s.sigmaIn >= 0.0 && s.sigmaIn + 0.01 < s.sigmaOut && s.sigmaOut <= 1.0)) {
        return false;
    }
    return !poles(s.shape) || (s.openingAngle > 1.0 && s.openingAngle <= 90.0);
}

}  // namespace

// Forms the candidate's matrix but not the kernels' own: its norm and the inner product come from
// the K kernels directly, which needs only a K × K matrix of their products.
TccMatch matchTcc(const hopkins::KernelSet& kernels, const imaging::Optics& optics,
                  const imaging::SourceSettings& source, int threads) {
    const Matrix tc = candidateTcc(kernels.orders, optics, source, threads);
    const auto orders = static_cast<Eigen::Index>(kernels.orders.size());
    const auto count = static_cast<Eigen::Index>(kernels.count());
    // A view without a copy: Eigen's column-major order makes kernel k the k-th run of `orders`
    // consecutive values.
    const Eigen::Map<const Matrix> phi(kernels.kernels.data(), orders, count);
    const Eigen::VectorXd s = Eigen::Map<const Eigen::VectorXd>(kernels.weights.data(), count);
    // Imported kernels need not be orthonormal, so the cross products stay in the norm below. For
    // an orthonormal set it would reduce to the sum of the squared weights.
    const Matrix own = phi.adjoint() * phi;
    const double candidate2 = tc.squaredNorm();
    const Matrix tphi = tc * phi;
    double inner = 0.0;
    for (Eigen::Index k = 0; k < count; ++k) {
        // Eigen's dot conjugates its left side, giving φᴴ T_c φ. That is real for a Hermitian T_c,
        // so only rounding is dropped.
        inner += s(k) * phi.col(k).dot(tphi.col(k)).real();
    }
    double target2 = 0.0;
    for (Eigen::Index k = 0; k < count; ++k) {
        for (Eigen::Index l = 0; l < count; ++l) {
            target2 += s(k) * s(l) * std::norm(own(k, l));
        }
    }
    TccMatch m;
    // Either norm being zero or NaN would spoil the divisions below; the default match, distance 1
    // and scale 0, is returned instead.
    if (!(candidate2 > 0.0 && target2 > 0.0)) {
        return m;
    }
    m.scale = inner / candidate2;
    // Rounding can lift the ratio just above 1, and the max keeps the root from becoming NaN. With
    // inner 2, candidate2 4 and target2 1, the scale is 0.5 and the distance 0.
    m.distance = std::sqrt(std::max(0.0, 1.0 - inner * inner / (candidate2 * target2)));
    return m;
}

hopkins::KernelSet candidateKernels(const hopkins::OrderSet& orders, const imaging::Optics& optics,
                                    const imaging::SourceSettings& source, double scale,
                                    int threads) {
    hopkins::Tcc tcc;
    tcc.orders = orders;
    // The amplitudes are already divided by the root of the clear field, so the matrix is relative
    // to a clear field of 1.
    tcc.clearField = 1.0;
    const Matrix t = candidateTcc(orders, optics, source, threads);
    tcc.matrix.assign(t.data(), t.data() + t.size());
    hopkins::Truncation all;
    hopkins::KernelSet k = hopkins::decomposeTccFull(tcc, all);
    for (double& w : k.weights) {
        w *= scale;
    }
    // These two are in the units of the weights and must scale with them; the kernels themselves
    // keep their values.
    k.totalEnergy *= scale;
    k.smallestEigenvalue *= scale;
    return k;
}

OpticsFit fitOptics(const hopkins::KernelSet& kernels, const imaging::Optics& start,
                    const imaging::SourceSettings& startSource, const FitFreedom& freedom,
                    int threads, int maxEvaluations) {
    const Candidate first{start, startSource};
    OpticsFit fit;
    const auto score = [&](const std::vector<double>& x) {
        // Rejected trials count too. The limit is tested only at the heads of the loops, so a step
        // in progress can carry the count past it.
        ++fit.evaluations;
        const Candidate c = withParameters(first, freedom, x);
        if (!valid(c)) {
            // Worse than a real distance, which lies between 0 and 1, so the simplex turns back
            // from the invalid region.
            return 2.0;
        }
        try {
            return matchTcc(kernels, c.optics, c.source, threads).distance;
        } catch (const std::invalid_argument&) {
            // A source without points or with a dark clear field is scored like an invalid one;
            // other exceptions pass through.
            return 2.0;
        }
    };
    std::vector<double> best = parameters(first, freedom);
    const std::vector<double> step = steps(first, freedom);
    const std::size_t n = best.size();
    double bestValue = score(best);
    // Nelder–Mead (reflection 1, expansion 2, contraction ½, shrink ½), restarted from the best
    // point with the first steps while a restart still improves.
    for (int restart = 0; restart < 8 && n > 0 && fit.evaluations < maxEvaluations; ++restart) {
        const double before = bestValue;
        std::vector<std::vector<double>> simplex(n + 1, best);
        std::vector<double> values(n + 1, bestValue);
        for (std::size_t i = 0; i < n; ++i) {
            // Vertex 0 stays at the best point and vertex i + 1 moves along parameter i alone. A
            // step of 0.05 becomes 0.025 on the first restart and 0.0125 on the next.
            simplex[i + 1][i] += step[i] * std::ldexp(1.0, -restart);
            values[i + 1] = score(simplex[i + 1]);
        }
        for (int iteration = 0; iteration < 400 && fit.evaluations < maxEvaluations; ++iteration) {
            std::vector<std::size_t> order(n + 1);
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::sort(order.begin(), order.end(),
                      [&](std::size_t p, std::size_t q) { return values[p] < values[q]; });
            const std::size_t lo = order.front();
            const std::size_t hi = order.back();
            const std::size_t second = order[n - 1];
            // A relative test with a floor: at a distance of 0.2 the spread must fall to 2e-10,
            // and near zero to 1e-15, so a perfect match can still end the loop.
            if (values[hi] - values[lo] <= 1e-9 * std::max(values[lo], 1e-6)) {
                break;
            }
            std::vector<double> centre(n, 0.0);
            for (std::size_t p = 0; p <= n; ++p) {
                if (p != hi) {
                    for (std::size_t i = 0; i < n; ++i) {
                        centre[i] += simplex[p][i] / static_cast<double>(n);
                    }
                }
            }
            // Points on the line through the worst vertex (t = 1) and the centre of the others (t
            // = 0). With centre 0.6 and worst 0.5, t = −1 gives 0.7, −2 gives 0.8, −0.5 gives 0.65
            // and 0.5 gives 0.55.
            const auto along = [&](double t) {
                std::vector<double> x(n);
                for (std::size_t i = 0; i < n; ++i) {
                    x[i] = centre[i] + t * (simplex[hi][i] - centre[i]);
                }
                return x;
            };
            const std::vector<double> reflected = along(-1.0);
            const double r = score(reflected);
            if (r < values[lo]) {
                const std::vector<double> expanded = along(-2.0);
                const double e = score(expanded);
                simplex[hi] = e < r ? expanded : reflected;
                values[hi] = std::min(e, r);
            } else if (r < values[second]) {
                simplex[hi] = reflected;
                values[hi] = r;
            } else {
                // Contracts on the better side: beyond the centre when the reflection beat the
                // worst vertex, otherwise between the centre and that vertex.
                const std::vector<double> contracted = along(r < values[hi] ? -0.5 : 0.5);
                const double c = score(contracted);
                if (c < std::min(r, values[hi])) {
                    simplex[hi] = contracted;
                    values[hi] = c;
                } else {
                    // No trial helped, so the other vertices move halfway to the best one, which
                    // keeps its place and value. This costs n evaluations.
                    for (std::size_t p = 0; p <= n; ++p) {
                        if (p != lo) {
                            for (std::size_t i = 0; i < n; ++i) {
                                simplex[p][i] =
                                    simplex[lo][i] + 0.5 * (simplex[p][i] - simplex[lo][i]);
                            }
                            values[p] = score(simplex[p]);
                        }
                    }
                }
            }
        }
        // The loop may end at its limits right after a vertex changed, so the lowest is looked up
        // again rather than taken from the last sort.
        const auto lowest = static_cast<std::size_t>(
            std::min_element(values.begin(), values.end()) - values.begin());
        if (values[lowest] < bestValue) {
            bestValue = values[lowest];
            best = simplex[lowest];
        }
        if (!(before - bestValue > 1e-6)) {
            break;
        }
    }
    const Candidate c = withParameters(first, freedom, best);
    fit.optics = c.optics;
    fit.source = c.source;
    // Scored once more because score() keeps only the distance and the scale is wanted too. If the
    // best point is still invalid, the default match is returned; an exception from matchTcc here
    // reaches the caller.
    fit.match = valid(c) ? matchTcc(kernels, c.optics, c.source, threads) : TccMatch{};
    return fit;
}

}  // namespace aerial::socs
