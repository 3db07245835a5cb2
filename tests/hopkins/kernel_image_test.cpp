// Images from coherent kernels against Abbe's sum written out point by point, and the properties
// the decomposition of a TCC must have whatever the optics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"

namespace aerial {
namespace {

using hopkins::Complex;
using testing::Optics;
using testing::Rect;

struct Case {
    std::string name;
    Optics optics;
    double period;  // square, nm
    ImageGrid grid;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A line, a hole of another phase and an attenuated corner, so no symmetry hides a fault.
const std::vector<Rect> kMask = {{-40.0, 30.0, -200.0, 180.0, {1.0, 0.0}},
                                 {60.0, 110.0, 40.0, 90.0, {-0.5, 0.2}},
                                 {-150.0, -100.0, -150.0, -60.0, {0.3, 0.0}}};
constexpr Complex kBackground{0.06, 0.0};

std::vector<Case> cases() {
    std::vector<Case> out;
    Optics conventional;
    out.push_back({"scalar conventional, period grid",
                   conventional,
                   400.0,
                   {40, 40, -200.0, -200.0, 10.0, 10.0}});
    Optics annular;
    annular.sigmaIn = 0.5;
    annular.sigmaOut = 0.8;
    annular.defocus = 60.0;
    out.push_back(
        {"scalar annular defocused, coarse grid", annular, 400.0, {60, 30, -3.0, 5.0, 4.0, 4.0}});
    Optics coma = conventional;
    coma.coma = 0.05;
    coma.defocus = -40.0;
    out.push_back({"scalar coma, pixel not dividing the period",
                   coma,
                   400.0,
                   {23, 17, -123.0, -77.0, 17.3, 21.1}});
    Optics immersion;
    immersion.na = 1.2;
    immersion.index = 1.44;
    immersion.components = 3;
    immersion.sigmaIn = 0.4;
    immersion.sigmaOut = 0.9;
    immersion.defocus = 50.0;
    immersion.coma = 0.03;
    out.push_back(
        {"x polarised annular immersion", immersion, 360.0, {36, 36, 7.0, -3.0, 10.0, 10.0}});
    Optics te = immersion;
    te.azimuthal = true;
    out.push_back({"TE polarised, folded period grid", te, 360.0, {12, 12, 0.0, 0.0, 30.0, 30.0}});
    return out;
}

class KernelImageTest : public ::testing::TestWithParam<Case> {};

// With every kernel above a relative weight of 1e-12 the kernel image is Abbe's image.
TEST_P(KernelImageTest, AllKernelsGiveTheAbbeImage) {
    const Case& c = GetParam();
    const hopkins::Tcc tcc =
        hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 2);
    const hopkins::KernelSet kernels = hopkins::decomposeTcc(tcc, {});
    const std::vector<double> socs = hopkins::kernelImage(
        kernels, c.grid, testing::maskSpectrum(kMask, kBackground, kernels.orders), 3);
    const std::vector<double> abbe =
        testing::abbeImage(c.optics, kMask, kBackground, c.period, c.period, c.grid);
    ASSERT_EQ(socs.size(), abbe.size());
    EXPECT_LT(testing::maxAbsDifference(socs, abbe), 1e-6 * testing::maxAbs(abbe)) << c.name;
    // The mask has structure: the image is not trivially flat.
    EXPECT_GT(testing::maxAbs(abbe), 0.1);
}

// λ_i ≥ 0 (T is a Gram matrix), descending, and a clear mask images to 1 everywhere.
TEST_P(KernelImageTest, WeightsAreNonNegativeAndAClearFieldIsOne) {
    const Case& c = GetParam();
    const hopkins::Tcc tcc =
        hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 1);
    const hopkins::KernelSet kernels = hopkins::decomposeTcc(tcc, {});
    ASSERT_GT(kernels.count(), 0u);
    EXPECT_GE(kernels.smallestEigenvalue, -1e-12 * kernels.weights.front());
    EXPECT_TRUE(std::is_sorted(kernels.weights.rbegin(), kernels.weights.rend()));
    EXPECT_GT(kernels.weights.back(), 0.0);
    std::vector<Complex> clear(kernels.orders.size(), Complex(0.0, 0.0));
    clear[static_cast<std::size_t>(kernels.orders.indexOf({0, 0}))] = 1.0;
    for (double v : hopkins::kernelImage(kernels, c.grid, clear)) {
        ASSERT_NEAR(v, 1.0, 1e-12);
    }
    EXPECT_NEAR(kernels.energyKept(), 1.0, 1e-12);
}

// 0 ≤ I − I_K ≤ (Σ_{i>K} λ_i) Σ_o |c_o|²: each |E_i|² ≤ Σ|c|² since ‖φ_i‖ = 1.
TEST_P(KernelImageTest, TruncationErrorIsBoundedByTheDroppedWeight) {
    const Case& c = GetParam();
    const hopkins::KernelSet all = hopkins::decomposeTcc(
        hopkins::assembleTcc(testing::illumination(c.optics), c.period, c.period, 1), {});
    const std::vector<Complex> spectrum = testing::maskSpectrum(kMask, kBackground, all.orders);
    double power = 0.0;
    for (const Complex& v : spectrum) {
        power += std::norm(v);
    }
    const std::vector<double> full = hopkins::kernelImage(all, c.grid, spectrum);
    double previous = 1e300;
    for (std::size_t k : {1u, 3u, 8u, 24u}) {
        hopkins::Truncation t;
        t.maxCount = k;
        const hopkins::KernelSet some = hopkins::truncateKernels(all, t);
        ASSERT_EQ(some.count(), std::min<std::size_t>(k, all.count()));
        double dropped = 0.0;
        for (std::size_t i = some.count(); i < all.count(); ++i) {
            dropped += all.weights[i];
        }
        const std::vector<double> part = hopkins::kernelImage(some, c.grid, spectrum);
        double worst = 0.0;
        for (std::size_t i = 0; i < full.size(); ++i) {
            EXPECT_GE(full[i] - part[i], -1e-12) << k;
            worst = std::max(worst, full[i] - part[i]);
        }
        EXPECT_LE(worst, dropped * power + 1e-12) << k;
        EXPECT_LE(worst, previous + 1e-12) << k;
        previous = worst;
    }
}

INSTANTIATE_TEST_SUITE_P(Optics, KernelImageTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "case" + std::to_string(info.index);
                         });

// One on-axis point, scalar, in focus: T(o, o') = 1 for every order inside the pupil, a rank-one
// matrix whose one kernel is the constant 1/√N with weight N.
TEST(TccTest, CoherentOnAxisIlluminationIsRankOne) {
    Optics o;
    o.sigmaOut = 0.0;
    const double period = 900.0;
    const hopkins::Tcc tcc = hopkins::assembleTcc(testing::illumination(o), period, period, 4);
    // Lattice points in the disc |f| ≤ NA/λ, counted here.
    std::size_t inside = 0;
    for (int n = -20; n <= 20; ++n) {
        for (int m = -20; m <= 20; ++m) {
            inside += std::hypot(m / period, n / period) <= o.na / o.wavelength ? 1 : 0;
        }
    }
    ASSERT_EQ(tcc.orders.size(), inside);
    EXPECT_DOUBLE_EQ(tcc.clearField, 1.0);
    const hopkins::KernelSet k = hopkins::decomposeTcc(tcc, {});
    ASSERT_EQ(k.count(), 1u);
    EXPECT_NEAR(k.weights[0], static_cast<double>(inside), 1e-9 * inside);
    for (std::size_t i = 0; i < inside; ++i) {
        EXPECT_NEAR(std::abs(k.kernel(0)[i] - 1.0 / std::sqrt(static_cast<double>(inside))), 0.0,
                    1e-12);
    }
}

// A grating whose first order lies beyond NA(1 + σ)/λ: only the zeroth order is kept and the
// image is flat at |c_0|².
TEST(TccTest, GratingBeyondTheIncoherentCutOffImagesFlat) {
    Optics o;
    o.sigmaOut = 0.7;
    const double pitch = 0.98 * o.wavelength / (o.na * 1.7);
    const hopkins::Tcc tcc = hopkins::assembleTcc(testing::illumination(o), pitch, 1e-3, 1);
    ASSERT_EQ(tcc.orders.size(), 1u);
    EXPECT_EQ(tcc.orders.orders[0], (hopkins::DiffractionOrder{0, 0}));
}

// The TCC and the image are the same bits for any thread count.
TEST(TccTest, ThreadCountDoesNotChangeTheResult) {
    Optics o;
    o.components = 3;
    o.azimuthal = true;
    o.sigmaIn = 0.3;
    o.sigmaOut = 0.9;
    o.rings = 12;  // more terms than one block of the sum
    const ImageGrid grid{48, 48, -5.0, 3.0, {10.0, 10.0}};
    std::vector<Complex> firstTcc;
    std::vector<double> firstImage;
    for (int threads : {1, 3, 8}) {
        const hopkins::Tcc tcc =
            hopkins::assembleTcc(testing::illumination(o), 480.0, 480.0, threads);
        const hopkins::KernelSet k = hopkins::decomposeTcc(tcc, {});
        const std::vector<double> image = hopkins::kernelImage(
            k, grid, testing::maskSpectrum(kMask, kBackground, k.orders), threads);
        if (firstTcc.empty()) {
            firstTcc = tcc.matrix;
            firstImage = image;
            ASSERT_GT(testing::sourcePoints(o).size(), 256u);
            continue;
        }
        EXPECT_EQ(tcc.matrix, firstTcc) << threads;
        EXPECT_EQ(image, firstImage) << threads;
    }
}

// Kept by energy: the fewest leading kernels whose weights reach the fraction.
TEST(TccTest, EnergyTruncationKeepsTheFewestKernelsReachingTheFraction) {
    Optics o;
    o.sigmaOut = 0.8;
    const hopkins::KernelSet all =
        hopkins::decomposeTcc(hopkins::assembleTcc(testing::illumination(o), 500.0, 500.0, 2), {});
    for (double energy : {0.5, 0.9, 0.99, 0.999}) {
        hopkins::Truncation t;
        t.energy = energy;
        const hopkins::KernelSet kept = hopkins::truncateKernels(all, t);
        ASSERT_GT(kept.count(), 0u);
        EXPECT_GE(kept.energyKept(), energy) << energy;
        const double withoutLast = kept.energyKept() - kept.weights.back() / kept.totalEnergy;
        EXPECT_LT(withoutLast, energy) << energy;
    }
}

TEST(TccTest, RejectsBadInput) {
    Optics o;
    hopkins::Illumination ill = testing::illumination(o);
    EXPECT_THROW(hopkins::assembleTcc(ill, 0.0, 100.0, 1), std::invalid_argument);
    EXPECT_THROW(hopkins::assembleTcc(ill, 100.0, -1.0, 1), std::invalid_argument);
    EXPECT_THROW(hopkins::assembleTcc(ill, 1e9, 1e9, 1), std::invalid_argument);
    hopkins::Illumination empty = ill;
    empty.terms.clear();
    EXPECT_THROW(hopkins::assembleTcc(empty, 100.0, 100.0, 1), std::invalid_argument);
    // Every source point outside the pupil: the clear field is dark.
    hopkins::Illumination dark = ill;
    for (auto& t : dark.terms) {
        t.fx += 2.0 * testing::cutoff(o);
    }
    EXPECT_THROW(hopkins::assembleTcc(dark, 400.0, 400.0, 1), std::invalid_argument);
    const hopkins::KernelSet k =
        hopkins::decomposeTcc(hopkins::assembleTcc(ill, 300.0, 300.0, 1), {});
    hopkins::Truncation bad;
    bad.energy = 0.0;
    EXPECT_THROW(hopkins::truncateKernels(k, bad), std::invalid_argument);
    EXPECT_THROW(hopkins::KernelImager(k, {0, 10, 0.0, 0.0, 1.0, 1.0}), std::invalid_argument);
}

}  // namespace
}  // namespace aerial
