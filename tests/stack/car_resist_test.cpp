// The chemically amplified resist against closed forms: Gaussian diffusion on a grating,
// conservation of acid − quencher, the exact reaction, Mack's rate, development depth, and the
// convergence of the bake in its step.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "physical/resist/car_resist.hpp"

namespace aerial::resist {
namespace {

constexpr double kPi = 3.14159265358979323846;

ResistVolume grating(int nx, int ny, int nz, double pitch, double thickness,
                     const std::function<double(double, double)>& f) {
    ResistVolume v;
    v.nx = nx;
    v.ny = ny;
    v.nz = nz;
    v.px = pitch / nx;
    v.py = pitch / ny;
    v.dz = thickness / nz;
    for (int z = 0; z < nz; ++z) {
        for (int k = 0; k < ny; ++k) {
            for (int j = 0; j < nx; ++j) {
                v.values.push_back(f(j * v.px, (z + 0.5) * v.dz));
            }
        }
    }
    return v;
}

CarParameters noReaction(double sigma) {
    CarParameters p;
    p.quencher = 0.0;
    p.neutralisation = 0.0;
    p.amplification = 0.0;
    p.acidDiffusion = sigma;
    p.bakeSteps = 3;
    return p;
}

TEST(CarResist, WithoutReactionTheBakeIsAGaussianOfTheStatedLength) {
    // Harmonic k of a grating of pitch p: multiplied by exp(−2π² k² σ² / p²); the depth's cosine
    // mode q of a film T thick by exp(−σ² (π q / T)² / 2).
    const double pitch = 160.0;
    const double thickness = 100.0;
    const double sigma = 12.0;
    const ResistVolume a0 = grating(32, 4, 8, pitch, thickness, [&](double x, double z) {
        return 0.5 + 0.2 * std::cos(2 * kPi * x / pitch) + 0.1 * std::cos(2 * kPi * 3 * x / pitch) +
               0.05 * std::cos(kPi * z / thickness);
    });
    const BakeResult r = bake(a0, noReaction(sigma), 2);
    double worst = 0.0;
    const double g1 = std::exp(-2 * kPi * kPi * sigma * sigma / (pitch * pitch));
    const double g3 = std::exp(-2 * kPi * kPi * 9 * sigma * sigma / (pitch * pitch));
    const double gz = std::exp(-0.5 * sigma * sigma * std::pow(kPi / thickness, 2));
    // The sampled cosine of depth is the discrete cosine mode 1 exactly.
    for (int z = 0; z < 8; ++z) {
        for (int j = 0; j < 32; ++j) {
            const double x = j * a0.px;
            const double zz = (z + 0.5) * a0.dz;
            const double closed = 0.5 + 0.2 * g1 * std::cos(2 * kPi * x / pitch) +
                                  0.1 * g3 * std::cos(2 * kPi * 3 * x / pitch) +
                                  0.05 * gz * std::cos(kPi * zz / thickness);
            worst = std::max(worst, std::abs(r.acid.values[(z * 4 + 1) * 32 + j] - closed));
        }
    }
    EXPECT_LT(worst, 1e-13);
}

TEST(CarResist, NeutralisationConservesAcidMinusQuencherAndFollowsItsExactLaw) {
    // Equal diffusion lengths: A − Q diffuses as a Gaussian of its start, point by point.
    const double pitch = 120.0;
    const ResistVolume a0 = grating(24, 2, 4, pitch, 80.0, [&](double x, double z) {
        return 0.3 + 0.25 * std::cos(2 * kPi * x / pitch) + 0.02 * z / 80.0;
    });
    CarParameters p;
    p.quencher = 0.3;
    p.acidDiffusion = p.quencherDiffusion = 8.0;
    p.neutralisation = 20.0;
    const BakeResult r = bake(a0, p, 1);
    // (Shifted by 1 to stay positive: a constant diffuses to itself.)
    ResistVolume d0 = a0;
    for (double& v : d0.values) {
        v += 1.0 - p.quencher;
    }
    // What the difference becomes when it only diffuses: no reaction, its own Gaussian.
    const BakeResult diffused = bake(d0, noReaction(8.0), 1);
    double worst = 0.0;
    for (std::size_t i = 0; i < r.acid.values.size(); ++i) {
        worst = std::max(
            worst, std::abs(r.acid.values[i] - r.quencher.values[i] - (diffused.acid.values[i] - 1.0)));
    }
    EXPECT_LT(worst, 1e-12);
    // Different lengths: the mean of A − Q is kept.
    p.quencherDiffusion = 3.0;
    const BakeResult u = bake(a0, p, 3);
    const double before = std::accumulate(a0.values.begin(), a0.values.end(), 0.0) -
                          p.quencher * static_cast<double>(a0.values.size());
    const double after = std::accumulate(u.acid.values.begin(), u.acid.values.end(), 0.0) -
                         std::accumulate(u.quencher.values.begin(), u.quencher.values.end(), 0.0);
    EXPECT_NEAR(after / static_cast<double>(a0.values.size()),
                before / static_cast<double>(a0.values.size()), 1e-13);
    // Uniform: A(t) = d A0 / (A0 − Q0 e^{−k d t}) and m = exp(−k_amp ∫A): the closed forms, for
    // more acid than quencher, less, and equal.
    for (const double a : {0.6, 0.2, 0.3}) {
        ResistVolume flat = grating(4, 4, 2, 40.0, 50.0, [&](double, double) { return a; });
        CarParameters q;
        q.quencher = 0.3;
        q.neutralisation = 2.0;
        q.amplification = 0.07;
        q.bakeTime = 30.0;
        const BakeResult b = bake(flat, q, 1);
        const double d = a - q.quencher;
        const double k = q.neutralisation;
        const double t = q.bakeTime;
        double at, integral;
        if (std::abs(d) < 1e-15) {
            at = a / (1 + k * a * t);
            integral = std::log1p(k * a * t) / k;
        } else {
            at = d * a / (a - q.quencher * std::exp(-k * d * t));
            integral = d * t + std::log((a - q.quencher * std::exp(-k * d * t)) / d) / k;
        }
        EXPECT_NEAR(b.acid.values[5], at, 1e-12 * std::max(1.0, at)) << a;
        EXPECT_NEAR(b.quencher.values[5], at - d, 1e-12) << a;
        EXPECT_NEAR(b.inhibitor.values[5], std::exp(-q.amplification * integral), 1e-12) << a;
    }
}

TEST(CarResist, MacksRateHasItsLimitsAndItsInflectionAtTheThreshold) {
    CarParameters p;
    p.rmax = 120.0;
    p.rmin = 0.08;
    p.mackN = 6.0;
    p.mth = 0.4;
    EXPECT_NEAR(mackRate(1.0, p), p.rmin, 1e-15);
    EXPECT_NEAR(mackRate(0.0, p), p.rmax + p.rmin, 1e-12);
    const double a = (p.mackN + 1) / (p.mackN - 1) * std::pow(1 - p.mth, p.mackN);
    for (double m : {0.1, 0.35, 0.5, 0.8}) {
        const double x = std::pow(1 - m, p.mackN);
        EXPECT_NEAR(mackRate(m, p), p.rmax * (a + 1) * x / (a + x) + p.rmin, 1e-12);
    }
    // a is what puts the inflection point of r(m) at m_th: the second difference changes sign.
    const double h = 1e-3;
    auto second = [&](double m) {
        return mackRate(m + h, p) - 2 * mackRate(m, p) + mackRate(m - h, p);
    };
    EXPECT_LT(second(p.mth - 0.01) * second(p.mth + 0.01), 0.0);
    EXPECT_LT(std::abs(second(p.mth)), 1e-3 * std::abs(second(p.mth - 0.05)));
}

TEST(CarResist, AUniformExposureDevelopsToTheAnalyticDepth) {
    CarParameters p;
    p.thickness = 100.0;
    p.developTime = 20.0;
    for (double m : {0.95, 0.6, 0.3}) {
        ResistVolume inh = grating(4, 4, 10, 40.0, 100.0, [&](double, double) { return m; });
        const double expected = std::min(100.0, mackRate(m, p) * p.developTime);
        for (double h : developedDepth(inh, p)) {
            EXPECT_NEAR(h, expected, 1e-9) << m;
        }
    }
    // Inhibitor growing with depth, layer by layer: t = Σ dz / r_i to each face, then r t.
    ResistVolume inh = grating(2, 2, 5, 20.0, 100.0, [&](double, double z) { return z / 100.0; });
    double left = p.developTime;
    double depth = 0.0;
    for (int i = 0; i < 5; ++i) {
        const double r = mackRate((i + 0.5) * 20.0 / 100.0, p);
        if (left >= 20.0 / r) {
            left -= 20.0 / r;
            depth += 20.0;
        } else {
            depth += r * left;
            break;
        }
    }
    EXPECT_NEAR(developedDepth(inh, p)[0], depth, 1e-9);
}

TEST(CarResist, TheBakeConvergesInItsStepAndIsTheSameBitsOnAnyThreadCount) {
    const double pitch = 100.0;
    const ResistVolume a0 = grating(20, 20, 6, pitch, 90.0, [&](double x, double z) {
        return 0.5 + 0.45 * std::cos(2 * kPi * x / pitch) * std::exp(-z / 90.0);
    });
    CarParameters p;
    p.neutralisation = 3.0;
    p.amplification = 0.05;
    auto inhibitorAt = [&](int steps, int threads) {
        CarParameters q = p;
        q.bakeSteps = steps;
        return bake(a0, q, threads).inhibitor.values;
    };
    // Second order once the step resolves the neutralisation: the error falls by 2.5, 3.1, 3.6
    // per halving from 10 to 80 steps (against 320).
    const std::vector<double> reference = inhibitorAt(320, 4);
    double previous = 1.0;
    for (int steps : {10, 20, 40, 80}) {
        const std::vector<double> m = inhibitorAt(steps, 2);
        double e = 0.0;
        for (std::size_t i = 0; i < m.size(); ++i) {
            e = std::max(e, std::abs(m[i] - reference[i]));
        }
        EXPECT_LT(e, previous / 2.4) << steps;
        if (steps == 20) {
            EXPECT_LT(e, 1e-3);  // the default step
        }
        previous = e;
    }
    EXPECT_EQ(inhibitorAt(7, 1), inhibitorAt(7, 5));
}

TEST(CarResist, TheProfileGivesCdsAtThreeHeightsAndTheSidewall) {
    // A sloped space: developed depth falls off linearly from the centre.
    ImageGrid g;
    g.nx = 100;
    g.ny = 3;
    g.pixel = {1.0, 1.0};
    g.x0 = -50.0;
    g.y0 = -1.0;
    std::vector<double> depth(300);
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 100; ++j) {
            const double x = g.x0 + j;
            depth[k * 100 + j] = std::clamp(100.0 - 4.0 * (std::abs(x) - 20.0), 0.0, 100.0);
        }
    }
    const ProfileMetrics m = profileMetrics(depth, g, 100.0);
    EXPECT_TRUE(m.space);
    // Cleared to height H where 100 − 4 (|x| − 20) >= 100 − H: |x| <= 20 + H / 4.
    EXPECT_NEAR(m.top, 2 * (20 + 90.0 / 4), 1e-9);
    EXPECT_NEAR(m.middle, 2 * (20 + 50.0 / 4), 1e-9);
    EXPECT_NEAR(m.bottom, 2 * (20 + 10.0 / 4), 1e-9);
    EXPECT_NEAR(m.sidewallDegrees, std::atan(4.0) * 180 / kPi, 1e-9);
}

}  // namespace
}  // namespace aerial::resist
