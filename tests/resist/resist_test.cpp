// The resist: diffusion of sinusoidal images against exp(−2π²d²/p²), dose, the [resist] table,
// and contour lines of fields whose level sets are known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "physical/imaging/scene_file.hpp"
#include "physical/resist/contour.hpp"
#include "physical/resist/resist_image.hpp"

namespace aerial::testing {
namespace {

constexpr double kPi = std::numbers::pi;

// I(x, y) = 0.5 + a cos(2π x / p + 0.3) + b cos(2π x / qx) cos(2π y / qy) on a periodic grid of
// nx × ny pixels of `pixel` nm.
imaging::AerialImage sinusoids(int nx, int ny, double pixel, double a, double p, double b,
                               double qx, double qy) {
    imaging::AerialImage image;
    image.grid.nx = nx;
    image.grid.ny = ny;
    image.grid.x0 = -(nx / 2) * pixel;
    image.grid.y0 = -(ny / 2) * pixel;
    image.grid.pixel = {pixel, pixel};
    for (int k = 0; k < ny; ++k) {
        for (int j = 0; j < nx; ++j) {
            const double x = image.grid.x0 + pixel * j;
            const double y = image.grid.y0 + pixel * k;
            image.intensity.push_back(0.5 + a * std::cos(2 * kPi * x / p + 0.3) +
                                      b * std::cos(2 * kPi * x / qx) * std::cos(2 * kPi * y / qy));
        }
    }
    return image;
}

TEST(Resist, DiffusionScalesEachSinusoidByItsGaussianFactor) {
    struct Case {
        double diffusion, dose, p, qx, qy;
    };
    // 64 × 48 pixels of 5 nm: periods 320 × 240 nm hold whole numbers of every sinusoid.
    const std::vector<Case> cases = {
        {0.0, 1.0, 80, 160, 120}, {10.0, 1.0, 80, 160, 120}, {25.0, 1.3, 80, 160, 120},
        {15.0, 0.8, 40, 320, 80}, {40.0, 1.0, 320, 64, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE("d = " + std::to_string(c.diffusion) + ", p = " + std::to_string(c.p));
        const imaging::AerialImage image = sinusoids(64, 48, 5.0, 0.3, c.p, 0.1, c.qx, c.qy);
        const std::vector<double> r = resist::resistImage(image, {0.3, c.diffusion, c.dose});
        const double d2 = c.diffusion * c.diffusion;
        const double fa = std::exp(-2 * kPi * kPi * d2 / (c.p * c.p));
        const double fb = std::exp(-2 * kPi * kPi * d2 * (1 / (c.qx * c.qx) + 1 / (c.qy * c.qy)));
        const imaging::AerialImage expected = sinusoids(64, 48, 5.0, 0.3 * fa, c.p, 0.1 * fb, c.qx, c.qy);
        double worst = 0.0;
        for (std::size_t k = 0; k < r.size(); ++k) {
            worst = std::max(worst, std::abs(r[k] - c.dose * expected.intensity[k]));
        }
        EXPECT_LT(worst, 1e-12);
    }
}

// Odd and even sizes, column blocks with and without a remainder: the closed form on every
// thread count, and the same bits on each.
TEST(Resist, DiffusionIsTheSameBitsOnAnyThreadCount) {
    struct Case {
        int nx, ny;
        double p, qx, qy;
    };
    // A one-pixel axis holds only constants along it (a period of 1e200 nm).
    const std::vector<Case> cases = {{45, 27, 75, 225, 135},  {64, 48, 80, 160, 120},
                                     {30, 1, 50, 150, 1e200}, {1, 16, 1e200, 1e200, 40},
                                     {96, 9, 160, 480, 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
        const imaging::AerialImage image = sinusoids(c.nx, c.ny, 5.0, 0.3, c.p, 0.1, c.qx, c.qy);
        const double d2 = 12.0 * 12.0;
        const double fa = std::exp(-2 * kPi * kPi * d2 / (c.p * c.p));
        const double fb = std::exp(-2 * kPi * kPi * d2 * (1 / (c.qx * c.qx) + 1 / (c.qy * c.qy)));
        const imaging::AerialImage expected =
            sinusoids(c.nx, c.ny, 5.0, 0.3 * fa, c.p, 0.1 * fb, c.qx, c.qy);
        const std::vector<double> one = resist::resistImage(image, {0.3, 12.0, 1.1}, 1);
        double worst = 0.0;
        for (std::size_t k = 0; k < one.size(); ++k) {
            worst = std::max(worst, std::abs(one[k] - 1.1 * expected.intensity[k]));
        }
        EXPECT_LT(worst, 1e-12);
        for (const int threads : {2, 3, 7, 16}) {
            const std::vector<double> many = resist::resistImage(image, {0.3, 12.0, 1.1}, threads);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0)
                << threads << " threads";
        }
    }
}

TEST(Resist, DiffusionNeedsWholePeriods) {
    imaging::AerialImage image = sinusoids(8, 8, 5.0, 0.3, 40, 0.0, 40, 40);
    image.grid.periodicX = false;
    EXPECT_THROW(resist::resistImage(image, {0.3, 5.0, 1.0}), std::invalid_argument);
    EXPECT_NO_THROW(resist::resistImage(image, {0.3, 0.0, 1.0}));  // no diffusion: no transform
}

TEST(Resist, SceneTable) {
    const std::string base = "[mask]\nperiod = [100, 100]\n";
    const auto scene = imaging::parseScene(
        base + "[resist]\nthreshold = 0.25\ndiffusion = 12\ndose = 1.1\n", "s.toml");
    ASSERT_TRUE(scene.scene.resist);
    EXPECT_EQ(scene.scene.resist->threshold, 0.25);
    EXPECT_EQ(scene.scene.resist->diffusion, 12.0);
    EXPECT_EQ(scene.scene.resist->dose, 1.1);
    EXPECT_FALSE(imaging::parseScene(base, "s.toml").scene.resist);
    for (const auto& [table, message] : std::vector<std::pair<std::string, std::string>>{
             {"threshold = 0", "resist.threshold: must be positive"},
             {"dose = -1", "resist.dose: must be positive"},
             {"diffusion = -3", "resist.diffusion: must not be negative"},
             {"speed = 3", "resist.speed: unknown key"}}) {
        try {
            imaging::parseScene(base + "[resist]\n" + table + "\n", "s.toml");
            ADD_FAILURE() << table;
        } catch (const imaging::SceneError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(Contour, LevelSetsOfKnownFields) {
    // A plane: the contour of x − 0.3 y at 2 is the straight line x = 2 + 0.3 y, exactly
    // (linear interpolation of a linear field); a cone: the circle of radius 7 within the
    // interpolation error of a 0.5 pixel.
    const int n = 41;
    std::vector<double> plane;
    std::vector<double> cone;
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < n; ++j) {
            const double x = -10 + 0.5 * j;
            const double y = -10 + 0.5 * k;
            plane.push_back(x - 0.3 * y);
            cone.push_back(std::hypot(x, y));
        }
    }
    const auto lines = resist::contourLines(plane, n, n, -10, -10, 0.5, 0.5, 2.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].closed);
    EXPECT_GE(lines[0].points.size(), 40u);
    for (const layout::Point& p : lines[0].points) {
        EXPECT_NEAR(p.x, 2.0 + 0.3 * p.y, 1e-12);
    }
    const auto circles = resist::contourLines(cone, n, n, -10, -10, 0.5, 0.5, 7.0);
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_TRUE(circles[0].closed);
    for (const layout::Point& p : circles[0].points) {
        EXPECT_NEAR(std::hypot(p.x, p.y), 7.0, 0.02);
    }
    EXPECT_TRUE(resist::contourLines(cone, n, n, -10, -10, 0.5, 0.5, 100.0).empty());
}

}  // namespace
}  // namespace aerial::testing
