#include "physical/hopkins/kernel_set.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"

namespace aerial::hopkins {

namespace {

using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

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
    const Eigen::SelfAdjointEigenSolver<Matrix> solver(matrix, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) {
        throw std::runtime_error("the TCC's eigen-decomposition did not converge");
    }
    // Eigen orders the eigenvalues ascending; kernels run descending.
    KernelSet all;
    all.orders = tcc.orders;
    all.totalEnergy = matrix.diagonal().real().sum();
    all.smallestEigenvalue = solver.eigenvalues()(0);
    std::vector<double> descending(static_cast<std::size_t>(size));
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        descending[static_cast<std::size_t>(i)] = solver.eigenvalues()(size - 1 - i);
    }
    Truncation everything;
    everything.minRelativeWeight = truncation.minRelativeWeight;
    const std::size_t count = keptCount(descending, all.totalEnergy, everything);
    all.weights.assign(descending.begin(), descending.begin() + static_cast<std::ptrdiff_t>(count));
    all.kernels.resize(count * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < count; ++i) {
        writeFixedPhase(solver.eigenvectors().col(size - 1 - static_cast<std::ptrdiff_t>(i)),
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

Matrix orthonormalised(const Matrix& block) {
    const Eigen::HouseholderQR<Matrix> qr(block);
    return qr.householderQ() * Matrix::Identity(block.rows(), block.cols());
}

// Rows per part of T·Q: fixed, so the partition (and each part's bits) is the same for any
// thread count.
constexpr std::ptrdiff_t kRowsPerPart = 64;

// A block above 1/4 of the orders costs more than the whole decomposition (2321 orders, 331
// kernels: 189 s against 35 s on one thread).
constexpr std::ptrdiff_t kBlockFraction = 4;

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
    ThreadPool pool(std::max(threads, 1));
    const int parts = static_cast<int>((size + kRowsPerPart - 1) / kRowsPerPart);
    auto product = [&](const Matrix& q, Matrix& out) {
        out.resize(size, q.cols());
        pool.forEach(parts, [&](int part, int) {
            const std::ptrdiff_t row = part * kRowsPerPart;
            const std::ptrdiff_t rows = std::min(kRowsPerPart, size - row);
            out.middleRows(row, rows).noalias() = matrix.middleRows(row, rows) * q;
        });
    };
    auto margin = [](std::ptrdiff_t wanted) { return std::max<std::ptrdiff_t>(16, wanted); };
    std::ptrdiff_t wanted = truncation.maxCount != 0
                                ? static_cast<std::ptrdiff_t>(truncation.maxCount)
                                : std::ptrdiff_t{32};
    Matrix q(size, std::min(size, wanted + margin(wanted)));
    fillRandom(q, 0, 1);
    q = orthonormalised(q);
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
        Matrix projected = q.adjoint() * tq;
        projected = (0.5 * (projected + projected.adjoint())).eval();
        const Eigen::SelfAdjointEigenSolver<Matrix> small(projected);
        if (small.info() != Eigen::Success) {
            break;
        }
        const std::ptrdiff_t p = q.cols();
        const Matrix w = small.eigenvectors().rowwise().reverse();  // descending Ritz values
        theta = small.eigenvalues().reverse();
        ritz = q * w;
        tRitz = tq * w;
        const std::vector<double> values(theta.data(), theta.data() + p);
        count = keptCount(values, trace, truncation);
        const auto counted = static_cast<std::ptrdiff_t>(count);
        // A fresh block's Ritz values are poor; judge its size after a few products.
        if (counted + margin(wanted) / 2 > p && iteration >= grownAt + 3) {
            grownAt = iteration;
            // The rule wants more than the block holds: grow it, keeping what it found.
            wanted = std::max(2 * wanted, counted + 1);
            Matrix grown(size, std::min(size, wanted + margin(wanted)));
            grown.leftCols(p) = tRitz;
            fillRandom(grown, p, static_cast<std::uint64_t>(iteration) + 2);
            q = orthonormalised(grown);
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
        q = orthonormalised(tRitz);
    }
    if (!converged) {
        return decomposeTccFull(tcc, truncation);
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
    KernelSet out;
    out.orders = tcc.orders;
    out.totalEnergy = trace;
    out.weights.resize(keep);
    out.kernels.resize(keep * static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < keep; ++i) {
        const auto column = ritz.col(static_cast<std::ptrdiff_t>(i));
        out.weights[i] = theta(static_cast<std::ptrdiff_t>(i));
        writeFixedPhase(column, out.kernels.data() + i * static_cast<std::size_t>(size));
    }
    out.smallestEigenvalue = out.weights.back();
    out.complete = false;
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
