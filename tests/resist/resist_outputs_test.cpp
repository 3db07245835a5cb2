// The resist outputs of a scene from a GDS layout, end to end through the library: resist.npy
// read back, contour.csv against the resist image it came from, contour.png drawn.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
#include "io/png/png_grey.hpp"
#include "study/image_io/resist_files.hpp"
#include "support/command_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;

TEST(ResistOutputs, LineEndExampleFromGdsToContour) {
    const std::string scenePath = std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml";
    imaging::SceneFile file = imaging::readScene(scenePath, {{"source.sampling", "6"}});
    ASSERT_TRUE(file.scene.resist);
    imaging::ImagingOptions options;
    options.threads = 4;
    const imaging::AerialImage image = imaging::computeImage(file.scene, options);
    TempDir dir;
    const tools::ResistOutputs out = tools::writeResistOutputs(file.scene, image, dir.path().string());
    ASSERT_EQ(out.files.size(), 3u);
    for (const std::string& f : out.files) {
        EXPECT_GT(fs::file_size(f), 100u) << f;
    }
    // resist.npy holds dose · (G ⊗ I) on the image's grid.
    const std::string npy = readBytes(dir.file("resist.npy")).value_or("");
    EXPECT_EQ(npy.size() % 8, 0u);
    EXPECT_EQ(npy.size(), 128 + 8 * image.intensity.size());
    // The lines print (dark lines on a clear field): contours exist, and every contour point is
    // where the resist image crosses the threshold, to the interpolation of one pixel.
    ASSERT_FALSE(out.contour.empty());
    const ImageGrid& g = image.grid;
    for (const auto& line : out.contour) {
        for (const layout::Point& p : line.points) {
            const double fj = (p.x - g.x0) / g.pixel[0];
            const double fk = (p.y - g.y0) / g.pixel[1];
            const int j = std::min(g.nx - 2, static_cast<int>(std::floor(fj)));
            const int k = std::min(g.ny - 2, static_cast<int>(std::floor(fk)));
            double lo = 1e9;
            double hi = -1e9;
            for (int dj = 0; dj <= 1; ++dj) {
                for (int dk = 0; dk <= 1; ++dk) {
                    const double v = out.resist[static_cast<std::size_t>((k + dk) * g.nx + j + dj)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            EXPECT_LE(lo, 0.3 + 1e-12);
            EXPECT_GE(hi, 0.3 - 1e-12);
        }
    }
    const std::string csv = readBytes(dir.file("contour.csv")).value_or("");
    EXPECT_EQ(csv.rfind("line,closed,x,y\n", 0), 0u);
}

}  // namespace
}  // namespace aerial::testing

namespace aerial::testing {
namespace {

// aerial image on a scene with [mask.gds] and [resist]: the resist files beside the image's.
TEST(ResistOutputs, ImageCommandWritesThem) {
    TempDir dir;
    const CommandResult r = runAerial(
        {"image", std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/contacts.toml", "-o",
         dir.file("out"), "--set", "source.sampling=5", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"intensity.npy", "image.json", "resist.npy", "contour.csv", "contour.png"}) {
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "out" / name)) << name;
    }
    EXPECT_EQ(fs::file_size(dir.path() / "out/resist.npy"),
              fs::file_size(dir.path() / "out/intensity.npy"));
    // Ten contacts print: ten closed contours.
    const std::string csv = readBytes(dir.file("out/contour.csv")).value_or("");
    int closedLines = 0;
    for (int line = 1; line <= 20; ++line) {
        std::string row = "\n";  // built in steps: GCC 12 misreads "\n" + to_string (-Wrestrict)
        row += std::to_string(line);
        row += ",1,";
        closedLines += csv.find(row) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(closedLines, 10) << csv.substr(0, 400);
}

// contour.png's map: the image's doubles when it fits the picture, block means otherwise.
TEST(ResistOutputs, ContourMapIsAveragedDownToThePicture) {
    struct Case {
        int nx, ny, maxColumns, maxRows, mx, my;
    };
    const std::vector<Case> cases = {
        {6, 4, 800, 720, 6, 4},
        {7, 4, 3, 720, 2, 4},
        {6, 5, 3, 2, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
        imaging::AerialImage image;
        image.grid.nx = c.nx;
        image.grid.ny = c.ny;
        image.grid.x0 = -6;
        image.grid.y0 = -4;
        image.grid.pixel = {2.0, 2.0};
        for (int k = 0; k < c.ny; ++k) {
            for (int j = 0; j < c.nx; ++j) {
                image.intensity.push_back(j + 100.0 * k);
            }
        }
        const tools::ContourMap map = tools::contourMap(image, c.maxColumns, c.maxRows);
        ASSERT_EQ(map.columns, c.mx);
        ASSERT_EQ(map.rows, c.my);
        ASSERT_EQ(map.values.size(), static_cast<std::size_t>(c.mx * c.my));
        const int sx = (c.nx + c.maxColumns - 1) / c.maxColumns;
        const int sy = (c.ny + c.maxRows - 1) / c.maxRows;
        EXPECT_EQ(map.sx, sx);
        EXPECT_EQ(map.sy, sy);
        // The mean of a block of j + 100 k is its centre's value.
        for (int k = 0; k < c.my; ++k) {
            for (int j = 0; j < c.mx; ++j) {
                EXPECT_DOUBLE_EQ(map.values[static_cast<std::size_t>(k * c.mx + j)],
                                 (j + 0.5) * sx - 0.5 + 100.0 * ((k + 0.5) * sy - 0.5));
            }
        }
    }
}

// contour.png drawn directly: a 4 x 3 image of j + 10 k on 10 nm pixels, magnified 5 times into
// 20 x 15; the least value black at the bottom left, the greatest light yellow at the top right
// (the first row is the greatest y); a contour along x = 0 white down the picture's middle
// columns, a mask outline dashed in cyan along its left edge; the PNG decodes to that size.
TEST(ResistOutputs, ContourPictureIsTheMapWithItsLines) {
    imaging::AerialImage image;
    image.grid.nx = 4;
    image.grid.ny = 3;
    image.grid.x0 = -20;
    image.grid.y0 = -10;
    image.grid.pixel = {10.0, 10.0};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) {
            image.intensity.push_back(j + 10.0 * k);
        }
    }
    resist::ContourLine line;
    line.points = {{-5.0, -15.0}, {-5.0, 15.0}};
    const layout::Polygon outline = {{-24.0, -14.0}, {-16.0, -14.0}, {-16.0, 14.0}, {-24.0, 14.0}};
    const tools::ContourPicture p = tools::contourPicture(image, {line}, {outline}, 20, 15);
    ASSERT_EQ(p.width, 20);
    ASSERT_EQ(p.height, 15);
    ASSERT_EQ(p.rgb.size(), 20u * 15u * 3u);
    const auto at = [&p](int a, int b) {
        const std::size_t i = 3 * (static_cast<std::size_t>(b) * 20 + static_cast<std::size_t>(a));
        return std::array<int, 3>{p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
    };
    EXPECT_EQ(at(2, 11), (std::array<int, 3>{0x00, 0x00, 0x04}));  // (j 0, k 0): the least
    EXPECT_EQ(at(19, 0), (std::array<int, 3>{0xfc, 0xfd, 0xbf}));   // (j 3, k 2): the greatest
    // x = -5 nm is 20 nm from the left edge (-25 nm), 2 nm a picture pixel: column 10, drawn
    // 2 wide (9 and 10).
    for (int b = 0; b < 15; ++b) {
        EXPECT_EQ(at(9, b), (std::array<int, 3>{0xff, 0xff, 0xff})) << "row " << b;
        EXPECT_EQ(at(10, b), (std::array<int, 3>{0xff, 0xff, 0xff})) << "row " << b;
    }
    EXPECT_NE(at(15, 7), (std::array<int, 3>{0xff, 0xff, 0xff}));
    int cyan = 0;
    for (int b = 0; b < 15; ++b) {
        cyan += at(0, b) == std::array<int, 3>{0x4d, 0xd0, 0xe1} ? 1 : 0;
    }
    EXPECT_GT(cyan, 4);   // dashed: some of the column,
    EXPECT_LT(cyan, 15);  // not all of it
    const png::GreyImage decoded =
        png::decodeGrey(png::encodeRgb(p.rgb, p.width, p.height));
    EXPECT_EQ(decoded.width, 20);
    EXPECT_EQ(decoded.height, 15);
}

// A resist that prints nothing (or clears everything) says so: on stderr and in image.json.
TEST(ResistOutputs, AnEmptyContourIsWarned) {
    struct Case {
        const char* threshold;
        const char* says;  // "" for no warning
    };
    const std::vector<Case> cases = {
        {"2", "the resist prints nothing: its image stays below the threshold 2"},
        {"0.01", "the resist clears everywhere: its image stays at or above the threshold 0.01"},
        {"0.3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        TempDir dir;
        const auto r = runAerial({"image", "-q",
                                  std::string(AERIAL_SOURCE_DIR) + "/examples/line-end/lines.toml",
                                  "--set", "source.sampling=6", "--set",
                                  std::string("resist.threshold=") + c.threshold, "-o",
                                  dir.file("out")});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = readBytes(dir.file("out/image.json")).value_or("");
        if (*c.says != '\0') {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(json.find(c.says), std::string::npos) << json;
        } else {
            EXPECT_EQ(r.err.find("the resist"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace aerial::testing
