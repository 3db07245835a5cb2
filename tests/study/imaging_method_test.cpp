// The imaging-method and resist-model seams: each method behind the interface gives the image
// its own library gives, the name picks the method, and the resist model is dose times the
// diffused image, as the interface's linearInDose promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/resist/resist_model.hpp"
#include "study/method/imaging_method.hpp"

namespace aerial::testing {
namespace {

// A 256 nm grating of 128 nm lines on a coarse source: quick, and every kernel kept gives the
// Abbe image.
imaging::SceneFile grating(const std::string& resist = "") {
    // The text passed in is appended after [image], so it must start with its own table header.
    // Left empty, the scene has no [resist] table, which the last test relies on.
    return imaging::parseScene(
        "[optics]\nwavelength = 193.0\nna = 0.93\n[source]\nshape = \"conventional\"\n"
        "sigma = 0.5\nsampling = 6\n[mask]\nperiod = [256, 256]\nbackground = 1.0\n"
        "[[mask.lines]]\npitch = 256\nwidth = 128\nt = 0.0\n[image]\npixel = 16\n" +
            resist,
        "grating", ".", {});
}

TEST(ImagingMethod, AbbeBehindTheInterfaceIsTheAbbeImage) {
    const imaging::Scene scene = grating().scene;
    const auto method = tools::makeImagingMethod("abbe");
    EXPECT_EQ(method->name(), "abbe");
    tools::MethodCall call;
    call.threads = 2;
    // The report starts with old text so that the empty strings expected below show that the
    // method clears both fields, not just that it leaves them alone.
    tools::MethodReport report{"stale", "stale"};
    const ImageGrid grid = imaging::imageGrid(scene.image, scene.mask, scene.optics);
    const imaging::AerialImage got = method->image(scene, grid, call, report);
    imaging::ImagingOptions options;
    // The same thread count as the call above, so the exact comparison does not depend on sums
    // coming out alike for different counts.
    options.threads = 2;
    const imaging::AerialImage want = imaging::computeImage(scene, options);
    EXPECT_EQ(got.intensity, want.intensity);  // bit for bit
    EXPECT_EQ(report.note, "");
    EXPECT_EQ(report.warning, "");
}

TEST(ImagingMethod, SocsWithEveryKernelIsTheAbbeImageAndSaysWhatItKept) {
    const imaging::Scene scene = grating().scene;
    // The energy stays at its default as well; the match with the Abbe image below holds only if
    // that keeps every kernel.
    tools::KernelSettings settings;  // no cache: nothing written under $HOME
    const auto method = tools::makeImagingMethod("socs", settings);
    EXPECT_EQ(method->name(), "socs");
    tools::MethodReport report;
    const ImageGrid grid = imaging::imageGrid(scene.image, scene.mask, scene.optics);
    const imaging::AerialImage got = method->image(scene, grid, {}, report);
    const imaging::AerialImage want = imaging::computeImage(scene);
    ASSERT_EQ(got.intensity.size(), want.intensity.size());
    for (std::size_t k = 0; k < want.intensity.size(); ++k) {
        // A tolerance, not equality: the kernel sum reaches the same image by other arithmetic, so
        // the rounding differs.
        EXPECT_NEAR(got.intensity[k], want.intensity[k], 1e-9) << k;
    }
    EXPECT_NE(report.note.find("kernels of"), std::string::npos) << report.note;
    EXPECT_NE(report.note.find("computed"), std::string::npos) << report.note;
}

TEST(ImagingMethod, NamesAndSettingsAreCheckedBeforeAnyWork) {
    // The unknown name comes with a valid energy, so only the name can be at fault. Of the
    // energies, 0.0 is the excluded end of the interval and 1.5 lies above the included end, 1.
    const struct {
        std::string name;
        double energy;
        std::string message;
    } cases[] = {
        {"hopkins", 1.0, "method must be abbe or socs, not 'hopkins'"},
        {"socs", 0.0, "energy must lie in (0, 1]"},
        {"socs", 1.5, "energy must lie in (0, 1]"},
    };
    for (const auto& c : cases) {
        tools::KernelSettings settings;
        settings.energy = c.energy;
        try {
            (void)tools::makeImagingMethod(c.name, settings);
            ADD_FAILURE() << c.name << " " << c.energy << " accepted";
        } catch (const std::invalid_argument& e) {
            // The whole message is compared here, so any rewording of it has to be made in the
            // table above too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(ResistModel, GaussianIsDoseTimesTheDiffusedImageAndRefusesAnOpenGrid) {
    const imaging::SceneFile file = grating("[resist]\nthreshold = 0.25\ndiffusion = 20\ndose = 1.3\n");
    const auto model = resist::resistOf(file.scene);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->kind(), "gaussian");
    EXPECT_EQ(model->threshold(), 0.25);
    EXPECT_EQ(model->dose(), 1.3);
    // The scaling check below means something only for a model that is linear in dose, so the test
    // stops here otherwise.
    ASSERT_TRUE(model->linearInDose());
    const imaging::AerialImage aerial = imaging::computeImage(file.scene);
    // The dose is the one passed in, and the 1.3 of the scene must not be applied on top: if it
    // were, this image would sum to 1.3 times the aerial one and the mean check below would fail.
    const std::vector<double> unit = model->image(aerial, 1.0);
    const std::vector<double> dosed = model->image(aerial, 1.3);
    double sumAerial = 0.0;
    double sumUnit = 0.0;
    for (std::size_t k = 0; k < unit.size(); ++k) {
        // For instance, a diffused intensity of 0.5 at unit dose has to become 0.65.
        EXPECT_NEAR(dosed[k], 1.3 * unit[k], 1e-12) << k;
        sumAerial += aerial.intensity[k];
        sumUnit += unit[k];
    }
    // A normalised Gaussian keeps the mean (the zero frequency) and lowers the contrast.
    EXPECT_NEAR(sumUnit, sumAerial, 1e-9 * sumAerial);
    const auto [lo, hi] = std::minmax_element(unit.begin(), unit.end());
    const auto [alo, ahi] = std::minmax_element(aerial.intensity.begin(), aerial.intensity.end());
    // Strictly less, which needs an aerial image that varies; a flat one would have a range of 0
    // both before and after diffusion.
    EXPECT_LT(*hi - *lo, *ahi - *alo);
    EXPECT_EQ(model->gridProblem(aerial.grid), "");
    ImageGrid open = aerial.grid;
    // Opening x alone is enough for a refusal. The problem comes back as text, empty when the grid
    // is fit, and is not thrown.
    open.periodicX = false;
    EXPECT_NE(model->gridProblem(open).find("whole periods"), std::string::npos);
    // A scene without a [resist] table has no model, so callers must test the pointer before using
    // it.
    EXPECT_EQ(resist::resistOf(grating().scene), nullptr);
}

}  // namespace
}  // namespace aerial::testing
