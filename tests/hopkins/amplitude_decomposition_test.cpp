// Kernels from the TCC's amplitude matrix A (T = A·Aᴴ, T never formed) against the TCC's own
// decomposition: A factors the assembled TCC; the same kept count, weights, total energy and
// truncated TCC (so the same image for every mask); orthonormal eigenvectors of T; the same bits
// for any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

// Each named case pairs an optical setup with a square period and a truncation, and the tests run
// the amplitude route on such cases. The first two tests assemble the TCC as the reference: one
// multiplies the amplitude matrix back into it, the other compares weights, truncated sums and
// eigenvectors. A third repeats the amplitude route with other thread counts and demands exact
// equality. The last feeds in unusable input and expects std::invalid_argument.
struct Case {
    std::string name;
    testing::Optics optics;
    double period;
    hopkins::Truncation truncation;
};

// Tests pick cases by position (0, 2, 4 and 5), so a new case belongs at the end; one inserted
// earlier shifts which optics those tests run.
std::vector<Case> cases() {
    testing::Optics annular;
    annular.sigmaIn = 0.5;
    annular.sigmaOut = 0.8;
    annular.defocus = 40.0;
    annular.rings = 3;
    testing::Optics coma;
    coma.sigmaOut = 0.7;
    coma.coma = 0.04;
    coma.rings = 3;
    // Starts from the annular source, so its sigmas and defocus carry over; only the fields set
    // below differ.
    testing::Optics vector = annular;
    vector.na = 1.2;
    vector.index = 1.44;
    vector.components = 3;
    vector.rings = 2;
    testing::Optics fine = annular;  // more source columns than kPartialAbove: G decomposed partially
    fine.rings = 6;
    return {
        {"annular, energy 0.95", annular, 1300.0, {0.95, 0, 1e-12}},
        {"annular, every kernel", annular, 1300.0, {}},
        {"coma, 12 kernels", coma, 1200.0, {1.0, 12, 1e-12}},
        {"coma, energy 0.99 at most 20", coma, 1200.0, {0.99, 20, 1e-12}},
        {"vector immersion, energy 0.9", vector, 1000.0, {0.9, 0, 1e-12}},
        {"finely sampled annulus, energy 0.97", fine, 1300.0, {0.97, 0, 1e-12}},
    };
}

// Σ_{i<count} λ_i φ_i φ_iᴴ: what the kept kernels image, for every mask at once.
std::vector<Complex> truncatedTcc(const hopkins::KernelSet& k, std::size_t count) {
    const std::size_t n = k.orders.size();
    // The n·n entries start at zero, which the accumulation below relies on.
    std::vector<Complex> t(n * n);
    // count must not exceed the kernels held in k, since nothing here checks it.
    for (std::size_t i = 0; i < count; ++i) {
        const Complex* phi = k.kernel(i);
        for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t a = 0; a < n; ++a) {
                // Column-major, row a and column b, as the tests also index the TCC: with n = 2,
                // entry (1, 0) is t[1] and entry (0, 1) is t[2].
                t[a + b * n] += k.weights[i] * phi[a] * std::conj(phi[b]);
            }
        }
    }
    return t;
}

TEST(AmplitudeDecompositionTest, TheAmplitudeMatrixFactorsTheTcc) {
    for (const Case& c : {cases()[0], cases()[2], cases()[4]}) {
        SCOPED_TRACE(c.name);
        const hopkins::Illumination ill = testing::illumination(c.optics);
        const hopkins::Tcc tcc = hopkins::assembleTcc(ill, c.period, c.period, 2);
        const hopkins::AmplitudeMatrix a = hopkins::amplitudeMatrix(ill, c.period, c.period, 2);
        // Fatal, because the entries are compared by index further down and that means something
        // only if both sides list the same orders in the same sequence.
        ASSERT_EQ(a.orders.orders, tcc.orders.orders);
        EXPECT_EQ(a.orders.maxM, tcc.orders.maxM);
        EXPECT_EQ(a.orders.maxN, tcc.orders.maxN);
        EXPECT_NEAR(a.clearField, tcc.clearField, 1e-12 * tcc.clearField);
        // An upper bound, not an equality: there can be at most one column per source term and
        // component.
        EXPECT_LE(a.columns, ill.terms.size() * static_cast<std::size_t>(ill.componentCount));
        EXPECT_GE(hopkins::candidateOrderCount(ill, c.period, c.period), tcc.orders.size());
        const std::size_t n = a.orders.size();
        // Guards the indexing i + k * n below against running past the values.
        ASSERT_EQ(a.values.size(), n * a.columns);
        double worst = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                Complex sum(0.0, 0.0);
                for (std::size_t k = 0; k < a.columns; ++k) {
                    // Entry (i, j) of A·Aᴴ is the sum over columns k of A(i, k) times the
                    // conjugate of A(j, k); conjugating the other factor would give the transpose.
                    sum += a.values[i + k * n] * std::conj(a.values[j + k * n]);
                }
                worst = std::max(worst, std::abs(sum - tcc.matrix[i + j * n]));
            }
        }
        EXPECT_LE(worst, 1e-13);  // T(00, 00) = 1
    }
}

TEST(AmplitudeDecompositionTest, KernelsAgreeWithTheTccDecomposition) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const hopkins::Illumination ill = testing::illumination(c.optics);
        const hopkins::Tcc tcc = hopkins::assembleTcc(ill, c.period, c.period, 2);
        // Decomposed without the case's truncation, so that total energy and the weights past the
        // cut remain available as references.
        const hopkins::KernelSet full = hopkins::decomposeTccFull(tcc, {});
        const hopkins::KernelSet expected = hopkins::truncateKernels(full, c.truncation);
        const hopkins::AmplitudeMatrix a = hopkins::amplitudeMatrix(ill, c.period, c.period, 2);
        const hopkins::KernelSet got = hopkins::decomposeAmplitudes(a, c.truncation, 3);
        // got may hold more kernels than the truncation keeps, so it is cut again by the same rule
        // as the reference before the counts are compared.
        const hopkins::KernelSet kept = hopkins::truncateKernels(got, c.truncation);
        if (c.name == "finely sampled annulus, energy 0.97") {
            // Keeps this case on the partial path: if the sampling or the threshold changes so
            // that it no longer applies, the test fails instead of quietly covering less. The name
            // compared above must match the one in cases().
            ASSERT_GT(a.columns, hopkins::kPartialAbove);
        }
        ASSERT_EQ(kept.count(), expected.count()) << tcc.orders.size() << " orders";
        EXPECT_NEAR(got.totalEnergy, full.totalEnergy, 1e-12 * full.totalEnergy);
        EXPECT_TRUE(hopkins::servesTruncation(got, c.truncation));
        // Both limits must be off for a complete set; the 12-kernel case has energy 1.0 but still
        // takes the other branch because of its maxCount.
        if (c.truncation.energy >= 1.0 && c.truncation.maxCount == 0) {
            EXPECT_TRUE(got.complete);
        } else {
            EXPECT_FALSE(got.complete);
            EXPECT_GT(got.count(), kept.count());  // one past the cut, for the equal-weight check
        }
        // The two sets can differ in length, so only the shared leading weights are compared, with
        // a tolerance scaled by the first weight.
        for (std::size_t i = 0; i < std::min(got.count(), full.count()); ++i) {
            EXPECT_NEAR(got.weights[i], full.weights[i], 1e-9 * full.weights[0]) << i;
        }
        // Clear field 1: every mask's image by the kept kernels agrees to 1e-9 of it.
        const std::vector<Complex> x = truncatedTcc(full, expected.count());
        const std::vector<Complex> y = truncatedTcc(got, kept.count());
        double worst = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            worst = std::max(worst, std::abs(x[i] - y[i]));
        }
        EXPECT_LE(worst, 1e-9);
        // Each kept kernel is a unit eigenvector of T, orthogonal to the others.
        const std::size_t n = tcc.orders.size();
        for (std::size_t i = 0; i < kept.count(); ++i) {
            const Complex* phi = got.kernel(i);
            double residual = 0.0;
            for (std::size_t r = 0; r < n; ++r) {
                Complex tphi(0.0, 0.0);
                for (std::size_t o = 0; o < n; ++o) {
                    tphi += tcc.matrix[r + o * n] * phi[o];
                }
                // Largest component of Tφ − λφ, using the TCC assembled independently of the
                // amplitude matrix.
                residual = std::max(residual, std::abs(tphi - got.weights[i] * phi[r]));
            }
            EXPECT_LE(residual, 1e-9 * full.weights[0]) << "kernel " << i;
            // Stopping at j = i visits each pair once and includes the norm: for i = 2 the dot
            // products with 0 and 1 must vanish and the one with itself must be 1.
            for (std::size_t j = 0; j <= i; ++j) {
                Complex dot(0.0, 0.0);
                for (std::size_t o = 0; o < n; ++o) {
                    dot += std::conj(got.kernel(j)[o]) * phi[o];
                }
                EXPECT_NEAR(std::abs(dot - Complex(i == j ? 1.0 : 0.0, 0.0)), 0.0, 1e-10)
                    << i << ", " << j;
            }
        }
    }
}

TEST(AmplitudeDecompositionTest, SameBitsForAnyThreadCount) {
    // The second case is the one asserted above to exceed kPartialAbove, so the partial
    // decomposition is covered too.
    for (const Case& c : {cases()[0], cases()[5]}) {
        SCOPED_TRACE(c.name);
        const hopkins::Illumination ill = testing::illumination(c.optics);
        const hopkins::AmplitudeMatrix a = hopkins::amplitudeMatrix(ill, c.period, c.period, 1);
        const hopkins::KernelSet one = hopkins::decomposeAmplitudes(a, c.truncation, 1);
        for (int threads : {2, 5}) {
            const hopkins::AmplitudeMatrix b =
                hopkins::amplitudeMatrix(ill, c.period, c.period, threads);
            // Exact comparison with no tolerance, so even a changed summation order that alters
            // rounding would fail.
            EXPECT_EQ(b.values, a.values) << threads;
            // Takes b rather than a, so both stages have run with this thread count.
            const hopkins::KernelSet other = hopkins::decomposeAmplitudes(b, c.truncation, threads);
            EXPECT_EQ(other.weights, one.weights) << threads;
            EXPECT_EQ(other.kernels, one.kernels) << threads;
        }
    }
}

TEST(AmplitudeDecompositionTest, RefusesWhatTheTccRefuses) {
    testing::Optics o;
    const hopkins::Illumination ill = testing::illumination(o);
    EXPECT_THROW(hopkins::amplitudeMatrix(ill, 0.0, 100.0, 1), std::invalid_argument);
    // Orders lie 1/period apart, so so large a period crowds an enormous number of them into the
    // pupil.
    EXPECT_THROW(hopkins::amplitudeMatrix(ill, 1e9, 1e9, 1), std::invalid_argument);
    // A copy, since the unshifted source is needed again below.
    hopkins::Illumination dark = ill;
    for (hopkins::IlluminationTerm& t : dark.terms) {
        t.fx += 10.0 * testing::cutoff(o);  // every point far outside the pupil
    }
    EXPECT_THROW(hopkins::amplitudeMatrix(dark, 400.0, 400.0, 1), std::invalid_argument);
    hopkins::AmplitudeMatrix empty;
    EXPECT_THROW(hopkins::decomposeAmplitudes(empty, {}, 1), std::invalid_argument);
    const hopkins::AmplitudeMatrix a = hopkins::amplitudeMatrix(ill, 300.0, 300.0, 1);
    // The matrix is a valid one, so the exception can come only from the zero energy target.
    EXPECT_THROW(hopkins::decomposeAmplitudes(a, {0.0, 0, 1e-12}, 1), std::invalid_argument);
}

}  // namespace
}  // namespace aerial
