// Inverse lithography in full-chip tiles: the weights are a partition of unity, the tiled mask
// prints as the untiled one across the seams, the bits do not depend on threads or tile order,
// kept tiles are not redone, and a spoiled tile file is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/gds_writer.hpp"
#include "support/command_capture.hpp"
#include "physical/resist/contest_metrics.hpp"
#include "support/temp_dir.hpp"
#include "study/fullchip/coverage.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/tiled_ilt/tiled_ilt.hpp"
#include "support/synthetic_kernels.hpp"

namespace aerial::tiledilt {
namespace {

using fullchip::FullchipInputs;
using fullchip::FullchipRun;
using fullchip::PixelBox;

using testing::rect;
using testing::syntheticKernels;

// Lines and a square cut by the tile borders of 512 nm cores (corner of four at 512, 512).
const std::vector<layout::Polygon>& shapes() {
    static const std::vector<layout::Polygon> s = {
        rect(80, 300, 1400, 420),   // across several borders
        rect(450, 460, 570, 580),   // on the corner of four tiles
        rect(880, 60, 1000, 760),   // a vertical line across a border
        rect(1120, 860, 1400, 980),
    };
    return s;
}

FullchipInputs inputs(double tile) {
    FullchipInputs in;
    in.polygons = shapes();
    in.kernels = {syntheticKernels(12)};
    in.corners = {{"nominal", 0, 1.0}, {"max", 0, 1.05}, {"min", 0, 0.95}};
    in.pixel = 8.0;
    in.tile = tile;
    in.threshold = 0.25;
    return in;
}

TiledIltOptions options() {
    TiledIltOptions o;
    o.ilt.resist.threshold = 0.25;
    o.ilt.resist.steepness = 30.0;
    o.ilt.coarsen = 1;
    o.ilt.iterations = 40;
    o.ilt.edgeWeight = 0.0;  // the checkpoints' distance is of 1 nm pixels
    o.blend = 48.0;
    return o;
}

std::vector<int> allTiles(const FullchipRun& run) {
    std::vector<int> all;
    for (const fullchip::Tile& t : run.plan().tiles) {
        all.push_back(t.index);
    }
    return all;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The nominal print of a mask given on `box`, in the window of the untiled run `one`.
std::vector<unsigned char> printOf(const FullchipRun& one, const std::vector<double>& mask,
                                   const PixelBox& box, ThreadPool* pool) {
    const fullchip::Tile& t = one.plan().tiles.front();
    const int w = one.plan().window;
    std::vector<double> window(static_cast<std::size_t>(w) * w, 0.0);
    for (long long y = 0; y < box.ny; ++y) {
        for (long long x = 0; x < box.nx; ++x) {
            window[static_cast<std::size_t>((box.y0 + y - t.window.y0) * w +
                                            (box.x0 + x - t.window.x0))] =
                mask[static_cast<std::size_t>(y * box.nx + x)];
        }
    }
    const std::vector<double> intensity = one.imager(0).image(window, 1.0, pool).intensity;
    std::vector<unsigned char> out(mask.size());
    for (long long y = 0; y < box.ny; ++y) {
        for (long long x = 0; x < box.nx; ++x) {
            out[static_cast<std::size_t>(y * box.nx + x)] =
                intensity[static_cast<std::size_t>((box.y0 + y - t.window.y0) * w +
                                                   (box.x0 + x - t.window.x0))] >= 0.25;
        }
    }
    return out;
}

// The farthest a printed edge pixel of `a` lies from one of `b` (pixels, Chebyshev), over the
// pixels of `box` within `reach` of a column or row in `seams` (global pixel indices).
int edgeShift(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
              const PixelBox& box, const std::vector<long long>& seams, int reach) {
    auto edge = [&](const std::vector<unsigned char>& p, long long x, long long y) {
        if (x <= 0 || y <= 0 || x >= box.nx - 1 || y >= box.ny - 1) {
            return false;
        }
        const auto at = [&](long long i, long long j) {
            return p[static_cast<std::size_t>(j * box.nx + i)];
        };
        return at(x, y) != at(x + 1, y) || at(x, y) != at(x, y + 1);
    };
    int worst = 0;
    for (long long y = 1; y < box.ny - 1; ++y) {
        for (long long x = 1; x < box.nx - 1; ++x) {
            const bool near = std::any_of(seams.begin(), seams.end(), [&](long long s) {
                return std::abs(box.x0 + x - s) <= reach || std::abs(box.y0 + y - s) <= reach;
            });
            if (!near || !edge(a, x, y)) {
                continue;
            }
            int d = 0;
            while (d < 20) {
                bool found = false;
                for (long long j = std::max(1LL, y - d); j <= std::min(box.ny - 2, y + d) && !found; ++j) {
                    for (long long i = std::max(1LL, x - d); i <= std::min(box.nx - 2, x + d); ++i) {
                        if (edge(b, i, j)) {
                            found = true;
                            break;
                        }
                    }
                }
                if (found) {
                    break;
                }
                ++d;
            }
            worst = std::max(worst, d);
        }
    }
    return worst;
}

TEST(TiledIltBlend, WeightsArePartitionOfUnityAndSmooth) {
    struct Case {
        double tile;
        double blend;
        double shift;  // nm the region starts before the origin
    };
    for (const Case c : {Case{512.0, 48.0, 0.0}, Case{296.0, 64.0, 24.0}, Case{800.0, 0.0, 8.0},
                         Case{104.0, 48.0, 56.0}}) {
        const FullchipRun run(inputs(c.tile), {-c.shift, 1536.0, -c.shift, 1280.0});
        const fullchip::TilePlan& plan = run.plan();
        const int b = blendPixels(plan, c.blend);
        double worst = 0.0;
        double jump = 0.0;
        for (long long y = plan.region.y0; y < plan.region.y0 + plan.region.ny; ++y) {
            for (long long x = plan.region.x0; x < plan.region.x0 + plan.region.nx; ++x) {
                double sum = 0.0;
                for (const fullchip::Tile& t : plan.tiles) {
                    const double w = blendWeight(plan, t, b, x, y);
                    EXPECT_GE(w, 0.0);
                    if (w > 0.0) {
                        // Weight only where the tile keeps its mask: its core widened by b.
                        EXPECT_TRUE((PixelBox{t.core.x0 - b, t.core.y0 - b, t.core.nx + 2LL * b,
                                              t.core.ny + 2LL * b}
                                         .contains(x, y)));
                    }
                    if (b > 0) {
                        jump = std::max(jump, std::abs(w - blendWeight(plan, t, b, x + 1, y)));
                    }
                    sum += w;
                }
                worst = std::max(worst, std::abs(sum - 1.0));
            }
        }
        EXPECT_LT(worst, 1e-12) << "tile " << c.tile << " blend " << c.blend;
        if (b > 0) {
            // sin² over 2b pixels: no step larger than π/(4b) from one pixel to the next.
            EXPECT_LE(jump, 3.14159265358979323846 / (4.0 * b) + 1e-12) << c.tile;
        }
    }
    const FullchipRun run(inputs(104.0), {0.0, 1536.0, 0.0, 1280.0});
    EXPECT_THROW(blendPixels(run.plan(), 64.0), std::invalid_argument);  // 2b > core
    EXPECT_THROW(blendPixels(run.plan(), -1.0), std::invalid_argument);
}

// A layout that fits one window, corrected untiled and tiled two ways: the masks agree but for
// a few pixels and their prints' edges agree within a pixel along every seam, where a mask
// moved by two pixels on one side of a seam (a step) is caught.
TEST(TiledIlt, TiledMaskPrintsAsTheUntiledAcrossSeams) {
    ThreadPool pool(3);
    testing::TempDir dir;
    const layout::Rect region{0.0, 1536.0, 0.0, 1280.0};
    const TiledIltOptions o = options();
    const FullchipRun one(inputs(2000.0), region);
    ASSERT_EQ(one.plan().tiles.size(), 1u);
    runIltTiles(one, o, dir.file("one"), allTiles(one), &pool);
    const PixelBox& box = one.plan().region;
    const std::vector<double> reference = stitchedMask(one, o, dir.file("one"), box);
    const std::vector<unsigned char> referencePrint = printOf(one, reference, box, &pool);
    const std::vector<unsigned char> target =
        resist::binarize(fullchip::coverage(shapes(), box, 8.0));
    const auto differing = [](const std::vector<unsigned char>& a,
                              const std::vector<unsigned char>& b) {
        return static_cast<double>(resist::differingPixels(a, b)) / static_cast<double>(a.size());
    };
    // The untiled mask prints the target but for its edges' pixels.
    EXPECT_LT(differing(referencePrint, target), 0.06);
    struct Case {
        double tile;
    };
    for (const Case c : {Case{512.0}, Case{800.0}}) {
        const FullchipRun run(inputs(c.tile), region);
        const fullchip::TilePlan& plan = run.plan();
        ASSERT_GT(plan.tiles.size(), 1u);
        const std::string d = dir.file("t" + std::to_string(static_cast<int>(c.tile)));
        runIltTiles(run, o, d, allTiles(run), &pool);
        const std::vector<double> mask = stitchedMask(run, o, d, box);
        std::vector<unsigned char> binary(mask.begin(), mask.end());
        std::vector<unsigned char> referenceBinary(reference.begin(), reference.end());
        EXPECT_LT(differing(binary, referenceBinary), 0.005) << c.tile;  // measured 4.9e-4
        const std::vector<unsigned char> print = printOf(one, mask, box, &pool);
        EXPECT_LT(differing(print, referencePrint), 0.001) << c.tile;  // measured 6.5e-5
        std::vector<long long> seams;
        for (int k = 1; k < std::max(plan.columns, plan.rows); ++k) {
            seams.push_back(plan.region.x0 + static_cast<long long>(k) * plan.core);
        }
        EXPECT_LE(edgeShift(print, referencePrint, box, seams, 8), 1) << c.tile;
        EXPECT_LE(edgeShift(referencePrint, print, box, seams, 8), 1) << c.tile;
        if (c.tile == 512.0) {
            // The same measure sees a step: the mask beyond x = 64 px moved by 2 px.
            std::vector<double> stepped = reference;
            for (long long y = 0; y < box.ny; ++y) {
                for (long long x = box.nx - 1; x >= 64; --x) {
                    stepped[static_cast<std::size_t>(y * box.nx + x)] =
                        reference[static_cast<std::size_t>(y * box.nx + x - 2)];
                }
            }
            const std::vector<unsigned char> steppedPrint = printOf(one, stepped, box, &pool);
            EXPECT_GE(edgeShift(steppedPrint, referencePrint, box, {64}, 8), 2);
        }
    }
}

TEST(TiledIlt, SameBitsAnyThreadsAndOrderAndKeptTilesAreNotRedone) {
    testing::TempDir dir;
    const FullchipRun run(inputs(512.0), {0.0, 1536.0, 0.0, 1280.0});
    TiledIltOptions o = options();
    o.ilt.iterations = 8;
    std::vector<int> all = allTiles(run);
    ThreadPool one(1);
    ThreadPool three(3);
    EXPECT_EQ(runIltTiles(run, o, dir.file("a"), all, &one), static_cast<int>(all.size()));
    std::reverse(all.begin(), all.end());
    EXPECT_EQ(runIltTiles(run, o, dir.file("b"), all, &three), static_cast<int>(all.size()));
    const std::string digest = iltDigest(run, o);
    for (const int i : all) {
        EXPECT_TRUE(readAll(iltTilePath(digest, dir.file("a"), i)) ==
                    readAll(iltTilePath(digest, dir.file("b"), i)))
            << "tile " << i;
    }
    const TiledIltSummary a = writeIltResult(run, o, dir.file("a"), {}, &one);
    const TiledIltSummary b = writeIltResult(run, o, dir.file("b"), {}, &three);
    EXPECT_TRUE(readAll(dir.file("a/mask.gds")) == readAll(dir.file("b/mask.gds")));
    EXPECT_TRUE(readAll(dir.file("a/mask.npy")) == readAll(dir.file("b/mask.npy")));
    EXPECT_EQ(a.scores.l2, b.scores.l2);
    EXPECT_GT(a.shots, 0);
    EXPECT_EQ(a.perTile.size(), run.plan().tiles.size());
    // A rerun does nothing; a deleted tile and a torn one are computed again, the same bits.
    EXPECT_EQ(runIltTiles(run, o, dir.file("a"), all, &three), 0);
    const std::string kept = readAll(iltTilePath(digest, dir.file("a"), 1));
    std::filesystem::remove(iltTilePath(digest, dir.file("a"), 0));
    {
        std::ofstream torn(iltTilePath(digest, dir.file("a"), 1), std::ios::binary);
        torn << kept.substr(0, kept.size() / 2);
    }
    EXPECT_EQ(runIltTiles(run, o, dir.file("a"), all, &three), 2);
    EXPECT_TRUE(readAll(iltTilePath(digest, dir.file("a"), 1)) == kept);
    // Other options are another run: nothing of it is taken for this one.
    TiledIltOptions other = o;
    other.blend = 32.0;
    EXPECT_NE(iltDigest(run, other), digest);
    EXPECT_THROW(stitchedMask(run, other, dir.file("a"), run.plan().region), std::runtime_error);
}

TEST(TiledIlt, TileFilesRoundTripAndSpoiledOnesAreRefused) {
    IltTile t;
    t.index = 7;
    t.digest = std::string(64, 'a');
    t.box = {-3, 5, 4, 2};
    t.mask = {0.0F, 0.25F, 1.0F, 0.5F, 1e-7F, 0.999F, 0.125F, 0.75F};
    t.loss = 12.5;
    t.iterations = 3;
    const std::string bytes = encodeIltTile(t);
    const IltTile back = decodeIltTile(bytes);
    EXPECT_EQ(back.index, 7);
    EXPECT_EQ(back.digest, t.digest);
    EXPECT_EQ(back.box.x0, -3);
    EXPECT_EQ(back.box.ny, 2);
    EXPECT_EQ(back.mask, t.mask);
    EXPECT_EQ(back.loss, 12.5);
    std::string nan = bytes;
    nan.replace(nan.size() - 4, 4, std::string("\x00\x00\xc0\x7f", 4));
    for (const std::string& bad :
         {std::string(), std::string("aerial ilt tile 1\n"), bytes.substr(0, bytes.size() - 1),
          bytes + "x", std::string("aerial ilt tile 1\n99999\n{}"),
          std::string("aerial ilt tile 1\n2\n{}"), nan}) {
        EXPECT_THROW(decodeIltTile(bad), std::invalid_argument) << bad.size();
    }
}

// The contest's data: $AERIAL_ICCAD_DIR, or the shared benchmarks beside the project.
std::string iccadKernels() {
    if (const char* env = std::getenv("AERIAL_ICCAD_DIR")) {
        return std::string(env) + "/kernels";
    }
    for (const std::string& root : {std::string(AERIAL_SOURCE_DIR) + "/../shared",
                                    std::string(AERIAL_SOURCE_DIR) + "/../../shared"}) {
        if (std::filesystem::is_directory(root + "/benchmarks/iccad2013/kernels/focus")) {
            return root + "/benchmarks/iccad2013/kernels";
        }
    }
    return {};
}

// The command on a GDS far from the origin: one mask.gds in the layout's coordinates on the
// drawn layer, scores, a rerun that optimises nothing and writes the same bytes, and refusals.
TEST(TiledIltCommand, CorrectsALayoutInTilesAndKeepsThem) {
    const std::string kernels = iccadKernels();
    if (kernels.empty()) {
        GTEST_SKIP() << "the ICCAD-2013 kernels are not beside the project";
    }
    testing::TempDir dir;
    const std::int32_t x0 = 5'000'000;  // 5 mm from the origin, 1 nm units
    layout::GdsLibrary library;
    library.name = "LIB";
    layout::GdsCell cell;
    cell.name = "TOP";
    for (const auto& [a, b, c, d] : std::vector<std::array<std::int32_t, 4>>{
             {0, 200, 900, 280}, {300, 0, 380, 700}, {560, 420, 640, 640}}) {
        cell.boundaries.push_back(
            {7, 2, {{x0 + a, b}, {x0 + c, b}, {x0 + c, d}, {x0 + a, d}, {x0 + a, b}}, 0});
    }
    library.cells["TOP"] = cell;
    {
        std::ofstream out(dir.file("in.gds"), std::ios::binary);
        out << layout::writeGdsLibrary(library);
    }
    const std::vector<std::string> args = {
        "ilt", dir.file("in.gds"), "--layer", "7/2", "--kernels", kernels, "--tile", "500",
        "--pixel", "8", "--coarsen", "1", "--iterations", "3", "--epe-weight", "0",
        "--threads", "2", "-o", dir.file("out")};
    const auto run = testing::runAerial(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("aerial ilt: tile 4/4"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("4 tiles: L2 "), std::string::npos) << run.out;
    const std::string gds = readAll(dir.file("out/mask.gds"));
    const layout::GdsLibrary mask = layout::readGdsLibrary(gds);
    ASSERT_EQ(mask.cells.count("MASK"), 1u);
    const auto& shots = mask.cells.at("MASK").boundaries;
    ASSERT_FALSE(shots.empty());
    for (const layout::GdsBoundary& b : shots) {
        EXPECT_EQ(b.layer, 7);
        EXPECT_EQ(b.datatype, 2);
        for (const layout::IntPoint& p : b.points) {
            // On the 8 nm grid, within the region (the layer's extent widened to whole pixels).
            EXPECT_EQ(p.x % 8, 0);
            EXPECT_GE(p.x, x0);
            EXPECT_LE(p.x, x0 + 904);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 704);
        }
    }
    const std::string score = readAll(dir.file("out/score.json"));
    EXPECT_NE(score.find("\"tiles\": 4"), std::string::npos) << score;
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/mask.npy")));
    // A rerun optimises nothing and writes the same mask.
    const auto again = testing::runAerial(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("aerial ilt: tile "), std::string::npos) << again.err;
    EXPECT_TRUE(readAll(dir.file("out/mask.gds")) == gds);
    // Refusals: no datatype, stitching what was never computed.
    std::vector<std::string> noDatatype = args;
    noDatatype[3] = "7";
    EXPECT_EQ(testing::runAerial(noDatatype).status, 2);
    std::vector<std::string> stitch = args;
    stitch.back() = dir.file("fresh");
    stitch.push_back("--stitch-only");
    const auto missing = testing::runAerial(stitch);
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("is not computed"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace aerial::tiledilt
