// aerial kernels end to end: the files it writes image the scene like the Abbe sum, read back by
// this library and by numpy following docs/kernels.md alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "physical/hopkins/kernel_image.hpp"
#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "io/npy/npy.hpp"
#include "physical/socs/kernel_files.hpp"
#include "physical/socs/scene_kernels.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

// One rectangle, so a reader can write its spectrum in one line; TM light, defocus, coma.
const char* const kScene = R"([optics]
wavelength = 193
na = 1.2
immersion_index = 1.44
defocus = 40
polarization = "tm"
zernike = { Z7 = 0.03 }
[source]
shape = "annular"
sigma_in = 0.55
sigma_out = 0.85
sampling = 8
[mask]
period = [400, 360]
background = 0.1
[[mask.rect]]
x = [-70, 30]
y = [-150, 100]
t = 1
[image]
pixel = 10
)";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class KernelsCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir.file("scene.toml")) << kScene;
        scene = imaging::parseScene(kScene, "scene.toml").scene;
        abbe = imaging::computeImage(scene, socs::kernelSourcePoints(scene, scene.mask.period),
                                     imaging::imageGrid(scene.image, scene.mask, scene.optics), {});
    }
    testing::CommandResult kernels(std::vector<std::string> extra) {
        std::vector<std::string> args = {"kernels",    "scene.toml", "-o",      "out",
                                         "--pictures", "0",          "--cache", dir.file("cache")};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::runAerial(args, dir.path().string());
    }
    hopkins::KernelSet readBack() const {
        return socs::readKernelFiles(slurp(dir.file("out/kernels.json")),
                                     slurp(dir.file("out/weights.npy")),
                                     slurp(dir.file("out/kernels_frequency.npy")));
    }
    double worstAgainstAbbe(const std::vector<double>& image) const {
        double worst = 0.0;
        for (std::size_t i = 0; i < image.size(); ++i) {
            worst = std::max(worst, std::abs(image[i] - abbe.intensity[i]));
        }
        return worst;
    }
    testing::TempDir dir;
    imaging::Scene scene;
    imaging::AerialImage abbe;
};

TEST_F(KernelsCommandTest, WrittenKernelsReadBackGiveTheAbbeImage) {
    const testing::CommandResult r = kernels({"--energy", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("computed"), std::string::npos) << r.out;
    const hopkins::KernelSet k = readBack();
    ASSERT_GT(k.count(), 10u);
    const imaging::AerialImage again = socs::socsImage(scene, k, abbe.grid, 1);
    EXPECT_LT(worstAgainstAbbe(again.intensity), 1e-6);
    // The same kernels as computed in this process, bit for bit.
    socs::KernelOptions options;
    const socs::SceneKernels here = socs::sceneKernels(scene, options);
    EXPECT_EQ(k.weights, here.kept.weights);
    EXPECT_EQ(k.kernels, here.kept.kernels);
    // A second run reads the cache.
    const testing::CommandResult cached = kernels({"--energy", "1"});
    ASSERT_EQ(cached.status, 0) << cached.err;
    EXPECT_NE(cached.out.find("read from the cache"), std::string::npos) << cached.out;
    const std::string json = slurp(dir.file("out/kernels.json"));
    for (const char* key :
         {"\"optics.na\": 1.2", "\"optics.polarization\": \"tm\"", "\"optics.zernike.Z7\": 0.03",
          "\"source.shape\": \"annular\"", "\"energy_kept\": 1", "\"layout\": \"orders\""}) {
        EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
    }
}

// The space kernels convolve the mask: E_i(x) = (1/(Lx Ly)) ∫ t(x') k_i(x − x') d²x'. For the
// clear mask that is the kernel's mean over the period, Σ over the zero order alone: φ_i(0, 0).
TEST_F(KernelsCommandTest, SpaceKernelsAreTheFrequencyKernelsTransformed) {
    ASSERT_EQ(kernels({"--kernels", "6"}).status, 0);
    const npy::Array space = npy::decode(slurp(dir.file("out/kernels_space.npy")));
    const hopkins::KernelSet k = readBack();
    ASSERT_EQ(k.count(), 6u);
    ASSERT_EQ(space.shape.size(), 3u);
    const std::size_t ny = space.shape[1];
    const std::size_t nx = space.shape[2];
    EXPECT_EQ(nx, 40u);  // the image pixel over the period
    EXPECT_EQ(ny, 36u);
    const std::vector<Complex> values = space.complexValues();
    const std::ptrdiff_t zero = k.orders.indexOf({0, 0});
    for (std::size_t i = 0; i < k.count(); ++i) {
        Complex mean(0.0, 0.0);
        for (std::size_t c = 0; c < nx * ny; ++c) {
            mean += values[i * nx * ny + c];
        }
        mean /= static_cast<double>(nx * ny);
        EXPECT_LT(std::abs(mean - k.kernel(i)[zero]), 1e-12) << i;
        // At the origin sample (index ⌊n/2⌋), k_i(0) = Σ_o φ_i(o).
        Complex sum(0.0, 0.0);
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            sum += k.kernel(i)[o];
        }
        EXPECT_LT(std::abs(values[i * nx * ny + (ny / 2) * nx + nx / 2] - sum), 1e-12) << i;
    }
}

// The square layout: S × S kernels at the pixel, the period S · pixel, the zero order at ⌊S/2⌋.
TEST_F(KernelsCommandTest, SquareLayoutOfOtherTools) {
    const testing::CommandResult r =
        kernels({"--kernels", "24", "--square", "35", "--pixel", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    const npy::Array f = npy::decode(slurp(dir.file("out/kernels_frequency.npy")));
    const npy::Array s = npy::decode(slurp(dir.file("out/kernels_space.npy")));
    EXPECT_EQ(f.shape, (std::vector<std::size_t>{24, 35, 35}));
    EXPECT_EQ(s.shape, (std::vector<std::size_t>{24, 35, 35}));
    const hopkins::KernelSet k = readBack();
    EXPECT_DOUBLE_EQ(k.orders.periodX, 420.0);
    EXPECT_DOUBLE_EQ(k.orders.periodY, 420.0);
    // The orders reach NA (1 + σ)/λ · 420 nm = 4.8: 9 of the 35 samples across.
    EXPECT_EQ(k.orders.maxM, 4);
    const std::string json = slurp(dir.file("out/kernels.json"));
    EXPECT_NE(json.find("\"zero_order_index\": [17, 17]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"layout\": \"square\""), std::string::npos);
    // Every square kernel, read back through its centred layout, images the scene's mask
    // repeated with the square's period like the Abbe sum over the same source points.
    ASSERT_EQ(kernels({"--energy", "1", "--square", "35", "--pixel", "12"}).status, 0);
    const hopkins::KernelSet all = readBack();
    imaging::Scene square = scene;
    square.mask.period = {420.0, 420.0};
    const ImageGrid grid = imaging::imageGrid(square.image, square.mask, square.optics);
    const imaging::AerialImage abbe420 = imaging::computeImage(
        square, socs::kernelSourcePoints(square, square.mask.period), grid, {});
    const imaging::AerialImage socs420 = socs::socsImage(square, all, grid, 1);
    ASSERT_EQ(socs420.intensity.size(), abbe420.intensity.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < abbe420.intensity.size(); ++i) {
        worst = std::max(worst, std::abs(socs420.intensity[i] - abbe420.intensity[i]));
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(*std::max_element(abbe420.intensity.begin(), abbe420.intensity.end()), 0.2);
    // Too few samples for the orders, and a pixel without --square, are usage errors.
    // 35 samples at 60 nm: orders up to 24, beyond the 17 the square holds.
    EXPECT_EQ(kernels({"--square", "35", "--pixel", "60"}).status, 2);
    EXPECT_EQ(kernels({"--pixel", "12"}).status, 2);
    EXPECT_EQ(kernels({"--square", "35"}).status, 2);
}

// The square's period replaces the scene's only with a word; --check, which compares on the
// scene's own period, is refused with --square before anything is written.
TEST_F(KernelsCommandTest, SquarePeriodIsNamedAndCheckWithSquareWritesNothing) {
    const testing::CommandResult other = kernels({"--square", "35", "--pixel", "12"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.err.find("warning: --square 35 x --pixel 12 nm makes the kernels' period 420 "
                             "x 420 nm, not the scene's 400 x 360 nm"),
              std::string::npos)
        << other.err;
    const testing::CommandResult same =
        kernels({"--square", "35", "--pixel", "12", "--set", "mask.period=[420, 420]"});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err.find("period"), std::string::npos) << same.err;

    std::filesystem::remove_all(dir.file("out"));
    const testing::CommandResult checked =
        kernels({"--square", "35", "--pixel", "12", "--check"});
    EXPECT_EQ(checked.status, 2);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err,
              "aerial: --check compares on the scene's own period; drop --square\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << "nothing written";
}

TEST_F(KernelsCommandTest, BadInputIsAOneLineError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--energy", "0"}, 2, "--energy"},
        {{"--energy", "1.5"}, 2, "--energy"},
        {{"--set", "optics.na=1.6"}, 2, "na"},
        {{"--set", "source.sigma_out=0.2"}, 2, "source"},
        {{"--set", "mask.period=[9000, 9000]"}, 2, "diffraction orders"},
    };
    for (const Case& c : cases) {
        const testing::CommandResult r = kernels(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Warnings on the scene may come first (its window is below the optical ambit); the
        // error itself is one line.
        std::istringstream lines(r.err);
        int errorLines = 0;
        for (std::string line; std::getline(lines, line);) {
            errorLines += line.find(": warning: ") == std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(errorLines, 1) << r.err;
    }
    const testing::CommandResult missing =
        testing::runAerial({"kernels", "nope.toml", "-o", "out"}, dir.path().string());
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("nope.toml: no such file"), std::string::npos) << missing.err;
}

// numpy, with nothing but the conventions of docs/kernels.md and the mask's closed-form
// spectrum, rebuilds the image from the files.
TEST_F(KernelsCommandTest, NumpyRebuildsTheImageFromTheFiles) {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no numpy for /usr/bin/python3";
    }
    ASSERT_EQ(kernels({"--energy", "1"}).status, 0);
    {
        std::ofstream out(dir.file("abbe.npy"), std::ios::binary);
        out << npy::encode(abbe.intensity.data(), {static_cast<std::size_t>(abbe.grid.ny),
                                                   static_cast<std::size_t>(abbe.grid.nx)});
    }
    const std::string script = R"(
import json, numpy as np
meta = json.load(open('out/kernels.json'))
w = np.load('out/weights.npy'); phi = np.load('out/kernels_frequency.npy')
Lx, Ly = meta['period']; zy, zx = meta['frequency']['zero_order_index']
K, Fy, Fx = phi.shape
m = np.arange(Fx) - zx; n = np.arange(Fy) - zy
def c(m, n):  # background 0.1, rect x [-70, 30], y [-150, 100], t 1
    wx, wy, xc, yc = 100.0, 250.0, -20.0, -25.0
    v = 0.9 * wx * wy / (Lx * Ly) * np.sinc(m * wx / Lx) * np.sinc(n * wy / Ly) \
        * np.exp(-2j * np.pi * (m * xc / Lx + n * yc / Ly))
    return v + 0.1 * ((m == 0) & (n == 0))
C = c(m[None, :], n[:, None])
abbe = np.load('abbe.npy'); ny, nx = abbe.shape
x = (np.arange(nx) - nx // 2) * Lx / nx; y = (np.arange(ny) - ny // 2) * Ly / ny
ex = np.exp(2j * np.pi * np.outer(m, x) / Lx); ey = np.exp(2j * np.pi * np.outer(y, n) / Ly)
E = np.einsum('yn,knm,mx->kyx', ey, phi * C[None], ex)
I = np.einsum('k,kyx->yx', w, np.abs(E) ** 2)
err = np.abs(I - abbe).max()
assert err < 1e-6, err
print(err)
)";
    std::ofstream(dir.file("rebuild.py")) << script;
    const testing::CommandResult r =
        testing::runCaptured("/usr/bin/python3", {"rebuild.py"}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace aerial
