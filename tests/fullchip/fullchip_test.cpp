// Full-chip imaging: tiles that do not change the image, a window that does not wrap, kept tiles,
// hotspots where they are and nowhere else, and the files KLayout reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/parallel/thread_pool.hpp"
#include "io/npy/npy.hpp"
#include "physical/ilt/pixel_imager.hpp"
#include "physical/layout/gds_reader.hpp"
#include "physical/layout/gds_writer.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"
#include "study/fullchip/ambit.hpp"
#include "study/fullchip/band_image.hpp"
#include "study/fullchip/coverage.hpp"
#include "study/fullchip/fullchip.hpp"
#include "study/fullchip/outputs.hpp"
#include "support/synthetic_kernels.hpp"

namespace aerial::fullchip {
namespace {

using hopkins::Complex;

using testing::rect;
using testing::syntheticKernels;

FullchipInputs inputsWith(std::vector<layout::Polygon> polygons, const hopkins::KernelSet& k,
                          double pixel, double tile, double ambit) {
    FullchipInputs in;
    in.polygons = std::move(polygons);
    in.kernels = {k};
    in.corners = {{"nominal", 0, 1.0}, {"max", 0, 1.05}};
    in.pixel = pixel;
    in.tile = tile;
    in.ambit = ambit;
    in.threshold = 0.25;
    return in;
}

// The stitched nominal image of a run in `dir`, by global pixel.
std::map<std::pair<long long, long long>, double> stitched(const FullchipRun& run,
                                                           const std::string& dir,
                                                           ThreadPool* pool, bool concurrent) {
    std::vector<int> all;
    for (const Tile& t : run.plan().tiles) {
        all.push_back(t.index);
    }
    runTiles(run, dir, all, pool, concurrent ? 3 : 1);
    std::map<std::pair<long long, long long>, double> out;
    for (const Tile& t : run.plan().tiles) {
        std::ifstream in(tilePath(run, dir, t.index), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const TileResult r = decodeTile(bytes.str());
        for (long long j = 0; j < r.samples.ny; ++j) {
            for (long long i = 0; i < r.samples.nx; ++i) {
                out[{r.samples.x0 + i, r.samples.y0 + j}] =
                    r.image[static_cast<std::size_t>(j * r.samples.nx + i)];
            }
        }
    }
    return out;
}

TEST(FullchipAmbit, WindowAndItsTransformAgree) {
    const hopkins::KernelSet k = syntheticKernels(12);
    const AmbitWindow w = ambitWindow(k.orders, 0.0, 3.0);
    EXPECT_NEAR(w.ambit, 1024.0, 1e-9);
    EXPECT_GT(w.flat, 0.0);
    EXPECT_NEAR(windowValue(w, 0.0), 1.0, 1e-7);  // 1 − erfc(a/(s√2)), a/s = 5.7
    EXPECT_LT(windowValue(w, w.ambit), 1e-9);
    // Ŵ(0) = ∫ w = 2a, and the spectrum is down to 1e-9 of it a band of (β − 1)B out.
    EXPECT_NEAR(windowSpectrum(w, 0.0), 2.0 * w.flat, 1e-9);
    EXPECT_LT(std::abs(windowSpectrum(w, w.band - w.nativeBand)) / (2.0 * w.flat), 1e-9);
    // Numerical transform of w against the closed form.
    for (const double f : {0.0, 0.001, 0.004}) {
        double sum = 0.0;
        for (double x = -1100.0; x < 1100.0; x += 0.25) {
            sum += windowValue(w, x + 0.125) * std::cos(2.0 * 3.14159265358979323846 * f * (x + 0.125)) * 0.25;
        }
        EXPECT_NEAR(sum, windowSpectrum(w, f), 1e-6 * 2.0 * w.flat) << f;
    }
    EXPECT_THROW(ambitWindow(k.orders, 1500.0, 3.0), std::invalid_argument);
    EXPECT_THROW(ambitWindow(k.orders, 200.0, 3.0), std::invalid_argument);  // no flat part
}

// The kernels on two periods are one kernel: the same values at the same offsets.
TEST(FullchipAmbit, KernelsOnAnyPeriodAreTheSameKernel) {
    const hopkins::KernelSet k = syntheticKernels(12);
    const AmbitWindow w = ambitWindow(k.orders, 0.0, 3.0);
    const hopkins::KernelSet a = kernelsOnPeriod(k, w, 3000.0, 3000.0);
    const hopkins::KernelSet b = kernelsOnPeriod(k, w, 4100.0, 4100.0);
    auto at = [](const hopkins::KernelSet& s, std::size_t i, double x, double y) {
        Complex sum(0.0, 0.0);
        for (std::size_t o = 0; o < s.orders.size(); ++o) {
            const auto d = s.orders.orders[o];
            sum += s.kernel(i)[o] * std::polar(1.0, 2.0 * 3.14159265358979323846 *
                                                        (d.m * x / s.orders.periodX +
                                                         d.n * y / s.orders.periodY));
        }
        return sum / (s.orders.periodX * s.orders.periodY);
    };
    double peak = 0.0;
    double worst = 0.0;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {0, 0}, {37, -12}, {300, 200}, {-640, 410}, {900, 0}}) {
        for (std::size_t i = 0; i < k.count(); ++i) {
            peak = std::max(peak, std::abs(at(a, i, 0, 0)));
            worst = std::max(worst, std::abs(at(a, i, x, y) - at(b, i, x, y)));
        }
    }
    EXPECT_LT(worst, 1e-8 * peak);
    // Inside the flat part the kernel is the periodic one.
    const hopkins::KernelSet native = k;
    EXPECT_LT(std::abs(at(a, 0, 20, 10) - at(native, 0, 20, 10)), 1e-3 * peak);
}

TEST(FullchipPlan, TilesCoverTheRegionOnceWithTheirHalo) {
    const TilePlan plan = makeTilePlan({-1003.0, 2010.0, 7.0, 1507.0}, 4.0, 400.0, 300.0, 20.0);
    EXPECT_EQ(plan.region.x0, -251);  // floor(-1003 / 4)
    EXPECT_EQ(plan.region.nx, 754);   // to ceil(2010 / 4) = 503
    EXPECT_EQ(plan.halo, 75 + 5);
    EXPECT_GE(plan.window, plan.core + 2 * plan.halo);
    long long covered = 0;
    for (const Tile& t : plan.tiles) {
        covered += t.core.nx * t.core.ny;
        EXPECT_EQ(t.window.x0, t.core.x0 - plan.halo);
        EXPECT_EQ(t.index, t.row * plan.columns + t.column);
    }
    EXPECT_EQ(covered, plan.region.nx * plan.region.ny);
    EXPECT_THROW(makeTilePlan({0, 0, 0, 10}, 4.0, 400.0, 300.0, 0.0), std::invalid_argument);
    EXPECT_THROW(makeTilePlan({0, 10, 0, 10}, 0.0, 400.0, 300.0, 0.0), std::invalid_argument);
}

TEST(FullchipCoverage, PixelsHoldTheCoveredShare) {
    const std::vector<layout::Polygon> p = {rect(2, 2, 10, 5), rect(6, 4, 9, 9),
                                            {{20, 0}, {24, 0}, {20, 4}}};
    const std::vector<double> c = coverage(p, {0, 0, 7, 3}, 4.0);
    double sum = 0.0;
    for (double v : c) {
        sum += v * 16.0;
    }
    // 8·3 + 3·5 − overlap 3·1, and the triangle's 8 nm².
    EXPECT_NEAR(sum, 24 + 15 - 3 + 8, 1e-9);
    EXPECT_NEAR(c[0], 4.0 / 16.0, 1e-12);  // pixel [0,4)²: [2,4)² covered
}

// A layout that fits one window gives the same image however it is tiled: tile sizes and
// offsets, a line cut by tile borders, a square at the corner of four tiles.
TEST(FullchipTiling, TheImageDoesNotDependOnTheTiling) {
    const hopkins::KernelSet k = syntheticKernels(12);
    const double px = 8.0;
    // Tiles of 64 px from the region's origin (0, 0): a corner of four tiles at (512, 512) nm.
    const std::vector<layout::Polygon> shapes = {
        rect(40, 300, 1400, 390),     // a line across several tile borders
        rect(472, 472, 552, 552),     // a square on the corner of four 512 nm tiles
        rect(900, 60, 990, 700),      // a vertical line
        {{1100, 900}, {1350, 950}, {1200, 1150}},  // a slanted one
    };
    const layout::Rect region{0.0, 1536.0, 0.0, 1280.0};
    ThreadPool pool(2);
    testing::TempDir dir;
    // The reference: the whole region as one tile.
    FullchipRun one(inputsWith(shapes, k, px, 2000.0, 0.0), region);
    ASSERT_EQ(one.plan().tiles.size(), 1u);
    const auto reference = stitched(one, dir.file("one"), &pool, false);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(192 * 160));
    struct Case {
        double tile;
        double shift;  // nm the region starts before the origin: moves every tile border
    };
    for (const Case c : {Case{512.0, 0.0}, Case{296.0, 0.0}, Case{800.0, 24.0}, Case{104.0, 56.0},
                         Case{520.0, 8.0}}) {
        const layout::Rect shifted{region.x1 - c.shift, region.x2, region.y1 - c.shift, region.y2};
        FullchipRun run(inputsWith(shapes, k, px, c.tile, 0.0), shifted);
        EXPECT_GT(run.plan().tiles.size(), 1u);
        const auto image = stitched(run, dir.file("t" + std::to_string(c.tile) + "-" +
                                                  std::to_string(c.shift)),
                                    &pool, true);
        double worst = 0.0;
        for (const auto& [at, v] : reference) {
            const auto it = image.find(at);
            ASSERT_NE(it, image.end());
            worst = std::max(worst, std::abs(it->second - v));
        }
        EXPECT_LT(worst, 1e-6 * one.clearField()) << "tile " << c.tile << " shift " << c.shift;
    }
}

// An isolated line in a non-periodic window equals the same line in a periodic window so large
// that its copies are far beyond the ambit; a small periodic window does not.
TEST(FullchipBoundary, AnIsolatedLineIsIsolated) {
    const hopkins::KernelSet k = syntheticKernels(12);
    const double px = 8.0;
    const std::vector<layout::Polygon> line = {rect(-32, -400, 32, 400)};  // on the pixel grid
    testing::TempDir dir;
    FullchipRun run(inputsWith(line, k, px, 0.0, 0.0), {-240.0, 240.0, -480.0, 480.0});
    const auto image = stitched(run, dir.path().string(), nullptr, false);
    // The same model periodic on 16384 nm, the line at the centre of the pixel grid.
    const int n = 2048;
    const hopkins::KernelSet big = kernelsOnPeriod(k, run.window(), n * px, n * px);
    const ilt::PixelImager imager(big, n, n);
    // The same mask model: the exact orders of the polygon, here on the large period.
    ThreadPool pool(2);
    const std::vector<double> periodic =
        imager
            .imageOfBand(polygonBand(line, {-n / 2, -n / 2, n, n}, px, imager.maxM(), imager.maxN(),
                                     &pool),
                         1.0, &pool)
            .intensity;
    double worst = 0.0;
    for (const auto& [at, v] : image) {
        const long long i = at.first + n / 2;
        const long long j = at.second + n / 2;
        worst = std::max(worst, std::abs(periodic[static_cast<std::size_t>(j * n + i)] - v));
    }
    EXPECT_LT(worst, 1e-6 * run.clearField());
    // The wrap a small periodic window brings: the same line repeated every 480 nm.
    const int small = 60;
    const hopkins::KernelSet tight = kernelsOnPeriod(k, run.window(), small * px, small * px);
    const ilt::PixelImager wrapped(tight, small, small);
    const std::vector<double> small2 =
        wrapped
            .imageOfBand(polygonBand(line, {-small / 2, -small / 2, small, small}, px,
                                     wrapped.maxM(), wrapped.maxN(), nullptr),
                         1.0, nullptr)
            .intensity;
    const double centre = small2[static_cast<std::size_t>(small / 2) * small + small / 2];
    EXPECT_GT(std::abs(centre - image.at({0, 0})), 1e-3 * run.clearField());
}

TEST(FullchipTiles, SameBitsAnyThreadsAndOrderAndKeptTilesAreNotRedone) {
    const hopkins::KernelSet k = syntheticKernels(12);
    const std::vector<layout::Polygon> shapes = {rect(40, 300, 1400, 390), rect(472, 472, 552, 552)};
    const layout::Rect region{0.0, 1536.0, 0.0, 768.0};
    FullchipRun run(inputsWith(shapes, k, 8.0, 512.0, 0.0), region);
    testing::TempDir a;
    testing::TempDir b;
    ThreadPool three(3);
    std::vector<int> forward;
    for (const Tile& t : run.plan().tiles) {
        forward.push_back(t.index);
    }
    std::vector<int> backward(forward.rbegin(), forward.rend());
    EXPECT_EQ(runTiles(run, a.path().string(), forward, nullptr, 1),
              static_cast<int>(forward.size()));
    EXPECT_EQ(runTiles(run, b.path().string(), backward, &three, 2),
              static_cast<int>(forward.size()));
    for (int i : forward) {
        std::ifstream fa(tilePath(run, a.path().string(), i), std::ios::binary);
        std::ifstream fb(tilePath(run, b.path().string(), i), std::ios::binary);
        std::stringstream sa;
        std::stringstream sb;
        sa << fa.rdbuf();
        sb << fb.rdbuf();
        EXPECT_EQ(sa.str(), sb.str()) << "tile " << i;
    }
    // Nothing is redone; a torn tile is.
    EXPECT_EQ(runTiles(run, a.path().string(), forward, nullptr, 1), 0);
    const std::string torn = tilePath(run, a.path().string(), 1);
    std::filesystem::resize_file(torn, 100);
    EXPECT_FALSE(tileIsKept(run, a.path().string(), 1));
    EXPECT_EQ(runTiles(run, a.path().string(), forward, nullptr, 1), 1);
    // Another input is another digest: its tiles go elsewhere.
    FullchipInputs other = inputsWith(shapes, k, 8.0, 512.0, 0.0);
    other.threshold = 0.3;
    FullchipRun changed(std::move(other), region);
    EXPECT_NE(changed.digest(), run.digest());
    EXPECT_FALSE(tileIsKept(changed, a.path().string(), 0));
}

// A sharp coherent kernel on a 2048 nm period (cutoff 0.0117 / nm): a large shape prints as
// drawn at a threshold of about a third.
hopkins::KernelSet sharpKernel() {
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = 2048.0;
    const int radius = 24;
    k.orders.maxM = k.orders.maxN = radius;
    for (int n = -radius; n <= radius; ++n) {
        for (int m = -radius; m <= radius; ++m) {
            if (m * m + n * n <= radius * radius) {
                k.orders.orders.push_back({m, n});
                k.kernels.emplace_back(1.0, 0.0);
            }
        }
    }
    k.weights = {1.0};
    k.totalEnergy = 1.0;
    return k;
}

// A hand-made layout with one pinch, one bridge and one missing shape (a sharp coherent kernel,
// threshold 0.35 so that a large shape prints as drawn): each found where it is, nothing else.
TEST(FullchipHotspots, EachKnownHotspotIsFoundAtItsPlaceAndNothingElse) {
    const hopkins::KernelSet k = sharpKernel();
    const std::vector<layout::Polygon> shapes = {
        // A 200 nm line with a 32 nm neck, 60 nm long, at x = 600.
        {{100, 100}, {570, 100}, {570, 184}, {630, 184}, {630, 100}, {1100, 100}, {1100, 300},
         {630, 300}, {630, 216}, {570, 216}, {570, 300}, {100, 300}},
        // Two 200 nm lines facing each other across 16 nm, at x = 600.
        rect(100, 600, 592, 800),
        rect(608, 600, 1100, 800),
        // A 24 nm square alone.
        rect(1488, 488, 1512, 512),
    };
    FullchipInputs in;
    in.polygons = shapes;
    in.kernels = {k};
    in.corners = {{"nominal", 0, 1.0}};
    in.pixel = 4.0;
    in.tile = 600.0;  // 2 × 2 tiles: the border at x = 600 cuts the pinch and the bridge
    in.ambit = 500.0;
    in.threshold = 0.35;
    in.rules.minWidth = 30.0;
    in.rules.minSpace = 30.0;
    in.rules.checkEpe = false;
    FullchipRun run(std::move(in), {0.0, 1800.0, 0.0, 1000.0});
    EXPECT_GT(run.plan().tiles.size(), 2u);
    testing::TempDir dir;
    std::vector<int> all;
    for (const Tile& t : run.plan().tiles) {
        all.push_back(t.index);
    }
    ThreadPool pool(2);
    runTiles(run, dir.path().string(), all, &pool, 2);
    StitchOptions o;
    o.layoutFile = "hand.gds";
    const StitchSummary s = stitchTiles(run, dir.path().string(), o);
    std::map<std::string, int> kinds;
    for (const Hotspot& h : s.hotspots) {
        ++kinds[h.kind];
        auto near = [&](double x, double y, double d) {
            return h.box.x1 - d <= x && x <= h.box.x2 + d && h.box.y1 - d <= y && y <= h.box.y2 + d;
        };
        if (h.kind == "pinch") {
            EXPECT_TRUE(near(600, 200, 8)) << h.x << "," << h.y;
        } else if (h.kind == "bridge") {
            EXPECT_TRUE(near(600, 700, 8)) << h.x << "," << h.y;
        } else if (h.kind == "missing") {
            EXPECT_TRUE(near(1500, 500, 0)) << h.x << "," << h.y;
        }
    }
    EXPECT_EQ(kinds["pinch"], 1);
    EXPECT_EQ(kinds["bridge"], 1);
    EXPECT_EQ(kinds["missing"], 1);
    EXPECT_EQ(s.hotspots.size(), 3u) << hotspotsCsv(s.hotspots);
    for (const char* f : {"hotspots.csv", "hotspots.lyrdb", "overview.png", "summary.json",
                          "contours.gds", "intensity.npy"}) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    }
    // The contours read back as GDS: the drawn layer and the print.
    std::ifstream gds(dir.file("contours.gds"), std::ios::binary);
    std::stringstream bytes;
    bytes << gds.rdbuf();
    const layout::GdsLibrary lib = layout::readGdsLibrary(bytes.str());
    ASSERT_EQ(lib.cells.size(), 1u);
    int printed = 0;
    for (const auto& b : lib.cells.begin()->second.boundaries) {
        printed += b.layer == 100 ? 1 : 0;
    }
    EXPECT_GE(printed, 4);  // the pinched line in its tiles' parts, the bridged pair

    // KLayout lists the markers of the database (skipped without KLayout).
    if (std::system("command -v klayout > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "klayout is not installed";
    }
    std::ofstream script(dir.file("list.py"));
    script << "import pya\n"
              "db = pya.ReportDatabase('')\n"
              "db.load('" << dir.file("hotspots.lyrdb") << "')\n"
              "for item in db.each_item():\n"
              "    cat = db.category_by_id(item.category_id())\n"
              "    for v in item.each_value():\n"
              "        if v.is_box():\n"
              "            b = v.box()\n"
              "            print(cat.path(), b.left, b.bottom, b.right, b.top)\n";
    script.close();
    const testing::CommandResult r =
        testing::runCaptured("klayout", {"-b", "-r", dir.file("list.py")}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::map<std::string, int> listed;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string path;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        if (words >> path >> x1 >> y1 >> x2 >> y2) {
            ++listed[path];
            EXPECT_LT(x1, x2);
            EXPECT_LT(y1, y2);
        }
    }
    EXPECT_EQ(listed["pinch.nominal"], 1) << r.out;
    EXPECT_EQ(listed["bridge.nominal"], 1) << r.out;
    EXPECT_EQ(listed["missing.nominal"], 1) << r.out;
}

// Hotspots do not depend on the tiling: a layout of many pinches, bridges, missing shapes and
// EPE runs gives the same hotspot list, byte for byte, in one tile and in cores of 500, 352 and
// 296 nm whose borders cut its shapes, prints, necks, gaps and runs at different places.
TEST(FullchipHotspots, TheHotspotsDoNotDependOnTheTiling) {
    // A 3 × 3 array of cells, each shifted a little more: a 180 nm line with a 32 nm neck, two
    // 180 nm lines 12 nm apart tip to tip, a lone 24 nm square.
    std::vector<layout::Polygon> shapes;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const double x = 20 + 520 * column + 12 * (row + 2 * column);
            const double y = 20 + 520 * row + 8 * (2 * row + column);
            shapes.push_back({{x, y}, {x + 210, y}, {x + 210, y + 74}, {x + 270, y + 74},
                              {x + 270, y}, {x + 440, y}, {x + 440, y + 180}, {x + 270, y + 180},
                              {x + 270, y + 106}, {x + 210, y + 106}, {x + 210, y + 180},
                              {x, y + 180}});
            shapes.push_back(rect(x, y + 280, x + 234, y + 460));
            shapes.push_back(rect(x + 246, y + 280, x + 440, y + 460));
            shapes.push_back(rect(x + 466, y + 220, x + 490, y + 244));
        }
    }
    struct Case {
        const char* name;
        double tile;
    };
    std::string first;
    std::map<std::string, int> kinds;
    for (const Case& c : {Case{"one tile", 1600.0}, Case{"500 nm cores", 500.0},
                          Case{"352 nm cores", 352.0}, Case{"296 nm cores", 296.0}}) {
        SCOPED_TRACE(c.name);
        FullchipInputs in;
        in.polygons = shapes;
        in.kernels = {sharpKernel()};
        in.corners = {{"nominal", 0, 1.0}, {"min", 0, 0.9}};
        in.pixel = 4.0;
        in.tile = c.tile;
        in.ambit = 500.0;
        in.threshold = 0.35;
        FullchipRun run(std::move(in), {0.0, 1600.0, 0.0, 1600.0});
        testing::TempDir dir;
        std::vector<int> all;
        for (const Tile& t : run.plan().tiles) {
            all.push_back(t.index);
        }
        ThreadPool pool(3);
        runTiles(run, dir.path().string(), all, &pool, 3);
        const StitchSummary s = stitchTiles(run, dir.path().string(), StitchOptions{});
        const std::string csv = hotspotsCsv(s.hotspots);
        if (first.empty()) {
            first = csv;
            for (const Hotspot& h : s.hotspots) {
                ++kinds[h.kind];
            }
        } else {
            EXPECT_GT(run.plan().tiles.size(), 9u);
            EXPECT_EQ(csv, first);
        }
    }
    // The layout has hotspots of every kind the print can have here.
    for (const char* kind : {"pinch", "bridge", "missing", "epe"}) {
        EXPECT_GE(kinds[kind], 2) << kind << "\n" << first;
    }
}

// A printed ring (a square frame drawn as four rectangles) is written with its hole joined to its
// outline by a cut line (one polygon in one tile; in tiles, each tile's part of it a polygon
// without overlap): read by KLayout, the polygons as written cover the area of their merge, the
// merge is one polygon with one hole, and its area is the printed area.
TEST(FullchipContours, ARingIsOnePolygonWithItsHoleCutIn) {
    const std::vector<layout::Polygon> frame = {rect(200, 200, 800, 400), rect(200, 600, 800, 800),
                                                rect(200, 400, 400, 600), rect(600, 400, 800, 600)};
    const bool klayout = std::system("command -v klayout > /dev/null 2>&1") == 0;
    struct Case {
        const char* name;
        double tile;  // nm
    };
    for (const Case& c : {Case{"one tile", 1000.0}, Case{"borders across the ring and hole", 500.0},
                          Case{"borders off the centre", 352.0}}) {
        SCOPED_TRACE(c.name);
        FullchipInputs in;
        in.polygons = frame;
        in.kernels = {sharpKernel()};
        in.corners = {{"nominal", 0, 1.0}};
        in.pixel = 4.0;
        in.tile = c.tile;
        in.ambit = 500.0;
        in.threshold = 0.35;
        in.rules.checkEpe = false;
        FullchipRun run(std::move(in), {0.0, 1000.0, 0.0, 1000.0});
        testing::TempDir dir;
        std::vector<int> all;
        for (const Tile& t : run.plan().tiles) {
            all.push_back(t.index);
        }
        runTiles(run, dir.path().string(), all, nullptr, 1);
        const bool oneTile = run.plan().tiles.size() == 1;
        const StitchSummary s = stitchTiles(run, dir.path().string(), StitchOptions{});
        if (oneTile) {
            EXPECT_EQ(s.contourPolygons, 1u);
        }
        // The printed area by the pixels that print (4 × 4 nm each).
        long long pixels = 0;
        for (const Tile& t : run.plan().tiles) {
            std::ifstream tileFile(tilePath(run, dir.path().string(), t.index), std::ios::binary);
            std::stringstream bytes;
            bytes << tileFile.rdbuf();
            pixels += decodeTile(bytes.str()).printedPixels.at(0);
        }
        const double printedArea = 16.0 * static_cast<double>(pixels);
        ASSERT_GT(printedArea, 0.5 * (600.0 * 600.0 - 200.0 * 200.0));
        std::ifstream gds(dir.file("contours.gds"), std::ios::binary);
        std::stringstream bytes;
        bytes << gds.rdbuf();
        const layout::GdsLibrary lib = layout::readGdsLibrary(bytes.str());
        ASSERT_EQ(lib.cells.size(), 1u);
        int printed = 0;
        for (const auto& b : lib.cells.begin()->second.boundaries) {
            printed += b.layer == 100 ? 1 : 0;
        }
        if (oneTile) {
            EXPECT_EQ(printed, 1);
        }
        if (!klayout) {
            continue;
        }
        std::ofstream script(dir.file("area.py"));
        script << "import pya\n"
                  "layout = pya.Layout()\n"
                  "layout.read('" << dir.file("contours.gds") << "')\n"
                  "top = layout.top_cell()\n"
                  "shapes = pya.Region(top.begin_shapes_rec(layout.layer(100, 0)))\n"
                  "shapes.merged_semantics = False\n"
                  "raw = sum(p.area() for p in shapes.each()) * layout.dbu ** 2 * 1e6\n"
                  "merged = pya.Region(top.begin_shapes_rec(layout.layer(100, 0))).merged()\n"
                  "holes = sum(p.holes() for p in merged.each())\n"
                  "print(raw, merged.area() * layout.dbu ** 2 * 1e6, merged.count(), holes)\n";
        script.close();
        const testing::CommandResult r =
            testing::runCaptured("klayout", {"-b", "-r", dir.file("area.py")}, dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream words(r.out);
        double raw = 0.0;
        double merged = 0.0;
        int count = 0;
        int holes = 0;
        ASSERT_TRUE(words >> raw >> merged >> count >> holes) << r.out;
        EXPECT_EQ(count, 1) << r.out;
        EXPECT_EQ(holes, 1) << r.out;
        // The polygon as written covers what its merge covers (no hole drawn as a shape of its
        // own), and that is the print: within 2 % of the printed pixels' area (the outline is
        // the threshold's crossing between pixel centres; a filled hole would add 12 %).
        EXPECT_NEAR(raw, merged, 1e-6 * merged) << r.out;
        EXPECT_NEAR(merged, printedArea, 0.02 * printedArea) << r.out;
    }
}

}  // namespace
}  // namespace aerial::fullchip

namespace aerial::fullchip {
namespace {

// A hierarchy as layouts come: a leaf cell with shapes on three layers, a row of it as an array,
// the row placed twice in the top cell, at `offset` nm from the origin.
std::string hierarchyGds(std::int32_t offset) {
    layout::GdsLibrary lib;
    lib.name = "HIER";
    lib.metersPerDatabaseUnit = 1e-9;
    lib.userUnitsPerDatabaseUnit = 1e-3;
    auto box = [](int layer, int datatype, std::int32_t x1, std::int32_t y1, std::int32_t x2,
                  std::int32_t y2) {
        layout::GdsBoundary b;
        b.layer = layer;
        b.datatype = datatype;
        b.points = {{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}};
        return b;
    };
    layout::GdsCell& leaf = lib.cells["LEAF"];
    leaf.name = "LEAF";
    leaf.boundaries = {box(11, 0, 0, 0, 96, 400), box(12, 0, 0, 0, 400, 400),
                       box(11, 1, 200, 0, 300, 400)};
    layout::GdsCell& row = lib.cells["ROW"];
    row.name = "ROW";
    layout::GdsReference array;
    array.cellName = "LEAF";
    array.isArray = true;
    array.columns = 4;
    array.rows = 1;
    array.origin = {0, 0};
    array.columnEnd = {4 * 240, 0};
    array.rowEnd = {0, 600};
    row.references = {array};
    layout::GdsCell& top = lib.cells["TOP"];
    top.name = "TOP";
    for (const std::int32_t y : {0, 640}) {
        layout::GdsReference r;
        r.cellName = "ROW";
        r.origin = {offset, offset / 2 + y};
        top.references.push_back(r);
    }
    return layout::writeGdsLibrary(lib);
}

std::vector<double> imageOf(const std::string& dir) {
    std::ifstream in(dir + "/intensity.npy", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return npy::decode(bytes.str()).values;
}

// Many cells, arrays and layers, far from the origin: only the layer asked for is imaged, and
// the picture is the one the same layout gives at the origin (the grid is anchored at 0, so a
// shift by whole pixels moves the samples with it).
TEST(FullchipCommand, AHierarchyFarFromTheOriginImagesAsAtTheOrigin) {
    testing::TempDir dir;
    const std::int32_t far = 40'000'000;  // 40 mm
    for (const auto& [name, offset] : std::vector<std::pair<std::string, std::int32_t>>{
             {"near.gds", 0}, {"far.gds", far}}) {
        std::ofstream(dir.file(name), std::ios::binary) << hierarchyGds(offset);
    }
    const std::string kernels = dir.file("kernels");
    std::filesystem::create_directories(kernels);
    {
        // The synthetic set as `aerial kernels` would write it is more than this test needs: a
        // .npy stack on the contest's grid does it (kernels.npy + weights.npy).
        const hopkins::KernelSet k = syntheticKernels(12);
        std::vector<Complex> stack(k.count() * 35 * 35, Complex(0.0, 0.0));
        for (std::size_t i = 0; i < k.count(); ++i) {
            for (std::size_t o = 0; o < k.orders.size(); ++o) {
                const auto d = k.orders.orders[o];
                stack[i * 35 * 35 + static_cast<std::size_t>(d.n + 17) * 35 + (d.m + 17)] =
                    k.kernel(i)[o];
            }
        }
        std::ofstream(kernels + "/kernels.npy", std::ios::binary)
            << npy::encode(stack.data(), {k.count(), 35, 35});
        std::ofstream(kernels + "/weights.npy", std::ios::binary)
            << npy::encode(k.weights.data(), {k.count()});
    }
    auto run = [&](const std::string& layout, const std::string& layer, const std::string& out) {
        const testing::CommandResult r = testing::runAerial(
            {"fullchip", dir.file(layout), "--layer", layer, "--kernels", kernels, "-o",
             dir.file(out), "--pixel", "8", "--tile", "480", "--threads", "2", "-q"},
            dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        return imageOf(dir.file(out));
    };
    const std::vector<double> near = run("near.gds", "11/0", "near");
    const std::vector<double> far_ = run("far.gds", "11/0", "far");
    ASSERT_EQ(near.size(), far_.size());
    ASSERT_FALSE(near.empty());
    double worst = 0.0;
    for (std::size_t i = 0; i < near.size(); ++i) {
        worst = std::max(worst, std::abs(near[i] - far_[i]));
    }
    EXPECT_LT(worst, 1e-9);
    // 2 rows × 4 columns of the 96 nm line on 11/0, nothing of the other layers.
    std::ifstream summary(dir.file("far") + "/summary.json");
    std::stringstream text;
    text << summary.rdbuf();
    EXPECT_NE(text.str().find("\"layer\": \"11/0\""), std::string::npos);
    const std::vector<double> other = run("far.gds", "12/0", "other");
    ASSERT_FALSE(other.empty());
    EXPECT_GT(*std::max_element(other.begin(), other.end()),
              *std::max_element(far_.begin(), far_.end()) * 1.05);
    // A tile run apart, then the stitch, gives the same files.
    for (int i = 0; i < 3; ++i) {
        const testing::CommandResult r = testing::runAerial(
            {"fullchip", dir.file("far.gds"), "--layer", "11/0", "--kernels", kernels, "-o",
             dir.file("parts"), "--pixel", "8", "--tile", "480", "--only-tile", std::to_string(i),
             "-q"},
            dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const testing::CommandResult missing = testing::runAerial(
        {"fullchip", dir.file("far.gds"), "--layer", "11/0", "--kernels", kernels, "-o",
         dir.file("parts"), "--pixel", "8", "--tile", "480", "--stitch-only", "-q"},
        dir.path().string());
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("has not been computed"), std::string::npos) << missing.err;
    const testing::CommandResult rest = testing::runAerial(
        {"fullchip", dir.file("far.gds"), "--layer", "11/0", "--kernels", kernels, "-o",
         dir.file("parts"), "--pixel", "8", "--tile", "480", "-q"},
        dir.path().string());
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_EQ(imageOf(dir.file("parts")), far_);
    // Without --tile the plan is the same whatever a process's --threads (a plan made here and
    // tiles run elsewhere with their own thread counts must agree): the same digest.
    std::string digest;
    for (const char* threads : {"1", "15", "3"}) {
        const testing::CommandResult plan = testing::runAerial(
            {"fullchip", dir.file("far.gds"), "--layer", "11/0", "--kernels", kernels, "-o",
             dir.file("plan"), "--pixel", "8", "--plan", "--threads", threads, "-q"},
            dir.path().string());
        ASSERT_EQ(plan.status, 0) << plan.err;
        const std::size_t at = plan.out.find("\"digest\"");
        ASSERT_NE(at, std::string::npos) << plan.out;
        const std::string line = plan.out.substr(at, plan.out.find('\n', at) - at);
        if (digest.empty()) {
            digest = line;
        }
        EXPECT_EQ(line, digest) << "--threads " << threads;
    }
    const testing::CommandResult bad = testing::runAerial(
        {"fullchip", dir.file("far.gds"), "--layer", "11/0", "--kernels", kernels, "-o",
         dir.file("bad"), "--window", "1,2,3"},
        dir.path().string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--window"), std::string::npos);
}

}  // namespace
}  // namespace aerial::fullchip

namespace aerial::fullchip {
namespace {

// The detector on pictures drawn by hand (1 nm pixels): a neck that thins a printed line without
// breaking it, a printed space narrowed below the rule without closing, and a print where nothing
// is drawn; each found once where it is, and a clean copy of the layout finds nothing.
TEST(FullchipHotspots, NarrowWidthsSpacesAndExtraPrintsOnPictures) {
    const int nx = 160;
    const int ny = 120;
    std::vector<unsigned char> drawn(static_cast<std::size_t>(nx) * ny, 0);
    auto fill = [&](std::vector<unsigned char>& p, int x1, int y1, int x2, int y2,
                    unsigned char v) {
        for (int j = y1; j < y2; ++j) {
            for (int i = x1; i < x2; ++i) {
                p[static_cast<std::size_t>(j) * nx + i] = v;
            }
        }
    };
    fill(drawn, 10, 10, 150, 30, 1);   // a 20 px line
    fill(drawn, 10, 60, 150, 80, 1);   // two lines 14 px apart
    fill(drawn, 10, 94, 150, 114, 1);
    HotspotRules rules;
    rules.minWidth = 10.0;
    rules.minSpace = 10.0;
    rules.checkEpe = false;
    Pictures p;
    p.nx = nx;
    p.ny = ny;
    p.pixel = 1.0;
    p.drawn = &drawn;
    const std::vector<double> flat(drawn.size(), 0.0);
    p.intensity = &flat;
    {
        std::vector<unsigned char> clean = drawn;
        p.printed = &clean;
        EXPECT_TRUE(findHotspots(p, rules, "nominal").empty());
    }
    std::vector<unsigned char> printed = drawn;
    fill(printed, 70, 10, 80, 17, 0);   // the neck: 6 px left of 20, 10 px long
    fill(printed, 70, 23, 80, 30, 0);
    fill(printed, 100, 80, 110, 85, 1);  // the space: 4 px left of 14, 10 px long
    fill(printed, 100, 89, 110, 94, 1);
    fill(printed, 40, 40, 48, 48, 1);    // a print where nothing is drawn
    p.printed = &printed;
    const std::vector<Hotspot> found = findHotspots(p, rules, "min");
    std::map<std::string, std::vector<Hotspot>> byKind;
    for (const Hotspot& h : found) {
        byKind[h.kind].push_back(h);
        EXPECT_EQ(h.corner, "min");
    }
    ASSERT_EQ(byKind["pinch"].size(), 1u) << hotspotsCsv(found);
    ASSERT_EQ(byKind["bridge"].size(), 1u) << hotspotsCsv(found);
    ASSERT_EQ(byKind["extra"].size(), 1u) << hotspotsCsv(found);
    EXPECT_EQ(found.size(), 3u) << hotspotsCsv(found);
    const Hotspot& pinch = byKind["pinch"][0];
    EXPECT_TRUE(pinch.box.x1 <= 75 && 75 <= pinch.box.x2 && pinch.box.y1 <= 20 && 20 <= pinch.box.y2);
    EXPECT_NEAR(pinch.size, 6.0, 1.0);  // the narrowest printed width
    const Hotspot& bridge = byKind["bridge"][0];
    EXPECT_TRUE(bridge.box.x1 <= 105 && 105 <= bridge.box.x2 && bridge.box.y1 <= 87 &&
                87 <= bridge.box.y2);
    EXPECT_NEAR(bridge.size, 4.0, 1.0);
    EXPECT_DOUBLE_EQ(byKind["extra"][0].size, 64.0);
}

}  // namespace
}  // namespace aerial::fullchip

namespace aerial::fullchip {
namespace {

// EPE on a picture with a known printed edge: a line drawn over y in [40, 80) whose bottom edge
// prints 5 nm in, except over x in [60, 100) where it prints 20 nm in (above the 15 nm
// tolerance); the top edge 5 nm in everywhere. One EPE hotspot there, of size 20.
TEST(FullchipHotspots, EdgePlacementErrorsAboveTheTolerance) {
    const int nx = 200;
    const int ny = 120;
    std::vector<unsigned char> drawn(static_cast<std::size_t>(nx) * ny, 0);
    std::vector<double> intensity(drawn.size());
    std::vector<unsigned char> printed(drawn.size());
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * nx + i;
            drawn[k] = j >= 40 && j < 80 ? 1 : 0;
            const double bottom = 40.0 + (i >= 60 && i < 100 ? 20.0 : 5.0);
            const double top = 75.0;
            const double y = j + 0.5;  // the pixel's centre
            intensity[k] = 0.225 + 0.02 * std::min(y - bottom, top - y);
            printed[k] = intensity[k] >= 0.225 ? 1 : 0;
        }
    }
    Pictures p;
    p.nx = nx;
    p.ny = ny;
    p.pixel = 1.0;
    p.drawn = &drawn;
    p.printed = &printed;
    p.intensity = &intensity;
    HotspotRules rules;
    rules.minWidth = 10.0;
    rules.minSpace = 10.0;
    const std::vector<Hotspot> found = findHotspots(p, rules, "nominal");
    ASSERT_EQ(found.size(), 1u) << hotspotsCsv(found);
    const Hotspot& h = found[0];
    EXPECT_EQ(h.kind, "epe");
    EXPECT_NEAR(h.size, 20.0, 0.01);
    EXPECT_GE(h.box.x1, 60.0 - 1);
    EXPECT_LE(h.box.x2, 100.0 + 1);
    EXPECT_NEAR(h.y, 40.5, 1.0);
}

}  // namespace
}  // namespace aerial::fullchip

namespace aerial::fullchip {
namespace {

// The band evaluated at the samples equals its trigonometric sum, for a band narrower than the
// window and for one wider (coarse pixels: the orders fold), with a sub-sample shift and a step.
TEST(FullchipBand, EvaluationEqualsTheSumAtTheSamples) {
    for (const auto& [k, w] : std::vector<std::pair<int, int>>{{3, 16}, {5, 8}, {7, 9}}) {
        const int width = 2 * k + 1;
        std::vector<Complex> band(static_cast<std::size_t>(width) * width);
        for (int n = -k; n <= k; ++n) {
            for (int m = -k; m <= k; ++m) {
                const Complex v(std::cos(1.3 * m + 0.4 * n * n), std::sin(0.7 * m * n + n));
                band[static_cast<std::size_t>(n + k) * width + m + k] = v;
                band[static_cast<std::size_t>(-n + k) * width - m + k] = std::conj(v);
            }
        }
        for (int n = -k; n <= k; ++n) {  // a Hermitian band (the zero order real)
            for (int m = -k; m <= k; ++m) {
                const Complex a = band[static_cast<std::size_t>(n + k) * width + m + k];
                const Complex b = band[static_cast<std::size_t>(-n + k) * width - m + k];
                EXPECT_LT(std::abs(a - std::conj(b)), 1e-15);
            }
        }
        const double shift = 0.5;
        const int step = 2;
        const int count = (w - 1) / step;
        const std::vector<double> v = evaluateBand(band, k, k, w, 0, 1, count, count, step, shift, nullptr);
        for (int u = 0; u < count; ++u) {
            for (int t = 0; t < count; ++t) {
                const double x = shift + step * t;
                const double y = 1 + shift + step * u;
                Complex sum(0.0, 0.0);
                for (int n = -k; n <= k; ++n) {
                    for (int m = -k; m <= k; ++m) {
                        sum += band[static_cast<std::size_t>(n + k) * width + m + k] *
                               std::polar(1.0, 2.0 * 3.14159265358979323846 * (m * x + n * y) / w);
                    }
                }
                EXPECT_NEAR(v[static_cast<std::size_t>(u) * count + t], sum.real(), 1e-10)
                    << "k " << k << " w " << w;
            }
        }
    }
}

}  // namespace
}  // namespace aerial::fullchip
