// The contest's text layout (.glp) and its rasterisation: the same shapes as a GDSII file made by
// KLayout (tests/fixtures/iccad/shapes_gds.py), pixel areas counted by hand, line-numbered
// errors, and the layout read where a scene or `aerial layout` names it.
#include <gtest/gtest.h>

#include <fstream>

#include "physical/imaging/scene_file.hpp"
#include "physical/layout/flatten.hpp"
#include "physical/layout/geometry.hpp"
#include "physical/layout/glp_reader.hpp"
#include "physical/layout/raster.hpp"
#include "support/command_capture.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

const std::string kFixtures = std::string(AERIAL_FIXTURE_DIR) + "/iccad/";

std::vector<layout::Polygon> polygonsOf(const std::string& path) {
    const layout::GdsLibrary library = layout::readLayoutFile(path);
    std::vector<layout::Polygon> out;
    for (layout::FlatPolygon& p : layout::flattenCell(library, layout::resolveCell(library, ""))) {
        out.push_back(std::move(p.outline));
    }
    return out;
}

double count(const std::vector<double>& pixels) {
    double s = 0.0;
    for (double v : pixels) {
        s += v;
    }
    return s;
}

TEST(Glp, ReadsTheSameShapesAsTheGdsKLayoutMade) {
    const std::vector<layout::Polygon> glp = polygonsOf(kFixtures + "shapes.glp");
    const std::vector<layout::Polygon> gds = polygonsOf(kFixtures + "shapes.gds");
    ASSERT_EQ(glp.size(), 4u);
    ASSERT_EQ(gds.size(), 4u);
    const layout::Rect window{0, 1000, 0, 1000};
    EXPECT_EQ(layout::area(layout::decomposeUnion(glp, window)),
              layout::area(layout::decomposeUnion(gds, window)));
    // 30·20 + (60·40 + 40·40) + 1 + 40·40 nm²
    EXPECT_EQ(layout::area(layout::decomposeUnion(glp, window)), 600 + 4000 + 1 + 1600);
    const layout::ContestRaster a = layout::contestRaster(glp, 1024);
    const layout::ContestRaster b = layout::contestRaster(gds, 1024);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.shift, b.shift);
}

TEST(Glp, RasterCountsOutlinePixelsAndCentresTheBox) {
    const layout::ContestRaster r = layout::contestRaster(polygonsOf(kFixtures + "shapes.glp"), 1024);
    // By hand: a 30 × 20 RECT covers 31 · 21 pixels; the L (60 × 40 under 40 × 40) 61 · 41 +
    // 41 · 40; the 1 × 1 RECT 2 · 2; the 40 × 40 PGON 41 · 41.
    EXPECT_EQ(count(r.pixels), 651 + 2501 + 1640 + 4 + 1681);
    // Extent 540 × 401 from (100, 100): shifts (1024 − 540)/2 − 100 and (1024 − 401)/2 − 100.
    EXPECT_EQ(r.shift[0], 142);
    EXPECT_EQ(r.shift[1], 211);
    auto at = [&](long long x, long long y) {
        return r.pixels[static_cast<std::size_t>(y + r.shift[1]) * 1024 + (x + r.shift[0])];
    };
    // The RECT's corners and its outline are in; one beyond is out. [row = y][column = x].
    EXPECT_EQ(at(100, 200), 1.0);
    EXPECT_EQ(at(130, 220), 1.0);
    EXPECT_EQ(at(131, 220), 0.0);
    EXPECT_EQ(at(130, 221), 0.0);
    EXPECT_EQ(at(99, 200), 0.0);
    // The L's re-entrant corner (340, 140) and the notch beyond it.
    EXPECT_EQ(at(340, 140), 1.0);
    EXPECT_EQ(at(341, 141), 0.0);
    EXPECT_EQ(at(360, 140), 1.0);
}

TEST(Glp, FillsASlantedPolygonWithItsLatticeOutline) {
    // The triangle (0,0) (4,0) (0,4): whole points with x, y ≥ 0 and x + y ≤ 4, 15 of them; the
    // hypotenuse's points (4,0) (3,1) … (0,4) lie on the outline.
    std::vector<double> pixels(16 * 16, 0.0);
    layout::fillClosedPolygon({{0, 0}, {4, 0}, {0, 4}}, 16, pixels);
    EXPECT_EQ(count(pixels), 15.0);
    EXPECT_EQ(pixels[1 * 16 + 3], 1.0);
    EXPECT_EQ(pixels[2 * 16 + 3], 0.0);
    // A thin sliver (0,0) (7,2) (7,3): its outline holds only the three vertices (the slanted
    // edges step by gcd 1); strictly inside lie (3,1), (5,2) and (6,2), between y = 2x/7 and
    // y = 3x/7; (4,1) lies below 2x/7.
    std::fill(pixels.begin(), pixels.end(), 0.0);
    layout::fillClosedPolygon({{0, 0}, {7, 2}, {7, 3}}, 16, pixels);
    EXPECT_EQ(count(pixels), 6.0);
    for (auto [x, y] : {std::pair{0, 0}, {7, 2}, {7, 3}, {3, 1}, {5, 2}, {6, 2}}) {
        EXPECT_EQ(pixels[y * 16 + x], 1.0) << x << ", " << y;
    }
    EXPECT_EQ(pixels[1 * 16 + 4], 0.0);
}

TEST(Glp, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"CELL a PRIME\n   RECT N M1 1 2 3 x\n", "line 2: RECT: height \"x\""},
        {"CELL a PRIME\n\n   PGON N M1 0 0 4 0 4\n", "line 3: PGON: an odd number of coordinates"},
        {"RECT N M1 0 0 0 5\n", "line 1: RECT: the width and height must be positive"},
        {"RECT N M1 0 0 5 5 6\n", "line 1: RECT: expected RECT N LAYER x y width height"},
        {"PGON N M1 0 0 1 1 0 0\n", "line 1: PGON: fewer than 3 distinct points"},
        {"RECT N M1 0 0 1 99999999999\n", "line 1: RECT: height \"99999999999\""},
        {"CELL a PRIME\nCELL b PRIME\n", "line 2: CELL: a second cell"},
    };
    for (const Case& c : cases) {
        try {
            (void)layout::parseGlp(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const layout::GdsError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Short lines are not shapes, whatever they start with; ENDMSG ends the file.
    const layout::GlpLayout g =
        layout::parseGlp("RECT N M1 1 2 3\nRECT N M2 0 0 2 2\nENDMSG\nRECT N M1 x\n");
    ASSERT_EQ(g.library.cells.size(), 1u);
    EXPECT_EQ(g.library.cells.begin()->second.boundaries.size(), 1u);
    EXPECT_EQ(g.layerNames, std::vector<std::string>{"M2"});
}

TEST(Glp, RasterRefusesAClipTooLargeOrOffTheGrid) {
    EXPECT_THROW(layout::contestRaster({{{0, 0}, {3000, 0}, {3000, 10}}}, 2048),
                 std::invalid_argument);
    EXPECT_THROW(layout::contestRaster({{{0, 0}, {10.5, 0}, {10.5, 10}}}, 2048),
                 std::invalid_argument);
}

TEST(Glp, ASceneAndTheLayoutCommandReadIt) {
    testing::TempDir dir;
    {
        std::ofstream scene(dir.file("scene.toml"));
        scene << "[optics]\nna = 0.9\n[source]\nshape = \"conventional\"\n[mask]\n"
              << "[mask.gds]\nfile = \"" << kFixtures << "shapes.glp\"\nlayer = 1\n"
              << "window = [[0, 0], [1024, 1024]]\n";
    }
    const imaging::SceneFile s = imaging::readScene(dir.file("scene.toml"));
    EXPECT_EQ(s.scene.mask.period.x, 1024.0);
    EXPECT_EQ(s.scene.mask.features.size(), 1u);
    // The mean of the mask: its area over the period's.
    const auto c = s.scene.mask.features[0]->indicatorCoefficient(0, 0, s.scene.mask.period);
    EXPECT_NEAR(c.real(), 6201.0 / (1024.0 * 1024.0), 1e-12);

    const testing::CommandResult listed =
        testing::runAerial({"layout", kFixtures + "shapes.glp", "--list"}, dir.path().string());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("1/0: 4 polygons"), std::string::npos) << listed.out;
    {
        std::ofstream bad(dir.file("bad.glp"));
        bad << "CELL a PRIME\nRECT N M1 0 0 -4 2\n";
    }
    const testing::CommandResult refused =
        testing::runAerial({"layout", dir.file("bad.glp"), "--list"}, dir.path().string());
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("bad.glp: line 2: RECT"), std::string::npos) << refused.err;
}

TEST(Glp, TargetCommandWritesTheRaster) {
    testing::TempDir dir;
    const testing::CommandResult r = testing::runAerial(
        {"target", kFixtures + "shapes.glp", "-o", dir.file("t.npy"), "--size", "1024"},
        dir.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("6477 inside"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace aerial
