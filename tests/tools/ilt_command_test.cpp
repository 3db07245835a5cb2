// aerial ilt end to end: a small target through the real command, its files read back, and the
// inputs it must refuse without writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "io/npy/npy.hpp"
#include "physical/layout/gds_reader.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

namespace fs = std::filesystem;

const std::string kScene = std::string(AERIAL_SOURCE_DIR) + "/examples/scenes/isolated-line-focus.toml";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeTarget(const std::string& path, const std::vector<double>& v, int nx, int ny) {
    std::ofstream(path, std::ios::binary)
        << npy::encode(v.data(), {static_cast<std::size_t>(ny), static_cast<std::size_t>(nx)});
}

// A 128 nm line and an 80 nm square on 8 nm pixels.
std::vector<double> smallTarget(int n) {
    std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            const bool line = c >= 24 && c < 40;
            const bool square = r >= 10 && r < 20 && c >= 5 && c < 15;
            t[static_cast<std::size_t>(r) * n + c] = line || square ? 1.0 : 0.0;
        }
    }
    return t;
}

long long jsonNumber(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    EXPECT_NE(at, std::string::npos) << key;
    return at == std::string::npos ? -1 : std::stoll(json.substr(at + key.size() + 3));
}

TEST(IltCommand, ImprovesOnTheDrawnMaskAndWritesItsFiles) {
    testing::TempDir dir;
    const int n = 64;
    const std::vector<double> target = smallTarget(n);
    writeTarget(dir.file("target.npy"), target, n, n);
    const auto drawn = testing::runAerial({"ilt", dir.file("target.npy"), "--scene", kScene,
                                           "--pixel", "8", "--iterations", "0", "--coarsen",
                                           "1", "-q", "-o", dir.file("drawn")});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const auto run = testing::runAerial({"ilt", dir.file("target.npy"), "--scene", kScene,
                                         "--pixel", "8", "--iterations", "60", "--coarse-iterations",
                                         "60", "--threads", "3",
                                         "-o", dir.file("out")});
    ASSERT_EQ(run.status, 0) << run.err;
    // 60 steps of the coarse start on 4x pixels, then 60 at full size.
    EXPECT_NE(run.err.find("iteration 120/120"), std::string::npos) << run.err;
    const long long before = jsonNumber(readAll(dir.file("drawn/score.json")), "l2");
    const long long after = jsonNumber(readAll(dir.file("out/score.json")), "l2");
    EXPECT_LT(3 * after, 2 * before) << "L2 " << before << " -> " << after;

    for (const char* name : {"mask.npy", "mask-continuous.npy", "print-nominal.npy",
                             "print-max.npy", "print-min.npy", "loss.csv", "mask.gds"}) {
        EXPECT_TRUE(fs::is_regular_file(dir.file("out/") + name)) << name;
    }
    // The GDS holds the binary mask, pixel for pixel.
    const npy::Array mask = npy::decode(readAll(dir.file("out/mask.npy")));
    ASSERT_EQ(mask.shape, (std::vector<std::size_t>{64, 64}));
    const layout::GdsLibrary gds = layout::readGdsLibrary(readAll(dir.file("out/mask.gds")));
    std::vector<double> raster(mask.values.size(), 0.0);
    const double dbu = gds.nanometersPerDatabaseUnit();
    for (const layout::GdsBoundary& b : gds.cells.at("MASK").boundaries) {
        for (int r = static_cast<int>(b.points[0].y * dbu / 8); r < b.points[2].y * dbu / 8; ++r) {
            for (int c = static_cast<int>(b.points[0].x * dbu / 8); c < b.points[2].x * dbu / 8;
                 ++c) {
                raster[static_cast<std::size_t>(r) * n + c] += 1.0;
            }
        }
    }
    EXPECT_EQ(raster, mask.values);
    // The loss table has a header, a row per step of both grids and the last.
    const std::string csv = readAll(dir.file("out/loss.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 122);
}

// The scene's own mask as the target (and its optics): a 100 nm chrome line at x ∈ [−50, 50)
// on a clear field of 1280 nm, on 8 nm pixels whose centres are −636 + 8j: columns 74 … 85 are
// the line. With no step the binary mask is the target.
TEST(IltCommand, TakesAScenesMaskAsTheTarget) {
    testing::TempDir dir;
    const auto run = testing::runAerial({"ilt", kScene, "--pixel", "8", "--iterations", "0",
                                         "--coarsen", "1", "-q", "-o", dir.file("out")});
    ASSERT_EQ(run.status, 0) << run.err;
    const npy::Array mask = npy::decode(readAll(dir.file("out/mask.npy")));
    ASSERT_EQ(mask.shape, (std::vector<std::size_t>{160, 160}));
    for (std::size_t r = 0; r < 160; r += 53) {
        for (std::size_t c = 0; c < 160; ++c) {
            const double want = c >= 74 && c <= 85 ? 0.0 : 1.0;
            EXPECT_EQ(mask.values[r * 160 + c], want) << "row " << r << ", column " << c;
        }
    }
}

TEST(IltCommand, RefusesBadInputsAndWritesNothing) {
    testing::TempDir dir;
    const int n = 32;
    writeTarget(dir.file("empty.npy"), std::vector<double>(n * n, 0.0), n, n);
    std::vector<double> withNan = smallTarget(n);
    withNan[3] = std::nan("");
    writeTarget(dir.file("nan.npy"), withNan, n, n);
    writeTarget(dir.file("ok.npy"), smallTarget(n), n, n);
    std::ofstream(dir.file("not.npy")) << "not an array";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"ilt", dir.file("empty.npy"), "--scene", kScene, "-o", dir.file("o1")}, 2, "empty"},
        {{"ilt", dir.file("nan.npy"), "--scene", kScene, "-o", dir.file("o2")}, 2, "not a number"},
        {{"ilt", dir.file("not.npy"), "--scene", kScene, "-o", dir.file("o3")}, 2, "not.npy"},
        {{"ilt", dir.file("ok.npy"), "-o", dir.file("o4")}, 2, "--scene"},
        {{"ilt", dir.file("ok.npy"), "--scene", kScene, "--pv-weight", "nan", "-o",
          dir.file("o5")},
         2,
         "weight"},
        {{"ilt", dir.file("ok.npy"), "--scene", kScene, "--pixel", "-1", "-o", dir.file("o6")},
         2,
         "pixel"},
        // A scene as the target: its 1280 nm period is not whole 7 nm pixels.
        {{"ilt", kScene, "--pixel", "7", "-o", dir.file("o7")}, 2, "whole number"},
        // Refused at the write, after the kernels: on the draft source, quick enough to draw no
        // progress bar.
        {{"ilt", dir.file("ok.npy"), "--scene", kScene, "--pixel", "8", "--set",
          "source.accuracy=\"draft\"", "-o", dir.file("not.npy/out")},
         3,
         "not.npy"},
    };
    for (const Case& c : cases) {
        const auto r = testing::runAerial(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    for (const char* o : {"o1", "o2", "o3", "o4", "o5", "o6", "o7"}) {
        EXPECT_FALSE(fs::exists(dir.file(o))) << o;
    }
}

}  // namespace
}  // namespace aerial

namespace aerial {
namespace {

// The contest's data: $AERIAL_ICCAD_DIR, or the shared benchmarks beside the project.
std::string iccadDir() {
    if (const char* env = std::getenv("AERIAL_ICCAD_DIR")) {
        return env;
    }
    for (const std::string& root : {std::string(AERIAL_SOURCE_DIR) + "/../shared",
                                    std::string(AERIAL_SOURCE_DIR) + "/../../shared"}) {
        if (std::filesystem::is_directory(root + "/benchmarks/iccad2013")) {
            return root + "/benchmarks/iccad2013";
        }
    }
    return std::string(AERIAL_SOURCE_DIR) + "/../shared/benchmarks/iccad2013";
}

// The contest's kernels and clip 1: before any step the drawn mask scores the published
// calibration, and what ilt says of its mask is what aerial score says.
TEST(IltCommand, ScoresLikeTheContestOnItsKernels) {
    const std::string root = iccadDir();
    if (!std::filesystem::is_directory(root + "/kernels/focus")) {
        GTEST_SKIP() << "the ICCAD-2013 data is not beside the project (" << root << ")";
    }
    testing::TempDir dir;
    const std::string clip = root + "/clips/M1_test1.glp";
    const auto drawn =
        testing::runAerial({"ilt", clip, "--kernels", root + "/kernels", "--iterations", "0",
                            "--coarsen", "1", "-q", "-o", dir.file("drawn")});
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const std::string json = readAll(dir.file("drawn/score.json"));
    EXPECT_EQ(jsonNumber(json, "l2"), 116184);
    EXPECT_EQ(jsonNumber(json, "pvb"), 45874);
    EXPECT_EQ(jsonNumber(json, "epe"), 86);
    const auto run = testing::runAerial({"ilt", clip, "--kernels", root + "/kernels",
                                         "--iterations", "10", "-q", "-o", dir.file("ilt")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string mine = readAll(dir.file("ilt/score.json"));
    // A target on another grid than the kernels' is refused, nothing written.
    writeTarget(dir.file("big.npy"), std::vector<double>(4096 * 16, 1.0), 4096, 16);
    const auto big = testing::runAerial({"ilt", dir.file("big.npy"), "--kernels",
                                         root + "/kernels", "-q", "-o", dir.file("big")});
    EXPECT_EQ(big.status, 2) << big.err;
    EXPECT_NE(big.err.find("the kernels' grid is 2048 x 2048"), std::string::npos) << big.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("big")));
    const auto score = testing::runAerial({"score", dir.file("ilt/mask.npy"), clip, "--kernels",
                                           root + "/kernels", "--json"});
    ASSERT_EQ(score.status, 0) << score.err;
    for (const char* key : {"l2", "pvb", "epe"}) {
        EXPECT_EQ(jsonNumber(mine, key), jsonNumber(score.out, key)) << key;
    }
    EXPECT_LT(jsonNumber(mine, "l2"), 116184);
}

}  // namespace
}  // namespace aerial
