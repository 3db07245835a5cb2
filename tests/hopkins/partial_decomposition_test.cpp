// The partial decomposition of a TCC against the whole one: the same kept count by the energy and
// count rules, the same weights, the same truncated TCC (so the same image for every mask), the
// same bits for any thread count, and a set the cache stores and gives back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_cache.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

struct Case {
    std::string name;
    testing::Optics optics;
    double period;
    hopkins::Truncation truncation;
};

std::vector<Case> cases() {
    testing::Optics annular;
    annular.sigmaIn = 0.5;
    annular.sigmaOut = 0.8;
    annular.defocus = 40.0;
    testing::Optics coma;
    coma.sigmaOut = 0.7;
    coma.coma = 0.04;
    testing::Optics vector = annular;
    vector.na = 1.2;
    vector.index = 1.44;
    vector.components = 3;
    vector.rings = 4;
    return {
        {"annular, energy 0.9", annular, 1300.0, {0.9, 0, 1e-12}},
        {"annular, energy 0.95", annular, 1300.0, {0.95, 0, 1e-12}},
        {"annular, energy 0.97", annular, 1300.0, {0.97, 0, 1e-12}},
        {"coma, 12 kernels", coma, 1200.0, {1.0, 12, 1e-12}},
        {"coma, energy 0.99 at most 20", coma, 1200.0, {0.99, 20, 1e-12}},
        {"vector immersion, energy 0.85", vector, 1000.0, {0.85, 0, 1e-12}},
    };
}

// Σ_{i<count} λ_i φ_i φ_iᴴ: what the kept kernels image, for every mask at once.
std::vector<Complex> truncatedTcc(const hopkins::KernelSet& k, std::size_t count) {
    const std::size_t n = k.orders.size();
    std::vector<Complex> t(n * n);
    for (std::size_t i = 0; i < count; ++i) {
        const Complex* phi = k.kernel(i);
        for (std::size_t b = 0; b < n; ++b) {
            for (std::size_t a = 0; a < n; ++a) {
                t[a + b * n] += k.weights[i] * phi[a] * std::conj(phi[b]);
            }
        }
    }
    return t;
}

// Whether some strip of 64 neighbouring orders (the solver's row tiles) couples to none of the
// first or last orders: then the solver's products skip columns of the TCC, and a fault in which
// ones would show as a disagreement below.
bool someRowTileSkipsColumns(const hopkins::Tcc& tcc) {
    const std::size_t n = tcc.orders.size();
    for (std::size_t row = 0; row < n; row += 64) {
        const std::size_t rows = std::min<std::size_t>(64, n - row);
        for (std::size_t column : {std::size_t{0}, n - 1}) {
            bool zero = true;
            for (std::size_t r = row; r < row + rows; ++r) {
                zero = zero && tcc.matrix[r + column * n] == Complex(0.0, 0.0);
            }
            if (zero) {
                return true;
            }
        }
    }
    return false;
}

TEST(PartialDecompositionTest, EqualsTheWholeDecompositionTruncated) {
    bool skipped = false;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const hopkins::Tcc tcc =
            hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 2);
        skipped = skipped || someRowTileSkipsColumns(tcc);
        const hopkins::KernelSet full = hopkins::decomposeTccFull(tcc, {});
        const hopkins::KernelSet expected = hopkins::truncateKernels(full, c.truncation);
        ASSERT_FALSE(hopkins::cutSplitsEqualWeights(full, expected.count()))
            << "choose a cut between groups";
        const hopkins::KernelSet partial = hopkins::decomposeTccPartial(tcc, c.truncation, 3);
        const hopkins::KernelSet kept = hopkins::truncateKernels(partial, c.truncation);
        ASSERT_EQ(kept.count(), expected.count()) << tcc.orders.size() << " orders";
        ASSERT_GT(partial.count(), kept.count());  // one at least past the cut
        EXPECT_LT(partial.count(), tcc.orders.size() / 2);
        EXPECT_EQ(partial.totalEnergy, full.totalEnergy);
        for (std::size_t i = 0; i < partial.count(); ++i) {
            EXPECT_NEAR(partial.weights[i], full.weights[i], 1e-10 * full.weights[i]) << i;
        }
        // Clear field 1: the truncated TCCs, hence every mask's image, agree to 1e-10 of it.
        const std::vector<Complex> a = truncatedTcc(full, expected.count());
        const std::vector<Complex> b = truncatedTcc(partial, kept.count());
        double worst = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            worst = std::max(worst, std::abs(a[i] - b[i]));
        }
        EXPECT_LE(worst, 1e-10);
        // A kernel of a weight of its own is the same vector, its phase fixed the same way.
        for (std::size_t i = 0; i < kept.count(); ++i) {
            const bool alone = (i == 0 || full.weights[i] < (1 - 1e-6) * full.weights[i - 1]) &&
                               full.weights[i + 1] < (1 - 1e-6) * full.weights[i];
            if (!alone) {
                continue;
            }
            double diff = 0.0;
            for (std::size_t o = 0; o < full.orders.size(); ++o) {
                diff = std::max(diff, std::abs(full.kernel(i)[o] - partial.kernel(i)[o]));
            }
            EXPECT_LE(diff, 1e-7) << "kernel " << i;
        }
    }
    EXPECT_TRUE(skipped) << "no case exercises the products over part of a row";
}

TEST(PartialDecompositionTest, SameBitsForOneTwoAndFourThreads) {
    const Case c = cases()[0];
    const hopkins::Tcc tcc =
        hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 1);
    const hopkins::KernelSet one = hopkins::decomposeTccPartial(tcc, c.truncation, 1);
    for (int threads : {2, 4}) {
        const hopkins::KernelSet other = hopkins::decomposeTccPartial(tcc, c.truncation, threads);
        ASSERT_LT(one.count(), tcc.orders.size() / 2);  // the partial solver's own result
        EXPECT_EQ(other.weights, one.weights) << threads;
        EXPECT_EQ(other.kernels, one.kernels) << threads;
    }
}

TEST(PartialDecompositionTest, DispatchAndCacheRoundTrip) {
    const Case c = cases()[0];
    const hopkins::Tcc tcc =
        hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 1);
    ASSERT_GT(tcc.orders.size(), 100u);
    // Every kernel asked for, or a small TCC: the whole decomposition, its bits.
    const hopkins::KernelSet whole = hopkins::decomposeTccFull(tcc, {});
    EXPECT_EQ(hopkins::decomposeTcc(tcc, {}, 4).kernels, whole.kernels);
    if (tcc.orders.size() <= hopkins::kPartialAbove) {
        EXPECT_EQ(hopkins::decomposeTcc(tcc, c.truncation, 4).kernels,
                  hopkins::truncateKernels(whole, c.truncation).kernels);
    }
    // The cache holds the partial set as computed: only those kernels, back bit for bit.
    const hopkins::KernelSet partial = hopkins::decomposeTccPartial(tcc, c.truncation, 2);
    const std::string bytes = hopkins::serializeKernels(partial, "energy=0.99\n");
    EXPECT_LT(bytes.size(), 16 * tcc.orders.size() * (partial.count() + 1) + 16384);
    const auto back = hopkins::deserializeKernels(bytes, "energy=0.99\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->weights, partial.weights);
    EXPECT_EQ(back->kernels, partial.kernels);
    EXPECT_EQ(back->totalEnergy, partial.totalEnergy);
}

}  // namespace
}  // namespace aerial
