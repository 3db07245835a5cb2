// Kernels of real scenes against the Abbe image of the same scene, and the cache key against
// every parameter of the optics and the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// A line, an attenuated phase-shifted hole and a clear square in a 480 × 400 nm period.
const char* const kMask = R"(
[mask]
period = [480, 400]
background = 0.05
[[mask.rect]]
x = [-60, 20]
y = [-180, 170]
t = 1
[[mask.rect]]
x = [80, 140]
y = [40, 110]
t = [-0.24, 0.1]
[[mask.rect]]
x = [-200, -150]
y = [-140, -60]
t = 1
)";

struct SceneCase {
    std::string name;
    std::string optics;
    std::string source;
    std::string image;
};

void PrintTo(const SceneCase& c, std::ostream* os) {
    *os << c.name;
}

imaging::Scene scene(const SceneCase& c) {
    return imaging::parseScene(c.optics + c.source + kMask + c.image, c.name).scene;
}

const std::vector<SceneCase>& sceneCases() {
    static const std::vector<SceneCase> cases = {
        {"scalar conventional", "[optics]\nwavelength = 193\nna = 0.93\n",
         "[source]\nshape = \"conventional\"\nsigma = 0.6\nsampling = 8\n",
         "[image]\npixel = 10\n"},
        {"scalar annular, defocus and spherical",
         "[optics]\nwavelength = 193\nna = 0.93\ndefocus = 80\nzernike = { Z9 = 0.04, Z7 = 0.02 "
         "}\n",
         "[source]\nshape = \"annular\"\nsigma_in = 0.5\nsigma_out = 0.85\nsampling = 8\n",
         "[image]\npixel = 7\n"},
        {"TE immersion annular, defocus and coma",
         "[optics]\nwavelength = 193\nna = 1.2\nimmersion_index = 1.44\ndefocus = -50\n"
         "polarization = \"te\"\nzernike = { Z8 = 0.03 }\n",
         "[source]\nshape = \"annular\"\nsigma_in = 0.6\nsigma_out = 0.9\nsampling = 8\n",
         "[image]\npixel = 8\n"},
        {"TM immersion conventional",
         "[optics]\nwavelength = 193\nna = 1.2\nimmersion_index = 1.44\npolarization = \"tm\"\n",
         "[source]\nshape = \"conventional\"\nsigma = 0.5\nsampling = 8\n",
         "[image]\npixel = 10\n"},
        {"unpolarised dipole",
         "[optics]\nwavelength = 193\nna = 1.2\nimmersion_index = 1.44\n"
         "polarization = \"unpolarized\"\ndefocus = 30\n",
         "[source]\nshape = \"dipole\"\nsigma_in = 0.6\nsigma_out = 0.9\nopening_angle = 40\n"
         "rotation = 0\nsampling = 8\n",
         "[image]\npixel = 10\n"},
        {"x polarised, grid by size",
         "[optics]\nwavelength = 193\nna = 1.2\nimmersion_index = 1.44\npolarization = \"x\"\n",
         "[source]\nshape = \"quadrupole\"\nsigma_in = 0.5\nsigma_out = 0.8\nopening_angle = 30\n"
         "rotation = 45\nsampling = 8\n",
         "[image]\nsize = [36, 30]\n"},
    };
    return cases;
}

class SceneKernelsTest : public ::testing::TestWithParam<SceneCase> {};

// Every kernel above 1e-12 of the first: the kernel image is the Abbe image within 1e-6.
TEST_P(SceneKernelsTest, AllKernelsGiveTheAbbeImage) {
    const imaging::Scene s = scene(GetParam());
    socs::KernelOptions options;
    options.threads = 4;
    const socs::SceneKernels k = socs::sceneKernels(s, options);
    // Abbe's sum over the same source points.
    const imaging::AerialImage abbe =
        imaging::computeImage(s, socs::kernelSourcePoints(s, s.mask.period),
                              imaging::imageGrid(s.image, s.mask, s.optics), {});
    const imaging::AerialImage hopkins = socs::socsImage(s, k.kept, abbe.grid, 2);
    ASSERT_EQ(hopkins.intensity.size(), abbe.intensity.size());
    double worst = 0.0;
    double peak = 0.0;
    for (std::size_t i = 0; i < abbe.intensity.size(); ++i) {
        worst = std::max(worst, std::abs(hopkins.intensity[i] - abbe.intensity[i]));
        peak = std::max(peak, std::abs(abbe.intensity[i]));
    }
    EXPECT_LT(worst, 1e-6 * peak) << GetParam().name << ": " << k.kept.count() << " kernels";
    EXPECT_GT(peak, 0.2);
    EXPECT_GE(k.all.smallestEigenvalue, -1e-12 * k.all.weights.front());
    // A clear mask images to 1.
    imaging::Scene clear = s;
    clear.mask.features.clear();
    clear.mask.background = 1.0;
    for (double v : socs::socsImage(clear, k.kept, abbe.grid, 1).intensity) {
        ASSERT_NEAR(v, 1.0, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneKernelsTest, ::testing::ValuesIn(sceneCases()),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             return "scene" + std::to_string(info.index);
                         });

// A period of more orders than amplitude columns (source points): the kernels come from the
// amplitude matrix's Gram matrix, T never formed. With every kernel the image is still the Abbe
// image; with part of the energy the set holds the kept kernels and one more.
TEST(SceneKernelsTest, ALargePeriodByTheAmplitudeMatrixGivesTheAbbeImage) {
    SceneCase c = sceneCases()[1];
    c.image = "[image]\npixel = 25\n";
    imaging::Scene s = scene(c);
    s.mask.period = {1700.0, 1500.0};
    socs::KernelOptions options;
    options.threads = 3;
    const socs::SceneKernels k = socs::sceneKernels(s, options);
    ASSERT_GT(k.all.orders.size(), hopkins::kPartialAbove);
    ASSERT_LE(k.termCount, k.all.orders.size());  // the amplitude route
    const imaging::AerialImage abbe =
        imaging::computeImage(s, socs::kernelSourcePoints(s, s.mask.period),
                              imaging::imageGrid(s.image, s.mask, s.optics), {});
    const imaging::AerialImage hopkins = socs::socsImage(s, k.kept, abbe.grid, 2);
    ASSERT_EQ(hopkins.intensity.size(), abbe.intensity.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < abbe.intensity.size(); ++i) {
        worst = std::max(worst, std::abs(hopkins.intensity[i] - abbe.intensity[i]));
    }
    EXPECT_LT(worst, 1e-6) << k.kept.count() << " kernels";
    EXPECT_TRUE(k.all.complete);
    options.truncation.energy = 0.99;
    const socs::SceneKernels part = socs::sceneKernels(s, options);
    EXPECT_FALSE(part.all.complete);
    EXPECT_EQ(part.all.count(), part.kept.count() + 1);
    ASSERT_LT(part.kept.count(), k.kept.count());
    for (std::size_t i = 0; i < part.all.count(); ++i) {
        EXPECT_NEAR(part.all.weights[i], k.all.weights[i], 1e-9 * k.all.weights[0]) << i;
    }
}

// Changing any one parameter of the optics, the source or the period gives new kernels through
// the cache (computed, not read; different wherever the parameter shapes this scene); the mask
// and the image sampling read the same ones back.
TEST(KernelKeyTest, EveryOpticalParameterIsInTheKey) {
    const testing::TempDir dir;
    const imaging::Scene base = scene(sceneCases()[2]);  // TE, annular
    socs::KernelOptions options;
    options.threads = 4;
    options.cacheDirectory = dir.file("cache");
    const socs::SceneKernels first = socs::sceneKernels(base, options);
    ASSERT_FALSE(first.fromCache);
    struct Change {
        std::string name;
        std::function<void(imaging::Scene&)> apply;
        bool shapesThisScene;  // false: a parameter of another source shape
    };
    const std::vector<Change> changes = {
        {"wavelength", [](imaging::Scene& s) { s.optics.wavelength = 248.0; }, true},
        {"na", [](imaging::Scene& s) { s.optics.na = 1.1; }, true},
        {"immersion_index", [](imaging::Scene& s) { s.optics.immersionIndex = 1.5; }, true},
        {"defocus", [](imaging::Scene& s) { s.optics.defocus = -49.0; }, true},
        {"reduction", [](imaging::Scene& s) { s.optics.reduction = 5.0; }, true},
        {"polarization",
         [](imaging::Scene& s) { s.optics.polarization = imaging::Polarization::TM; }, true},
        {"zernike Z37", [](imaging::Scene& s) { s.optics.zernike[36] = 1e-3; }, true},
        {"axis x 12", [](imaging::Scene& s) { s.optics.axisX[11] = 0.1; }, true},
        {"axis y 1", [](imaging::Scene& s) { s.optics.axisY[0] = 0.1; }, true},
        {"shape", [](imaging::Scene& s) { s.source.shape = imaging::SourceShape::Quasar; }, true},
        {"sigma", [](imaging::Scene& s) { s.source.sigma = 0.31; }, false},
        {"sigma_in", [](imaging::Scene& s) { s.source.sigmaIn = 0.61; }, true},
        {"sigma_out", [](imaging::Scene& s) { s.source.sigmaOut = 0.91; }, true},
        {"opening_angle", [](imaging::Scene& s) { s.source.openingAngle = 31.0; }, false},
        {"rotation", [](imaging::Scene& s) { s.source.rotation = 1.0; }, false},
        {"sampling", [](imaging::Scene& s) { s.source.sampling = 12; }, true},
        {"period x", [](imaging::Scene& s) { s.mask.period.x = 481.0; }, true},
        {"period y", [](imaging::Scene& s) { s.mask.period.y = 401.0; }, true},
    };
    for (const Change& c : changes) {
        imaging::Scene changed = base;
        c.apply(changed);
        const socs::SceneKernels k = socs::sceneKernels(changed, options);
        EXPECT_FALSE(k.fromCache) << c.name;
        EXPECT_NE(k.keyText, first.keyText) << c.name;
        EXPECT_NE(k.cachePath, first.cachePath) << c.name;
        if (c.shapesThisScene) {
            EXPECT_TRUE(k.all.weights != first.all.weights || k.all.kernels != first.all.kernels)
                << c.name;
        }
    }
    // The changes of another shape's parameters gave this scene's kernels again, bit for bit.
    imaging::Scene otherShape = base;
    otherShape.source.sigma = 0.31;
    const socs::SceneKernels same = socs::sceneKernels(otherShape, options);
    EXPECT_TRUE(same.fromCache);
    EXPECT_EQ(same.all.kernels, first.all.kernels);
    // Another mask (whose strongest orders stay those of the first) and another image sampling:
    // the same kernels from the cache.
    imaging::Scene sameOptics = base;
    sameOptics.mask.features.pop_back();
    sameOptics.mask.background = 0.0;
    sameOptics.image.pixel = 3.0;
    const socs::SceneKernels reused = socs::sceneKernels(sameOptics, options);
    EXPECT_TRUE(reused.fromCache);
    EXPECT_EQ(reused.keyText, first.keyText);
}

// The caller hears of the decomposition, with the TCC's size, when it is computed, not when the
// kernels come from the cache.
TEST(KernelKeyTest, DecompositionIsAnnouncedOnlyWhenComputed) {
    const testing::TempDir dir;
    const imaging::Scene s = scene(sceneCases()[0]);
    std::vector<std::size_t> heard;
    socs::KernelOptions options;
    options.cacheDirectory = dir.file("cache");
    options.decomposing = [&heard](std::size_t orders) { heard.push_back(orders); };
    const socs::SceneKernels first = socs::sceneKernels(s, options);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], first.all.orders.size());
    EXPECT_TRUE(socs::sceneKernels(s, options).fromCache);
    EXPECT_EQ(heard.size(), 1u);
}

// Through the cache: the first call computes, the second reads; a changed parameter computes
// new kernels, which differ.
TEST(KernelKeyTest, CacheGivesTheSameKernelsAndNewOnesForNewOptics) {
    const testing::TempDir dir;
    const imaging::Scene s = scene(sceneCases()[1]);
    socs::KernelOptions options;
    options.threads = 2;
    options.cacheDirectory = dir.file("cache");
    const socs::SceneKernels first = socs::sceneKernels(s, options);
    const socs::SceneKernels second = socs::sceneKernels(s, options);
    EXPECT_FALSE(first.fromCache);
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(first.all.kernels, second.all.kernels);
    EXPECT_EQ(first.all.weights, second.all.weights);
    imaging::Scene changed = s;
    changed.optics.zernike[8] += 0.01;
    const socs::SceneKernels third = socs::sceneKernels(changed, options);
    EXPECT_FALSE(third.fromCache);
    EXPECT_NE(third.all.kernels, first.all.kernels);
}

}  // namespace
}  // namespace aerial
