// `aerial kernels SCENE --format iccad`: the contest's files and a .npy stack from stated optics,
// read back by aerial, imaging like the same kernels in aerial's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "physical/hopkins/kernel_image.hpp"
#include "study/image_io/contest_process.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

std::vector<double> imageOf(const hopkins::KernelSet& k) {
    // A mask spectrum over the contest's orders, the same for every set (by order).
    std::vector<hopkins::Complex> c(k.orders.size());
    for (std::size_t o = 0; o < c.size(); ++o) {
        const auto d = k.orders.orders[o];
        std::mt19937 rng(static_cast<unsigned>((d.m + 40) * 100 + d.n + 40));
        std::uniform_real_distribution<double> u(-1, 1);
        c[o] = {u(rng), u(rng)};
    }
    return hopkins::kernelImage(k, {64, 64, 0.0, 0.0, {32.0, 32.0}}, c);
}

TEST(KernelsOut, IccadFilesReadBackAndImageLikeAerialsOwn) {
    testing::TempDir dir;
    {
        std::ofstream scene(dir.file("scene.toml"));
        scene << "[optics]\nwavelength = 193\nna = 0.5\n[source]\nshape = \"annular\"\n"
              << "sigma_in = 0.5\nsigma_out = 0.8\n[mask]\nperiod = [2048, 2048]\n"
              << "[[mask.rect]]\nx = [-100, 100]\ny = [-300, 300]\n";
    }
    for (const auto& [format, out] :
         {std::pair<std::string, std::string>{"iccad", "iccad"}, {"aerial", "own"}}) {
        const testing::CommandResult r = testing::runAerial(
            {"kernels", dir.file("scene.toml"), "-o", dir.file(out), "--format", format,
             "--kernels", "5", "--no-cache", "--pictures", "0"},
            dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "iccad/fh4.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "iccad/fh5.bin"));
    // The .npy stack beside them, read on its own.
    fs::create_directories(dir.path() / "stack");
    for (const char* f : {"kernels.npy", "weights.npy"}) {
        fs::copy_file(dir.path() / "iccad" / f, dir.path() / "stack" / f);
    }
    const auto read = [&](const char* sub) {
        return tools::readKernelDirectory((dir.path() / sub).string(), socs::IccadReading::Byte20);
    };
    const tools::LoadedKernels iccad = read("iccad");
    const tools::LoadedKernels stack = read("stack");
    const tools::LoadedKernels own = read("own");
    EXPECT_EQ(iccad.format, "iccad");
    EXPECT_EQ(stack.format, "npy");
    EXPECT_EQ(own.format, "aerial");
    const std::vector<double> want = imageOf(own.kernels);
    double scale = 0.0;
    for (double v : want) {
        scale = std::max(scale, std::abs(v));
    }
    // float32 in the contest's files; double in the stack.
    for (const auto& [set, tolerance] : {std::pair{&iccad, 1e-6}, std::pair{&stack, 1e-12}}) {
        const std::vector<double> got = imageOf(set->kernels);
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - want[i]));
        }
        EXPECT_LT(worst, tolerance * scale) << set->format;
    }
    // The contest's grid is refused with a layout of its own.
    const testing::CommandResult refused = testing::runAerial(
        {"kernels", dir.file("scene.toml"), "-o", dir.file("x"), "--format", "iccad", "--square",
         "35", "--pixel", "10"},
        dir.path().string());
    EXPECT_EQ(refused.status, 2);
}

}  // namespace
}  // namespace aerial
