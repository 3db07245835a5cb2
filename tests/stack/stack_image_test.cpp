// The Abbe image inside the film stack: against today's image where the stack is invisible,
// against the standing-wave closed form, and its determinism and convergence in depth slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"

namespace aerial::imaging {
namespace {

constexpr double kLambda = 193.0;
const Complex kI(0.0, 1.0);

Scene holesScene(double immersion, Polarization pol) {
    Scene s = parseScene(R"(
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.9
sampling = 10
[mask]
period = [180.0, 160.0]
[[mask.holes]]
pitch = [180.0, 160.0]
size = [70.0, 60.0]
t = 1.0
[image]
size = [18, 16]
)",
                         "holes.toml")
                  .scene;
    s.optics.immersionIndex = immersion;
    s.optics.polarization = pol;
    return s;
}

ImagingOptions threads(int n) {
    ImagingOptions o;
    o.threads = n;
    return o;
}

double maxDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

TEST(StackImage, AnIndexMatchedNonReflectingResistGivesTodaysImageAtThatDefocus) {
    // Immersion, resist and substrate of one index 1.7: the field at depth z in the resist is the
    // field of a medium of index 1.7 focused z below the image plane.
    for (Polarization pol :
         {Polarization::Scalar, Polarization::X, Polarization::TM, Polarization::Unpolarized}) {
        for (double z : {0.0, 35.0, 120.0}) {
            Scene plain = holesScene(1.7, pol);
            plain.optics.defocus = z;
            Scene stacked = holesScene(1.7, pol);
            ResistStack st;
            st.films.layers = {{"resist", 400.0, {1.7, 0.0}}};
            st.films.substrate = {1.7, 0.0};
            st.depth = z;
            stacked.stack = st;
            const AerialImage a = computeImage(plain, threads(1));
            const AerialImage b = computeImage(stacked, threads(1));
            ASSERT_EQ(a.intensity.size(), b.intensity.size());
            EXPECT_LT(maxDifference(a.intensity, b.intensity), 1e-12)
                << polarizationName(pol) << " z " << z;
            EXPECT_EQ(b.depths, std::vector<double>{z});
        }
    }
}

// |E(z)|^2 of a unit plane wave at normal incidence in a resist of thickness D on a substrate.
double standingWave(double n0, Complex resist, Complex substrate, double D, double z) {
    const Complex k = 2.0 * kPi / kLambda * resist;
    const Complex r01 = (n0 - resist) / (n0 + resist);
    const Complex t01 = 2.0 * n0 / (n0 + resist);
    const Complex r12 = (resist - substrate) / (resist + substrate);
    return std::norm(t01 * (std::exp(kI * k * z) + r12 * std::exp(kI * k * (2.0 * D - z))) /
                     (1.0 + r01 * r12 * std::exp(2.0 * kI * k * D)));
}

TEST(StackImage, AClearFieldAtNormalIncidenceHasTheStandingWaveOfTheClosedForm) {
    for (Polarization pol : {Polarization::Scalar, Polarization::X, Polarization::Y}) {
        Scene s = holesScene(1.44, pol);
        s.mask.features.clear();
        s.mask.background = 1.0;
        ResistStack st;
        st.films.layers = {{"resist", 150.0, {1.7, 0.02}}};
        st.films.substrate = {0.883, 2.778};
        st.slices = 30;
        s.stack = st;
        SourcePoint centre;
        centre.weight = 1.0;
        const AerialImage img =
            computeImage(s, {centre}, imageGrid(s.image, s.mask, s.optics), threads(1));
        const std::size_t plane = img.intensity.size();
        ASSERT_EQ(img.slices.size(), 30 * plane);
        double worst = 0.0;
        for (std::size_t d = 0; d < 30; ++d) {
            const double closed =
                standingWave(1.44, {1.7, 0.02}, {0.883, 2.778}, 150.0, img.depths[d]);
            for (std::size_t i = 0; i < plane; ++i) {
                worst = std::max(worst, std::abs(img.slices[d * plane + i] - closed));
            }
        }
        EXPECT_LT(worst, 1e-12) << polarizationName(pol);
    }
}

Scene stackedHoles(int slices, bool average) {
    Scene s = holesScene(1.44, Polarization::Unpolarized);
    ResistStack st;
    st.films.layers = {{"resist", 100.0, {1.7, 0.02}}, {"barc", 80.0, {1.82, 0.34}}};
    st.films.substrate = {0.883, 2.778};
    st.slices = slices;
    st.average = average;
    s.stack = st;
    return s;
}

TEST(StackImage, SlicesAreTheSameBitsOnAnyThreadCountAndTheirMeanIsTheAverage) {
    const Scene s = stackedHoles(6, false);
    const AerialImage one = computeImage(s, threads(1));
    const AerialImage four = computeImage(s, threads(4));
    EXPECT_EQ(one.slices, four.slices);
    EXPECT_EQ(one.intensity, four.intensity);
    const AerialImage averaged = computeImage(stackedHoles(6, true), threads(3));
    EXPECT_TRUE(averaged.slices.empty());
    EXPECT_LT(maxDifference(averaged.intensity, one.intensity), 1e-13);
    // The slices differ: the image changes with depth.
    const std::size_t plane = one.intensity.size();
    const std::vector<double> top(one.slices.begin(), one.slices.begin() + plane);
    const std::vector<double> bottom(one.slices.end() - plane, one.slices.end());
    EXPECT_GT(maxDifference(top, bottom), 0.02);  // 0.041: the resist absorbs 12 % on the way down
}

TEST(StackImage, TheBandLimitSamplesInterpolateToTheDirectSumAtEveryPixel) {
    // Inside a stack the image is taken on the fewest samples that hold its harmonics and
    // interpolated to the pixels. The same pixels marked off the period's FFT grid are summed
    // directly at each one: the two agree to rounding, slices and average, every polarisation.
    for (Polarization pol : {Polarization::Scalar, Polarization::Unpolarized, Polarization::TM}) {
        Scene s = stackedHoles(5, false);
        s.optics.polarization = pol;
        s.image.size.reset();
        s.image.pixel = 4.0;  // 45 x 40 pixels; the harmonics (2 and 2) need 5 x 5 samples
        const std::vector<SourcePoint> source = sourcePoints(s.source, s.optics);
        const ImageGrid grid = imageGrid(s.image, s.mask, s.optics);
        ASSERT_EQ(grid.nx, 45);
        ImageGrid direct = grid;
        direct.periodicX = direct.periodicY = false;
        const AerialImage fast = computeImage(s, source, grid, threads(2));
        const AerialImage slow = computeImage(s, source, direct, threads(2));
        ASSERT_EQ(fast.slices.size(), slow.slices.size());
        EXPECT_LT(maxDifference(fast.slices, slow.slices), 1e-13) << polarizationName(pol);
        EXPECT_LT(maxDifference(fast.intensity, slow.intensity), 1e-13) << polarizationName(pol);
        EXPECT_EQ(fast.grid.nx, 45);
        EXPECT_EQ(fast.grid.ny, 40);
    }
}

TEST(StackImage, TheThicknessAverageConvergesInTheNumberOfSlices) {
    // Midpoint sums of a smooth integrand: the error falls as 1/N^2. Against 256 slices, the
    // 8 slices of the default are within 4e-3 and 16 within 1e-3 of the clear field.
    const AerialImage reference = computeImage(stackedHoles(256, true), {});
    double previous = 1.0;
    for (int n : {4, 8, 16, 32}) {
        const double e =
            maxDifference(computeImage(stackedHoles(n, true), {}).intensity, reference.intensity);
        if (n == 8) {
            EXPECT_LT(e, 4e-3);
        }
        if (n == 16) {
            EXPECT_LT(e, 1e-3);
        }
        EXPECT_LT(e, previous / 3.0) << n;
        previous = e;
    }
}

}  // namespace
}  // namespace aerial::imaging
