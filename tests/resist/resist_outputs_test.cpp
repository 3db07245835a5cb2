// The resist outputs of a scene from a GDS layout, end to end through the library: resist.npy
// read back, contour.csv against the resist image it came from, contour.png drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "physical/imaging/image.hpp"
#include "physical/imaging/scene_file.hpp"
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

// contour.png's map: the image's doubles when it fits the picture, block means otherwise, with
// the array's size, spacing and first centre in the script.
TEST(ResistOutputs, ContourMapIsAveragedDownToThePicture) {
    struct Case {
        int nx, ny, maxColumns, maxRows, mx, my;
        const char* geometry;
    };
    const std::vector<Case> cases = {
        {6, 4, 800, 720, 6, 4, "array=(6,4) dx=2 dy=2 origin=(-6,-4)"},
        {7, 4, 3, 720, 2, 4, "array=(2,4) dx=6 dy=2 origin=(-4,-4)"},
        {6, 5, 3, 2, 3, 1, "array=(3,1) dx=4 dy=6 origin=(-5,-2)"},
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
        const tools::ContourPlot plot =
            tools::contourPlot(image, {}, {}, "t", c.maxColumns, c.maxRows);
        ASSERT_EQ(plot.map.bytes.size(), sizeof(double) * c.mx * c.my);
        EXPECT_NE(plot.script.find(c.geometry), std::string::npos) << plot.script;
        std::vector<double> map(static_cast<std::size_t>(c.mx * c.my));
        std::memcpy(map.data(), plot.map.bytes.data(), plot.map.bytes.size());
        const int sx = (c.nx + c.maxColumns - 1) / c.maxColumns;
        const int sy = (c.ny + c.maxRows - 1) / c.maxRows;
        // The mean of a block of j + 100 k is its centre's value.
        for (int k = 0; k < c.my; ++k) {
            for (int j = 0; j < c.mx; ++j) {
                EXPECT_DOUBLE_EQ(map[static_cast<std::size_t>(k * c.mx + j)],
                                 (j + 0.5) * sx - 0.5 + 100.0 * ((k + 0.5) * sy - 0.5));
            }
        }
    }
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
