// The optics behind kernels: the TCC distance is 0 for a candidate's own kernels and grows away
// from them; the fit finds the optics that made kernels aerial computed itself (NA, σ, the poles'
// opening and defocus) from a start away from them, with the same bits on any thread count.
#include <gtest/gtest.h>

#include "physical/socs/optics_fit.hpp"

namespace aerial {
namespace {

// The orders of a 1024 nm period up to 8: small enough for a quick test, wide enough for the
// NA 0.7 pupil shifted by σ 0.85 (reach (1 + 0.85) · 0.7 / 193 · 1024 = 6.9 orders).
hopkins::OrderSet smallGrid() {
    hopkins::OrderSet o;
    o.periodX = o.periodY = 1024;
    o.maxM = o.maxN = 8;
    for (int n = -8; n <= 8; ++n) {
        for (int m = -8; m <= 8; ++m) {
            o.orders.push_back({m, n});
        }
    }
    return o;
}

struct Truth {
    imaging::Optics optics;
    imaging::SourceSettings source;
};

Truth quadrupole(double defocus) {
    Truth t;
    t.optics.wavelength = 193;
    t.optics.na = 0.7;
    t.optics.polarization = imaging::Polarization::Scalar;
    t.optics.defocus = defocus;
    t.source.shape = imaging::SourceShape::Quadrupole;
    t.source.sigmaIn = 0.55;
    t.source.sigmaOut = 0.85;
    t.source.openingAngle = 40;
    t.source.sampling = 12;
    return t;
}

// The truth's kernels as an imported set: the leading 24, in a scale of their own (× 0.9).
hopkins::KernelSet imported(const Truth& t) {
    hopkins::KernelSet k = socs::candidateKernels(smallGrid(), t.optics, t.source, 0.9, 2);
    k.weights.resize(24);
    k.kernels.resize(24 * k.orders.size());
    return k;
}

TEST(OpticsFit, DistanceIsZeroForTheCandidatesOwnKernels) {
    const Truth t = quadrupole(0.0);
    hopkins::KernelSet all = socs::candidateKernels(smallGrid(), t.optics, t.source, 0.9, 2);
    const socs::TccMatch own = socs::matchTcc(all, t.optics, t.source, 3);
    EXPECT_LT(own.distance, 1e-6);
    EXPECT_NEAR(own.scale, 0.9, 1e-9);
    // Away from the truth the distance grows, in each parameter.
    Truth na = t;
    na.optics.na = 0.72;
    Truth sigma = t;
    sigma.source.sigmaOut = 0.88;
    Truth focus = t;
    focus.optics.defocus = 40;
    for (const Truth& w : {na, sigma, focus}) {
        EXPECT_GT(socs::matchTcc(all, w.optics, w.source, 1).distance, 0.01);
    }
    // The sums run in a fixed order: the same bits on any thread count.
    EXPECT_EQ(socs::matchTcc(all, na.optics, na.source, 1).distance,
              socs::matchTcc(all, na.optics, na.source, 4).distance);
}

TEST(OpticsFit, RecoversTheOpticsOfKernelsAerialMade) {
    for (const double defocus : {0.0, 80.0}) {
        SCOPED_TRACE(defocus);
        const Truth t = quadrupole(defocus);
        const hopkins::KernelSet k = imported(t);
        Truth start = t;
        start.optics.na = 0.75;
        start.optics.defocus = defocus == 0.0 ? 10.0 : 50.0;
        start.source.sigmaIn = 0.5;
        start.source.sigmaOut = 0.9;
        start.source.openingAngle = 35;
        socs::FitFreedom all;
        all.defocus = true;
        const socs::OpticsFit fit = socs::fitOptics(k, start.optics, start.source, all, 4, 500);
        // Tolerances: the source's cells jump as σ moves (rings of 1/12), so σ within 0.02,
        // NA within 0.01, the opening within 3°, defocus within 10 nm.
        EXPECT_NEAR(fit.optics.na, 0.7, 0.01);
        EXPECT_NEAR(fit.source.sigmaIn, 0.55, 0.02);
        EXPECT_NEAR(fit.source.sigmaOut, 0.85, 0.02);
        EXPECT_NEAR(fit.source.openingAngle, 40, 3);
        EXPECT_NEAR(fit.optics.defocus, defocus, 10);
        EXPECT_NEAR(fit.match.scale, 0.9, 0.02);
        // The 24 kernels kept leave the truth itself at a distance (the tail's share of ‖T‖_F);
        // the fit comes within 0.005 of it.
        const double floor = socs::matchTcc(k, t.optics, t.source, 2).distance;
        EXPECT_GT(floor, 0.001);
        EXPECT_LT(fit.match.distance, floor + 0.005);
    }
}

}  // namespace
}  // namespace aerial
