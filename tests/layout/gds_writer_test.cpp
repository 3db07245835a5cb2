// The GDS writer read back by aerial's own reader and by KLayout, and pixel masks as rectangles.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "physical/layout/gds_reader.hpp"
#include "physical/layout/gds_writer.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

using layout::GdsLibrary;

// Builds a small two-cell library in memory, writes it to GDS bytes and checks those bytes from
// two sides: the project's own reader must return the same fields, and KLayout, run as a separate
// process, must count the same shapes and area. The sample library feeds both checks, so its
// numbers reappear in their expectations and have to change together with them. Two further tests
// stand apart from it: one feeds the writer shapes it must reject with an exception, the other
// turns a random pixel mask into rectangles and paints them back onto a counter grid.
GdsLibrary sampleLibrary() {
    GdsLibrary lib;
    lib.name = "OPC";
    lib.userUnitsPerDatabaseUnit = 1e-4;
    lib.metersPerDatabaseUnit = 1e-10;
    layout::GdsCell leaf;
    leaf.name = "LEAF";
    // Outlines leave out the closing point; the read-back test expects the same point count, so
    // the reader must not hand back a repeated first point.
    leaf.boundaries.push_back({11, 0, {{0, 0}, {400, 0}, {400, 100}, {0, 100}}, 0});
    // Negative coordinates, a nonzero datatype and a slanted closing edge from (60, 10) to (-50,
    // -70) exercise more than the plain rectangle does.
    leaf.boundaries.push_back({11, 3, {{-50, -70}, {120, -70}, {120, 300}, {60, 300}, {60, 10}}, 0});
    leaf.paths.push_back({12, 1, 2, 90, 0, 0, {{0, 0}, {500, 0}, {500, -800}}, 0});
    layout::GdsCell top;
    top.name = "TOP";
    layout::GdsReference s;
    s.cellName = "LEAF";
    s.origin = {1000, -2000};
    s.angle = 90.0;
    s.reflect = true;
    s.magnification = 2.5;
    top.references.push_back(s);
    layout::GdsReference a;
    a.cellName = "LEAF";
    a.isArray = true;
    a.columns = 3;
    a.rows = 2;
    a.origin = {0, 0};
    // The end points span the whole array, not one step: 3000 over 3 columns is a pitch of 1000,
    // and 1000 over 2 rows is 500, so the 400 x 100 copies stay apart.
    a.columnEnd = {3000, 0};
    a.rowEnd = {0, 1000};
    top.references.push_back(a);
    lib.cells["LEAF"] = leaf;
    lib.cells["TOP"] = top;
    return lib;
}

TEST(GdsWriter, ReadsBackAsWritten) {
    const GdsLibrary want = sampleLibrary();
    const std::string bytes = layout::writeGdsLibrary(want);
    EXPECT_EQ(layout::writeGdsLibrary(want), bytes);  // no clock in the bytes
    const GdsLibrary got = layout::readGdsLibrary(bytes);
    EXPECT_EQ(got.name, "OPC");
    // GDS stores units as base-16 reals, so the comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(got.metersPerDatabaseUnit, 1e-10);
    EXPECT_DOUBLE_EQ(got.userUnitsPerDatabaseUnit, 1e-4);
    ASSERT_EQ(got.cells.size(), 2u);
    const layout::GdsCell& leaf = got.cells.at("LEAF");
    // A wrong count must stop the test here, because the loop indexes both boundaries.
    ASSERT_EQ(leaf.boundaries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& w = want.cells.at("LEAF").boundaries[i];
        EXPECT_EQ(leaf.boundaries[i].layer, w.layer);
        EXPECT_EQ(leaf.boundaries[i].datatype, w.datatype);
        ASSERT_EQ(leaf.boundaries[i].points.size(), w.points.size());
        for (std::size_t p = 0; p < w.points.size(); ++p) {
            EXPECT_EQ(leaf.boundaries[i].points[p].x, w.points[p].x);
            EXPECT_EQ(leaf.boundaries[i].points[p].y, w.points[p].y);
        }
    }
    ASSERT_EQ(leaf.paths.size(), 1u);
    EXPECT_EQ(leaf.paths[0].width, 90);
    EXPECT_EQ(leaf.paths[0].pathType, 2);
    EXPECT_EQ(leaf.paths[0].points.size(), 3u);
    const layout::GdsCell& top = got.cells.at("TOP");
    ASSERT_EQ(top.references.size(), 2u);
    EXPECT_TRUE(top.references[0].reflect);
    EXPECT_DOUBLE_EQ(top.references[0].magnification, 2.5);
    EXPECT_DOUBLE_EQ(top.references[0].angle, 90.0);
    EXPECT_EQ(top.references[0].origin.x, 1000);
    EXPECT_TRUE(top.references[1].isArray);
    EXPECT_EQ(top.references[1].columns, 3);
    EXPECT_EQ(top.references[1].rowEnd.y, 1000);
}

TEST(GdsWriter, RefusesWhatTheFormatCannotHold) {
    GdsLibrary lib;
    layout::GdsCell c;
    c.name = "A";
    // Two points enclose no area, so this cannot be a boundary.
    c.boundaries.push_back({1, 0, {{0, 0}, {1, 1}}, 0});
    lib.cells["A"] = c;
    EXPECT_THROW((void)layout::writeGdsLibrary(lib), std::invalid_argument);
    // The outline is now a valid triangle, leaving the layer as the only reason to throw: 70000
    // does not fit in the format's two-byte field.
    lib.cells["A"].boundaries[0] = {70000, 0, {{0, 0}, {1, 0}, {1, 1}}, 0};
    EXPECT_THROW((void)layout::writeGdsLibrary(lib), std::invalid_argument);
}

// Every set pixel covered once, no unset one: the rectangles' area is the pixel count and
// rasterised back they give the image.
TEST(GdsWriter, PixelRectanglesCoverTheMaskExactly) {
    // The fixed seed repeats the same image on each run, and unequal sides expose swapped rows and
    // columns.
    std::mt19937 rng(5);
    std::bernoulli_distribution on(0.45);
    const int nx = 23;
    const int ny = 17;
    std::vector<double> image(static_cast<std::size_t>(nx) * ny);
    for (double& v : image) {
        v = on(rng) ? 1.0 : 0.0;
    }
    for (int r = 3; r < 12; ++r) {  // a block that must become one rectangle
        for (int c = 5; c < 15; ++c) {
            image[static_cast<std::size_t>(r) * nx + c] = 1.0;
        }
    }
    const auto rects = layout::pixelRectangles(image, nx, ny, 4, -40, 8, 7, 0);
    std::vector<int> covered(image.size(), 0);
    for (const layout::GdsBoundary& b : rects) {
        ASSERT_EQ(b.points.size(), 4u);
        // Undoes the pixel-to-layout mapping: column 5 starts at -40 + 5 * 4 = -20, and (-20 + 40)
        // / 4 gives 5 again. Points 0 and 2 must be the low and high corners, or the loops below
        // cover nothing.
        const int c0 = (b.points[0].x + 40) / 4;
        const int c1 = (b.points[2].x + 40) / 4;
        const int r0 = (b.points[0].y - 8) / 4;
        const int r1 = (b.points[2].y - 8) / 4;
        for (int r = r0; r < r1; ++r) {
            for (int c = c0; c < c1; ++c) {
                // Counting instead of marking makes an overlap show up as 2.
                ++covered[static_cast<std::size_t>(r) * nx + c];
            }
        }
    }
    for (std::size_t i = 0; i < image.size(); ++i) {
        EXPECT_EQ(covered[i], image[i] >= 0.5 ? 1 : 0) << "pixel " << i;
    }
    // About 225 of the 391 pixels are set: the block's 90 plus some 45% of the other 301.
    EXPECT_LT(rects.size(), 150u);  // runs merged, not a rectangle per pixel
}

// KLayout opens the file and sees the same shapes (skipped where KLayout is not installed;
// scripts/setup.sh --layout installs it, and CI does).
TEST(GdsWriter, KLayoutReadsWhatIsWritten) {
    if (std::system("command -v klayout >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "klayout is not installed";
    }
    testing::TempDir dir;
    const std::string gds = dir.file("lib.gds");
    const std::string script = dir.file("count.py");
    const std::string out = dir.file("count.txt");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // KLayout starts.
    std::ofstream(gds, std::ios::binary) << layout::writeGdsLibrary(sampleLibrary());
    // The script gets its variables path and out from the -rd options below, and looks at layer
    // 11/0 only, which leaves out the 11/3 outline and the path.
    std::ofstream(script) << "import pya\n"
                             "layout = pya.Layout()\n"
                             "layout.read(path)\n"
                             "top = layout.cell('TOP')\n"
                             "region = pya.Region(top.begin_shapes_rec(layout.layer(11, 0)))\n"
                             "with open(out, 'w') as f:\n"
                             "    f.write('%d %d %.6f\\n' % (layout.cells(), region.count(),\n"
                             "            region.area() * layout.dbu * layout.dbu))\n";
    const std::string command = "klayout -b -r " + script + " -rd path=" + gds + " -rd out=" + out +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    // Zeros make the checks below fail if the result file cannot be read.
    int cells = 0;
    int shapes = 0;
    double area = 0.0;
    in >> cells >> shapes >> area;
    EXPECT_EQ(cells, 2);
    EXPECT_EQ(shapes, 7);  // the 400 x 100 rectangle, once by SREF and six times by AREF
    // Area in µm² (dbu 1e-4 µm): 6 × 400·100 + the SREF's 2.5² scaled copy, in dbu² · 1e-8.
    EXPECT_NEAR(area, (6.0 * 40000.0 + 6.25 * 40000.0) * 1e-8, 1e-9);
}

}  // namespace
}  // namespace aerial
