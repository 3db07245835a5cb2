// The contest's resist and scores on hand-made images whose L2, PVB and EPE are counted by hand,
// and `aerial score` end to end on files it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <array>
#include <fstream>
#include <set>

#include "physical/hopkins/kernel_set.hpp"
#include "physical/resist/contest_metrics.hpp"
#include "physical/socs/iccad_kernels.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

using Image = std::vector<unsigned char>;

// 1 on [x1, x2] × [y1, y2] (inclusive) of a size² image.
void fill(Image& image, int size, int x1, int x2, int y1, int y2, unsigned char v = 1) {
    for (int y = y1; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) {
            image[static_cast<std::size_t>(y) * size + x] = v;
        }
    }
}

TEST(ContestScores, EpeCheckpointsCountedByHand) {
    const int n = 200;
    Image target(n * n, 0);
    fill(target, n, 50, 149, 60, 99);  // 100 wide, 40 tall
    // Vertical runs: x = 50 and x = 149, y 60 … 99, 40 px: one checkpoint each at the middle
    // (y = 80). Horizontal runs: y = 60 and y = 99, x 50 … 149, 100 px: 40 px in from each end,
    // x = 90 and x = 109.
    std::vector<resist::EpeCheckpoint> checks = resist::epeCheckpoints(target, target, n);
    ASSERT_EQ(checks.size(), 6u);
    std::set<std::array<int, 4>> got;
    for (const resist::EpeCheckpoint& e : checks) {
        got.insert({e.x, e.y, e.inwardX, e.inwardY});
        EXPECT_FALSE(e.violates);
    }
    const std::set<std::array<int, 4>> expected = {{50, 80, 1, 0},  {149, 80, -1, 0},
                                                   {90, 60, 0, 1},  {109, 60, 0, 1},
                                                   {90, 99, 0, -1}, {109, 99, 0, -1}};
    EXPECT_EQ(got, expected);

    // The print pulled in 20 px on the left (the short run's checkpoint 15 px inside is 0: an
    // inward violation) and grown 21 px at the top (the top checkpoints 15 px outside are 1:
    // outward violations): 3 of 6.
    Image print = target;
    fill(print, n, 50, 69, 60, 99, 0);
    fill(print, n, 50, 149, 100, 120);
    EXPECT_EQ(resist::epeViolations(target, print, n), 3u);
    // Pulled in by 16 px on the left, the sample 15 px inside (x = 65) is unprinted: a
    // violation; by 15 px it is the first printed pixel: none.
    print = target;
    fill(print, n, 50, 65, 60, 99, 0);
    EXPECT_EQ(resist::epeViolations(target, print, n), 1u);
    print = target;
    fill(print, n, 50, 64, 60, 99, 0);
    EXPECT_EQ(resist::epeViolations(target, print, n), 0u);
    // L2 and PVB are pixel counts.
    EXPECT_EQ(resist::differingPixels(target, print), 15u * 40u);
}

TEST(ContestScores, LongRunsHaveASeriesFromEachEnd) {
    // A 300 × 300 square: each side's run is 300 px, checkpoints at 40, 80,
    // 120 from each end (2c ≤ start + end on the first series, > on the second): 6 per side.
    const int n = 320;
    Image target(n * n, 0);
    fill(target, n, 10, 309, 10, 309);
    const std::vector<resist::EpeCheckpoint> checks = resist::epeCheckpoints(target, target, n);
    EXPECT_EQ(checks.size(), 24u);
    std::set<int> onLeft;
    for (const resist::EpeCheckpoint& e : checks) {
        if (e.x == 10 && e.inwardX == 1) {
            onLeft.insert(e.y);
        }
    }
    EXPECT_EQ(onLeft, (std::set<int>{50, 90, 130, 189, 229, 269}));
    // Touching the grid's edge: outside the grid counts as outside, the outward sample as 0.
    Image full(16 * 16, 1);
    EXPECT_EQ(resist::epeViolations(full, full, 16), 0u);
}

TEST(ContestScores, SigmoidPrintsAtTheThresholdAndScalesByDoseSquared) {
    const resist::SigmoidResist r;
    const std::vector<double> i = {0.225, 0.2249, 0.2251, 0.0, 1.0};
    EXPECT_EQ(resist::sigmoidPrint(i, 1.0, r), (Image{1, 0, 1, 0, 1}));
    // 0.2249 · 1.02² = 0.23398…: prints at the max corner's dose.
    EXPECT_EQ(resist::sigmoidPrint(i, 1.02 * 1.02, r), (Image{1, 1, 1, 0, 1}));
    EXPECT_EQ(resist::binarize({0.5, 0.49999, 1.0}), (Image{1, 0, 1}));
}

// Kernels that pass the zero order only: the image is |c_00|², the mask's mean squared, at
// every pixel, so every score follows by hand.
void writeZeroOrderKernels(const fs::path& dir) {
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = 2048;
    k.orders.orders = {{0, 0}};
    k.kernels = {1.0};
    k.weights = {1.0};
    k.totalEnergy = 1.0;
    for (const char* set : {"focus", "defocus"}) {
        fs::create_directories(dir / set);
        for (const socs::NamedFile& f : socs::iccadKernelFiles(k)) {
            std::ofstream(dir / set / f.name, std::ios::binary) << f.bytes;
        }
    }
}

TEST(ContestScores, ScoreCommandCountsByHand) {
    testing::TempDir dir;
    writeZeroOrderKernels(dir.path() / "kernels");
    // A RECT of 1403 × 1403 covers 1404² = 1,971,216 pixels of the 2048² tile: the mean
    // 0.469976…, I = 0.220877…: below 0.225 (no nominal print, no min print) and above
    // 0.225 / 1.02² = 0.216263 (the max corner prints everywhere).
    {
        std::ofstream clip(dir.file("square.glp"));
        clip << "EQUIV 1 1000 MICRON +X,+Y\nCELL square PRIME\n   RECT N M1 0 0 1403 1403\nENDMSG\n";
    }
    const testing::CommandResult target = testing::runAerial(
        {"target", dir.file("square.glp"), "-o", dir.file("square.npy")}, dir.path().string());
    ASSERT_EQ(target.status, 0) << target.err;
    const testing::CommandResult r = testing::runAerial(
        {"score", dir.file("square.glp"), dir.file("square.npy"), "--kernels",
         dir.file("kernels"), "--json", "--threads", "2"},
        dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    // L2: the whole target unprinted. PVB: every pixel (max prints, min does not). EPE: each
    // 1404 px side has 17 + 17 checkpoints, all violating inwards.
    EXPECT_NE(r.out.find("\"l2\": 1971216, \"pvb\": 4194304, \"epe\": 136, \"checkpoints\": 136"),
              std::string::npos)
        << r.out;
    // Bad input: one line on stderr naming the file, status 2.
    const testing::CommandResult bad = testing::runAerial(
        {"score", dir.file("missing.npy"), dir.file("square.npy"), "--kernels",
         dir.file("kernels")},
        dir.path().string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("missing.npy"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace aerial
