// The refined source keeps the 90-degree symmetry only where the mask has it too (the circles
// it is refined at are the mask's orders); where it does not, the SOCS pairs are only nearly
// equal, and a cut between them must still be told.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "physical/imaging/source.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial::imaging {
namespace {

// Points whose 90-degree rotation (x, y) -> (-y, x) is not a point of the set with its weight.
std::size_t unmatchedUnderRotation(const std::vector<SourcePoint>& points) {
    std::size_t unmatched = 0;
    for (const SourcePoint& p : points) {
        const double rx = -p.sigma[1];
        const double ry = p.sigma[0];
        bool found = false;
        for (const SourcePoint& q : points) {
            if (std::abs(q.sigma[0] - rx) < 1e-9 && std::abs(q.sigma[1] - ry) < 1e-9 &&
                std::abs(q.weight - p.weight) <= 1e-9 * p.weight) {
                found = true;
                break;
            }
        }
        unmatched += found ? 0 : 1;
    }
    return unmatched;
}

TEST(SourceSymmetry, RefinedSourceOfASymmetricMaskKeepsItsQuarterTurn) {
    const std::filesystem::path scenes =
        std::filesystem::path(AERIAL_SOURCE_DIR) / "examples/scenes";
    const std::vector<std::vector<SceneOverride>> cases = {
        {},
        {{"mask.holes.0.pitch", "[320, 320]"}},
        {{"mask.holes.0.pitch", "[320, 320]"}, {"mask.holes.0.size", "[90, 90]"}},
        {{"source.sigma_in", "0.0"}, {"source.sigma_out", "0.8"}},
        {{"source.sigma_in", "0.0"}, {"source.sigma_out", "0.8"}, {"mask.holes.0.pitch", "[320, 320]"}},
        {{"mask.holes.0.pitch", "[107, 107]"}, {"mask.period", "[321, 321]"}},
    };
    for (const auto& overrides : cases) {
        const char* name = "contact-array-immersion.toml";
        const Scene scene = readScene((scenes / name).string(), overrides).scene;
        const auto points = sourcePoints(scene.source, scene.optics, sourceRefinement(scene));
        const auto plain = sourcePoints(scene.source, scene.optics);
        EXPECT_GT(points.size(), plain.size()) << name << ": the mask refines the source";
        EXPECT_EQ(unmatchedUnderRotation(plain), 0U) << name;
        EXPECT_EQ(unmatchedUnderRotation(points), 0U) << name << " case " << &overrides - cases.data() << " of " << points.size();
    }
}

TEST(SourceSymmetry, NearlyEqualPairOfAnAsymmetricMaskIsStillTold) {
    const std::filesystem::path lines =
        std::filesystem::path(AERIAL_SOURCE_DIR) / "examples/line-end/lines.toml";
    const Scene scene = readScene(lines.string()).scene;
    const auto points = sourcePoints(scene.source, scene.optics, sourceRefinement(scene));
    EXPECT_GT(unmatchedUnderRotation(points), 0U) << "vertical lines refine x and y unalike";
    const testing::TempDir dir;
    const auto r = testing::runAerial({"image", lines.string(), "-o", dir.file("out"), "--method", "socs",
                                       "--kernels", "2", "--no-cache", "-q"});
    EXPECT_NE(r.err.find("kernels 2 and 3 have equal weights"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace aerial::imaging
