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
    // Every kernel above the weight floor is here (the whole decomposition); false for a
    // partial one, which holds the kernels one truncation kept and a few after them.
    bool complete = true;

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

// Eigen-decomposes the TCC and keeps the kernels `truncation` asks for. Each eigenvector's phase
// is fixed so its first component of at least half the largest magnitude is real and positive.
// Up to kPartialAbove orders (or when every kernel is asked for) the whole TCC is decomposed
// (decomposeTccFull); above, only the leading kernels are computed (decomposeTccPartial), the
// TCC's products on `threads` threads with the same bits for any count.
inline constexpr std::size_t kPartialAbove = 400;
KernelSet decomposeTcc(const Tcc& tcc, const Truncation& truncation, int threads = 1);

// Eigen's self-adjoint solver (Householder tridiagonalisation and implicit QL) on the whole TCC,
// one thread; smallestEigenvalue is the TCC's own.
KernelSet decomposeTccFull(const Tcc& tcc, const Truncation& truncation);

// Block subspace iteration with Rayleigh-Ritz on the complex Hermitian TCC: a block of the
// wanted count plus a margin is filtered by a Chebyshev polynomial of T (damping the eigenvalues
// below the block's smallest Ritz value), orthonormalised and projected until every Ritz
// pair kept has a residual ‖Tφ − λφ‖ below 1e-11 λ_1; the block grows until the energy rule is
// met inside it. A block method finds every member of a group of equal weights (single-vector
// Lanczos, as in Spectra 1.0's real solvers, sees one vector per eigenspace). The product T·Q
// runs over fixed blocks of rows, so the bits do not depend on `threads`. The set holds the kept
// kernels and the converged ones after them (at least one, so cutSplitsEqualWeights can look
// past the cut); smallestEigenvalue is the smallest computed. Falls back to decomposeTccFull if
// the iteration does not converge.
KernelSet decomposeTccPartial(const Tcc& tcc, const Truncation& truncation, int threads);

// The kernels of T = A·Aᴴ from its amplitude matrix A (N orders × M columns), T never formed:
// the eigenpairs (λ, v) of the Gram matrix G = AᴴA (M × M) give T's, φ = A v / √λ with the same
// λ, and trace T = trace G = ‖A‖²_F. G costs N·M² products against T's N²·M, and is the smaller
// matrix to decompose when M < N. Above kPartialAbove columns G is decomposed partially as
// decomposeTccPartial does, else whole; only the kernels kept and one past the cut are mapped
// (complete = false) unless every kernel is asked for. Products run in fixed tiles: the same
// bits for any `threads`.
KernelSet decomposeAmplitudes(const AmplitudeMatrix& amplitudes, const Truncation& truncation,
                              int threads);

// The leading kernels of `all` that `truncation` keeps.
KernelSet truncateKernels(const KernelSet& all, const Truncation& truncation);

// True when `set` holds what `truncation` keeps and one kernel past it, or is complete: a cached
// set then serves the truncation as well as a new decomposition would.
bool servesTruncation(const KernelSet& set, const Truncation& truncation);

// Relative difference under which two neighbouring kernel weights count as one group. Not
// 1e-9: a source refined for a mask that lacks the source's 90-degree symmetry (vertical lines)
// keeps its pairs only nearly equal (27.4079 and 27.4043 for examples/line-end/lines.toml,
// 1.3e-4 apart), and the kernels of so close a pair are still nearly any basis of their span.
inline constexpr double kEqualWeightTolerance = 1e-3;

// True when the first `count` kernels of `all` end inside a group of weights equal within
// kEqualWeightTolerance: the optics' symmetry makes such a group's kernels (nearly) any
// orthonormal basis of their span, so a cut inside it keeps an arbitrary part of the group and
// the image loses that symmetry.
bool cutSplitsEqualWeights(const KernelSet& all, std::size_t count);

}  // namespace aerial::hopkins
