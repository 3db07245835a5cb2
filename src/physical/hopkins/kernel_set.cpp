#include "physical/hopkins/kernel_set.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace aerial::hopkins {

namespace {

using Matrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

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

KernelSet decomposeTcc(const Tcc& tcc, const Truncation& truncation) {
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
        const auto column = solver.eigenvectors().col(size - 1 - static_cast<std::ptrdiff_t>(i));
        const double largest = column.cwiseAbs().maxCoeff();
        std::ptrdiff_t anchor = 0;
        while (std::abs(column(anchor)) < 0.5 * largest) {
            ++anchor;
        }
        const Complex phase = std::conj(column(anchor)) / std::abs(column(anchor));
        for (std::ptrdiff_t o = 0; o < size; ++o) {
            all.kernels[i * static_cast<std::size_t>(size) + static_cast<std::size_t>(o)] =
                column(o) * phase;
        }
    }
    return truncateKernels(all, truncation);
}

KernelSet truncateKernels(const KernelSet& all, const Truncation& truncation) {
    if (!(truncation.energy > 0.0) || truncation.energy > 1.0) {
        throw std::invalid_argument("the energy fraction must lie in (0, 1]");
    }
    const std::size_t count = keptCount(all.weights, all.totalEnergy, truncation);
    KernelSet kept;
    kept.orders = all.orders;
    kept.totalEnergy = all.totalEnergy;
    kept.smallestEigenvalue = all.smallestEigenvalue;
    kept.weights.assign(all.weights.begin(),
                        all.weights.begin() + static_cast<std::ptrdiff_t>(count));
    kept.kernels.assign(all.kernels.begin(), all.kernels.begin() + static_cast<std::ptrdiff_t>(
                                                                       count * all.orders.size()));
    return kept;
}

bool cutSplitsEqualWeights(const KernelSet& all, std::size_t count) {
    if (count == 0 || count >= all.count()) {
        return false;
    }
    return all.weights[count] >= (1.0 - 1e-9) * all.weights[count - 1];
}

}  // namespace aerial::hopkins
