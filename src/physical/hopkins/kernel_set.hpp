// The TCC as a sum of coherent systems (SOCS): T = Σ_i λ_i φ_i φ_iᴴ with λ_1 ≥ λ_2 ≥ … ≥ 0 the
// eigenvalues of the Hermitian positive semi-definite T and φ_i its orthonormal eigenvectors
// over the orders. The image of a mask with order amplitudes c is then
//
//   I(x) = Σ_i λ_i |E_i(x)|²,   E_i(x) = Σ_o c_o φ_i(o) e^{+2πi f_o·x},
//
// one coherent image per kernel. Σ_i λ_i = trace T is the total energy; a truncated set keeps the
// fraction Σ_{i≤K} λ_i / trace T.
#pragma once

#include <cstddef>
#include <vector>

#include "physical/hopkins/tcc.hpp"

namespace aerial::hopkins {

struct KernelSet {
    OrderSet orders;
    std::vector<double> weights;      // λ_i, descending, all > 0
    std::vector<Complex> kernels;     // φ_i(orders[o]) at kernels[i·orders.size() + o]
    double totalEnergy = 0.0;         // trace of the TCC, Σ of every eigenvalue
    double smallestEigenvalue = 0.0;  // of the whole TCC: ≥ 0 up to rounding, kept as a check

    std::size_t count() const { return weights.size(); }
    const Complex* kernel(std::size_t i) const { return kernels.data() + i * orders.size(); }
    // Σ of the kept weights over the total energy.
    double energyKept() const;
};

// Which kernels to keep: the leading ones until `energy` of the trace is reached, at most
// `maxCount` of them (0: no limit), never one whose weight is below minRelativeWeight · λ_1.
struct Truncation {
    double energy = 1.0;
    std::size_t maxCount = 0;
    double minRelativeWeight = 1e-12;
};

// Eigen-decomposes the TCC (Eigen's self-adjoint solver: Householder tridiagonalisation and
// implicit QL) and keeps the kernels `truncation` asks for. Each eigenvector's phase is fixed so
// its first component of at least half the largest magnitude is real and positive.
KernelSet decomposeTcc(const Tcc& tcc, const Truncation& truncation);

// The leading kernels of `all` that `truncation` keeps.
KernelSet truncateKernels(const KernelSet& all, const Truncation& truncation);

// True when the first `count` kernels of `all` end inside a group of equal weights (to 1e-9):
// the optics' symmetry makes such a group's kernels any orthonormal basis of their span, so a cut
// inside it keeps an arbitrary part of the group and the image loses that symmetry.
bool cutSplitsEqualWeights(const KernelSet& all, std::size_t count);

}  // namespace aerial::hopkins
