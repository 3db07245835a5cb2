#include "physical/resist/resist_image.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "base/parallel/thread_pool.hpp"
#include "physical/fft/planner.hpp"

namespace aerial::resist {

namespace {

// The frequency of DFT index k of n samples over the length `length`: k / L folded to
// (−n/2, n/2].
double frequency(std::size_t k, std::size_t n, double length) {
    const auto kk = static_cast<double>(k);
    const auto nn = static_cast<double>(n);
    return (2 * k > n ? kk - nn : kk) / length;
}

// exp(−2π² d² f²) at each DFT index of n samples over `length`: the Gaussian's transform along
// one axis (it is separable, so the 2-D factor is the product of two of these).
std::vector<double> gaussianFactors(std::size_t n, std::size_t count, double length, double d) {
    std::vector<double> g(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double f = frequency(k, n, length);
        g[k] = std::exp(-2.0 * std::numbers::pi * std::numbers::pi * d * d * f * f);
    }
    return g;
}

// The plans of one resist image, made and destroyed under the planner's lock. Every plan is
// FFTW_UNALIGNED and applied to rows and column blocks by the new-array calls, so each row and
// each block of columns goes through the same code whichever thread runs it: the bits do not
// depend on the thread count.
class Plans {
  public:
    static constexpr int kBlock = 8;  // columns transformed together

    Plans(int nx, int ny, double* row, fftw_complex* half) {
        const int nh = nx / 2 + 1;
        const int tail = nh % kBlock;
        const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
        const fft::PlannerLock lock;
        plans_[0] = fftw_plan_dft_r2c_1d(nx, row, half, flags);
        plans_[1] = fftw_plan_dft_c2r_1d(nx, half, row, flags);
        const int n[1] = {ny};
        for (int direction = 0; direction < 2; ++direction) {
            const int sign = direction == 0 ? FFTW_FORWARD : FFTW_BACKWARD;
            plans_[2 + direction] = fftw_plan_many_dft(1, n, kBlock, half, nullptr, nh, 1, half,
                                                       nullptr, nh, 1, sign, flags);
            if (tail > 0) {
                plans_[4 + direction] = fftw_plan_many_dft(1, n, tail, half, nullptr, nh, 1,
                                                           half, nullptr, nh, 1, sign, flags);
            }
        }
        const bool tailMissing = tail > 0 && (plans_[4] == nullptr || plans_[5] == nullptr);
        if (std::any_of(plans_, plans_ + 4, [](fftw_plan p) { return p == nullptr; }) ||
            tailMissing) {
            destroy();
            throw std::runtime_error("FFTW could not plan the resist's transforms");
        }
    }
    ~Plans() { destroy(); }
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;

    fftw_plan rowForward() const { return plans_[0]; }
    fftw_plan rowBackward() const { return plans_[1]; }
    // The column plan of `columns` columns (kBlock, or the last block's remainder).
    fftw_plan columns(int columns, bool forward) const {
        return plans_[(columns == kBlock ? 2 : 4) + (forward ? 0 : 1)];
    }

  private:
    void destroy() {
        const fft::PlannerLock lock;
        for (fftw_plan& p : plans_) {
            if (p != nullptr) {
                fftw_destroy_plan(p);
                p = nullptr;
            }
        }
    }
    fftw_plan plans_[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

}  // namespace

std::vector<double> resistImage(const imaging::AerialImage& image, const imaging::ResistModel& resist,
                                int threads) {
    const int nx = image.grid.nx;
    const int ny = image.grid.ny;
    std::vector<double> out(image.intensity.size());
    if (resist.diffusion == 0.0) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            out[k] = resist.dose * image.intensity[k];
        }
        return out;
    }
    if (!image.grid.periodicX || !image.grid.periodicY) {
        throw std::invalid_argument(
            "resist diffusion needs the image over whole periods: choose image.pixel or "
            "image.size so that the pixels divide the period");
    }
    if (out.empty()) {
        return out;
    }
    std::copy(image.intensity.begin(), image.intensity.end(), out.begin());
    const auto unx = static_cast<std::size_t>(nx);
    const auto uny = static_cast<std::size_t>(ny);
    const int nh = nx / 2 + 1;
    const auto unh = static_cast<std::size_t>(nh);
    // The half spectrum of each row (the image is real), then of each column of those.
    auto* half = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * unh * uny));
    if (half == nullptr) {
        throw std::bad_alloc();
    }
    const std::unique_ptr<fftw_complex, decltype(&fftw_free)> own(half, &fftw_free);
    const Plans plans(nx, ny, out.data(), half);
    const auto rowsOf = [&](fftw_plan plan, bool forward) {
        parallelFor(uny, threads, [&](std::size_t k) {
            double* row = out.data() + k * unx;
            fftw_complex* spectrum = half + k * unh;
            if (forward) {
                fftw_execute_dft_r2c(plan, row, spectrum);
            } else {
                fftw_execute_dft_c2r(plan, spectrum, row);
            }
        });
    };
    rowsOf(plans.rowForward(), true);
    const double lx = static_cast<double>(nx) * image.grid.pixel[0];
    const double ly = static_cast<double>(ny) * image.grid.pixel[1];
    const std::vector<double> gx = gaussianFactors(unx, unh, lx, resist.diffusion);
    const std::vector<double> gy = gaussianFactors(uny, uny, ly, resist.diffusion);
    const double scale = resist.dose / (static_cast<double>(nx) * static_cast<double>(ny));
    const auto blocks = (unh + Plans::kBlock - 1) / Plans::kBlock;
    parallelFor(blocks, threads, [&](std::size_t b) {
        const std::size_t c0 = b * Plans::kBlock;
        const int count = static_cast<int>(std::min<std::size_t>(Plans::kBlock, unh - c0));
        fftw_complex* first = half + c0;
        fftw_execute_dft(plans.columns(count, true), first, first);
        // At the Nyquist index of an even count the ±n/2 pair shares one bin; the factor is
        // even in f, so either sign is the same.
        for (std::size_t ky = 0; ky < uny; ++ky) {
            for (std::size_t c = c0; c < c0 + static_cast<std::size_t>(count); ++c) {
                const double factor = scale * gx[c] * gy[ky];
                fftw_complex& v = half[ky * unh + c];
                v[0] *= factor;
                v[1] *= factor;
            }
        }
        fftw_execute_dft(plans.columns(count, false), first, first);
    });
    rowsOf(plans.rowBackward(), false);
    return out;
}

}  // namespace aerial::resist
