// A scene's mask as a picture (.npy or PNG, with its pixel): each pixel a little square, so a
// block of pixels has the spectrum of the rectangle it covers.
#include <gtest/gtest.h>

#include <fstream>

#include "io/npy/npy.hpp"
#include "io/png/png_grey.hpp"
#include "physical/imaging/mask.hpp"
#include "physical/imaging/pixel_mask.hpp"
#include "physical/imaging/scene_file.hpp"
#include "support/temp_dir.hpp"

namespace aerial {
namespace {

// 8 × 4 pixels of 2 nm: ones in columns 2 … 4 of rows 1 … 2, the rectangle x ∈ [−4, 2],
// y ∈ [−2, 2] of the 16 × 8 nm period.
std::vector<double> block() {
    std::vector<double> v(8 * 4, 0.0);
    for (int k = 1; k <= 2; ++k) {
        for (int j = 2; j <= 4; ++j) {
            v[static_cast<std::size_t>(k) * 8 + j] = 1.0;
        }
    }
    return v;
}

void expectSpectrumOfTheRect(const imaging::Mask& mask) {
    const imaging::RectFeature rect(-4, 2, -2, 2, {1.0, 0.0});
    const imaging::MaskSpectrum got = imaging::maskSpectrum(mask, -6, 6, -5, 5);
    for (int n = -5; n <= 5; ++n) {
        for (int m = -6; m <= 6; ++m) {
            const auto want = rect.indicatorCoefficient(m, n, mask.period);
            EXPECT_NEAR(std::abs(got.at(m, n) - want), 0.0, 1e-14) << m << ", " << n;
        }
    }
}

TEST(PixelMask, ABlockOfPixelsHasItsRectanglesSpectrum) {
    imaging::Mask mask;
    mask.period = {16, 8};
    mask.features.push_back(
        std::make_shared<imaging::PixelMaskFeature>(8, 4, block(), 2.0, 2.0, "block"));
    expectSpectrumOfTheRect(mask);
    EXPECT_THROW(imaging::PixelMaskFeature(2, 2, {1, 0, 0}, 1, 1, "short"), std::invalid_argument);
}

TEST(PixelMask, ScenesReadNpyAndPngPictures) {
    testing::TempDir dir;
    std::ofstream(dir.file("block.npy"), std::ios::binary)
        << npy::encode(block().data(), {4, 8});
    std::ofstream(dir.file("block.png"), std::ios::binary) << png::encodeGrey(block(), 8, 4);
    EXPECT_EQ(png::decodeGrey(png::encodeGrey(block(), 8, 4)).values, block());
    for (const char* file : {"block.npy", "block.png"}) {
        {
            std::ofstream scene(dir.file("scene.toml"));
            scene << "[mask.image]\nfile = \"" << file << "\"\npixel = 2.0\n";
        }
        const imaging::SceneFile s = imaging::readScene(dir.file("scene.toml"));
        EXPECT_EQ(s.scene.mask.period.x, 16.0);
        EXPECT_EQ(s.scene.mask.period.y, 8.0);
        expectSpectrumOfTheRect(s.scene.mask);
    }
    // A period that disagrees with the picture, and a picture that is not one.
    {
        std::ofstream scene(dir.file("scene.toml"));
        scene << "[mask]\nperiod = [20, 8]\n[mask.image]\nfile = \"block.npy\"\npixel = [2, 2]\n";
    }
    EXPECT_THROW(imaging::readScene(dir.file("scene.toml")), imaging::SceneError);
    std::ofstream(dir.file("bad.png"), std::ios::binary) << "not a png";
    {
        std::ofstream scene(dir.file("scene.toml"));
        scene << "[mask.image]\nfile = \"bad.png\"\npixel = 1\n";
    }
    try {
        (void)imaging::readScene(dir.file("scene.toml"));
        ADD_FAILURE() << "accepted bad.png";
    } catch (const imaging::SceneError& e) {
        EXPECT_NE(std::string(e.what()).find("not a PNG file"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace aerial
