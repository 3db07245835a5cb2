// The inverse-lithography loss against central differences, a target whose optimum is known, and
// the same mask on any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "hopkins/analytic_optics.hpp"
#include "physical/hopkins/kernel_set.hpp"
#include "physical/hopkins/tcc.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/resist/contest_metrics.hpp"
#include "study/ilt/inverse_lithography.hpp"

namespace aerial {
namespace {

// Kernels of real optics (annular, NA 0.93, 193 nm) for a square period; the clear field is 1.
hopkins::KernelSet kernelsFor(double period, double defocus) {
    testing::Optics optics;
    optics.sigmaIn = 0.5;
    optics.sigmaOut = 0.8;
    optics.defocus = defocus;
    const hopkins::Tcc tcc = hopkins::assembleTcc(testing::illumination(optics), period, period, 1);
    return hopkins::decomposeTcc(tcc, hopkins::Truncation{0.999, 12, 1e-12});
}

// Vertical lines of `width` nm centred in a period of n pixels of `pixel` nm.
std::vector<double> lines(int n, double pixel, double width) {
    std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const double cx = (x + 0.5) * pixel - 0.5 * n * pixel;
            t[static_cast<std::size_t>(y) * n + x] = std::abs(cx) < 0.5 * width ? 1.0 : 0.0;
        }
    }
    return t;
}

// Pixels where the binarised print at the nominal corner differs from the target.
int printErrors(const ilt::PixelImager& imager, const std::vector<double>& mask,
                const std::vector<double>& target, const ilt::SigmoidResist& resist) {
    const std::vector<double> i = imager.image(ilt::binarised(mask), 1.0, nullptr).intensity;
    int errors = 0;
    for (std::size_t p = 0; p < i.size(); ++p) {
        errors += ((i[p] >= resist.threshold) != (target[p] >= 0.5)) ? 1 : 0;
    }
    return errors;
}

// The contest's EPE checkpoints of the target that the binarised mask's nominal print violates.
long checkpointViolations(const ilt::PixelImager& imager, const std::vector<double>& mask,
                          const std::vector<double>& target, const ilt::SigmoidResist& resist) {
    const std::vector<double> i = imager.image(ilt::binarised(mask), 1.0, nullptr).intensity;
    std::vector<unsigned char> printed(i.size());
    std::vector<unsigned char> t(i.size());
    for (std::size_t p = 0; p < i.size(); ++p) {
        printed[p] = i[p] >= resist.threshold ? 1 : 0;
        t[p] = target[p] >= 0.5 ? 1 : 0;
    }
    return static_cast<long>(resist::epeViolations(t, printed, imager.nx()));
}

TEST(InverseLithography, GradientEqualsCentralDifferences) {
    const int n = 16;
    const hopkins::KernelSet focus = kernelsFor(n * 16.0, 0.0);
    const hopkins::KernelSet defocus = kernelsFor(n * 16.0, 80.0);
    const ilt::PixelImager nominal(focus, n, n);
    const ilt::PixelImager defocused(defocus, n, n);
    const std::vector<ilt::Corner> corners = {
        {"nominal", &nominal, 1.0}, {"max", &nominal, 1.02}, {"min", &defocused, 0.98}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-0.6, 0.6);
    std::vector<double> p(static_cast<std::size_t>(n) * n);
    for (double& v : p) {
        v = u(rng);
    }
    // Lines with a notch, so the edge-placement map has checkpoints on both kinds of edge.
    std::vector<double> target = lines(n, 16.0, 96.0);
    target[3 * n + 6] = 0.0;
    const std::vector<double> edgePixels = ilt::edgeMap(target, n, n, 2);
    const auto edgeCount = std::count(edgePixels.begin(), edgePixels.end(), 1.0);
    ASSERT_GT(edgeCount, 0);
    ASSERT_LT(edgeCount, n * n / 2);
    const std::vector<double> probes = ilt::probeMap(target, n, n, 2);
    ASSERT_GT(std::count(probes.begin(), probes.end(), 1.0), 0);
    ASSERT_GT(std::count(probes.begin(), probes.end(), -1.0), 0);
    struct Weights {
        double variation, tv, binary, steepness, edge, feature, band, probe;
        int radius;
    };
    for (const Weights& w :
         {Weights{0.0, 0.0, 0.0, 50.0, 0.0, 0.0, 0.0, 0.0, 1},
          Weights{1.0, 0.0, 0.0, 50.0, 0.0, 0.0, 0.0, 0.0, 1},
          Weights{0.5, 0.3, 0.7, 20.0, 0.0, 0.0, 0.0, 0.0, 1},
          Weights{0.0, 0.0, 0.0, 50.0, 2.0, 0.0, 0.0, 0.0, 1},
          Weights{0.0, 0.0, 0.0, 50.0, 0.0, 3.0, 0.0, 0.0, 2},
          Weights{0.0, 0.0, 0.0, 50.0, 0.0, 0.0, 2.0, 0.0, 1},
          Weights{0.0, 0.0, 0.0, 50.0, 0.0, 0.0, 0.0, 40.0, 1},
          Weights{1.0, 0.2, 0.1, 50.0, 1.5, 0.8, 0.7, 25.0, 1}}) {
        SCOPED_TRACE(::testing::Message() << "w_pv " << w.variation << ", w_tv " << w.tv
                                          << ", w_e " << w.edge << ", w_f " << w.feature
                                          << ", w_band " << w.band << ", w_q " << w.probe);
        ilt::IltOptions options;
        options.variationWeight = w.variation;
        options.totalVariation = w.tv;
        options.binarisation = w.binary;
        options.resist.steepness = w.steepness;
        options.edgeWeight = w.edge;
        options.featureWeight = w.feature;
        options.featureRadius = w.radius;
        options.bandWeight = w.band;
        options.probeWeight = w.probe;
        // A wide margin, so that both kinds of probe are on the wrong side and the term is live.
        options.probeMargin = 0.3;
        const std::vector<double> edges = ilt::edgeWeights(target, n, n, options, 2);
        if (w.probe > 0.0) {
            EXPECT_GT(ilt::lossAndGradient(p, target, corners, options, nullptr, nullptr, nullptr,
                                           edges, probes)
                          .probe,
                      0.0);
        }
        std::vector<double> grad;
        (void)ilt::lossAndGradient(p, target, corners, options, nullptr, &grad, nullptr, edges,
                                   probes);
        const double h = 1e-6;
        double worst = 0.0;
        double scale = 0.0;
        for (double g : grad) {
            scale = std::max(scale, std::abs(g));
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            std::vector<double> up = p;
            std::vector<double> down = p;
            up[i] += h;
            down[i] -= h;
            const double fd =
                (ilt::lossAndGradient(up, target, corners, options, nullptr, nullptr, nullptr,
                                      edges, probes)
                     .total() -
                 ilt::lossAndGradient(down, target, corners, options, nullptr, nullptr, nullptr,
                                      edges, probes)
                     .total()) /
                (2.0 * h);
            worst = std::max(worst, std::abs(fd - grad[i]) / scale);
        }
        EXPECT_LE(worst, 1e-6);
    }
}

// The probes sit 15 px in and out of the target's checkpoints, each on the side it tests; a
// square narrower than that gets no inside probe (its probe would land outside it) and keeps its
// outside ones.
TEST(InverseLithography, ProbesSitOnTheSideTheyTest) {
    const int n = 128;
    const std::vector<double> line = lines(n, 4.0, 128.0);  // columns 48 … 79
    std::vector<double> both = line;
    for (int y = 20; y < 30; ++y) {
        for (int x = 4; x < 14; ++x) {
            both[static_cast<std::size_t>(y) * n + x] = 1.0;
        }
    }
    const std::vector<double> alone = ilt::probeMap(line, n, n);
    const std::vector<double> probes = ilt::probeMap(both, n, n);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (probes[i] != 0.0) {
            EXPECT_EQ(probes[i] > 0.0, both[i] == 1.0) << i;
        }
    }
    EXPECT_EQ(std::count(probes.begin(), probes.end(), 1.0),
              std::count(alone.begin(), alone.end(), 1.0));
    EXPECT_GT(std::count(probes.begin(), probes.end(), -1.0),
              std::count(alone.begin(), alone.end(), -1.0));
}

// The contest's corner order (nominal, max, min) takes a pass of its own over the pixels; any
// other order the general one. Both are the same loss and gradient, to rounding.
TEST(InverseLithography, TheCornersOrderDoesNotChangeTheLoss) {
    const int n = 16;
    const hopkins::KernelSet focus = kernelsFor(n * 16.0, 0.0);
    const hopkins::KernelSet defocus = kernelsFor(n * 16.0, 80.0);
    const ilt::PixelImager nominal(focus, n, n);
    const ilt::PixelImager defocused(defocus, n, n);
    const std::vector<ilt::Corner> contest = {
        {"nominal", &nominal, 1.0}, {"max", &nominal, 1.02}, {"min", &defocused, 0.98}};
    const std::vector<ilt::Corner> swapped = {contest[0], contest[2], contest[1]};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.6, 0.6);
    std::vector<double> p(static_cast<std::size_t>(n) * n);
    for (double& v : p) {
        v = u(rng);
    }
    std::vector<double> target = lines(n, 16.0, 96.0);
    target[3 * n + 6] = 0.0;
    ilt::IltOptions options;  // every default term on, the probes with a margin that keeps them live
    options.probeMargin = 0.3;
    const std::vector<double> edges = ilt::edgeWeights(target, n, n, options, 2);
    const std::vector<double> probes = ilt::probeMap(target, n, n, 2);
    std::vector<double> g1;
    std::vector<double> g2;
    const ilt::LossTerms a = ilt::lossAndGradient(p, target, contest, options, nullptr, &g1,
                                                  nullptr, edges, probes);
    const ilt::LossTerms b = ilt::lossAndGradient(p, target, swapped, options, nullptr, &g2,
                                                  nullptr, edges, probes);
    ASSERT_GT(a.probe, 0.0);
    ASSERT_GT(a.band, 0.0);
    ASSERT_GT(a.edge, 0.0);
    for (const auto& [x, y] : {std::pair{a.nominal, b.nominal}, std::pair{a.variation, b.variation},
                               std::pair{a.band, b.band}, std::pair{a.edge, b.edge},
                               std::pair{a.probe, b.probe}}) {
        EXPECT_NEAR(x, y, 1e-12 * std::abs(x));
    }
    double scale = 0.0;
    for (double g : g1) {
        scale = std::max(scale, std::abs(g));
    }
    for (std::size_t i = 0; i < g1.size(); ++i) {
        EXPECT_NEAR(g1[i], g2[i], 1e-12 * scale) << i;
    }
}

// Dense lines print wider than drawn at this threshold: the mask must be biased for the print to
// match, which the drawn mask does not do and the optimised one, binarised, does pixel for pixel,
// and with the edge-placement terms on, which weigh some rows' pixels more than the others', to
// within a pixel column of each edge and no checkpoint violated.
// The line is 32 px wide in a period of 64: a checkpoint on each side, probes 15 px in and out,
// and one on the grid's top and bottom rows (the checkpoints count outside the grid as outside),
// whose outer probes fall off the grid; three pixels a probe.
TEST(InverseLithography, AGratingConvergesToAMaskThatPrintsIt) {
    const int n = 64;
    const double pixel = 4.0;
    const hopkins::KernelSet k = kernelsFor(n * pixel, 0.0);
    const ilt::PixelImager imager(k, n, n);
    const std::vector<double> target = lines(n, pixel, 128.0);
    const std::vector<ilt::Corner> corners = {{"nominal", &imager, 1.0}};
    const std::vector<double> probes = ilt::probeMap(target, n, n);
    ASSERT_EQ(std::count(probes.begin(), probes.end(), 1.0), 3 * 4);
    ASSERT_EQ(std::count(probes.begin(), probes.end(), -1.0), 3 * 2);
    struct Case {
        double edge, probe;
        int errors;
    };
    for (const Case c : {Case{0.0, 0.0, 0}, Case{3.0, 0.0, 2 * n}, Case{3.0, 3000.0, 2 * n}}) {
        SCOPED_TRACE(::testing::Message() << "w_e " << c.edge << ", w_q " << c.probe);
        ilt::IltOptions options;
        options.variationWeight = 0.0;
        options.edgeWeight = c.edge;
        options.probeWeight = c.probe;
        options.coarsen = 1;
        options.iterations = 100;
        options.step = 0.2;
        options.binarisation = 0.3;
        EXPECT_GT(printErrors(imager, target, target, options.resist), 0);
        const ilt::IltResult result = ilt::optimise(target, corners, options, nullptr);
        EXPECT_LE(printErrors(imager, result.mask, target, options.resist), c.errors);
        EXPECT_EQ(checkpointViolations(imager, result.mask, target, options.resist), 0);
        // What is left is the sigmoid's own softness at the edge pixels.
        EXPECT_LT(result.history.back().total(), 0.5 * result.history.front().total());
        if (c.edge > 0.0) {
            EXPECT_GT(result.history.front().edge, 0.0);
        }
    }
}

TEST(InverseLithography, SameMaskOnAnyThreadCount) {
    const int n = 32;
    const hopkins::KernelSet k = kernelsFor(n * 8.0, 0.0);
    const ilt::PixelImager imager(k, n, n);
    std::vector<double> target = lines(n, 8.0, 96.0);
    target[5 * n + 3] = 1.0;  // break the symmetry
    const hopkins::KernelSet defocus = kernelsFor(n * 8.0, 60.0);
    const ilt::PixelImager defocused(defocus, n, n);
    const std::vector<ilt::Corner> corners = {
        {"nominal", &imager, 1.0}, {"max", &imager, 1.02}, {"min", &defocused, 0.98}};
    ilt::IltOptions options;
    options.iterations = 5;
    options.totalVariation = 0.1;
    options.edgeWeight = 1.0;
    options.featureWeight = 0.2;
    options.featureRadius = 2;
    options.bandWeight = 0.5;
    options.probeWeight = 100.0;
    const ilt::IltResult one = ilt::optimise(target, corners, options, nullptr);
    for (int threads : {3, 4}) {
        ThreadPool pool(threads);
        const ilt::IltResult many = ilt::optimise(target, corners, options, &pool);
        EXPECT_EQ(one.field, many.field) << threads << " threads";
    }
}

TEST(InverseLithography, RefusesBadWeightsAndSizes) {
    const int n = 16;
    const hopkins::KernelSet k = kernelsFor(n * 16.0, 0.0);
    const ilt::PixelImager imager(k, n, n);
    const std::vector<ilt::Corner> corners = {{"nominal", &imager, 1.0}};
    const std::vector<double> target = lines(n, 16.0, 96.0);
    ilt::IltOptions nanWeight;
    nanWeight.variationWeight = std::nan("");
    EXPECT_THROW((void)ilt::optimise(target, corners, nanWeight, nullptr), std::invalid_argument);
    const std::vector<double> small(10, 0.0);
    EXPECT_THROW((void)ilt::optimise(small, corners, ilt::IltOptions{}, nullptr),
                 std::invalid_argument);
    EXPECT_THROW((void)ilt::optimise(target, {}, ilt::IltOptions{}, nullptr),
                 std::invalid_argument);
}

}  // namespace
}  // namespace aerial
