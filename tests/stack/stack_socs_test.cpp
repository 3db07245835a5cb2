// Hopkins kernels inside the film stack against the Abbe image inside it: the stack's transfer
// is a factor of each term's pupil, so with every kernel the two sums are the same image, at a
// depth and for the thickness average, in every polarisation; a truncated set is as close as
// the energy it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"
#include "physical/socs/scene_kernels.hpp"

namespace aerial {
namespace {

imaging::Scene stackedHoles(imaging::Polarization pol) {
    imaging::Scene s = imaging::parseScene(R"(
[optics]
wavelength = 193.0
na = 1.35
immersion_index = 1.44
[source]
shape = "annular"
sigma_in = 0.5
sigma_out = 0.9
sampling = 8
[mask]
period = [180.0, 160.0]
[[mask.holes]]
pitch = [180.0, 160.0]
size = [70.0, 60.0]
t = 1.0
[image]
size = [18, 16]
[[stack.layer]]
thickness = 100.0
n = 1.70
k = 0.02
[[stack.layer]]
thickness = 80.0
n = 1.82
k = 0.34
[stack.substrate]
n = 0.883
k = 2.778
)",
                                           "stacked.toml")
                           .scene;
    s.optics.polarization = pol;
    return s;
}

struct Difference {
    double worst = 0.0;
    double peak = 0.0;
};

Difference compare(const std::vector<double>& a, const std::vector<double>& b) {
    Difference d;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d.worst = std::max(d.worst, std::abs(a[i] - b[i]));
        d.peak = std::max(d.peak, std::abs(b[i]));
    }
    return d;
}

TEST(StackSocs, EveryKernelGivesTheAbbeImageInsideTheStackAtADepthAndOnAverage) {
    struct Case {
        imaging::Polarization pol;
        std::optional<double> depth;  // else the average of 4 slices
    };
    const Case cases[] = {{imaging::Polarization::Scalar, 30.0},
                          {imaging::Polarization::Unpolarized, 30.0},
                          {imaging::Polarization::TM, 85.0},
                          {imaging::Polarization::Unpolarized, std::nullopt},
                          {imaging::Polarization::TE, std::nullopt}};
    for (const Case& c : cases) {
        imaging::Scene s = stackedHoles(c.pol);
        if (c.depth) {
            s.stack->depth = c.depth;
        } else {
            s.stack->slices = 4;
            s.stack->average = true;
        }
        const std::string name = std::string(imaging::polarizationName(c.pol)) +
                                 (c.depth ? " at " + std::to_string(*c.depth) : " average");
        socs::KernelOptions options;
        options.threads = 3;
        options.sourceForThisMask = true;
        const socs::SceneKernels k = socs::sceneKernels(s, options);
        const imaging::AerialImage abbe = imaging::computeImage(s, imaging::ImagingOptions{});
        const imaging::AerialImage hopkins = socs::socsImage(s, k.kept, abbe.grid, 2);
        ASSERT_EQ(hopkins.intensity.size(), abbe.intensity.size()) << name;
        const Difference d = compare(hopkins.intensity, abbe.intensity);
        EXPECT_LT(d.worst, 1e-12 * d.peak) << name << ": " << k.kept.count() << " kernels";
        EXPECT_GT(d.peak, 0.1) << name;
        // Normalised by the immersion medium's clear field: a clear mask images to the stack's
        // |tau(z)|^2 (averaged), as Abbe's does, not to 1.
        imaging::Scene clear = s;
        clear.mask.features.clear();
        clear.mask.background = 1.0;
        const double abbeClear =
            imaging::computeImage(clear,
                                  imaging::sourcePoints(s.source, s.optics,
                                                        imaging::sourceRefinement(s)),
                                  abbe.grid)
                .at(0, 0);
        EXPECT_NEAR(socs::socsImage(clear, k.kept, abbe.grid, 1).at(0, 0), abbeClear, 1e-12)
            << name;
        EXPECT_GT(std::abs(abbeClear - 1.0), 0.01) << name;
        // The kernels of the immersion medium would not do: the stack changes the image.
        imaging::Scene bare = s;
        bare.stack.reset();
        const socs::SceneKernels plain = socs::sceneKernels(bare, options);
        EXPECT_GT(compare(socs::socsImage(s, plain.kept, abbe.grid, 1).intensity, abbe.intensity)
                      .worst,
                  0.01)
            << name;
        EXPECT_NE(socs::kernelKey(s, {}, s.mask.period, 0.0).text(),
                  socs::kernelKey(bare, {}, s.mask.period, 0.0).text());
    }
}

TEST(StackSocs, TruncatedKernelsAreAsCloseAsTheEnergyTheyKeep) {
    imaging::Scene s = stackedHoles(imaging::Polarization::Unpolarized);
    s.stack->depth = 50.0;
    const imaging::AerialImage abbe = imaging::computeImage(s, imaging::ImagingOptions{});
    double previous = 1.0;
    for (double energy : {0.9, 0.99, 0.999}) {
        socs::KernelOptions options;
        options.threads = 2;
        options.sourceForThisMask = true;
        options.truncation.energy = energy;
        const socs::SceneKernels k = socs::sceneKernels(s, options);
        const Difference d = compare(socs::socsImage(s, k.kept, abbe.grid, 1).intensity,
                                     abbe.intensity);
        // The image's error is below the energy left out, relative to the clear field.
        EXPECT_LT(d.worst, 1.0 - energy) << energy << ": " << k.kept.count() << " kernels";
        EXPECT_LE(d.worst, previous) << energy;
        previous = d.worst;
    }
}

TEST(StackSocs, KeptSlicesAreRefusedWithTheWayOut) {
    imaging::Scene s = stackedHoles(imaging::Polarization::X);
    s.stack->slices = 3;
    try {
        (void)socs::sceneKernels(s, socs::KernelOptions{});
        FAIL() << "kept slices imaged by kernels";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("stack.average = true"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace aerial
