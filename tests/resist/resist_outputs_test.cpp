// The resist outputs of a scene from a GDS layout, end to end through the library: resist.npy
// read back, contour.csv against the resist image it came from, contour.png drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "analysis/npy_file.hpp"
#include "imaging/image.hpp"
#include "imaging/scene_file.hpp"
#include "plotting/resist_outputs.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace aerial::testing {
namespace {

namespace fs = std::filesystem;

TEST(Npy, HeaderAndValues) {
    const std::string bytes = tools::npyBytes({1.5, -2.0, 0.25, 1e300, 0.0, -0.0}, 2, 3);
    ASSERT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    const std::size_t headerLength =
        static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    EXPECT_EQ((10 + headerLength) % 64, 0u);
    const std::string header = bytes.substr(10, headerLength);
    EXPECT_NE(header.find("'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }"),
              std::string::npos)
        << header;
    EXPECT_EQ(header.back(), '\n');
    ASSERT_EQ(bytes.size(), 10 + headerLength + 6 * 8);
    double second = 0.0;
    std::memcpy(&second, bytes.data() + 10 + headerLength + 8, 8);  // the test machine is LE
    EXPECT_EQ(second, -2.0);
    EXPECT_THROW(tools::npyBytes({1.0}, 2, 3), std::invalid_argument);
}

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
    const imaging::ImageGrid& g = image.grid;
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
