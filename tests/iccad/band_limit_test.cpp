// Imaging by the band limit: fields on the small grid the kernels need, the intensity brought to
// the pixels asked, against the literal sum of one full-size inverse FFT per kernel.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <random>

#include "physical/hopkins/kernel_image.hpp"

namespace aerial {
namespace {

using hopkins::Complex;

hopkins::KernelSet randomKernels(int count, double period, int half, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    hopkins::KernelSet k;
    k.orders.periodX = k.orders.periodY = period;
    k.orders.maxM = k.orders.maxN = half;
    for (int n = -half; n <= half; ++n) {
        for (int m = -half; m <= half; ++m) {
            k.orders.orders.push_back({m, n});
        }
    }
    for (int i = 0; i < count; ++i) {
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            k.kernels.emplace_back(g(rng), g(rng));
        }
        k.weights.push_back(1.0 / (1 + i));
    }
    return k;
}

// Σ_k λ_k |IFFT(φ_k · c)|² on the n × n period grid, each field by one full-size transform.
std::vector<double> literalSum(const hopkins::KernelSet& k, const std::vector<Complex>& c, int n) {
    const auto cells = static_cast<std::size_t>(n) * n;
    std::vector<Complex> field(cells);
    auto* f = reinterpret_cast<fftw_complex*>(field.data());
    fftw_plan plan = fftw_plan_dft_2d(n, n, f, f, FFTW_BACKWARD, FFTW_ESTIMATE);
    std::vector<double> sum(cells, 0.0);
    for (std::size_t i = 0; i < k.count(); ++i) {
        std::fill(field.begin(), field.end(), Complex{});
        for (std::size_t o = 0; o < k.orders.size(); ++o) {
            const auto d = k.orders.orders[o];
            field[static_cast<std::size_t>((d.n % n + n) % n) * n + (d.m % n + n) % n] +=
                k.kernel(i)[o] * c[o];
        }
        fftw_execute(plan);
        for (std::size_t p = 0; p < cells; ++p) {
            sum[p] += k.weights[i] * std::norm(field[p]);
        }
    }
    fftw_destroy_plan(plan);
    return sum;
}

TEST(BandLimit, EqualsTheLiteralFullSizeSum) {
    // The contest's shape at a quarter of its size: 35 × 35 orders, 24 kernels, 512 px of 1 nm.
    const int n = 512;
    const hopkins::KernelSet k = randomKernels(24, n, 17, 11);
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    std::vector<Complex> c(k.orders.size());
    for (Complex& v : c) {
        v = {g(rng), g(rng)};
    }
    const std::vector<double> literal = literalSum(k, c, n);
    double scale = 0.0;
    for (double v : literal) {
        scale = std::max(scale, std::abs(v));
    }
    struct Case {
        ImageGrid grid;
        int threads;
    };
    // The whole period; a window smaller along x and longer than a period along y (rows repeat);
    // any thread count gives the same bits.
    const Case cases[] = {{{n, n, 0.0, 0.0, {1.0, 1.0}}, 1},
                          {{n, n, 0.0, 0.0, {1.0, 1.0}}, 7},
                          {{384, 768, 0.0, 0.0, {1.0, 1.0}}, 3}};
    std::vector<double> first;
    for (const Case& t : cases) {
        hopkins::KernelImager imager(k, t.grid, t.threads);
        EXPECT_TRUE(imager.usesCoarseGrid());
        std::vector<double> got(static_cast<std::size_t>(t.grid.nx) * t.grid.ny);
        imager.image(c.data(), got.data());
        double worst = 0.0;
        for (int y = 0; y < t.grid.ny; ++y) {
            for (int x = 0; x < t.grid.nx; ++x) {
                worst = std::max(worst, std::abs(got[static_cast<std::size_t>(y) * t.grid.nx + x] -
                                                 literal[static_cast<std::size_t>(y % n) * n + x]));
            }
        }
        EXPECT_LT(worst, 1e-12 * scale) << t.grid.nx << " x " << t.grid.ny;
        if (t.grid.nx == n && t.grid.ny == n) {
            if (first.empty()) {
                first = got;
            } else {
                EXPECT_EQ(got, first);
            }
        }
    }
}

}  // namespace
}  // namespace aerial
