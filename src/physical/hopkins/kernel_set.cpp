#include "physical/hopkins/kernel_set.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/QR>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/parallel/thread_pool.hpp"

namespace aerial::hopkins {

namespace {

using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// Eigenpairs of a Hermitian matrix, values descending, vectors the matching columns.
struct Eigenpairs {
    std::vector<double> values;
    Matrix vectors;
    double smallest = 0.0;  // the smallest eigenvalue of the whole matrix, or the smallest found
    bool complete = true;   // every pair above the weight floor
};

// Phase of an eigenvector fixed: its first component of at least half the largest magnitude
// real and positive, written to out[0 … size).
template <class Column>
void writeFixedPhase(const Column& column, Complex* out) {
    const double largest = column.cwiseAbs().maxCoeff();
    std::ptrdiff_t anchor = 0;
    while (std::abs(column(anchor)) < 0.5 * largest) {
        ++anchor;
    }
    const Complex phase = std::conj(column(anchor)) / std::abs(column(anchor));
    for (std::ptrdiff_t o = 0; o < column.size(); ++o) {
        out[o] = column(o) * phase;
    }
}

bool keepsEverything(const Truncation& t) {
    return t.maxCount == 0 && !(t.energy < 1.0);
}

// How many of the descending weights `truncation` keeps.
std::size_t keptCount(const std::vector<double>& weights, double totalEnergy,
                      const Truncation& truncation) {
    if (weights.empty()) {
        return 0;
    }
    const double floor = truncation.minRelativeWeight * weights.front();
    std::size_t count = 0;
    double sum = 0.0;
    while (count < weights.size() && weights[count] > floor && weights[count] > 0.0) {
        if (truncation.maxCount != 0 && count >= truncation.maxCount) {
            break;
        }
        if (truncation.energy < 1.0 && sum >= truncation.energy * totalEnergy) {
            break;
        }
        sum += weights[count];
        ++count;
    }
    return count;
}

// Eigen's self-adjoint solver on the whole of `h`: the eigenpairs above the weight floor,
// descending, and the smallest eigenvalue.
Eigenpairs fullEigenpairs(const Eigen::Ref<const Matrix>& h, double minRelativeWeight) {
    const Eigen::SelfAdjointEigenSolver<Matrix> solver(h, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        throw std::runtime_error("the TCC's eigen-decomposition did not converge");
    }
    // Eigen orders the eigenvalues ascending; kernels run descending.
    const std::ptrdiff_t size = h.rows();
    std::vector<double> descending(static_cast<std::size_t>(size));
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        descending[static_cast<std::size_t>(i)] = solver.eigenvalues()(size - 1 - i);
    }
    Truncation everything;
    everything.minRelativeWeight = minRelativeWeight;
    const std::size_t count = keptCount(descending, 0.0, everything);
    Eigenpairs out;
    out.smallest = solver.eigenvalues()(0);
    out.values.assign(descending.begin(), descending.begin() + static_cast<std::ptrdiff_t>(count));
    out.vectors = solver.eigenvectors().rightCols(static_cast<std::ptrdiff_t>(count)).rowwise().reverse();
    return out;
}

}  // namespace

double KernelSet::energyKept() const {
    double sum = 0.0;
    for (double w : weights) {
        sum += w;
    }
    return totalEnergy > 0.0 ? sum / totalEnergy : 0.0;
}

KernelSet decomposeTcc(const Tcc& tcc, const Truncation& truncation, int threads) {
    if (tcc.orders.size() <= kPartialAbove || keepsEverything(truncation)) {
        return decomposeTccFull(tcc, truncation);
    }
    return decomposeTccPartial(tcc, truncation, threads);
}

KernelSet decomposeTccFull(const Tcc& tcc, const Truncation& truncation) {
    const auto size = static_cast<std::ptrdiff_t>(tcc.orders.size());
    if (size == 0 || tcc.matrix.size() != static_cast<std::size_t>(size * size)) {
        throw std::invalid_argument("the TCC is empty or not square");
    }
    const Eigen::Map<const Matrix> matrix(tcc.matrix.data(), size, size);
    const Eigenpairs pairs = fullEigenpairs(matrix, truncation.minRelativeWeight);
    KernelSet all;
    all.orders = tcc.orders;
    all.totalEnergy = matrix.diagonal().real().sum();
    all.smallestEigenvalue = pairs.smallest;
    all.weights = pairs.values;
    all.kernels.resize(all.weights.size() * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < all.weights.size(); ++i) {
        writeFixedPhase(pairs.vectors.col(static_cast<std::ptrdiff_t>(i)),
                        all.kernels.data() + i * static_cast<std::size_t>(size));
    }
    return truncateKernels(all, truncation);
}

namespace {

// Columns of a deterministic pseudo-random block (a fixed 64-bit LCG), so a run repeats.
void fillRandom(Matrix& block, std::ptrdiff_t fromColumn, std::uint64_t seed) {
    std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
    };
    for (std::ptrdiff_t j = fromColumn; j < block.cols(); ++j) {
        for (std::ptrdiff_t i = 0; i < block.rows(); ++i) {
            const double re = next();
            block(i, j) = Complex(re, next());
        }
    }
}

// Rows (or columns) per tile of the block products: fixed, so the partition (and each tile's
// bits) is the same for any thread count.
constexpr std::ptrdiff_t kRowsPerPart = 64;

// out = x·y, one tile of x's rows per task.
void rowTiledProduct(ThreadPool& pool, const Eigen::Ref<const Matrix>& x, const Matrix& y,
                     Matrix& out) {
    out.resize(x.rows(), y.cols());
    const auto parts = static_cast<int>((x.rows() + kRowsPerPart - 1) / kRowsPerPart);
    pool.forEach(parts, [&](int part, int) {
        const std::ptrdiff_t row = part * kRowsPerPart;
        const std::ptrdiff_t rows = std::min(kRowsPerPart, x.rows() - row);
        out.middleRows(row, rows).noalias() = x.middleRows(row, rows) * y;
    });
}

// Per tile of kRowsPerPart rows of x, the first and one past the last column holding a non-zero.
// A TCC couples two orders only when some source point lights both, so its row tiles, a strip
// of neighbouring orders, are zero far from their diagonal (15 % of the contest grid's
// 2337-order matrix): the product skips those columns. Fixed by x alone, so the bits do not
// depend on the thread count.
std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> nonZeroColumns(
    ThreadPool& pool, const Eigen::Ref<const Matrix>& x) {
    const auto parts = static_cast<int>((x.rows() + kRowsPerPart - 1) / kRowsPerPart);
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans(static_cast<std::size_t>(parts));
    pool.forEach(parts, [&](int part, int) {
        const std::ptrdiff_t row = part * kRowsPerPart;
        const std::ptrdiff_t rows = std::min(kRowsPerPart, x.rows() - row);
        auto columnIsZero = [&](std::ptrdiff_t c) {
            return x.block(row, c, rows, 1).isZero(0.0);
        };
        std::ptrdiff_t first = 0;
        while (first < x.cols() && columnIsZero(first)) {
            ++first;
        }
        std::ptrdiff_t last = x.cols();
        while (last > first && columnIsZero(last - 1)) {
            --last;
        }
        spans[static_cast<std::size_t>(part)] = {first, last};
    });
    return spans;
}

// out = x·y as rowTiledProduct, each row tile over its span of non-zero columns only.
void spanTiledProduct(ThreadPool& pool, const Eigen::Ref<const Matrix>& x,
                      const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>& spans,
                      const Matrix& y, Matrix& out) {
    out.resize(x.rows(), y.cols());
    pool.forEach(static_cast<int>(spans.size()), [&](int part, int) {
        const std::ptrdiff_t row = part * kRowsPerPart;
        const std::ptrdiff_t rows = std::min(kRowsPerPart, x.rows() - row);
        const auto [first, last] = spans[static_cast<std::size_t>(part)];
        if (last <= first) {
            out.middleRows(row, rows).setZero();
            return;
        }
        out.middleRows(row, rows).noalias() =
            x.block(row, first, rows, last - first) * y.middleRows(first, last - first);
    });
}

// out = xᴴ·x, Hermitian: the lower part of one tile of columns per task, the upper mirrored.
void gramTiledProduct(ThreadPool& pool, const Matrix& x, Matrix& out) {
    const std::ptrdiff_t n = x.cols();
    out.resize(n, n);
    const auto parts = static_cast<int>((n + kRowsPerPart - 1) / kRowsPerPart);
    pool.forEach(parts, [&](int part, int) {
        const std::ptrdiff_t column = part * kRowsPerPart;
        const std::ptrdiff_t columns = std::min(kRowsPerPart, n - column);
        out.block(column, column, n - column, columns).noalias() =
            x.rightCols(n - column).adjoint() * x.middleCols(column, columns);
    });
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        for (std::ptrdiff_t i = 0; i < j; ++i) {
            out(i, j) = std::conj(out(j, i));
        }
        out(j, j) = Complex(out(j, j).real(), 0.0);
    }
}

// out = xᴴ·y, one tile of y's columns per task.
void adjointTiledProduct(ThreadPool& pool, const Matrix& x, const Matrix& y, Matrix& out) {
    out.resize(x.cols(), y.cols());
    const auto parts = static_cast<int>((y.cols() + kRowsPerPart - 1) / kRowsPerPart);
    pool.forEach(parts, [&](int part, int) {
        const std::ptrdiff_t column = part * kRowsPerPart;
        const std::ptrdiff_t columns = std::min(kRowsPerPart, y.cols() - column);
        out.middleCols(column, columns).noalias() = x.adjoint() * y.middleCols(column, columns);
    });
}

Matrix householderOrthonormalised(const Matrix& block) {
    const Eigen::HouseholderQR<Matrix> qr(block);
    return qr.householderQ() * Matrix::Identity(block.rows(), block.cols());
}

// An orthonormal basis of the block's columns by Cholesky QR, twice (the second pass restores the
// orthogonality the first loses to rounding): Q = B·L⁻ᴴ with BᴴB = L·Lᴴ, all but the small
// Cholesky factorisation in tiled products on the pool. Householder QR, on one thread, when the
// columns are too close to dependent for it (a Gram matrix's pivots 1e-10 of its largest apart).
Matrix orthonormalised(ThreadPool& pool, const Matrix& block) {
    Matrix q = block;
    Matrix gram;
    for (int pass = 0; pass < 2; ++pass) {
        gramTiledProduct(pool, q, gram);
        const Eigen::LLT<Matrix> llt(gram);
        if (llt.info() != Eigen::Success) {
            return householderOrthonormalised(block);
        }
        const Eigen::VectorXd pivots = llt.matrixL().toDenseMatrix().diagonal().real();
        if (!(pivots.minCoeff() > 1e-5 * pivots.maxCoeff())) {
            return householderOrthonormalised(block);
        }
        const Matrix upper = llt.matrixU();
        const auto parts = static_cast<int>((q.rows() + kRowsPerPart - 1) / kRowsPerPart);
        pool.forEach(parts, [&](int part, int) {
            const std::ptrdiff_t row = part * kRowsPerPart;
            const std::ptrdiff_t rows = std::min(kRowsPerPart, q.rows() - row);
            Matrix piece = q.middleRows(row, rows);
            upper.triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(piece);
            q.middleRows(row, rows) = piece;
        });
    }
    return q;
}

// Products of the matrix per Rayleigh-Ritz projection, the degree of the filter below: more
// spare projections (one-thread eigen-decompositions of the block) but raise the ratio between
// the block's largest and smallest amplification, which the Cholesky QR must resolve.
constexpr int kFilterDegree = 3;

// The Ritz vectors X through the Chebyshev polynomial of degree kFilterDegree on [0, b], b the
// block's smallest Ritz value: the eigenvalues below b (the ones not wanted) stay within ±1,
// those above grow as cosh(d·acosh(2λ/b − 1)), far faster than the power λ^d of a plain
// product (at λ = 1.5 b, 26 against 3.4 for d = 3). T is positive semi-definite, so [0, b]
// holds every unwanted eigenvalue. tx = T·X is given. Each column is scaled to unit length at
// every step (the recurrence is column by column, so this changes no direction): the result is
// as well conditioned as X is close to eigenvectors. A plain product when b is not positive.
template <class Product>
Matrix chebyshevFiltered(const Product& product, const Matrix& x, const Matrix& tx, double b) {
    Matrix previous = x;
    Matrix current = tx;
    if (b > 0.0) {
        const double half = 0.5 * b;  // the interval's centre and half-width
        current = (tx - half * x) / half;
    }
    Matrix next;
    for (int degree = 1;; ++degree) {
        for (std::ptrdiff_t j = 0; j < current.cols(); ++j) {
            const double norm = current.col(j).norm();
            if (norm > 0.0) {
                current.col(j) /= norm;
                previous.col(j) /= norm;
            }
        }
        if (degree == kFilterDegree) {
            return current;
        }
        product(current, next);
        if (b > 0.0) {
            const double half = 0.5 * b;
            next = ((2.0 / half) * (next - half * current) - previous).eval();
        }
        previous.swap(current);
        current.swap(next);
    }
}

// A block above 1/3 of the matrix's size costs more than the whole decomposition: the
// projection's eigen-decomposition, on one thread, grows with the block's cube.
constexpr std::ptrdiff_t kBlockFraction = 3;

// Block subspace iteration on `h` (see decomposeTccPartial); nullopt when it does not converge
// or the block it needs is no longer small.
std::optional<Eigenpairs> partialEigenpairs(const Eigen::Ref<const Matrix>& matrix, double trace,
                                            const Truncation& truncation, int threads) {
    const std::ptrdiff_t size = matrix.rows();
    ThreadPool pool(std::max(threads, 1));
    const auto spans = nonZeroColumns(pool, matrix);
    auto product = [&](const Matrix& q, Matrix& out) {
        spanTiledProduct(pool, matrix, spans, q, out);
    };
    auto margin = [](std::ptrdiff_t wanted) { return std::max<std::ptrdiff_t>(16, wanted); };
    std::ptrdiff_t wanted = truncation.maxCount != 0
                                ? static_cast<std::ptrdiff_t>(truncation.maxCount)
                                : std::ptrdiff_t{32};
    Matrix q(size, std::min(size, wanted + margin(wanted)));
    if (kBlockFraction * q.cols() > size) {
        return std::nullopt;  // the first block is already no longer small
    }
    fillRandom(q, 0, 1);
    q = orthonormalised(pool, q);
    Matrix tq;
    Matrix ritz;
    Matrix tRitz;
    Eigen::VectorXd theta;
    std::size_t count = 0;
    bool converged = false;
    int grownAt = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        if (kBlockFraction * q.cols() > size) {
            break;  // the block is no longer small: the whole decomposition is cheaper
        }
        product(q, tq);
        Matrix projected;
        adjointTiledProduct(pool, q, tq, projected);
        projected = (0.5 * (projected + projected.adjoint())).eval();
        const Eigen::SelfAdjointEigenSolver<Matrix> small(projected);
        if (small.info() != Eigen::Success) {
            break;
        }
        const std::ptrdiff_t p = q.cols();
        const Matrix w = small.eigenvectors().rowwise().reverse();  // descending Ritz values
        theta = small.eigenvalues().reverse();
        rowTiledProduct(pool, q, w, ritz);
        rowTiledProduct(pool, tq, w, tRitz);
        const std::vector<double> values(theta.data(), theta.data() + p);
        count = keptCount(values, trace, truncation);
        const auto counted = static_cast<std::ptrdiff_t>(count);
        // A fresh block's Ritz values are poor; judge its size after two projections.
        if (counted + margin(wanted) / 2 > p && iteration >= grownAt + 2) {
            grownAt = iteration;
            // The rule wants more than the block holds: grow it, keeping what it found.
            wanted = std::max(2 * wanted, counted + 1);
            Matrix grown(size, std::min(size, wanted + margin(wanted)));
            grown.leftCols(p) = tRitz;
            fillRandom(grown, p, static_cast<std::uint64_t>(iteration) + 2);
            q = orthonormalised(pool, grown);
            continue;
        }
        const double tolerance = 1e-11 * std::max(theta(0), 0.0);
        std::ptrdiff_t settled = 0;
        while (settled <= counted &&
               (tRitz.col(settled) - theta(settled) * ritz.col(settled)).norm() <= tolerance) {
            ++settled;
        }
        if (settled > counted && counted + margin(wanted) / 2 <= p) {
            converged = true;
            break;
        }
        q = orthonormalised(pool, chebyshevFiltered(product, ritz, tRitz, theta(p - 1)));
    }
    if (!converged) {
        return std::nullopt;
    }
    // The kept kernels and the settled ones after them, at least one past the cut.
    std::size_t keep = count + 1;
    const double tolerance = 1e-11 * theta(0);
    while (keep < static_cast<std::size_t>(ritz.cols())) {
        const auto k = static_cast<std::ptrdiff_t>(keep);
        if (!(theta(k) > 0.0) || (tRitz.col(k) - theta(k) * ritz.col(k)).norm() > tolerance) {
            break;
        }
        ++keep;
    }
    Eigenpairs out;
    out.values.assign(theta.data(), theta.data() + static_cast<std::ptrdiff_t>(keep));
    out.vectors = ritz.leftCols(static_cast<std::ptrdiff_t>(keep));
    out.smallest = out.values.back();
    out.complete = false;
    return out;
}

}  // namespace

KernelSet decomposeTccPartial(const Tcc& tcc, const Truncation& truncation, int threads) {
    const auto size = static_cast<std::ptrdiff_t>(tcc.orders.size());
    if (size == 0 || tcc.matrix.size() != static_cast<std::size_t>(size * size)) {
        throw std::invalid_argument("the TCC is empty or not square");
    }
    if (!(truncation.energy > 0.0) || truncation.energy > 1.0) {
        throw std::invalid_argument("the energy fraction must lie in (0, 1]");
    }
    const Eigen::Map<const Matrix> matrix(tcc.matrix.data(), size, size);
    const double trace = matrix.diagonal().real().sum();
    const std::optional<Eigenpairs> pairs = partialEigenpairs(matrix, trace, truncation, threads);
    if (!pairs) {
        return decomposeTccFull(tcc, truncation);
    }
    KernelSet out;
    out.orders = tcc.orders;
    out.totalEnergy = trace;
    out.weights = pairs->values;
    out.kernels.resize(out.weights.size() * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < out.weights.size(); ++i) {
        writeFixedPhase(pairs->vectors.col(static_cast<std::ptrdiff_t>(i)),
                        out.kernels.data() + i * static_cast<std::size_t>(size));
    }
    out.smallestEigenvalue = pairs->smallest;
    out.complete = false;
    return out;
}

namespace {

// Columns of the Gram matrix per tile of G = AᴴA, and rows of A per tile of A·V: fixed, so every
// sum runs in the same order for any thread count.
constexpr std::ptrdiff_t kGramTile = 96;

// G = AᴴA (columns × columns), Hermitian: the lower tiles computed, the upper mirrored. A column
// lights only the orders its source point pushes through the pupil (about a third of them at a
// large period), so each tile's product runs over the orders both its tiles of columns light.
Matrix gramMatrix(const Eigen::Map<const Matrix>& a, int threads) {
    const std::ptrdiff_t m = a.cols();
    const std::ptrdiff_t n = a.rows();
    const std::ptrdiff_t tiles = (m + kGramTile - 1) / kGramTile;
    std::vector<std::vector<std::ptrdiff_t>> lit(static_cast<std::size_t>(tiles));
    parallelFor(static_cast<std::size_t>(tiles), threads, [&](std::size_t t) {
        const std::ptrdiff_t c0 = static_cast<std::ptrdiff_t>(t) * kGramTile;
        const std::ptrdiff_t w = std::min(kGramTile, m - c0);
        for (std::ptrdiff_t r = 0; r < n; ++r) {
            for (std::ptrdiff_t c = c0; c < c0 + w; ++c) {
                if (a(r, c) != Complex(0.0, 0.0)) {
                    lit[t].push_back(r);
                    break;
                }
            }
        }
    });
    Matrix g = Matrix::Zero(m, m);
    parallelFor(static_cast<std::size_t>(tiles * (tiles + 1) / 2), threads, [&](std::size_t index) {
        // index → (row tile ti, column tile tj ≤ ti), row by row of the lower triangle.
        std::ptrdiff_t ti = 0;
        auto rest = static_cast<std::ptrdiff_t>(index);
        while (rest > ti) {
            rest -= ti + 1;
            ++ti;
        }
        const std::ptrdiff_t tj = rest;
        std::vector<std::ptrdiff_t> both;
        const auto& li = lit[static_cast<std::size_t>(ti)];
        const auto& lj = lit[static_cast<std::size_t>(tj)];
        std::set_intersection(li.begin(), li.end(), lj.begin(), lj.end(),
                              std::back_inserter(both));
        if (both.empty()) {
            return;
        }
        const std::ptrdiff_t r0 = ti * kGramTile;
        const std::ptrdiff_t c0 = tj * kGramTile;
        const std::ptrdiff_t h = std::min(kGramTile, m - r0);
        const std::ptrdiff_t w = std::min(kGramTile, m - c0);
        const auto k = static_cast<std::ptrdiff_t>(both.size());
        Matrix x(k, h);
        Matrix y(k, w);
        for (std::ptrdiff_t i = 0; i < k; ++i) {
            x.row(i) = a.row(both[static_cast<std::size_t>(i)]).segment(r0, h);
            y.row(i) = a.row(both[static_cast<std::size_t>(i)]).segment(c0, w);
        }
        g.block(r0, c0, h, w).noalias() = x.adjoint() * y;
    });
    for (std::ptrdiff_t j = 0; j < m; ++j) {
        for (std::ptrdiff_t i = 0; i < j; ++i) {
            g(i, j) = std::conj(g(j, i));
        }
        g(j, j) = Complex(g(j, j).real(), 0.0);
    }
    return g;
}

}  // namespace

KernelSet decomposeAmplitudes(const AmplitudeMatrix& amplitudes, const Truncation& truncation,
                              int threads) {
    const auto rows = static_cast<std::ptrdiff_t>(amplitudes.orders.size());
    const auto columns = static_cast<std::ptrdiff_t>(amplitudes.columns);
    if (rows == 0 || columns == 0 ||
        amplitudes.values.size() != static_cast<std::size_t>(rows * columns)) {
        throw std::invalid_argument("the amplitude matrix is empty or of the wrong size");
    }
    if (!(truncation.energy > 0.0) || truncation.energy > 1.0) {
        throw std::invalid_argument("the energy fraction must lie in (0, 1]");
    }
    const Eigen::Map<const Matrix> a(amplitudes.values.data(), rows, columns);
    const Matrix g = gramMatrix(a, threads);
    // trace T = trace G = ‖A‖²_F, summed in a fixed order.
    const double trace = g.diagonal().real().sum();
    std::optional<Eigenpairs> pairs;
    if (columns > static_cast<std::ptrdiff_t>(kPartialAbove) && !keepsEverything(truncation)) {
        pairs = partialEigenpairs(g, trace, truncation, threads);
    }
    if (!pairs) {
        pairs = fullEigenpairs(g, truncation.minRelativeWeight);
        // T's own smallest eigenvalue is 0 when A has fewer columns than rows.
        pairs->smallest = columns < rows ? std::min(pairs->smallest, 0.0) : pairs->smallest;
    }
    // Only the kernels kept and one past the cut are mapped to the orders, unless every one is
    // asked for: A·v costs a product with A per kernel.
    std::size_t count = pairs->values.size();
    bool complete = pairs->complete;
    if (!keepsEverything(truncation)) {
        const std::size_t wanted = keptCount(pairs->values, trace, truncation) + 1;
        if (wanted < count) {
            count = wanted;
            complete = false;
        }
    }
    // φ_i = A v_i / √λ_i: T φ_i = A (AᴴA) v_i / √λ_i = λ_i φ_i, and ‖φ_i‖ = 1.
    const auto kept = static_cast<std::ptrdiff_t>(count);
    Matrix v = pairs->vectors.leftCols(kept);
    for (std::ptrdiff_t i = 0; i < kept; ++i) {
        v.col(i) /= std::sqrt(pairs->values[static_cast<std::size_t>(i)]);
    }
    Matrix phi(rows, kept);
    const std::ptrdiff_t tiles = (rows + kGramTile - 1) / kGramTile;
    parallelFor(static_cast<std::size_t>(tiles), threads, [&](std::size_t tile) {
        const std::ptrdiff_t r0 = static_cast<std::ptrdiff_t>(tile) * kGramTile;
        const std::ptrdiff_t h = std::min(kGramTile, rows - r0);
        phi.middleRows(r0, h).noalias() = a.middleRows(r0, h) * v;
    });
    KernelSet out;
    out.orders = amplitudes.orders;
    out.totalEnergy = trace;
    out.smallestEigenvalue = pairs->smallest;
    out.complete = complete;
    out.weights.assign(pairs->values.begin(), pairs->values.begin() + kept);
    out.kernels.resize(count * static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < count; ++i) {
        writeFixedPhase(phi.col(static_cast<std::ptrdiff_t>(i)),
                        out.kernels.data() + i * static_cast<std::size_t>(rows));
    }
    if (complete) {
        return truncateKernels(out, truncation);
    }
    return out;
}

KernelSet truncateKernels(const KernelSet& all, const Truncation& truncation) {
    if (!(truncation.energy > 0.0) || truncation.energy > 1.0) {
        throw std::invalid_argument("the energy fraction must lie in (0, 1]");
    }
    const std::size_t count = keptCount(all.weights, all.totalEnergy, truncation);
    KernelSet kept;
    kept.complete = all.complete && count == all.count();
    kept.orders = all.orders;
    kept.totalEnergy = all.totalEnergy;
    kept.smallestEigenvalue = all.smallestEigenvalue;
    kept.weights.assign(all.weights.begin(),
                        all.weights.begin() + static_cast<std::ptrdiff_t>(count));
    kept.kernels.assign(all.kernels.begin(), all.kernels.begin() + static_cast<std::ptrdiff_t>(
                                                                       count * all.orders.size()));
    return kept;
}

bool servesTruncation(const KernelSet& set, const Truncation& truncation) {
    return set.complete || keptCount(set.weights, set.totalEnergy, truncation) < set.count();
}

bool cutSplitsEqualWeights(const KernelSet& all, std::size_t count) {
    if (count == 0 || count >= all.count()) {
        return false;
    }
    return all.weights[count] >= (1.0 - kEqualWeightTolerance) * all.weights[count - 1];
}

}  // namespace aerial::hopkins
