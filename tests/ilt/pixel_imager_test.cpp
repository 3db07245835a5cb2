// The pixel-mask image by kernels against its sums written out point by point, and its gradient
// against central differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/parallel/thread_pool.hpp"
#include "physical/hopkins/kernel_image.hpp"
#include "physical/ilt/pixel_imager.hpp"

namespace aerial {
namespace {

using ilt::Complex;

// Kernels with random values on the orders inside an ellipse of half-axes (maxM, maxN): no
// symmetry that could hide a transposed index or a wrong sign.
hopkins::KernelSet randomKernels(int maxM, int maxN, int count, double periodX, double periodY,
                                 unsigned seed) {
    // The generator is seeded from the argument alone, so a build draws the same kernels on each
    // run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    hopkins::KernelSet k;
    k.orders.periodX = periodX;
    k.orders.periodY = periodY;
    k.orders.maxM = maxM;
    k.orders.maxN = maxN;
    for (int n = -maxN; n <= maxN; ++n) {
        for (int m = -maxM; m <= maxM; ++m) {
            // The half added to each axis keeps the outermost orders inside and avoids dividing by
            // zero when a maximum is 0. With maxM = 3 and maxN = 2, order (2, 2) gives 0.327 +
            // 0.64 = 0.967 and stays, while (3, 2) gives 0.735 + 0.64 = 1.375 and is dropped.
            const double r = std::pow(m / (maxM + 0.5), 2) + std::pow(n / (maxN + 0.5), 2);
            if (r <= 1.0) {
                k.orders.orders.push_back({m, n});
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        // Weights fall as 1, 1/2, 1/3, so kernels swapped or given each other's weight would
        // change the image.
        k.weights.push_back(1.0 / (1.0 + i));
        // Values are appended kernel after kernel, each run in the sequence of the orders list;
        // the sums below pair kernel value o with order o.
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            k.kernels.emplace_back(u(rng), u(rng));
        }
    }
    return k;
}

// Values lie in [0, 1), stored row by row with x running fastest. The gradient and thread tests
// also use such arrays as weights on the intensity.
std::vector<double> randomMask(int nx, int ny, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> m(static_cast<std::size_t>(nx) * ny);
    for (double& v : m) {
        v = u(rng);
    }
    return m;
}

// The phase is counted in whole turns, so 0.25 gives i and a shift by any integer changes nothing
// but rounding.
Complex unit(double turns) {
    return std::polar(1.0, 2.0 * std::numbers::pi * turns);
}

// c_o = d/(nx ny) Σ m e^{−2πi(mx/nx + ny/ny)}, E_k = Σ_o φ_k c_o e^{+…}, I = Σ λ_k |E_k|².
std::vector<double> literalImage(const hopkins::KernelSet& k, const std::vector<double>& mask,
                                 int nx, int ny, double dose) {
    std::vector<Complex> c(k.orders.size());
    for (std::size_t o = 0; o < c.size(); ++o) {
        const auto [m, n] = k.orders.orders[o];
        Complex sum(0.0, 0.0);
        for (int y = 0; y < ny; ++y) {
            for (int x = 0; x < nx; ++x) {
                // The casts to double come before the divisions: in integers, 1 * 3 / 7 would be 0
                // and the phase would be lost.
                sum += mask[static_cast<std::size_t>(y) * nx + x] *
                       unit(-(static_cast<double>(m) * x / nx + static_cast<double>(n) * y / ny));
            }
        }
        // Dose scales the amplitude, so the intensity follows its square: 0.97 multiplies the
        // image by 0.9409.
        c[o] = sum * dose / (static_cast<double>(nx) * ny);
    }
    std::vector<double> image(static_cast<std::size_t>(nx) * ny, 0.0);
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            double sum = 0.0;
            for (std::size_t i = 0; i < k.count(); ++i) {
                Complex e(0.0, 0.0);
                for (std::size_t o = 0; o < c.size(); ++o) {
                    const auto [m, n] = k.orders.orders[o];
                    e += k.kernel(i)[o] * c[o] *
                         unit(static_cast<double>(m) * x / nx + static_cast<double>(n) * y / ny);
                }
                // std::norm is the squared magnitude. Orders add as complex fields within one
                // kernel, but kernels add as intensities, so the square must be taken before this
                // sum.
                sum += k.weights[i] * std::norm(e);
            }
            image[static_cast<std::size_t>(y) * nx + x] = sum;
        }
    }
    return image;
}

// Requires b to hold at least as many values as a, since the loop runs over a.
double largestDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::abs(a[i] - b[i]));
    }
    return d;
}

// Gives the scale that turns the tolerances below into relative ones; an empty array gives 0.
double largest(const std::vector<double>& a) {
    double v = 0.0;
    for (double x : a) {
        v = std::max(v, std::abs(x));
    }
    return v;
}

// Orders up to maxM and maxN need at least 2 maxM + 1 by 2 maxN + 1 pixels, so (3, 2) just fits on
// 7 x 5.
struct Size {
    int maxM, maxN, nx, ny;
};

// The smallest masks that hold the orders (folding in every transform), odd and even sizes, and
// a mask much larger than the band (where the coarse grid is what makes it fast).
const Size kSizes[] = {{3, 2, 7, 5}, {3, 2, 20, 14}, {2, 4, 9, 31}, {4, 4, 64, 48}};

TEST(PixelImager, EqualsTheLiteralSumAndTheKernelImager) {
    for (const Size& s : kSizes) {
        SCOPED_TRACE(::testing::Message() << s.nx << " x " << s.ny);
        const double pixel = 4.0;
        const hopkins::KernelSet k =
            randomKernels(s.maxM, s.maxN, 3, s.nx * pixel, s.ny * pixel, 7u + s.nx);
        const std::vector<double> mask = randomMask(s.nx, s.ny, 11u + s.ny);
        const ilt::PixelImager imager(k, s.nx, s.ny);
        const ilt::PixelImage got = imager.image(mask, 0.97, nullptr);
        const std::vector<double> want = literalImage(k, mask, s.nx, s.ny, 0.97);
        EXPECT_LE(largestDifference(got.intensity, want), 1e-12 * largest(want));

        // The same image as the kernel imager gives for the mask's orders on the period grid.
        std::vector<Complex> c = imager.maskOrders(mask, nullptr);
        // maskOrders takes no dose, so it is applied here to the amplitudes, before kernelImage
        // squares the field.
        for (Complex& v : c) {
            v *= 0.97;
        }
        // The grid starts at the origin with the mask's own pixel, so sample (x, y) falls on mask
        // pixel (x, y) and the arrays compare index by index.
        const ImageGrid grid{s.nx, s.ny, 0.0, 0.0, {pixel, pixel}};
        const std::vector<double> byKernels = hopkins::kernelImage(k, grid, c, 1);
        EXPECT_LE(largestDifference(got.intensity, byKernels), 1e-12 * largest(want));
    }
}

// Between the samples too: the band-limited intensity at fractional pixel positions against the
// kernels' fields summed there.
TEST(PixelImager, IntensityAtAnyPointIsTheBandLimitedImage) {
    // The intensity holds differences of two orders, here up to 6 and 4, which need 13 x 9
    // samples; 20 x 14 holds them without folding.
    const Size s = kSizes[1];
    const hopkins::KernelSet k = randomKernels(s.maxM, s.maxN, 3, s.nx * 4.0, s.ny * 4.0, 13u);
    const std::vector<double> mask = randomMask(s.nx, s.ny, 17u);
    const ilt::PixelImager imager(k, s.nx, s.ny);
    // The band carries no dose; the same 1.1 must go to both calls that follow, and into the
    // written-out sum.
    const std::vector<Complex> band = imager.maskBand(mask, nullptr);
    const ilt::PixelImage image = imager.imageOfBand(band, 1.1, nullptr);
    const std::vector<Complex> orders = imager.intensityBand(band, 1.1, nullptr);
    const std::vector<Complex> c = imager.maskOrders(mask, nullptr);
    const double peak = largest(image.intensity);
    // The first point is a pixel centre, the other two lie between pixels, the last one within a
    // pixel of the right edge.
    for (const auto& [x, y] : {std::pair{3.0, 5.0}, std::pair{0.25, 7.5}, std::pair{17.9, 0.4}}) {
        double want = 0.0;
        for (std::size_t i = 0; i < k.count(); ++i) {
            Complex e(0.0, 0.0);
            for (std::size_t o = 0; o < c.size(); ++o) {
                const auto [m, n] = k.orders.orders[o];
                e += k.kernel(i)[o] * c[o] * 1.1 * unit(m * x / s.nx + n * y / s.ny);
            }
            want += k.weights[i] * std::norm(e);
        }
        EXPECT_NEAR(imager.intensityAt(orders, x, y), want, 1e-12 * peak) << x << ", " << y;
    }
    // On a pixel the interpolated value must also match the stored image, here at index 5 * 20 + 3
    // = 103.
    EXPECT_NEAR(imager.intensityAt(orders, 3.0, 5.0), image.intensity[5 * s.nx + 3], 1e-12 * peak);
}

TEST(PixelImager, RefusesAMaskThatCannotHoldTheOrders) {
    const hopkins::KernelSet k = randomKernels(3, 2, 1, 24.0, 20.0, 1u);
    // These orders need 7 x 5 pixels; each of the two refusals is one short on a single axis, so
    // both checks are exercised.
    EXPECT_THROW(ilt::PixelImager(k, 6, 5), std::invalid_argument);
    EXPECT_THROW(ilt::PixelImager(k, 7, 4), std::invalid_argument);
    const ilt::PixelImager imager(k, 7, 5);
    const std::vector<double> wrongSize(34, 0.0);
    EXPECT_THROW((void)imager.image(wrongSize, 1.0, nullptr), std::invalid_argument);
}

// L = Σ w(x) I(x)² + Σ v(x) I(x): its gradient by the adjoint against central differences on
// every pixel of small masks.
TEST(PixelImager, GradientEqualsCentralDifferences) {
    // The 64 x 48 mask is left out because the differences take two images per pixel, 6144 for
    // that size.
    for (const Size& s : {kSizes[0], kSizes[1], kSizes[2]}) {
        SCOPED_TRACE(::testing::Message() << s.nx << " x " << s.ny);
        const hopkins::KernelSet k = randomKernels(s.maxM, s.maxN, 3, s.nx * 3.0, s.ny * 3.0, 5u);
        const std::vector<double> mask = randomMask(s.nx, s.ny, 3u);
        const std::vector<double> w = randomMask(s.nx, s.ny, 4u);
        const std::vector<double> v = randomMask(s.nx, s.ny, 9u);
        const double dose = 1.02;
        const ilt::PixelImager imager(k, s.nx, s.ny);
        auto loss = [&](const std::vector<double>& m) {
            const std::vector<double> i = imager.image(m, dose, nullptr).intensity;
            double l = 0.0;
            for (std::size_t p = 0; p < i.size(); ++p) {
                l += w[p] * i[p] * i[p] + v[p] * i[p];
            }
            return l;
        };
        const ilt::PixelImage forward = imager.image(mask, dose, nullptr);
        std::vector<double> dLdI(mask.size());
        for (std::size_t p = 0; p < dLdI.size(); ++p) {
            // This is the derivative of the loss by intensity, taken at the unperturbed mask; the
            // adjoint carries it back to the pixels.
            dLdI[p] = 2.0 * w[p] * forward.intensity[p] + v[p];
        }
        const std::vector<double> grad = imager.gradient(forward, dLdI, nullptr);
        // The loss is a quartic in the mask, so the step's error shrinks as h squared, while
        // rounding grows as 1/h; this step keeps both small.
        const double h = 1e-5;
        double worst = 0.0;
        for (std::size_t p = 0; p < mask.size(); ++p) {
            std::vector<double> up = mask;
            std::vector<double> down = mask;
            up[p] += h;
            down[p] -= h;
            const double fd = (loss(up) - loss(down)) / (2.0 * h);
            // The error is relative, but the divisor never drops below 1e-3, so a nearly zero
            // derivative does not magnify rounding.
            worst = std::max(worst, std::abs(fd - grad[p]) / std::max(std::abs(fd), 1e-3));
        }
        EXPECT_LE(worst, 1e-6);
    }
}

TEST(PixelImager, SameBitsOnAnyThreadCount) {
    const Size s = kSizes[3];
    const hopkins::KernelSet k = randomKernels(s.maxM, s.maxN, 5, s.nx * 2.0, s.ny * 2.0, 2u);
    const std::vector<double> mask = randomMask(s.nx, s.ny, 6u);
    const std::vector<double> g = randomMask(s.nx, s.ny, 8u);
    const ilt::PixelImager imager(k, s.nx, s.ny);
    const ilt::PixelImage one = imager.image(mask, 1.0, nullptr);
    const std::vector<double> gradOne = imager.gradient(one, g, nullptr);
    for (int threads : {2, 3, 8}) {
        ThreadPool pool(threads);
        const ilt::PixelImage many = imager.image(mask, 1.0, &pool);
        // Equality is exact because floating-point addition depends on its order: a sum grouped by
        // thread count could differ in the last bits.
        EXPECT_EQ(many.intensity, one.intensity) << threads << " threads";
        // The gradient starts from the pooled image, so both passes are covered with threads.
        EXPECT_EQ(imager.gradient(many, g, &pool), gradOne) << threads << " threads";
    }
}

}  // namespace
}  // namespace aerial
