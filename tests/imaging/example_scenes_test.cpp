// Every scene in examples/scenes runs through `aerial image` and gives a sound image: finite,
// non-negative, below the peak a thin mask can reach, with the files that the docs promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

TEST(ExampleScenes, EveryExampleSceneImages) {
    const std::filesystem::path scenes =
        std::filesystem::path(AERIAL_SOURCE_DIR) / "examples/scenes";
    testing::TempDir out;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scenes)) {
        if (entry.path().extension() != ".toml") {
            continue;
        }
        ++count;
        const std::string name = entry.path().stem().string();
        const std::string dir = out.file(name);
        const auto r = testing::runAerial({"image", entry.path().string(), "-o", dir, "-q"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        for (const char* file : {"intensity.npy", "image.json", "source.csv", "OUT_M.xls"}) {
            EXPECT_TRUE(std::filesystem::exists(dir + "/" + file)) << name << " " << file;
        }
        // "intensity LO .. HI" closes the summary line.
        const std::size_t at = r.out.find("intensity ");
        ASSERT_NE(at, std::string::npos) << r.out;
        double lo = 0.0;
        double hi = 0.0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "intensity %lf .. %lf", &lo, &hi), 2) << r.out;
        EXPECT_GE(lo, 0.0) << name;
        EXPECT_GT(hi, lo) << name;
        EXPECT_LT(hi, 4.0) << name;  // |t| <= 1 everywhere: |E| <= sum |c| stays small here
    }
    EXPECT_GE(count, 7);
}

// The default source sampling is what the scenes are run with: on every example its contrast
// along y = 0 is within 0.5 % of a far finer source (sampling 48, the cut cells split six levels
// deep). Only the row y = 0 is evaluated (one pixel along y sits at y = 0), which the orders
// give exactly.
TEST(ExampleScenes, DefaultSamplingGivesTheConvergedContrast) {
    const std::filesystem::path scenes =
        std::filesystem::path(AERIAL_SOURCE_DIR) / "examples/scenes";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scenes)) {
        if (entry.path().extension() != ".toml") {
            continue;
        }
        ++count;
        imaging::Scene s = imaging::readScene(entry.path().string()).scene;
        const ImageGrid full = imaging::imageGrid(s.image, s.mask, s.optics);
        s.image.pixel.reset();
        s.image.size = std::array<int, 2>{full.nx, 1};
        const ImageGrid row = imaging::imageGrid(s.image, s.mask, s.optics);
        ASSERT_EQ(row.y0, 0.0);
        auto contrast = [&](const std::vector<imaging::SourcePoint>& points) {
            const imaging::AerialImage img = imaging::computeImage(s, points, row);
            const auto [lo, hi] = std::minmax_element(img.intensity.begin(), img.intensity.end());
            return (*hi - *lo) / (*hi + *lo);
        };
        ASSERT_EQ(s.source.sampling, 0) << entry.path();  // the scenes use the default
        const double byDefault =
            contrast(imaging::sourcePoints(s.source, s.optics, imaging::sourceRefinement(s)));
        imaging::SourceSettings fine = s.source;
        fine.sampling = 48;
        imaging::SourceRefinement deep = imaging::sourceRefinement(s, 6);
        deep.budget = 40.0;
        const double converged = contrast(imaging::sourcePoints(fine, s.optics, deep));
        std::printf("%-28s default %.6f converged %.6f (%+.3f %%)\n",
                    entry.path().stem().string().c_str(), byDefault, converged,
                    100.0 * (byDefault / converged - 1.0));
        EXPECT_NEAR(byDefault / converged, 1.0, 0.005) << entry.path();
    }
    EXPECT_GE(count, 7);
}

}  // namespace
}  // namespace aerial
